# Device transactions on a timed simulated wire: a poll cycle and a parameter read against
# their protocol floors.
if(TARGET q5_sim)
  q5_bench(q5_device_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_bench.cpp
    LIBS q5_device q5_sim)
endif()

# One scan of a timed bus line against its protocol floor.
if(TARGET q5_sim)
  q5_bench(q5_scan_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scan_bench.cpp
    LIBS q5_device q5_sim)
endif()

# A journal row against the piece write it records; the history of a device with 100,000 rows.
if(TARGET q5_sim)
  q5_bench(q5_journal_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/journal_bench.cpp
    LIBS q5_device q5_sim q5_journal q5_device_journal)
endif()
