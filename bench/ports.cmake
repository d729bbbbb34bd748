# The checks for other programs' ports before a scan opens a port, against the bare open.
q5_bench(q5_port_guard_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_guard_bench.cpp
  LIBS q5_serial)
