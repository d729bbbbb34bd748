# Events, the serial line and the port-number map: no Qt.
q5_library(q5_serial
  SOURCES event.cpp serial_line.cpp port_lock.cpp port_filter.cpp port_map.cpp
  LIBS q5_platform)
