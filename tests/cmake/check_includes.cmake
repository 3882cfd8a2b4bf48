cmake_minimum_required(VERSION 3.18)
# The include rule of cmake/OrvaneLayers.cmake on the tree: every file of the
# package's libraries and modules, and of the header folders, includes only
# headers its layer allows (run with cmake -P, -DLAYER_FILES=<the list the
# configuration writes, orvane_layer_files.cmake in the build tree>).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvaneLayers.cmake)
include(${LAYER_FILES})
orvane_include_violations(wrong ${CMAKE_CURRENT_LIST_DIR}/../..)
if(wrong)
  list(JOIN wrong "\n  " text)
  message(FATAL_ERROR "Includes across the layers:\n  ${text}")
endif()
