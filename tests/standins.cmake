# The stand-ins' own tests call the stand-ins directly, not through the
# library (which links them privately). The signature test also runs the
# signing tool, and the key list comes from the library.
target_link_libraries(test_unzip_standin PRIVATE zokfw_unzip)
target_link_libraries(test_signature PRIVATE zokfw_sigverify zokfw_unzip zokfw)
add_dependencies(test_signature zokfw-sign)
