# build/zokfw URL [user [password]]: the driver exported by the library as
# `main`; the executable only links it. The target name zokfw is the
# library's, so the command is zokfw_cmd with the output name zokfw.
add_executable(zokfw_cmd ${CMAKE_CURRENT_LIST_DIR}/zokfw_exe.c)
set_target_properties(zokfw_cmd PROPERTIES OUTPUT_NAME zokfw)
target_link_libraries(zokfw_cmd PRIVATE zokfw)
add_dependencies(zokfw_cmd hbxrpc_c)
