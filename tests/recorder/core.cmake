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

# The crash tests of the recovery file: a recording program (the real recording thread and
# journal) killed with SIGKILL, then a clean start.
add_executable(q5_recording_child ${CMAKE_CURRENT_LIST_DIR}/recording_child.cpp)
target_compile_options(q5_recording_child PRIVATE ${Q5_WARNINGS})
target_link_libraries(q5_recording_child PRIVATE q5_recorder_core)
q5_test(q5_recovery_file_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_file_test.cpp
  LIBS q5_recorder_core)
target_compile_definitions(q5_recovery_file_tests PRIVATE
  Q5_RECORDING_CHILD="$<TARGET_FILE:q5_recording_child>")
add_dependencies(q5_recovery_file_tests q5_recording_child)
