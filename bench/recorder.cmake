# Recorder store (bins, appends, growth) and recording files (save and load against dd-style I/O).
q5_bench(q5_recorder_store_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder_store_bench.cpp
  LIBS q5_recorder_core)
q5_bench(q5_recorder_chunks_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder_chunks_bench.cpp
  LIBS q5_recorder_core)
q5_bench(q5_recorder_recovery_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder_recovery_bench.cpp
  LIBS q5_recorder_core)
q5_bench(q5_recorder_file_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder_file_bench.cpp
  LIBS q5_recorder_core)
# The recorder control's paper-feed frame (back buffer render at 1600 x 900).
if(TARGET q5_recorder_gui)
  q5_bench(q5_recorder_render_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder_render_bench.cpp
    LIBS q5_recorder_gui)
endif()
