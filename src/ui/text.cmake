# Time base and time texts, UI language tables (no Qt). ui/finite.h is header-only.
q5_library(q5_ui_text
  SOURCES day_number.cpp language_tables.cpp
  LIBS q5_platform)
