cmake_minimum_required(VERSION 3.18)
# The layer rule of cmake/OrvaneLayers.cmake: the links it allows and refuses,
# the evaluation of generator expressions, and every way a target can link
# another (a small package per way, all in one tree configured once), each
# seen by the check of the configuration and by the check of the link
# commands (check_links.cmake). Run with cmake -P, -DWORK=<a scratch
# folder>, the compiler and generator of the build (-DCXX,
# -DGENERATOR=Ninja, -DMAKE_PROGRAM=<ninja>) and -DREADELF=<readelf>.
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

# The headers a target may have precompiled: target, kind | the include
# names offered | those it may read.
set(cases
  "orvane_utils library|<orvane-utils/logging.h> <orvane-zemi/base/object.h> <fmt/core.h>|<orvane-utils/logging.h> <fmt/core.h>"
  "orvane_zemi library|<orvane-utils/logging.h> <orvane-zemi/base/object.h>|<orvane-utils/logging.h> <orvane-zemi/base/object.h>"
  "orvane_emitra library|<orvane-qorm/core/tensor.h> <orvane-emitra/emitra.h> <orvane-zemi/base/object.h>|<orvane-emitra/emitra.h> <orvane-zemi/base/object.h>"
  "Orvane-Adapter library|<orvane-quantizer/quantizer.h> <orvane-ambra/ambra.h> <orvane-adapter/adapter.h>|<orvane-ambra/ambra.h> <orvane-adapter/adapter.h>"
  "orvane_zemi library|<orvane-py/casters.h>|"
  "zemi module|<pybind11/pybind11.h> <orvane-py/casters.h> <orvane-zemi/base/object.h> <orvane-qorm/core/tensor.h>|<pybind11/pybind11.h> <orvane-py/casters.h> <orvane-zemi/base/object.h>"
  "qorm module|\"orvane-ambra/ambra.h\" \"orvane-qorm/core/tensor.h\"|\"orvane-qorm/core/tensor.h\""
  "unknown_library library|<orvane-utils/logging.h>|"
)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 target)
  list(GET fields 1 offered)
  list(GET fields 2 expected)
  separate_arguments(target UNIX_COMMAND "${target}")
  string(REPLACE " " ";" offered "${offered}")
  string(REPLACE " " ";" expected "${expected}")
  orvane_readable_headers(found ${target} ${offered})
  if(NOT "${found}" STREQUAL "${expected}")
    fail("headers ${target} may precompile of ${offered}: '${found}', expected '${expected}'")
  endif()
endforeach()

# The items of link entries, generator expressions evaluated under every
# condition: entry | the items, space-separated ($<TARGET:x>: the file or
# objects of x; ?: a value the build alone knows).
set(cases
  "orvane_qorm|orvane_qorm"
  "fmt::fmt|fmt::fmt"
  "$<LINK_ONLY:orvane_qorm>|orvane_qorm"
  "$<BUILD_INTERFACE:ns::lib>|ns::lib"
  "$<$<CONFIG:Debug>:$<LINK_ONLY:orvane_qorm>>|orvane_qorm"
  "$<0:orvane_qorm>|"
  "$<IF:$<BOOL:1>,orvane_zemi,$<TARGET_NAME_IF_EXISTS:orvane_qorm>>|orvane_zemi orvane_qorm"
  "orvane_$<1:q>orm|orvane_qorm"
  "orvane_$<$<CONFIG:Debug>:q>orm|orvane_orm orvane_qorm"
  "orvane_$<$<BOOL:a>:q>$<$<BOOL:b>:o>rm|orvane_rm orvane_qrm orvane_orm orvane_qorm"
  "$<$<1:LINK_ONLY>:orvane_qorm>|orvane_qorm"
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,orvane_qorm,orvane_zemi>|orvane_qorm orvane_zemi"
  "$<TARGET_FILE:orvane_qorm>|$<TARGET:orvane_qorm>"
  "-Wl,$<TARGET_LINKER_FILE:orvane_$<1:q>orm>|-Wl,$<TARGET:orvane_qorm>"
  "$<TARGET_OBJECTS:helper>|$<TARGET:helper>"
  "orvane_$<LOWER_CASE:QORM>|?"
  "$<TARGET_PROPERTY:orvane_qorm,NAME>|?"
  "$<GENEX_EVAL:orvane_qorm>|?"
  "$<$<TARGET_PROPERTY:x,y>:orvane_qorm>|?"
  "$<$<BOOL:$<TARGET_PROPERTY:x,y>>:orvane_qorm>|orvane_qorm"
  "x$<$<BOOL:a>:a>$<$<BOOL:b>:b>$<$<BOOL:c>:c>$<$<BOOL:d>:d>$<$<BOOL:e>:e>$<$<BOOL:f>:f>$<$<BOOL:g>:g>|?"
)
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar REVERSE)
  string(SUBSTRING "${case}" 0 ${bar} entry)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${case}" ${bar} -1 expected)
  string(REPLACE " " ";" expected "${expected}")
  orvane_link_items(items "${entry}")
  list(SORT items)
  list(SORT expected)
  if(NOT "${items}" STREQUAL "${expected}")
    fail("items of ${entry}: '${items}', expected '${expected}'")
  endif()
