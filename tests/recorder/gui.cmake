# The recorder control: geometry and menu as pure functions, the widget offscreen.
if(Q5_BUILD_GUI)
  q5_test(q5_recorder_gui_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/recorder_geometry_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/line_recorder_window_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/recorder_render_test.cpp
    LIBS q5_recorder_gui Qt6::Test)

  # The screenshots of docs/ (not a test): q5_recorder_screenshot docs
  add_executable(q5_recorder_screenshot ${CMAKE_CURRENT_LIST_DIR}/recorder_screenshot.cpp)
  target_compile_options(q5_recorder_screenshot PRIVATE ${Q5_WARNINGS})
  target_link_libraries(q5_recorder_screenshot PRIVATE q5_recorder_gui)
endif()

# rec-info and rec-export of the command-line companion, run as a program.
if(TARGET q5vrkd-cli)
  q5_test(q5_recording_cli_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_cli_test.cpp
    LIBS q5_recorder_core)
  target_compile_definitions(q5_recording_cli_tests PRIVATE Q5VRKD_CLI="$<TARGET_FILE:q5vrkd-cli>")
  add_dependencies(q5_recording_cli_tests q5vrkd-cli)
endif()

# kill -9 of the real program recording a simulated device, then a clean start.
if(TARGET q5vrkd AND TARGET q5vrkd-sim)
  q5_test(q5_recovery_program_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_program_test.cpp
    LIBS q5_recorder_core
    LABELS e2e)
  target_compile_definitions(q5_recovery_program_tests PRIVATE
    Q5VRKD="$<TARGET_FILE:q5vrkd>" Q5VRKD_SIM="$<TARGET_FILE:q5vrkd-sim>")
  add_dependencies(q5_recovery_program_tests q5vrkd q5vrkd-sim)
endif()
