cmake_minimum_required(VERSION 3.18)
# The include rule of cmake/OrvaneLayers.cmake: on a small tree built with
# the build's compiler, whose libraries and modules use headers across the
# layers in every way a file can come to be read (the texts the check gives
# for it, no more and no fewer); then on the package's build (BUILD_DIR). Run
# with cmake -P, -DWORK=<a scratch folder>, -DCXX, -DGENERATOR=Ninja,
# -DMAKE_PROGRAM=<ninja>, -DBUILD_DIR=<the build tree>.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvaneLayers.cmake)

set(tree ${WORK}/tree)
set(tree_build ${WORK}/tree-build)
file(REMOVE_RECURSE ${tree})
# Each file: path | text. The emitra library holds one unit per way of
# reaching qorm's header, each compiled alone.
set(files
  "include/orvane-utils/u.h|#pragma once"
  "include/orvane-zemi/z.h|#pragma once\n#include \"orvane-utils/u.h\""
  "include/orvane-zemi/up.h|#include \"z.h\"\n#include \"orvane-qorm/q.h\""
  "include/orvane-qorm/q.h|#pragma once\n#include \"orvane-zemi/z.h\""
  "include/stray.h|"
  "include/orvane-other/o.h|"
  "python/include/orvane-py/b.h|#pragma once\n#include \"orvane-zemi/z.h\"\n#include \"orvane-qorm/q.h\""
  "utils/src/u.cc|#include \"orvane-utils/u.h\""
  "zemi/src/a.cc|#include \"orvane-zemi/z.h\"\n#include \"private.h\"\n#include \"ops/op.h\"\n#include <cstddef>\n#include \"stray.h\"\n// #include \"orvane-qorm/q.h\"\n#include \"orvane-zemi/up.h\"\n#include \"orvane-py/b.h\""
  "zemi/src/private.h|#pragma once\n#include \"../../qorm/src/qpriv.h\""
  "zemi/src/ops/op.h|#include \"orvane-utils/u.h\""
  "qorm/src/b.cc|#include \"../../zemi/src/private.h\"\n#include \"orvane-zemi/z.h\"\n#include <qpriv.h>"
  "qorm/src/c.cc|#include \"../../tests/helper.h\""
  "qorm/src/qpriv.h|#pragma once\n#include \"orvane-qorm/q.h\""
  "tests/helper.h|"
  "emitra/src/e.cc|#include \"orvane-zemi/z.h\""
  "emitra/src/macro.cc|#define ORVANE_HEADER \"orvane-qorm/q.h\"\n#include ORVANE_HEADER"
  "emitra/src/continued.cc|#include \\\n  \"orvane-qorm/q.h\""
  "emitra/src/next.cc|#include_next <orvane-qorm/q.h>"
  "emitra/src/tcc.cc|#include \"impl.tcc\""
  "emitra/src/impl.tcc|#include \"orvane-qorm/q.h\""
  "emitra/src/forced.cc|// Compiled with a header forced in."
  "emitra/src/precompiled.cc|// Compiled with a precompiled header of its own."
  "emitra/src/borrowed.cc|// Compiled with another target's precompiled header forced in."
  "emitra/src/depends.cc|// Compiled after a precompiled header no compilation makes."
  "include/orvane-zemi/placed.h.gch|"
  "emitra/src/generated.cc|#include \"gen.h\""
  "emitra/src/symlinked.cc|#include \"link.h\""
  "zemi/python/m.cc|#include \"orvane-py/b.h\"\n#include \"../src/private.h\""
  "qorm/python/m.cc|#include \"orvane-qorm/q.h\"\n#include \"orvane-py/b.h\""
)
foreach(entry IN LISTS files)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} path)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${entry}" ${bar} -1 text)
  file(WRITE ${tree}/${path} "${text}\n")
