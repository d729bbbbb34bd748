# The network serial line: its telnet layer, and the line against a TCP peer on 127.0.0.1.
q5_test(q5_remote_line_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/telnet_codec_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tcp_serial_line_test.cpp
  LIBS q5_serial)

# Remote ports in the port list.
q5_test(q5_remote_ports_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_ports_test.cpp
  LIBS q5_ports q5_serial)
