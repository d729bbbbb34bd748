# The line recorder control: geometry, menu, drawing and the LineRecorderWindow widget.
if(Q5_BUILD_GUI)
  q5_library(q5_recorder_gui
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/recorder_geometry.cpp
      ${CMAKE_CURRENT_LIST_DIR}/recorder_menu.cpp
      ${CMAKE_CURRENT_LIST_DIR}/recorder_render.cpp
      ${CMAKE_CURRENT_LIST_DIR}/line_recorder_window.cpp
      ${CMAKE_CURRENT_LIST_DIR}/line_recorder_recovery.cpp
    LIBS q5_recorder_core q5_scale q5_params_format q5_ui_drawing q5_ui_dialogs q5_app_core
         Qt6::Widgets)
endif()
