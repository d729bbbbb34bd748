# The scale control: pure geometry, interaction and menu tests; widget tests offscreen.
q5_test(q5_scale_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/scale_geometry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scale_interaction_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scale_menu_test.cpp
  LIBS q5_scale_core)

if(Q5_BUILD_GUI)
  q5_test(q5_scale_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/scale_render_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/scale_window_test.cpp
    LIBS q5_scale Qt6::Test)
endif()