endforeach()

# An expression that holds a list separator is one entry of its property.
_orvane_entries(entries "x;$<1:orvane_qorm;orvane_zemi>;y")
set(items)
foreach(entry IN LISTS entries)
  orvane_link_items(more "${entry}")
  list(APPEND items ${more})
endforeach()
if(NOT "${items}" STREQUAL "x;orvane_qorm;orvane_zemi;y")
  fail("items of x;$<1:orvane_qorm;orvane_zemi>;y: '${items}'")
endif()

# Ways of linking. door(NAME CONFIGURED LINKED CODE [TOP]) adds a small
# package to one tree: four libraries NAME-utils, NAME-zemi, NAME-qorm and
# NAME-emitra in the layers of their namesakes, each made by the target
# helpers from a unit of its own folder (NAME/utils, ...), then CODE, in
# NAME's folder (TOP: in the top folder, after every package). In CODE and the
# texts, ${utils} (@utils@) ... ${emitra} name the libraries, ${d} the
# package, ${unit} a unit of no library (NAME/helper/helper.cc) and ${here}
# NAME's folder. The tree is configured once, the check of the configuration
# called before any package exists (so it must come last), then the link
# commands are checked (check_links.cmake). CONFIGURED is the text the first
# check must report for NAME, LINKED the text the second must; empty: it
# reports nothing of NAME's.
set(links_tree ${WORK}/links)
set(links_build ${WORK}/links-build)
file(REMOVE_RECURSE ${links_tree})
set(doors)
set(top_code)
function(door name configured linked code)
  foreach(library utils zemi qorm emitra helper)
    file(WRITE ${links_tree}/${name}/${library}/${library}.cc "// A unit of ${name}'s ${library}.\n")
  endforeach()
  set(names "set(d ${name})\nset(here \${CMAKE_SOURCE_DIR}/${name})\nset(unit \${here}/helper/helper.cc)\n")
  foreach(library utils zemi qorm emitra)
    string(APPEND names "set(${library} ${name}-${library})\n")
  endforeach()
  set(package [[
orvane_layer(${utils})
orvane_layer(${zemi} ${utils})
orvane_layer(${qorm} ${zemi})
orvane_layer(${emitra} ${zemi})
orvane_add_library(${utils} SOURCES ${here}/utils/utils.cc)
orvane_add_library(${zemi} SOURCES ${here}/zemi/zemi.cc LINK ${utils})
orvane_add_library(${qorm} SOURCES ${here}/qorm/qorm.cc LINK ${zemi})
orvane_add_library(${emitra} SOURCES ${here}/emitra/emitra.cc LINK ${zemi})
]])
  if("TOP" IN_LIST ARGN)
    file(WRITE ${links_tree}/${name}/CMakeLists.txt "${names}${package}")
    set_property(GLOBAL APPEND_STRING PROPERTY door_top_code "${names}${code}")
  else()
    file(WRITE ${links_tree}/${name}/CMakeLists.txt "${names}${package}${code}")
  endif()
  set(d ${name})
  foreach(library utils zemi qorm emitra)
    set(${library} ${name}-${library})
  endforeach()
  string(CONFIGURE "${configured}" configured @ONLY)
  string(CONFIGURE "${linked}" linked @ONLY)
  set_property(GLOBAL APPEND PROPERTY doors ${name})
  set_property(GLOBAL PROPERTY door_configured_${name} "${configured}")
  set_property(GLOBAL PROPERTY door_linked_${name} "${linked}")
