# The zokfwctl tests run the command and sign their packages with zokfw-sign.
add_dependencies(test_zokfwctl zokfwctl zokfw-sign)
