# Paths and whole files (no Qt): used by the device link's parameter files and the recorder.
q5_library(q5_ui_files
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/file_dialog_helper.cpp
    ${CMAKE_CURRENT_LIST_DIR}/whole_file.cpp
  LIBS q5_platform)

# The open and save dialogs on QFileDialog.
if(Q5_BUILD_GUI)
  q5_library(q5_ui_dialogs
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_dialog.cpp
    LIBS q5_ui_files Qt6::Widgets)
endif()
