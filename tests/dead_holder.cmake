# The dead-holder tests sign their ZOK packages with the signing tool.
if(TARGET test_dead_holder AND TARGET zokfw-sign)
  add_dependencies(test_dead_holder zokfw-sign)
endif()
