# Build texts shown at start-up: commit, branch and date, taken from git when
# the source tree is a checkout; empty otherwise (then no build line is logged).
find_package(Git QUIET)
set(VEXA_BUILD_COMMIT "")
set(VEXA_BUILD_BRANCH "")
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE VEXA_BUILD_COMMIT
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE VEXA_BUILD_BRANCH
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
string(TIMESTAMP VEXA_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
if(VEXA_BUILD_COMMIT STREQUAL "")
  set(VEXA_BUILD_DATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.h.in ${PROJECT_BINARY_DIR}/generated/build_info.h @ONLY)
