# Application context and settings: QtCore only, no widgets.
q5_library(q5_app_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/app_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window_texts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_store.cpp
  LIBS q5_ui_files q5_ui_text q5_params q5_platform Qt6::Core)
