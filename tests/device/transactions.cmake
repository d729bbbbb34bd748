# Device transactions and parameter files against simulated devices on pseudo-terminals.
if(TARGET q5_sim)
  q5_test(q5_transaction_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/transactions_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/parameter_file_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/resync_test.cpp
    LIBS q5_device q5_sim
    LABELS pty)
  target_compile_definitions(q5_transaction_tests PRIVATE Q5_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
