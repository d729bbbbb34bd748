# The scale control. q5_scale_core: geometry, interaction and the parameter menu as pure
# functions (no Qt). q5_scale: drawing and the ScaleWindow widget (Qt Widgets).
q5_library(q5_scale_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/scale_geometry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scale_interaction.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scale_menu.cpp
  LIBS q5_params_format q5_ui_text q5_params)

if(Q5_BUILD_GUI)
  q5_library(q5_scale
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/scale_render.cpp
      ${CMAKE_CURRENT_LIST_DIR}/scale_window.cpp
    LIBS q5_scale_core q5_ui_drawing q5_app_core Qt6::Widgets)
endif()
