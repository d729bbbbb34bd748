# Recorder stores, the recording thread and recording files: no Qt.
q5_library(q5_recorder_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sample_series.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recorder_data_store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recorder_channels.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recording_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recording_report.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recovery_file.cpp
  LIBS q5_params q5_ui_text q5_ui_files q5_platform Threads::Threads)
