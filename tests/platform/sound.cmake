q5_test(q5_sound_tests
  SOURCES sound_test.cpp
  LIBS q5_sound)
