# Tests of the export (no widgets) and, with the GUI, of the main window's parts.
q5_test(q5_app_export_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_export_test.cpp
  LIBS q5_app_export)

if(Q5_BUILD_GUI)
  q5_test(q5_app_gui_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window_parts_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/device_list_tooltip_test.cpp
    LIBS q5_app_gui)
endif()

# Files the main window refuses, against a simulated device on a pseudo-terminal.
if(Q5_BUILD_GUI AND TARGET q5_sim)
  q5_test(q5_app_refused_files_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/refused_files_test.cpp
    LIBS q5_app_gui q5_recorder_gui q5_sim Qt6::Test
    LABELS pty)
endif()

if(Q5_BUILD_GUI)
  # The main window against simulated devices.
  q5_test(q5_app_window_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/journal_window_test.cpp
    LIBS q5_app_gui q5_sim Qt6::Test
    LABELS e2e)
  # The companion writes beside the window.
  if(TARGET q5vrkd-cli)
    target_compile_definitions(q5_app_window_test PRIVATE Q5VRKD_CLI="$<TARGET_FILE:q5vrkd-cli>")
    add_dependencies(q5_app_window_test q5vrkd-cli)
  endif()
endif()
