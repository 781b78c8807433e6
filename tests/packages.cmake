# The package tests sign packages with zokfw-sign and run the zokfw command.
foreach(t test_parsers test_chassis_pkg test_zok_pkg test_driver)
  add_dependencies(${t} zokfw-sign zokfw_cmd)
endforeach()