endforeach()
# The small package: the emitra units alone, forced.cc with qorm's header as
# a compile option, generated.cc with a header generated in the build tree
# and symlinked.cc with a link to qorm's private header, both including
# qorm's public one; precompiled.cc with a precompiled header of qorm's
# header, borrowed.cc with that of a helper outside the package forced in,
# which the utilities library reuses. Precompiled headers no compilation makes:
# one in a header folder (placed.h.gch), one a custom command makes, which
# depends.cc's compilation depends on, and one left in the build tree.
file(WRITE ${tree}/CMakeLists.txt [[
cmake_minimum_required(VERSION 3.18)
project(layer_includes LANGUAGES CXX)
list(APPEND CMAKE_MODULE_PATH ${ORVANE_CMAKE})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(OrvaneTargets)
include(OrvaneLayers)
orvane_check_layers()
set(here ${CMAKE_CURRENT_SOURCE_DIR})
orvane_add_library(orvane_utils SOURCES ${here}/utils/src/u.cc)
orvane_add_library(orvane_zemi SOURCES ${here}/zemi/src/a.cc LINK orvane_utils)
target_include_directories(orvane_zemi PRIVATE ${here}/python/include)
# Two units: one unity batch.
orvane_add_library(orvane_qorm SOURCES ${here}/qorm/src/b.cc ${here}/qorm/src/c.cc LINK orvane_zemi)
target_include_directories(orvane_qorm PRIVATE ${here}/qorm/src)
set(emitra_sources)
foreach(unit e macro continued next tcc forced generated symlinked precompiled borrowed depends)
  list(APPEND emitra_sources ${here}/emitra/src/${unit}.cc)
endforeach()
set_source_files_properties(${emitra_sources} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
set(others ${emitra_sources})
list(FILTER others EXCLUDE REGEX "precompiled.cc$")
set_source_files_properties(${others} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
set_source_files_properties(${here}/emitra/src/forced.cc PROPERTIES COMPILE_OPTIONS "-include;orvane-qorm/q.h")
add_library(pch_helper OBJECT ${here}/utils/src/u.cc)
target_include_directories(pch_helper PRIVATE ${here}/include)
set_target_properties(pch_helper PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_precompile_headers(pch_helper PRIVATE <orvane-qorm/q.h>)
set_source_files_properties(${here}/emitra/src/borrowed.cc PROPERTIES COMPILE_OPTIONS
                            "-include;${CMAKE_BINARY_DIR}/CMakeFiles/pch_helper.dir/cmake_pch.hxx")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/generated/made.h.gch
                   COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/generated/made.h.gch)
add_custom_target(made_pch ALL DEPENDS ${CMAKE_BINARY_DIR}/generated/made.h.gch)
file(WRITE ${CMAKE_BINARY_DIR}/generated/left.h.gch "")
set_source_files_properties(${here}/emitra/src/depends.cc PROPERTIES OBJECT_DEPENDS
                            ${CMAKE_BINARY_DIR}/generated/made.h.gch)
file(WRITE ${CMAKE_BINARY_DIR}/generated/gen.h "#include \"orvane-qorm/q.h\"\n")
file(CREATE_LINK ../../qorm/src/qpriv.h ${here}/emitra/src/link.h SYMBOLIC)
orvane_add_library(orvane_emitra SOURCES ${emitra_sources} LINK orvane_zemi)
target_include_directories(orvane_emitra PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_precompile_headers(orvane_emitra PRIVATE <orvane-qorm/q.h>)
add_dependencies(orvane_emitra pch_helper)
foreach(module zemi qorm)
  add_library(${module} MODULE ${here}/${module}/python/m.cc)
  target_link_libraries(${module} PRIVATE orvane_${module})
  target_include_directories(${module} PRIVATE ${here}/python/include)
endforeach()
target_precompile_headers(orvane_utils REUSE_FROM pch_helper)
]])

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${output}")
  endif()
endfunction()
run("configuring the small tree"
    ${CMAKE_COMMAND} -S ${tree} -B ${tree_build} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
    -DCMAKE_CXX_COMPILER=${CXX} -DORVANE_CMAKE=${CMAKE_CURRENT_LIST_DIR}/../../cmake)
run("building the small tree" ${MAKE_PROGRAM} -C ${tree_build})

set(uses_q "uses include/orvane-qorm/q.h: orvane_emitra may not use the headers of orvane_qorm (include/orvane-qorm)")
# The compiler's extension of precompiled headers (GCC .gch, clang .pch).
file(GLOB pch ${tree_build}/CMakeFiles/pch_helper.dir/cmake_pch.hxx.?ch)
get_filename_component(pch ${pch} EXT)
set(own_pch "CMakeFiles/orvane_emitra.dir/cmake_pch${pch}")
set(helper_pch "CMakeFiles/pch_helper.dir/cmake_pch${pch}")
set(expected
  # zemi's unit: a public header of zemi that includes qorm's, the binding
  # support, a file of the header root, a private header of zemi that
  # includes one of qorm's.
  "zemi/src/a.cc (orvane_zemi) uses include/orvane-qorm/q.h: orvane_zemi may not use the headers of orvane_qorm (include/orvane-qorm)"
  "zemi/src/a.cc (orvane_zemi) uses python/include/orvane-py/b.h: only modules use the binding support (python/include/orvane-py)"
  "zemi/src/a.cc (orvane_zemi) uses include/stray.h: it lies in no library's header folder"
  "zemi/src/a.cc (orvane_zemi) uses qorm/src/qpriv.h: a private file of orvane_qorm"
  # qorm's batch of two units: a private header of zemi, a file of no target.
  "unity/orvane_qorm_0.cc (orvane_qorm) uses zemi/src/private.h: a private file of orvane_zemi"
  "unity/orvane_qorm_0.cc (orvane_qorm) uses tests/helper.h: it belongs to no target of the package"
  # The zemi module: qorm's header through the binding support, private
  # files of zemi and of qorm.
  "zemi/python/m.cc (zemi) uses include/orvane-qorm/q.h: zemi may not use the headers of orvane_qorm (include/orvane-qorm)"
  "zemi/python/m.cc (zemi) uses zemi/src/private.h: a private file of orvane_zemi"
  "zemi/python/m.cc (zemi) uses qorm/src/qpriv.h: a private file of orvane_qorm"
  # Each way of writing an include.
  "emitra/src/macro.cc (orvane_emitra) ${uses_q}"
  "emitra/src/continued.cc (orvane_emitra) ${uses_q}"
  "emitra/src/next.cc (orvane_emitra) ${uses_q}"
  "emitra/src/tcc.cc (orvane_emitra) ${uses_q}"
  "emitra/src/forced.cc (orvane_emitra) ${uses_q}"
  "emitra/src/generated.cc (orvane_emitra) ${uses_q}"
  "emitra/src/symlinked.cc (orvane_emitra) ${uses_q}"
  "emitra/src/symlinked.cc (orvane_emitra) uses qorm/src/qpriv.h (as emitra/src/link.h): a private file of orvane_qorm"
  # Precompiled headers: the target's own, another's forced in, another's
  # reused; those no compilation makes.
  "emitra/src/precompiled.cc (orvane_emitra) uses include/orvane-qorm/q.h through the precompiled header ${own_pch}: orvane_emitra may not use the headers of orvane_qorm (include/orvane-qorm)"
  "emitra/src/borrowed.cc (orvane_emitra) uses include/orvane-qorm/q.h through the precompiled header ${helper_pch}: orvane_emitra may not use the headers of orvane_qorm (include/orvane-qorm)"
  "utils/src/u.cc (orvane_utils) uses include/orvane-qorm/q.h through the precompiled header ${helper_pch}: orvane_utils may not use the headers of orvane_qorm (include/orvane-qorm)"
  "utils/src/u.cc (orvane_utils) uses include/orvane-zemi/z.h through the precompiled header ${helper_pch}: orvane_utils may not use the headers of orvane_zemi (include/orvane-zemi)"
  "include/orvane-zemi/placed.h.gch: a precompiled header in the tree that no compilation of the build makes: no record tells what it holds or which compilations read it"
  "generated/made.h.gch: a precompiled header the build makes without compiling it: no record tells what it holds"
  "emitra/src/depends.cc (orvane_emitra) reads the precompiled header generated/made.h.gch, which no compilation of the build makes: no record tells what it holds"
  "generated/left.h.gch: a precompiled header in the build tree that no compilation of the build makes: no record tells what it holds or which compilations read it"
  # Files of the header roots outside the header folders.
  "include/orvane-other/o.h: in no library's header folder (cmake/OrvaneLayers.cmake)"
  "include/stray.h: in no library's header folder (cmake/OrvaneLayers.cmake)"
)
orvane_include_violations(found ${tree_build} ${MAKE_PROGRAM})
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  list(JOIN found "\n  " found)
  list(JOIN expected "\n  " expected)
  message(FATAL_ERROR "include check on the small tree gave\n  ${found}\nexpected\n  ${expected}")
endif()

# A compile that fails leaves the record of the one before: the check refuses
# it rather than read it.
file(WRITE ${tree}/emitra/src/e.cc "#include \"orvane-qorm/q.h\"\n#error the unit no longer compiles\n")
execute_process(COMMAND ${MAKE_PROGRAM} -C ${tree_build} RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(result EQUAL 0)
  message(FATAL_ERROR "the small tree built with a unit that cannot compile")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${tree_build} -DNINJA=${MAKE_PROGRAM}
                -P ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
string(REGEX REPLACE "[ \n]+" " " output "${output}")
set(expected "emitra/src/e.cc (orvane_emitra): the record of what its compilation read is an earlier compilation's")
string(FIND "${output}" "${expected}" at)
if(result EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "include check after a failed compile: expected '${expected}', got:\n${output}")
endif()

# The package's build.
run("the include check of the build" ${CMAKE_COMMAND} -DBUILD_DIR=${BUILD_DIR} -DNINJA=${MAKE_PROGRAM}
    -P ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)
