q5_test(q5_ui_files_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/file_dialog_helper_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/whole_file_test.cpp
  LIBS q5_ui_files)

if(Q5_BUILD_GUI)
  q5_test(q5_ui_dialogs_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_dialog_test.cpp
    LIBS q5_ui_dialogs Qt6::Widgets)
endif()
