q5_test(q5_ports_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/port_enumeration_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_monitor_test.cpp
  LIBS q5_ports)
