cmake_minimum_required(VERSION 3.18)
# The layer rule of cmake/OrvaneLayers.cmake on the build: the link commands
# of the package's libraries and modules, and the libraries their files
# record that they need (run with cmake -P after the build,
# -DBUILD_DIR=<the build tree> -DNINJA=<its ninja> -DREADELF=<readelf>).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvaneLayers.cmake)
orvane_link_line_violations(wrong ${BUILD_DIR} ${NINJA} READELF ${READELF})
if(wrong)
  list(JOIN wrong "\n  " text)
  message(FATAL_ERROR "Library layers broken in the build:\n  ${text}")
endif()
