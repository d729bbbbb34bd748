# The one version of the project, project(... VERSION), made known to the code: a generated
# header "q5vrkd_version.h" that every target of the project can include.
set(Q5_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/q5vrkd_version.h.in ${Q5_GENERATED_DIR}/q5vrkd_version.h
               @ONLY)
include_directories(${Q5_GENERATED_DIR})
