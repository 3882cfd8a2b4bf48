# Version texts of the IR library, taken from the repository when the build is configured:
# the latest tag (or 0.0.0), the commits since it, the commit id, whether the work tree
# differs from it, and the time of configuration.
find_package(Git QUIET)
set(_tag "")
set(_commits 0)
set(_commit "unknown")
set(_modified 0)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --abbrev=0
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _tag
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    set(_tag "")
  endif()
  if(_tag)
    set(_range "${_tag}..HEAD")
  else()
    set(_range "HEAD")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count ${_range}
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _count
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _count MATCHES "^[0-9]+$")
    set(_commits ${_count})
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _id
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0)
    set(_commit "${_id}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND NOT _status STREQUAL "")
    set(_modified 1)
  endif()
endif()

set(_major 0)
set(_minor 0)
set(_patch 0)
if(_tag MATCHES "^v?([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  set(_major ${CMAKE_MATCH_1})
  set(_minor ${CMAKE_MATCH_2})
  set(_patch ${CMAKE_MATCH_3})
endif()
set(ORVANE_VERSION_MAIN "${_major}.${_minor}.${_patch}")
set(ORVANE_VERSION_FULL "${ORVANE_VERSION_MAIN}+${_commits}.${_commit}")
if(_modified)
  string(APPEND ORVANE_VERSION_FULL ".dirty")
endif()
set(ORVANE_VERSION_MAJOR ${_major})
set(ORVANE_VERSION_MINOR ${_minor})
set(ORVANE_VERSION_PATCH ${_patch})
set(ORVANE_VERSION_COMMITS ${_commits})
set(ORVANE_VERSION_COMMIT_ID "${_commit}")
set(ORVANE_VERSION_MODIFIED ${_modified})
string(TIMESTAMP ORVANE_VERSION_BUILD_TIME "%Y-%m-%d %H:%M:%S")
configure_file(${CMAKE_SOURCE_DIR}/cmake/orvane_version_info.h.in
               ${CMAKE_BINARY_DIR}/generated/orvane_version_info.h @ONLY)