endfunction()

set(qorm_link "@emitra@ links @qorm@ (package/lib@qorm@.so)")
door(allowed "" "" [[
  add_library(${d}-helper STATIC ${unit})
  target_link_libraries(${d}-helper PUBLIC $<LINK_ONLY:${zemi}>)
  add_library(${d}-whole STATIC ${unit})
  add_library(${d}::utils ALIAS ${utils})
  add_library(${d}::outside INTERFACE IMPORTED GLOBAL)
  set_property(TARGET ${d}::outside PROPERTY INTERFACE_LINK_LIBRARIES m)
  target_link_libraries(${emitra} PRIVATE ${d}-helper ${d}::utils ${d}::outside -lm
                        $<BUILD_INTERFACE:${zemi}> $<$<CONFIG:Debug>:${utils}>
                        $<TARGET_FILE:${zemi}> $<LINK_LIBRARY:WHOLE_ARCHIVE,${d}-whole>)
  target_link_options(${emitra} PRIVATE -Wl,--as-needed "LINKER:-rpath,$<TARGET_FILE_DIR:${zemi}>")
  target_sources(${emitra} PRIVATE ${here}/emitra/emitra.cc)
]])
door(private "@emitra@ links @qorm@, which" "${qorm_link}" [[
  target_link_libraries(${emitra} PRIVATE ${qorm})
]])
door(interface "@emitra@ links @qorm@, which" "" [[
  target_link_libraries(${emitra} INTERFACE ${qorm})
]])
door(build_interface "@emitra@ links @qorm@, which" "${qorm_link}" [[
  target_link_libraries(${emitra} PRIVATE $<BUILD_INTERFACE:${qorm}>)
]])
door(link_only "@emitra@ links @qorm@, which" "${qorm_link}" [[
  target_link_libraries(${emitra} PRIVATE $<LINK_ONLY:${qorm}>)
]])
door(nested "@emitra@ links @qorm@, which" "" [[
  target_link_libraries(${emitra} PRIVATE $<$<CONFIG:Debug>:$<LINK_ONLY:${qorm}>>)
]])
door(downward_interface "@zemi@ links @emitra@, which" "@qorm@ links @emitra@" [[
  target_link_libraries(${zemi} INTERFACE $<BUILD_INTERFACE:${emitra}>)
]])
door(assembled_name "@emitra@ links @qorm@, which" "${qorm_link}" [[
  target_link_libraries(${emitra} PRIVATE ${d}-$<$<NOT:$<CONFIG:Debug>>:q>orm)
]])
door(unknown_value
     "@emitra@ links @d@-$<LOWER_CASE:QORM> (LINK_LIBRARIES of @emitra@), a generator expression whose value the build alone knows"
     "${qorm_link}" [[
  target_link_libraries(${emitra} PRIVATE ${d}-$<LOWER_CASE:QORM>)
]])
door(interface_direct "@emitra@ links @qorm@ through @d@-helper, which" "${qorm_link}" [[
  add_library(${d}-helper INTERFACE)
  set_property(TARGET ${d}-helper PROPERTY INTERFACE_LINK_LIBRARIES_DIRECT ${qorm})
  target_link_libraries(${emitra} PRIVATE ${d}-helper)
]])
door(objects_of_another "@emitra@ links @qorm@ through @d@-helper (SOURCES: @d@/qorm/qorm.cc)"
     "@emitra@ links @qorm@ (@d@/CMakeFiles/@d@-helper.dir/qorm/qorm.cc.o of @d@/qorm/qorm.cc)" [[
  add_library(${d}-helper OBJECT ${here}/qorm/qorm.cc)
  target_sources(${emitra} PRIVATE $<TARGET_OBJECTS:${d}-helper>)
]])
door(source_of_another "@emitra@ links @qorm@ (SOURCES: @d@/qorm/qorm.cc)"
     "@emitra@ links @qorm@ (@d@/CMakeFiles/@emitra@.dir/qorm/qorm.cc.o of @d@/qorm/qorm.cc)" [[
  target_sources(${emitra} PRIVATE ${here}/qorm/qorm.cc)
]])
door(path "@emitra@ links @qorm@ (LINK_LIBRARIES: ${links_build}/package/lib@qorm@.so)" "@emitra@ links @qorm@ (" [[
  target_link_libraries(${emitra} PRIVATE ${CMAKE_BINARY_DIR}/package/lib${qorm}.so)
]])
door(library_flag "@emitra@ links @qorm@ (LINK_LIBRARIES: -l@qorm@)" "@emitra@ links @qorm@ (-l@qorm@)" [[
  target_link_libraries(${emitra} PRIVATE -L${CMAKE_BINARY_DIR}/package -l${qorm})
]])
door(link_option_file "@emitra@ links @qorm@ (LINK_OPTIONS: $<TARGET_...:@qorm@>)"
     "@emitra@ links @qorm@ (${links_build}/package/lib@qorm@.so)" [[
  target_link_options(${emitra} PRIVATE $<TARGET_FILE:${qorm}>)
]])
door(link_option_flag "@emitra@ links @qorm@ (LINK_OPTIONS: LINKER:--library=@qorm@)"
     "@emitra@ links @qorm@ (--library=@qorm@)" [[
  target_link_options(${emitra} PRIVATE "LINKER:--library=${qorm}")
]])
door(link_flags "@emitra@ links @qorm@ (LINK_FLAGS: -l:lib@qorm@.so)" "@emitra@ links @qorm@ (-l:lib@qorm@.so)" [[
  set_property(TARGET ${emitra} PROPERTY LINK_FLAGS "-L${CMAKE_BINARY_DIR}/package -l:lib${qorm}.so")
]])
# A library flag with its argument apart, each way the driver and the
# linker take it.
door(linker_list_flag "@emitra@ links @qorm@ (LINK_OPTIONS: -l @qorm@)" "@emitra@ links @qorm@ (-l @qorm@)" [[
  target_link_options(${emitra} PRIVATE "LINKER:-L${CMAKE_BINARY_DIR}/package,-l,${qorm}")
]])
door(wl_list_flag "@emitra@ links @qorm@ (LINK_LIBRARIES: -l @qorm@)" "@emitra@ links @qorm@ (-l @qorm@)" [[
  target_link_libraries(${emitra} PRIVATE -L${CMAKE_BINARY_DIR}/package -Wl,-l,${qorm})
]])
door(xlinker_flag "@emitra@ links @qorm@ (LINK_OPTIONS: -l @qorm@)" "@emitra@ links @qorm@ (-l @qorm@)" [[
  target_link_options(${emitra} PRIVATE "SHELL:-Xlinker -l -Xlinker ${qorm}")
]])
door(xlinker_flags "@emitra@ links @qorm@ (LINK_FLAGS: -l @qorm@)" "@emitra@ links @qorm@ (-l @qorm@)" [[
  set_property(TARGET ${emitra} PROPERTY LINK_FLAGS "-Xlinker -l -Xlinker ${qorm}")
]])
door(driver_flag "@emitra@ links @qorm@ (LINK_OPTIONS: -l @qorm@)" "@emitra@ links @qorm@ (-l @qorm@)" [[
  target_link_options(${emitra} PRIVATE "SHELL:-l ${qorm}")
]])
door(linker_library_flag "@emitra@ links @qorm@ (LINK_OPTIONS: --library @qorm@)"
     "@emitra@ links @qorm@ (--library @qorm@)" [[
  target_link_options(${emitra} PRIVATE "LINKER:--library,${qorm}")
]])
door(linker_file_flag "@emitra@ links @qorm@ (LINK_OPTIONS: -l :lib@qorm@.so)"
     "@emitra@ links @qorm@ (-l :lib@qorm@.so)" [[
  target_link_options(${emitra} PRIVATE "LINKER:-l,:lib${qorm}.so")
]])
# A library that uses a symbol of another without linking it does not link
# (-z defs): it cannot load where nothing loaded the other first, and no
# check of what is linked sees the use.
door(undefined_symbol "" "" "")
file(WRITE ${links_tree}/undefined_symbol/qorm/qorm.cc "int undefined_symbol_in_qorm() { return 1; }\n")
file(WRITE ${links_tree}/undefined_symbol/emitra/emitra.cc
     "int undefined_symbol_in_qorm();\nint undefined_symbol_use() { return undefined_symbol_in_qorm(); }\n")
