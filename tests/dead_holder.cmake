# The dead-holder tests sign their ZOK packages with the signing tool.
add_dependencies(test_dead_holder zokfw-sign)
