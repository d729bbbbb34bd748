# Value formatting of channel values (no Qt).
q5_library(q5_params_format
  SOURCES value_format.cpp
  LIBS q5_params)
