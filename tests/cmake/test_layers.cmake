cmake_minimum_required(VERSION 3.18)
# The layer rule of cmake/OrvaneLayers.cmake: the links it allows and refuses,
# every way a target can link another (a small package configured once per
# way, layer_links/), and the include rule on a small tree. Run with cmake -P,
# -DWORK=<a scratch folder> and the compiler and generator of the build
# (-DCXX, -DGENERATOR, -DMAKE_PROGRAM).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvaneLayers.cmake)
function(fail text)
  message(SEND_ERROR "${text}")
  set_property(GLOBAL PROPERTY layer_cases_failed 1)
endfunction()

# The rule: target, its links, how many of them it refuses.
set(package orvane_utils orvane_zemi orvane_qorm orvane_ambra orvane_emitra Orvane-Adapter
    orvane_quantizer orvane_quantize_passes zemi qorm)
set(cases
  "orvane_utils fmt::fmt 0"
  "orvane_zemi orvane_utils OpenSSL::Crypto 0"
  "orvane_utils orvane_zemi 1"
  "orvane_zemi orvane_qorm 1"
  "orvane_qorm orvane_ambra orvane_zemi 1"
  "orvane_emitra orvane_qorm orvane_ambra 2"
  "orvane_quantizer orvane_ambra 1"
  "orvane_quantize_passes orvane_quantizer orvane_ambra orvane_qorm orvane_zemi orvane_utils 0"
  "Orvane-Adapter orvane_ambra orvane_emitra orvane_qorm orvane_zemi orvane_utils 0"
  "Orvane-Adapter orvane_quantizer 1"
  "orvane_ambra zemi 1"
  "qorm orvane_qorm orvane_zemi orvane_utils 0"
  "qorm zemi 1"
  "unknown_library orvane_utils 1"
)
foreach(case IN LISTS cases)
  separate_arguments(fields UNIX_COMMAND "${case}")
  list(POP_FRONT fields target)
  list(POP_BACK fields expected)
  orvane_layer_violations(found ${target} "${package}" ${fields})
  list(LENGTH found refused)
  if(NOT refused EQUAL expected)
    fail("${target} linking ${fields}: ${refused} refused, expected ${expected}: ${found}")
  endif()
endforeach()

# The names in link entries: entry | the names, ;-separated as a list.
set(cases
  "orvane_qorm|orvane_qorm"
  "fmt::fmt|fmt::fmt"
  "$<LINK_ONLY:orvane_qorm>|orvane_qorm"
  "$<BUILD_INTERFACE:ns::lib>|ns::lib"
  "$<$<CONFIG:Debug>:$<LINK_ONLY:orvane_qorm>>|Debug,orvane_qorm"
  "$<IF:$<BOOL:1>,orvane_zemi,$<TARGET_NAME_IF_EXISTS:orvane_qorm>>|1,orvane_zemi,orvane_qorm"
  "$<$<CONFIG>:x>|CONFIG,x"
)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 entry)
  list(GET fields 1 expected)
  string(REPLACE "," ";" expected "${expected}")
  orvane_link_names(names "${entry}")
  if(NOT names STREQUAL expected)
    fail("names in ${entry}: '${names}', expected '${expected}'")
  endif()
endforeach()

# Ways of linking: door(NAME REFUSAL CODE) configures the four-library package
# of layer_links/ with CODE added; REFUSAL is the text the check must stop
# with, empty when the configuration must pass.
set(fixture ${WORK}/links)
function(door name refusal code)
  file(WRITE ${WORK}/door.cmake "${code}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/layer_links -B ${fixture}
            -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX}
            -DDOOR=${WORK}/door.cmake
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(refusal STREQUAL "")
    if(NOT result EQUAL 0)
      fail("${name}: the configuration failed:\n${output}")
    endif()
  else()
    string(REGEX REPLACE "[ \n]+" " " flat "${output}")
    string(FIND "${flat}" "Library layers broken: ${refusal}" at)
    if(result EQUAL 0 OR at EQUAL -1)
      fail("${name}: expected the refusal '${refusal}':\n${output}")
    endif()
  endif()
endfunction()

