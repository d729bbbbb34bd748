# Drawing helpers, menu look and tracking, tones for the widgets (Qt Gui + Widgets).
if(Q5_BUILD_GUI)
  q5_library(q5_ui_drawing
    SOURCES drawing_helpers.cpp
    LIBS q5_platform q5_sound Qt6::Gui Qt6::Widgets)
endif()
