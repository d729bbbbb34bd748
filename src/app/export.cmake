# The text export of live values: no Qt.
q5_library(q5_app_export
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_export.cpp
  LIBS q5_device q5_params_format q5_ui_text q5_platform)
