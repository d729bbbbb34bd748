# The background scan and the device list against simulated lines on pseudo-terminals.
if(TARGET q5_sim)
  q5_test(q5_scan_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scan_test.cpp
    LIBS q5_device q5_sim
    LABELS pty)
endif()

# The command-line companion run as a program against simulated lines.
if(TARGET q5_sim AND TARGET q5vrkd-cli)
  q5_test(q5_cli_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp ${PROJECT_SOURCE_DIR}/tools/cli_json.cpp
    LIBS q5_device q5_sim
    LABELS pty)
  target_compile_definitions(q5_cli_tests PRIVATE Q5VRKD_CLI="$<TARGET_FILE:q5vrkd-cli>")
  add_dependencies(q5_cli_tests q5vrkd-cli)
endif()

# The journal's commands of the command-line companion against simulated lines.
if(TARGET q5_sim AND TARGET q5vrkd-cli)
  q5_test(q5_cli_journal_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_journal_test.cpp
    LIBS q5_journal q5_device q5_sim
    LABELS pty)
  target_compile_definitions(q5_cli_journal_tests PRIVATE Q5VRKD_CLI="$<TARGET_FILE:q5vrkd-cli>")
  add_dependencies(q5_cli_journal_tests q5vrkd-cli)
endif()
