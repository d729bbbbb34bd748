# The main window's live values and panel tick.
if(Q5_BUILD_GUI)
  q5_bench(q5_app_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_bench.cpp LIBS q5_app_gui q5_sim)
endif()
# The real program's CPU share with the simulator, as separate processes.
if(Q5_BUILD_GUI AND TARGET q5vrkd)
  q5_bench(q5_program_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_bench.cpp
    LIBS q5_sim q5_ports)
  target_compile_definitions(q5_program_bench PRIVATE Q5VRKD="$<TARGET_FILE:q5vrkd>"
    Q5VRKD_SIM="$<TARGET_FILE:q5vrkd-sim>" Q5VRKD_CLI="$<TARGET_FILE:q5vrkd-cli>")
  add_dependencies(q5_program_bench q5vrkd q5vrkd-sim q5vrkd-cli)
endif()
