# The update tests sign their ZOK packages with the signing tool and fetch
# some of them over HTTP from the test support's server.
foreach(t test_update_by_index test_update_all test_intake)
  add_dependencies(${t} zokfw-sign)
endforeach()
