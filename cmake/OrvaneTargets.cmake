# Target helpers. Every library and module of the package is made through them,
# so each joins `orvane_package` and gets the build settings of its kind.

# Precompiled headers, one per kind of target: a small owner target per kind
# compiles the headers once and every library (module) reuses them. Off by
# default: with GCC 12 loading a precompiled pybind11 (about 100 MB) costs a
# unit about as much as parsing the headers saves, and the time of these units
# goes into instantiating and optimising, not parsing (see the build-time
# notes in docs/ARCHITECTURE.md). The owners carry the flags and definitions of
# the targets that reuse them (GCC refuses a header built with other options;
# -Winvalid-pch says so). Entries are include names, so the generated header
# reads the same in every checkout and ccache shares it between checkouts.
# A precompiled header brings what it holds into every unit of the target, so
# a target gets only the entries its layer may read (cmake/OrvaneLayers.cmake):
# one that may read them all reuses its kind's owner, one that may read some
# precompiles those for itself (the utilities library: no header of the IR
# library), one that may read none gets none.
option(ORVANE_PRECOMPILED_HEADERS "Precompiled headers per kind of target" OFF)
# Only what nearly every unit of a kind includes anyway: a precompiled header
# also brings its inline code into every unit, so a wider one costs more than
# it saves.
set(ORVANE_PCH_LIBRARY <orvane-utils/logging.h> <orvane-zemi/base/object.h>
    <orvane-zemi/base/array.h> <orvane-zemi/base/string.h>)
set(ORVANE_PCH_MODULE <pybind11/pybind11.h> <pybind11/stl.h> <orvane-py/casters.h>
    <orvane-py/doc.h> <orvane-py/object_ref_common.h>)
set(ORVANE_PCH_CPP_TESTS <gtest/gtest.h> <orvane-zemi/base/object.h>)

# _orvane_pch_owner(NAME HEADERS...): an object library of one empty unit that
# makes the precompiled header of HEADERS for the targets reusing it.
function(_orvane_pch_owner name)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/${name}.cc
       CONTENT "// Compiled only to make the precompiled header of ${name}.\n")
  add_library(${name} OBJECT ${CMAKE_BINARY_DIR}/generated/${name}.cc)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE fmt::fmt)
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

if(ORVANE_PRECOMPILED_HEADERS)
  _orvane_pch_owner(orvane_pch_library ${ORVANE_PCH_LIBRARY})
  _orvane_pch_owner(orvane_pch_module ${ORVANE_PCH_MODULE})
  target_include_directories(orvane_pch_module PRIVATE ${CMAKE_SOURCE_DIR}/python/include)
  target_link_libraries(orvane_pch_module PRIVATE pybind11::headers pybind11::module)
  set_target_properties(orvane_pch_module PROPERTIES CXX_VISIBILITY_PRESET hidden)
endif()

# orvane_precompile(TARGET KIND): TARGET uses the precompiled header of KIND
# (library, module, or cpp_tests, which TARGET then owns), or the part of it
# that TARGET's layer may read.
function(orvane_precompile target kind)
  if(NOT ORVANE_PRECOMPILED_HEADERS)
    return()
  endif()
  if(kind STREQUAL "cpp_tests")
    target_precompile_headers(${target} PRIVATE ${ORVANE_PCH_CPP_TESTS})
    return()
  endif()
  string(TOUPPER "${kind}" upper)
  orvane_readable_headers(headers ${target} ${kind} ${ORVANE_PCH_${upper}})
  if(headers STREQUAL "${ORVANE_PCH_${upper}}")
    target_precompile_headers(${target} REUSE_FROM orvane_pch_${kind})
  elseif(headers)
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

# Shared libraries are linked with -z defs: a library that uses a symbol of
# another library without linking it fails to link, instead of loading only
# where something else loaded that library first (a road around the layers'
# checks, which read what is linked). Python modules are not: they leave the
# interpreter's symbols to the interpreter. A compiler that links the
# sanitizer runtimes into programs only (clang's ASan, UBSan, libFuzzer's
# coverage) leaves their symbols to the program as well, so the configuration
# first links a shared library of an instrumented unit with the build's
# flags, and links without -z defs when that fails.
include(CheckCXXSourceCompiles)
function(_orvane_check_z_defs)
  get_directory_property(options LINK_OPTIONS)
  separate_arguments(shared_flags UNIX_COMMAND "${CMAKE_SHARED_LINKER_FLAGS}")
  # A unit of a shared library (a probe is linked as a program, whose code
  # would be position independent for a program only).
  set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
  set(CMAKE_REQUIRED_FLAGS -fPIC)
  set(CMAKE_REQUIRED_LINK_OPTIONS -shared ${options} ${shared_flags} LINKER:-z,defs)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
int orvane_probe_table[64];
int orvane_probe(int i, int j) { return orvane_probe_table[i & 63] + i * j; }
]] ORVANE_LINK_Z_DEFS)
  if(ORVANE_LINK_Z_DEFS)
    message(STATUS "Shared libraries: linked with -z defs")
  else()
    message(STATUS "Shared libraries: linked without -z defs (the sanitizer runtimes stay with the program)")
  endif()
endfunction()
_orvane_check_z_defs()

