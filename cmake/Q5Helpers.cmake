# Warnings and sanitizer flags shared by every target of the project.
set(Q5_WARNINGS -Wall -Wextra -Wnon-virtual-dtor -Woverloaded-virtual)
if(Q5_WERROR)
  list(APPEND Q5_WARNINGS -Werror)
endif()
# g++ 12 at -O3 reports std::string concatenations as overlapping copies (-Wrestrict), a false
# positive of that compiler's string inlining; it would fail every Release build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND Q5_WARNINGS -Wno-restrict)
endif()

if(Q5_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(Q5_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT Q5_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Q5_SANITIZE must be empty, address or thread")
endif()

# q5_library(NAME SOURCES... [LIBS ...]): a static library of the project with its warnings.
function(q5_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${Q5_WARNINGS})
  target_compile_definitions(${name} PUBLIC QT_NO_KEYWORDS)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# q5_test(NAME SOURCES... LIBS ... [LABELS ...]): one GoogleTest program with the shared test
# support, its cases registered with CTest.
function(q5_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${Q5_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} q5_test_support GTest::gmock GTest::gtest
    GTest::gtest_main)
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# q5_serial_cases(PROGRAM CASE...), in the folder that made PROGRAM with q5_test: the cases, by
# their whole names, run with no other test beside them, after the others. For cases whose
# simulated lines must keep a time the line sets (a bus echo within 18 ms, a hang-up noticed
# within 100 ms), which a simulator's thread cannot promise on a machine busy with a whole
# parallel run.
function(q5_serial_cases program)
  # Read by CTest after the program's discovered cases (include files run in the order added).
  set(serial_file "${CMAKE_CURRENT_BINARY_DIR}/${program}_serial.cmake")
  file(WRITE "${serial_file}" "set_tests_properties(${ARGN} PROPERTIES RUN_SERIAL TRUE)\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${serial_file}")
endfunction()
