q5_test(q5_serial_tests
  SOURCES event_test.cpp serial_line_test.cpp port_lock_test.cpp port_map_test.cpp
  LIBS q5_serial
  LABELS pty)