# Unity builds: the units of a target are compiled in batches, each batch one
# generated unit that includes its sources. A binder or test unit spends most of
# its time on what every unit of its target shares (pybind11, the object model,
# gtest, the templates they instantiate), which a batch compiles once: the
# whole build takes about half the compile time it takes unit by unit. The
# price is the edit loop: a change recompiles its whole batch
# (-DORVANE_UNITY_BUILD=OFF compiles each source alone). A target of N sources
# gets N / BATCH batches, rounded to the nearest (at least one), and the
# sources are spread evenly over them, so no batch is a small remainder that
# pays the shared part for one or two sources. A source with the property
# SKIP_UNITY_BUILD_INCLUSION is compiled alone (kernels that take a batch's
# time by themselves, so that editing one recompiles only it). The sources of
# a batch share one translation unit, so names local to a source must not
# clash with those of another source of its target (registration macros count
# with __COUNTER__); batches of 1000 put each target into one unit and show
# any clash. Batches name their sources relative to the tree (found through
# -iquote), so the generated units read the same in every checkout, ccache
# shares them, and __FILE__ stays tree-relative.
option(ORVANE_UNITY_BUILD "Compile the units of a target in batches" ON)
set(ORVANE_UNITY_BATCH_LIBRARY 8 CACHE STRING "Units per batch of a library (about)")
set(ORVANE_UNITY_BATCH_MODULE 9 CACHE STRING "Units per batch of a Python module (about)")
set(ORVANE_UNITY_BATCH_TESTS 16 CACHE STRING "Units per batch of the C++ tests (about)")

# orvane_unity_sources(OUT TARGET BATCH SOURCES...): OUT is SOURCES with the
# .cc files grouped into generated batches of about BATCH (other files, and
# sources marked SKIP_UNITY_BUILD_INCLUSION, pass through).
function(orvane_unity_sources out target batch)
  set(units)
  set(others)
  foreach(src IN LISTS ARGN)
    get_source_file_property(alone ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(src MATCHES "\\.cc$" AND ORVANE_UNITY_BUILD AND NOT alone)
      list(APPEND units ${src})
    else()
      list(APPEND others ${src})
    endif()
  endforeach()
  list(LENGTH units count)
  if(count LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(result ${others})
  math(EXPR batches "(${count} + ${batch} / 2) / ${batch}")
  if(batches LESS 1)
    set(batches 1)
  endif()
  math(EXPR last "${batches} - 1")
  foreach(index RANGE 0 ${last})
    math(EXPR first "${index} * ${count} / ${batches}")
    math(EXPR length "(${index} + 1) * ${count} / ${batches} - ${first}")
    list(SUBLIST units ${first} ${length} members)
    set(content "// Generated: one batch of the units of ${target}.\n")
    foreach(src IN LISTS members)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    set(file ${CMAKE_BINARY_DIR}/unity/${target}_${index}.cc)
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}")
    set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS "-iquote${CMAKE_SOURCE_DIR}")
    list(APPEND result ${file})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# orvane_test_only(TARGET...): code that only the tests run (test modules,
# plugins, the C++ tests) is compiled without optimisation in every build
# type: it compiles in half the time, and the libraries it calls keep theirs.
function(orvane_test_only)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -O0)
  endforeach()
endfunction()

# Every library and module of the package: `cmake --build build --target orvane_package`
# builds what the examples need and nothing only the tests use.
add_custom_target(orvane_package)

# orvane_add_library(NAME SOURCES... [LINK libs...]): a tool-chain shared library in the package.
function(orvane_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  orvane_unity_sources(sources ${name} ${ORVANE_UNITY_BATCH_LIBRARY} ${ARG_SOURCES})
  add_library(${name} SHARED ${sources})
  # The sources as given, for the include check (cmake/OrvaneLayers.cmake).
  set_property(TARGET ${name} PROPERTY ORVANE_SOURCES ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN")
  if(ORVANE_LINK_Z_DEFS)
    target_link_options(${name} PRIVATE LINKER:-z,defs)
  endif()
  orvane_precompile(${name} library)
  add_dependencies(orvane_package ${name})
endfunction()

# orvane_add_python_module(NAME SOURCES... [LINK libs...] [OUTPUT_DIRECTORY dir]):
# a Python extension module, by default into the package.
function(orvane_add_python_module name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${ORVANE_PACKAGE_DIR})
  endif()
  orvane_unity_sources(sources ${name} ${ORVANE_UNITY_BATCH_MODULE} ${ARG_SOURCES})
  pybind11_add_module(${name} MODULE NO_EXTRAS ${sources})
  set_property(TARGET ${name} PROPERTY ORVANE_SOURCES ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/python/include)
  # Every unit converts sequences with the project's casters (capped reserve).
  target_compile_options(${name} PRIVATE -include orvane-py/casters.h)
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN" CXX_VISIBILITY_PRESET hidden
                                           LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
endfunction()

# orvane_add_module(NAME SOURCES... [LINK libs...]): a Python extension module in the package.
# Its units are glue between Python and the libraries, compiled at -O1: -O3
# costs them half as much compile time again, and gains a call that does
# nothing but cross the binding about 5% (calls that do work spend it in the
# libraries, which keep the build type's level).
function(orvane_add_module name)
  orvane_add_python_module(${name} ${ARGN})
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
  orvane_precompile(${name} module)
  add_dependencies(orvane_package ${name})
endfunction()
