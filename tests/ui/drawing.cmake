if(Q5_BUILD_GUI)
  q5_test(q5_ui_drawing_tests
    SOURCES drawing_helpers_test.cpp
    LIBS q5_ui_drawing Qt6::Test)
endif()
