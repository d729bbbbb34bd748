q5_test(q5_ui_text_tests
  SOURCES day_number_test.cpp language_tables_test.cpp finite_test.cpp
  LIBS q5_ui_text)
