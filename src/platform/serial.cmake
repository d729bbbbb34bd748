# Events, the serial line and the port-number map: no Qt.
q5_library(q5_serial
  SOURCES event.cpp serial_line.cpp port_lock.cpp port_filter.cpp port_map.cpp
  LIBS q5_platform)
# The network line of a port on a device server (raw TCP, telnet with RFC 2217).
target_sources(q5_serial PRIVATE tcp_serial_line.cpp telnet_codec.cpp)
