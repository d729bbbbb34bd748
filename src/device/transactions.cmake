# Device transactions, the parameter file and the built-in default parameter set.
target_sources(q5_device PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/device_transactions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parameter_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/default_parameter_set.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_observer.cpp)
target_link_libraries(q5_device PUBLIC q5_ui_files)