door(allowed "" [[
  add_library(helper STATIC ${unit})
  target_link_libraries(helper PUBLIC $<LINK_ONLY:orvane_zemi>)
  add_library(orvane::utils ALIAS orvane_utils)
  add_library(outside::lib INTERFACE IMPORTED)
  set_property(TARGET outside::lib PROPERTY INTERFACE_LINK_LIBRARIES m)
  target_link_libraries(orvane_emitra PRIVATE helper orvane::utils outside::lib
                        $<BUILD_INTERFACE:orvane_zemi> $<$<CONFIG:Debug>:orvane_utils>)
]])
door(private "orvane_emitra links orvane_qorm, which" [[
  target_link_libraries(orvane_emitra PRIVATE orvane_qorm)
]])
door(interface "orvane_emitra links orvane_qorm, which" [[
  target_link_libraries(orvane_emitra INTERFACE orvane_qorm)
]])
door(build_interface "orvane_emitra links orvane_qorm, which" [[
  target_link_libraries(orvane_emitra PRIVATE $<BUILD_INTERFACE:orvane_qorm>)
]])
door(link_only "orvane_emitra links orvane_qorm, which" [[
  target_link_libraries(orvane_emitra PRIVATE $<LINK_ONLY:orvane_qorm>)
]])
door(nested "orvane_emitra links orvane_qorm, which" [[
  target_link_libraries(orvane_emitra PRIVATE $<$<CONFIG:Debug>:$<LINK_ONLY:orvane_qorm>>)
]])
door(downward_interface "orvane_zemi links orvane_emitra, which" [[
  target_link_libraries(orvane_zemi INTERFACE $<BUILD_INTERFACE:orvane_emitra>)
]])
door(other_folder "orvane_emitra links orvane_qorm, which" [[
  file(WRITE ${CMAKE_BINARY_DIR}/other/CMakeLists.txt
       "target_link_libraries(orvane_emitra PRIVATE orvane_qorm)\n")
  add_subdirectory(${CMAKE_BINARY_DIR}/other ${CMAKE_BINARY_DIR}/other-build)
]])
door(alias "orvane_emitra links orvane_qorm, which" [[
  add_library(orvane::qorm ALIAS orvane_qorm)
  target_link_libraries(orvane_emitra PRIVATE orvane::qorm)
]])
door(static_helper "orvane_emitra links orvane_qorm through helper, which" [[
  add_library(helper STATIC ${unit})
  target_link_libraries(helper PUBLIC orvane_qorm)
  target_link_libraries(orvane_emitra PRIVATE helper)
]])
door(shared_helper_private "orvane_emitra links orvane_qorm through helper, which" [[
  add_library(helper SHARED ${unit})
  target_link_libraries(helper PRIVATE orvane_qorm)
  target_link_libraries(orvane_emitra PRIVATE helper)
]])
door(interface_library "orvane_emitra links orvane_qorm through helper, which" [[
  add_library(helper INTERFACE)
  target_link_libraries(helper INTERFACE orvane_qorm)
  target_link_libraries(orvane_emitra PRIVATE helper)
]])
door(object_library "orvane_emitra links orvane_qorm through helper, which" [[
  add_library(helper OBJECT ${unit})
  target_link_libraries(helper PUBLIC orvane_qorm)
  target_link_libraries(orvane_emitra PRIVATE helper)
]])
door(alias_of_helper "orvane_emitra links orvane_qorm through helper, which" [[
  add_library(helper INTERFACE)
  target_link_libraries(helper INTERFACE orvane_qorm)
  add_library(orvane::helper ALIAS helper)
  target_link_libraries(orvane_emitra PRIVATE orvane::helper)
]])
door(imported "orvane_emitra links orvane_qorm through outside::lib, which" [[
  add_library(outside::lib INTERFACE IMPORTED)
  set_property(TARGET outside::lib PROPERTY INTERFACE_LINK_LIBRARIES $<LINK_ONLY:orvane_qorm>)
  target_link_libraries(orvane_emitra PRIVATE outside::lib)
]])
door(chain_with_cycle "orvane_emitra links orvane_qorm through first, which" [[
  add_library(first STATIC ${unit})
  add_library(second STATIC ${unit})
  target_link_libraries(first PUBLIC second)
  target_link_libraries(second PUBLIC first $<LINK_ONLY:orvane_qorm>)
  target_link_libraries(orvane_emitra PRIVATE $<BUILD_INTERFACE:first>)
]])
door(no_place "orvane_extra has no place in the layers" [[
  orvane_add_library(orvane_extra SOURCES ${unit} LINK orvane_utils)
]])