door(imported_location "@emitra@ links @qorm@ through @d@::outside (IMPORTED_LOCATION" "${qorm_link}" [[
  add_library(${d}::outside SHARED IMPORTED GLOBAL)
  set_property(TARGET ${d}::outside PROPERTY IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/package/lib${qorm}.so)
  target_link_libraries(${emitra} PRIVATE ${d}::outside)
]])
door(standard_libraries "" "@emitra@ links @qorm@ (-l@qorm@)" [[
  set(CMAKE_CXX_STANDARD_LIBRARIES "-L${CMAKE_BINARY_DIR}/package -l${qorm}")
]])
door(linker_script "" "@emitra@ links @qorm@ (its file needs lib@qorm@.so)" [[
  file(WRITE ${CMAKE_BINARY_DIR}/lib${d}-indirect.so "INPUT(${CMAKE_BINARY_DIR}/package/lib${qorm}.so)\n")
  target_link_libraries(${emitra} PRIVATE ${CMAKE_BINARY_DIR}/lib${d}-indirect.so)
  target_link_options(${emitra} PRIVATE LINKER:--no-as-needed)  # the units use nothing of qorm
  add_dependencies(${emitra} ${qorm})
]])
door(top_folder "@emitra@ links @qorm@, which" "${qorm_link}" [[
  target_link_libraries(${emitra} PRIVATE ${qorm})
]] TOP)
# (A deferred call's arguments are read when it runs: the names are written
# into it first.)
door(deferred "@emitra@ links @qorm@, which" "${qorm_link}" [[
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \${CMAKE_SOURCE_DIR} CALL
                 target_link_libraries ${emitra} PRIVATE ${qorm})")
]])
door(deferred_twice "@emitra@ links @qorm@, which" "${qorm_link}" [[
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \${CMAKE_SOURCE_DIR} CALL
                 cmake_language DEFER CALL target_link_libraries ${emitra} PRIVATE ${qorm})")
]])
door(alias "@emitra@ links @qorm@, which" "${qorm_link}" [[
  add_library(${d}::qorm ALIAS ${qorm})
  target_link_libraries(${emitra} PRIVATE ${d}::qorm)
]])
door(static_helper "@emitra@ links @qorm@ through @d@-helper, which" "${qorm_link}" [[
  add_library(${d}-helper STATIC ${unit})
  target_link_libraries(${d}-helper PUBLIC ${qorm})
  target_link_libraries(${emitra} PRIVATE ${d}-helper)
]])
door(static_helper_of_another "@emitra@ links @qorm@ through @d@-helper (SOURCES: @d@/qorm/qorm.cc)"
     "@emitra@ links @qorm@ through @d@-helper (@d@/CMakeFiles/@d@-helper.dir/qorm/qorm.cc.o of @d@/qorm/qorm.cc)" [[
  add_library(${d}-helper STATIC ${here}/qorm/qorm.cc)
  target_link_libraries(${emitra} PRIVATE ${d}-helper)
]])
door(shared_helper_private "@emitra@ links @qorm@ through @d@-helper, which"
     "@emitra@ links @qorm@ through @d@-helper (package/lib@qorm@.so)" [[
  add_library(${d}-helper SHARED ${unit})
  set_property(TARGET ${d}-helper PROPERTY LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/helpers)
  target_link_libraries(${d}-helper PRIVATE ${qorm})
  target_link_libraries(${emitra} PRIVATE ${d}-helper)
]])
door(interface_library "@emitra@ links @qorm@ through @d@-helper, which" "${qorm_link}" [[
  add_library(${d}-helper INTERFACE)
  target_link_libraries(${d}-helper INTERFACE ${qorm})
  target_link_libraries(${emitra} PRIVATE ${d}-helper)
]])
door(object_library "@emitra@ links @qorm@ through @d@-helper, which" "${qorm_link}" [[
  add_library(${d}-helper OBJECT ${unit})
  target_link_libraries(${d}-helper PUBLIC ${qorm})
  target_link_libraries(${emitra} PRIVATE ${d}-helper)
]])
door(alias_of_helper "@emitra@ links @qorm@ through @d@-helper, which" "${qorm_link}" [[
  add_library(${d}-helper INTERFACE)
  target_link_libraries(${d}-helper INTERFACE ${qorm})
  add_library(${d}::helper ALIAS ${d}-helper)
  target_link_libraries(${emitra} PRIVATE ${d}::helper)
]])
door(imported "@emitra@ links @qorm@ through @d@::outside, which" "${qorm_link}" [[
  add_library(${d}::outside INTERFACE IMPORTED GLOBAL)
  set_property(TARGET ${d}::outside PROPERTY INTERFACE_LINK_LIBRARIES $<LINK_ONLY:${qorm}>)
  target_link_libraries(${emitra} PRIVATE ${d}::outside)
]])
door(imported_in_folder
     "@emitra@ links @d@::outside (LINK_LIBRARIES of @emitra@), an imported target of folder @d@, which the check cannot see"
     "${qorm_link}" [[
  add_library(${d}::outside INTERFACE IMPORTED)
  set_property(TARGET ${d}::outside PROPERTY INTERFACE_LINK_LIBRARIES $<LINK_ONLY:${qorm}>)
  target_link_libraries(${emitra} PRIVATE ${d}::outside)
]])
door(imported_file_in_folder
     "@emitra@ links @d@::outside (LINK_OPTIONS of @emitra@), an imported target of folder @d@, which the check cannot see"
     "@emitra@ links @qorm@ (${links_build}/package/lib@qorm@.so)" [[
  add_library(${d}::outside SHARED IMPORTED)
  set_property(TARGET ${d}::outside PROPERTY IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/package/lib${qorm}.so)
  target_link_options(${emitra} PRIVATE $<TARGET_FILE:${d}::outside>)
]])
door(chain_with_cycle "@emitra@ links @qorm@ through @d@-first, which" "${qorm_link}" [[
  add_library(${d}-first STATIC ${unit})
  add_library(${d}-second STATIC ${unit})
  target_link_libraries(${d}-first PUBLIC ${d}-second)
  target_link_libraries(${d}-second PUBLIC ${d}-first $<LINK_ONLY:${qorm}>)
  target_link_libraries(${emitra} PRIVATE $<BUILD_INTERFACE:${d}-first>)
]])
door(no_place "@d@-extra has no place in the layers" "@d@-extra has no place in the layers" [[
  orvane_add_library(${d}-extra SOURCES ${unit} LINK ${utils})
]])
door(plain_library "@d@-extra has no place in the layers" "@d@-extra has no place in the layers" [[
  add_library(${d}-extra SHARED ${unit})
]])
door(executable_in_package "@d@-extra has no place in the layers" "@d@-extra has no place in the layers" [[
  add_executable(${d}-extra ${unit})
  set_property(TARGET ${d}-extra PROPERTY RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/package)
]])
door(file_name_into_package ""
     "@d@-helper links helpers/../package/lib@d@-helper.so into the package's folder and has no place" [[
  add_library(${d}-helper SHARED ${unit})
  set_target_properties(${d}-helper PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/helpers
                        PREFIX "" OUTPUT_NAME ../package/lib${d}-helper)
]])

