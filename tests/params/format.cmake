q5_test(q5_params_format_tests
  SOURCES value_format_test.cpp
  LIBS q5_params_format)
