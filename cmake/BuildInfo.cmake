# Build texts shown at start-up: commit, branch and date, taken from git when
# the source tree is a checkout; empty otherwise (then no build line is
# logged). The header is refreshed at every build, and rewritten only when a
# text changed, so a new commit is shown without reconfiguring.
set(VEXA_BUILD_INFO_HEADER ${PROJECT_BINARY_DIR}/generated/build_info.h)
add_custom_target(vexa_build_info
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${VEXA_BUILD_INFO_HEADER}
          -P ${PROJECT_SOURCE_DIR}/cmake/GenBuildInfo.cmake
  BYPRODUCTS ${VEXA_BUILD_INFO_HEADER}
  COMMENT "build texts from git")
