q5_test(q5_recorder_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/recorder_data_store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recording_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recording_thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sample_series_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sample_series_fill_test.cpp
  LIBS q5_recorder_core
  # The recording thread and the threaded load: run under ThreadSanitizer in CI.
  LABELS threads)
