# zokfwctl: the operator's command line (list, check, update, status) over
# the library's public entry points only.
find_package(nlohmann_json 3 REQUIRED)
file(GLOB zokfwctl_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/zokfwctl/*.cpp)
add_executable(zokfwctl ${zokfwctl_sources})
target_link_libraries(zokfwctl PRIVATE zokfw nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(zokfwctl PRIVATE ZOKFW_VERSION="${PROJECT_VERSION}")
