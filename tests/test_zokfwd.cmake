# zokfwd: each tests/server/test_zokfwd_*.py is one ctest test, run with
# Debian's python (the clients sushy and redfishtool are Debian packages).
if(NOT ZOKFW_SERVER)
  return()
endif()
file(GLOB zokfwd_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/server/test_zokfwd_*.py)
foreach(t ${zokfwd_tests})
  get_filename_component(name ${t} NAME_WE)
  add_test(NAME ${name} COMMAND /usr/bin/python3 -m unittest -v ${name}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/server)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
                       ENVIRONMENT "${script_env};PYTHONDONTWRITEBYTECODE=1")
endforeach()
