# make install into a temporary DESTDIR, then a front end built against the
# installed tree with pkg-config alone.
find_program(ZOKFW_SH sh REQUIRED)
add_test(NAME Install.DestdirPkgConfigFrontEnd
  COMMAND ${ZOKFW_SH} ${CMAKE_CURRENT_SOURCE_DIR}/test_install.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_SOURCE_DIR} ${CMAKE_C_COMPILER})
set_tests_properties(Install.DestdirPkgConfigFrontEnd PROPERTIES TIMEOUT 300)
