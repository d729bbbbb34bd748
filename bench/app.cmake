# The main window's live values and panel tick.
if(Q5_BUILD_GUI)
  q5_bench(q5_app_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_bench.cpp LIBS q5_app_gui q5_sim)
endif()
