# The zokfwctl tests run the command and sign their packages with zokfw-sign.
if(TARGET test_zokfwctl)
  add_dependencies(test_zokfwctl zokfwctl zokfw-sign)
endif()
