# make install: the library with its versioned SONAME, the stand-ins of the
# platform libraries, the simulated provider, the public headers, the tools,
# the man page and the pkg-config file. PREFIX and DESTDIR are honoured:
# `cmake --install BUILD --prefix PREFIX` with DESTDIR in the environment.
include(GNUInstallDirs)

# Run paths relative to the installed files: the tree works under whatever
# prefix `cmake --install --prefix` names (and from a DESTDIR), not only the
# one configured. libzokfw finds its stand-ins, and loads the FRU client by
# its bare name, from its own directory.
file(RELATIVE_PATH zokfw_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(zokfw PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(zokfwctl zokfw_cmd zokfw-sign zokfw-list PROPERTIES
  INSTALL_RPATH "$ORIGIN/${zokfw_bin_to_lib}")

install(TARGETS zokfw
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel)

# The stand-ins of the platform libraries go beside the library: libzokfw
# loads some of them by their bare names through its run path.
install(TARGETS zokfw_chassis hbxrpc_c zokfw_sigverify zokfw_unzip
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)

# The simulated provider is a plug-in named in zokfwup.ini, not a library to
# link against.
install(TARGETS zokfw_simprov
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/zokfw/providers COMPONENT runtime)

install(TARGETS zokfwctl zokfw_cmd zokfw-sign zokfw-list
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(FILES ${CMAKE_SOURCE_DIR}/include/zokfw.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/zokfw
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_SOURCE_DIR}/examples/list_inventory.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT devel)
install(FILES ${CMAKE_SOURCE_DIR}/docs/zokfwctl.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

# The pkg-config file is written at install time, so that it names the
# prefix given to `cmake --install --prefix`, not the one configured.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(zokfw_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(zokfw_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(zokfw_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(zokfw_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
install(CODE "
  set(ZOKFW_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(ZOKFW_PC_LIBDIR [==[${zokfw_pc_libdir}]==])
  set(ZOKFW_PC_INCLUDEDIR [==[${zokfw_pc_includedir}]==])
  set(ZOKFW_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/cmake/libzokfw.pc.in\"
                 \"${CMAKE_BINARY_DIR}/pkgconfig/libzokfw.pc\" @ONLY)
" COMPONENT devel)
install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/libzokfw.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)
