# A poll and a block read through ser2net against the same on a pseudo-terminal (skipped without
# ser2net).
if(TARGET q5_sim)
  q5_bench(q5_remote_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_bench.cpp
    LIBS q5_device q5_sim)
endif()
