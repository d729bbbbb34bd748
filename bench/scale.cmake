# The scale control: full redraws of both styles against their background-only floor, and the
# cost of one live value on the widget.
if(Q5_BUILD_GUI)
  q5_bench(q5_scale_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/scale_bench.cpp LIBS q5_scale)
endif()
