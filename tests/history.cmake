# The history tests run zokfwctl history.
add_dependencies(test_history zokfwctl)
