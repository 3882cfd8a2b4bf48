cmake_minimum_required(VERSION 3.18)
# The include rule of cmake/OrvaneLayers.cmake on the build: every object of
# the package's libraries and modules was compiled from files its layer
# allows, as the compiler's dependency records tell (run with cmake -P after
# the build, -DBUILD_DIR=<the build tree> -DNINJA=<its ninja>).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvaneLayers.cmake)
orvane_include_violations(wrong ${BUILD_DIR} ${NINJA})
if(wrong)
  list(JOIN wrong "\n  " text)
  message(FATAL_ERROR "Includes across the layers:\n  ${text}")
endif()
