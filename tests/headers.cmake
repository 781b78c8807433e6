# Every public header compiles on its own as strict C11 and as C++ (where the
# answer's flexible array member is the compilers' common extension).
file(GLOB public_headers ${CMAKE_SOURCE_DIR}/include/zokfw/*.h ${CMAKE_SOURCE_DIR}/include/zokfw.h)
set(header_c_sources "")
set(header_cxx_sources "")
foreach(h ${public_headers})
  get_filename_component(hn ${h} NAME_WE)
  foreach(lang c cpp)
    set(src ${CMAKE_CURRENT_BINARY_DIR}/headertest_${hn}.${lang})
    file(WRITE ${src} "#include \"${h}\"\nint headertest_${hn}_${lang}(void) { return 0; }\n")
  endforeach()
  list(APPEND header_c_sources ${CMAKE_CURRENT_BINARY_DIR}/headertest_${hn}.c)
  list(APPEND header_cxx_sources ${CMAKE_CURRENT_BINARY_DIR}/headertest_${hn}.cpp)
endforeach()
add_library(zokfw_headertest_c STATIC ${header_c_sources})
target_compile_options(zokfw_headertest_c PRIVATE -std=c11 -pedantic-errors -Wall -Werror)
add_library(zokfw_headertest_cxx STATIC ${header_cxx_sources})
target_compile_options(zokfw_headertest_cxx PRIVATE -Wall -Wextra -Werror)

# A front end in plain C, run against a root without configuration.
add_executable(test_c_api ${CMAKE_CURRENT_SOURCE_DIR}/c_api_test.c)
target_link_libraries(test_c_api PRIVATE zokfw)
add_test(NAME CApi.InventoryWithoutConfiguration COMMAND test_c_api)
