# zokfw-sign: signs a zip package in place for the signature check of
# libzokfw_sigverify (format in standins/sigverify/zoksig.h).
add_executable(zokfw-sign ${CMAKE_CURRENT_LIST_DIR}/zokfw_sign.cpp)
target_include_directories(zokfw-sign PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(zokfw-sign PRIVATE OpenSSL::Crypto)