# Includes: a small tree of the package's folders, and the texts the check
# must give for it, no more and no fewer.
set(tree ${WORK}/tree)
file(REMOVE_RECURSE ${tree})
set(files
  "include/orvane-utils/u.h|#include <vector>"
  "include/orvane-zemi/z.h|#include \"orvane-utils/u.h\""
  "include/orvane-zemi/up.h|#include \"z.h\"\n#include \"orvane-qorm/q.h\""
  "include/orvane-qorm/q.h|#include \"orvane-zemi/z.h\""
  "include/stray.h|"
  "include/orvane-other/o.h|"
  "python/include/orvane-py/b.h|#include \"orvane-zemi/z.h\"\n#include \"orvane-qorm/q.h\""
  "zemi/src/a.cc|#include \"orvane-zemi/z.h\"\n#include \"private.h\"\n#include \"ops/op.h\"\n#include <string>\n#include \"generated.h\"\n// #include \"orvane-qorm/q.h\"\n  #  include <orvane-qorm/q.h>\n#include \"orvane-py/b.h\""
  "zemi/src/private.h|#include \"../../qorm/src/qpriv.h\""
  "zemi/src/ops/op.h|#include \"orvane-utils/u.h\""
  "qorm/src/b.cc|#include \"zemi/src/private.h\"\n#include \"orvane-zemi/z.h\"\n#include <qpriv.h>\n#include \"../../tests/helper.h\""
  "qorm/src/qpriv.h|#include \"orvane-qorm/q.h\""
  "tests/helper.h|"
  "zemi/python/m.cc|#include \"orvane-py/b.h\"\n#include \"orvane-qorm/q.h\"\n#include \"../src/private.h\""
  "qorm/python/m.cc|#include \"orvane-qorm/q.h\"\n#include \"orvane-py/b.h\""
)
foreach(entry IN LISTS files)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} path)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${entry}" ${bar} -1 text)
  file(WRITE ${tree}/${path} "${text}\n")
endforeach()
orvane_layer_files(orvane_zemi library SOURCES zemi/src/a.cc INCLUDES include)
orvane_layer_files(orvane_qorm library SOURCES qorm/src/b.cc INCLUDES include qorm/src)
orvane_layer_files(zemi module SOURCES zemi/python/m.cc INCLUDES python/include)
orvane_layer_files(qorm module SOURCES qorm/python/m.cc INCLUDES python/include)
set(expected
  "zemi/src/a.cc: #include <orvane-qorm/q.h>: orvane_zemi may not use the headers of orvane_qorm (include/orvane-qorm)"
  "zemi/src/a.cc: #include \"orvane-py/b.h\": only modules use the binding support (python/include/orvane-py)"
  "qorm/src/b.cc: #include \"zemi/src/private.h\": a private header of orvane_zemi"
  "qorm/src/b.cc: #include \"../../tests/helper.h\": tests/helper.h belongs to no target of the package"
  "zemi/python/m.cc: #include \"orvane-qorm/q.h\": zemi may not use the headers of orvane_qorm (include/orvane-qorm)"
  "zemi/python/m.cc: #include \"../src/private.h\": a private header of orvane_zemi"
  "zemi/src/private.h: #include \"../../qorm/src/qpriv.h\": a private header of orvane_qorm"
  "include/orvane-zemi/up.h: #include \"orvane-qorm/q.h\": orvane_zemi may not use the headers of orvane_qorm (include/orvane-qorm)"
  "include/orvane-other/o.h: in no library's header folder (cmake/OrvaneLayers.cmake)"
  "include/stray.h: in no library's header folder (cmake/OrvaneLayers.cmake)"
  "python/include/orvane-py/b.h: #include \"orvane-qorm/q.h\": the binding support may not use the headers of orvane_qorm (include/orvane-qorm)"
)
orvane_include_violations(found ${tree})
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  list(JOIN found "\n  " found)
  list(JOIN expected "\n  " expected)
  fail("include check on the small tree gave\n  ${found}\nexpected\n  ${expected}")
endif()

get_property(failed GLOBAL PROPERTY layer_cases_failed)
if(failed)
  message(FATAL_ERROR "layer rule cases failed")
endif()
