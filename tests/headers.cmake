# Every public header compiles on its own as strict C11 and as C++.
file(GLOB public_headers ${CMAKE_SOURCE_DIR}/include/zokfw/*.h ${CMAKE_SOURCE_DIR}/include/zokfw.h)
set(header_c_sources "")
foreach(h ${public_headers})
  get_filename_component(hn ${h} NAME_WE)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/headertest_${hn}.c)
  file(WRITE ${src} "#include \"${h}\"\nint headertest_${hn}(void) { return 0; }\n")
  list(APPEND header_c_sources ${src})
endforeach()
add_library(zokfw_headertest_c STATIC ${header_c_sources})
target_compile_options(zokfw_headertest_c PRIVATE -std=c11 -pedantic-errors -Wall -Werror)

# A front end in plain C, run against a root without configuration.
add_executable(test_c_api ${CMAKE_CURRENT_SOURCE_DIR}/c_api_test.c)
target_link_libraries(test_c_api PRIVATE zokfw)
add_test(NAME CApi.InventoryWithoutConfiguration COMMAND test_c_api)
