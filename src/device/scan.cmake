# The scan and the device list (worker_thread.cpp is listed with the library) over the port
# enumeration.
target_link_libraries(q5_device PUBLIC q5_ports)
