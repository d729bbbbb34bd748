# The export (no widgets) and, with the GUI, the main window and the program q5vrkd.
include(${CMAKE_CURRENT_LIST_DIR}/export.cmake)

if(Q5_BUILD_GUI)
  q5_library(q5_app_gui
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/device_list_widget.cpp
      ${CMAKE_CURRENT_LIST_DIR}/journal_commands.cpp
      ${CMAKE_CURRENT_LIST_DIR}/live_panel.cpp
      ${CMAKE_CURRENT_LIST_DIR}/main_commands.cpp
      ${CMAKE_CURRENT_LIST_DIR}/main_window.cpp
      ${CMAKE_CURRENT_LIST_DIR}/main_window_fonts.cpp
      ${CMAKE_CURRENT_LIST_DIR}/main_window_layout.cpp
      ${CMAKE_CURRENT_LIST_DIR}/poll_thread.cpp
      ${CMAKE_CURRENT_LIST_DIR}/recorder_link.cpp
      ${CMAKE_CURRENT_LIST_DIR}/scale_slot.cpp
      ${CMAKE_CURRENT_LIST_DIR}/terminate_signal.cpp
    LIBS q5_app_export q5_app_core q5_device q5_device_journal q5_ports q5_recorder_core q5_recorder_gui q5_ui_dialogs
         q5_scale q5_ui_drawing q5_params_format Qt6::Widgets Threads::Threads)

  # The program, next to the other tools in the build tree.
  add_executable(q5vrkd ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_compile_options(q5vrkd PRIVATE ${Q5_WARNINGS})
  target_link_libraries(q5vrkd PRIVATE q5_app_gui)
  set_target_properties(q5vrkd PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
endif()

if(Q5_BUILD_GUI)
  include(${PROJECT_SOURCE_DIR}/packaging/install.cmake)
endif()
