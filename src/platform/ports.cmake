# Serial port enumeration and the device-change monitor (udev, inotify); no Qt.
q5_library(q5_ports
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/port_enumeration.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_monitor.cpp
  LIBS q5_platform PkgConfig::UDEV Threads::Threads)