# The tree: the check, then every package, then the code for the top folder.
get_property(doors GLOBAL PROPERTY doors)
get_property(top_code GLOBAL PROPERTY door_top_code)
list(TRANSFORM doors PREPEND "add_subdirectory(" OUTPUT_VARIABLE subdirectories)
list(TRANSFORM subdirectories APPEND ")")
list(JOIN subdirectories "\n" subdirectories)
file(WRITE ${links_tree}/CMakeLists.txt "cmake_minimum_required(VERSION 3.18)
project(layer_links LANGUAGES CXX)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/../../cmake)
# The package's folder, as in the tree.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY \${CMAKE_BINARY_DIR}/package)
include(OrvaneTargets)
include(OrvaneLayers)
orvane_check_layers(WARNING)  # report, and go on to generate
${subdirectories}
${top_code}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${links_tree} -B ${links_build} -G ${GENERATOR}
          -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX}
  RESULT_VARIABLE result OUTPUT_VARIABLE configured_output ERROR_VARIABLE configured_output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the configuration of the ways of linking failed:\n${configured_output}")
endif()
# Only the linker script's package is built: its file's needs are read.
execute_process(COMMAND ${MAKE_PROGRAM} -C ${links_build} package/liblinker_script-emitra.so
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the build of the linker script's package failed:\n${output}")
endif()
# The library using a symbol it does not link must fail to link, naming it.
execute_process(COMMAND ${MAKE_PROGRAM} -C ${links_build} package/libundefined_symbol-emitra.so
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0 OR NOT output MATCHES "undefined[^\n]*undefined_symbol_in_qorm")
  fail("undefined_symbol: expected the link of undefined_symbol-emitra to fail on undefined_symbol_in_qorm:\n${output}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${links_build} -DNINJA=${MAKE_PROGRAM} -DREADELF=${READELF}
          -P ${CMAKE_CURRENT_LIST_DIR}/check_links.cmake
  RESULT_VARIABLE result OUTPUT_VARIABLE linked_output ERROR_VARIABLE linked_output)
foreach(check configured linked)
  string(REGEX REPLACE "[ \n]+" " " ${check}_flat "${${check}_output}")
endforeach()
foreach(name IN LISTS doors)
  foreach(check configured linked)
    get_property(expected GLOBAL PROPERTY door_${check}_${name})
    if(expected STREQUAL "")
      if("${${check}_flat}" MATCHES "(^|[^A-Za-z0-9_])(lib)?${name}[-/]")
        fail("${name}: the ${check} check reported a link of ${name}'s:\n${${check}_output}")
      endif()
    else()
      string(FIND "${${check}_flat}" "${expected}" at)
      if(at EQUAL -1)
        fail("${name}: expected the ${check} check to report '${expected}':\n${${check}_output}")
      endif()
    endif()
  endforeach()
endforeach()

get_property(failed GLOBAL PROPERTY layer_cases_failed)
if(failed)
  message(FATAL_ERROR "layer rule cases failed")
endif()
