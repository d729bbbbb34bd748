q5_test(q5_app_core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/app_context_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window_texts_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_store_test.cpp
  LIBS q5_app_core)
