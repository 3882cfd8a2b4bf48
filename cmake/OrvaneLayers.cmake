# The layers of the package: which library (and module) may link which, and
# whose headers each may include.
# orvane_layer(NAME [LIBRARIES...] [HEADERS FOLDERS...]): NAME may link the
# libraries named and, through them, whatever they may link; no other target
# of the package. A module is never linked, and a library nothing names is
# linked by none. The FOLDERS (relative to the tree) hold NAME's public
# headers.
# orvane_check_layers() (at the end of the top-level CMakeLists.txt) refuses
# the configuration when a target of the package links against the rule, or
# has no rule, and writes the list of the package's files for the include
# check (orvane_include_violations, run by the test cmake.includes).
function(orvane_layer name)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ORVANE_LAYERS ${name})
  set_property(GLOBAL PROPERTY ORVANE_LAYER_${name} "${ARG_UNPARSED_ARGUMENTS}")
  foreach(folder IN LISTS ARG_HEADERS)
    set_property(GLOBAL APPEND PROPERTY ORVANE_HEADER_FOLDERS ${folder})
    set_property(GLOBAL PROPERTY ORVANE_HEADERS_OWNER_${folder} ${name})
  endforeach()
endfunction()

# Libraries, from the bottom up.
orvane_layer(orvane_utils HEADERS include/orvane-utils)
orvane_layer(orvane_zemi orvane_utils HEADERS include/orvane-zemi)
orvane_layer(orvane_qorm orvane_zemi HEADERS include/orvane-qorm)
orvane_layer(orvane_emitra orvane_zemi HEADERS include/orvane-emitra)
orvane_layer(orvane_quantizer orvane_zemi HEADERS include/orvane-quantizer)
orvane_layer(orvane_ambra orvane_qorm HEADERS include/orvane-ambra)
orvane_layer(orvane_fr760backend orvane_qorm HEADERS include/orvane-fr760backend)
orvane_layer(orvane_pavo_emitra orvane_emitra)
# The quantize passes run the network on the host backend to calibrate.
orvane_layer(orvane_quantize_passes orvane_quantizer orvane_ambra)
# The adapter's passes run on the host backend and write through the code generator.
orvane_layer(Orvane-Adapter orvane_ambra orvane_emitra HEADERS include/orvane-adapter)
# Modules, each over its component's library.
orvane_layer(zemi orvane_zemi)
orvane_layer(qorm orvane_qorm)
orvane_layer(ambra orvane_ambra)
orvane_layer(fr760backend orvane_fr760backend)
orvane_layer(quantizer orvane_quantize_passes)
orvane_layer(emitra orvane_emitra)
orvane_layer(pavo_emitra orvane_pavo_emitra)
orvane_layer(adapt Orvane-Adapter)
# The modules' binding support: included by modules only, and itself includes
# only the headers every module may.
set_property(GLOBAL APPEND PROPERTY ORVANE_HEADER_FOLDERS python/include/orvane-py)
set_property(GLOBAL PROPERTY ORVANE_HEADERS_OWNER_python/include/orvane-py MODULES)
# Every folder in these is one of the folders above.
set_property(GLOBAL PROPERTY ORVANE_HEADER_ROOTS include python/include)

# _orvane_layer_closure(OUT NAME): everything NAME may link.
function(_orvane_layer_closure out name)
  set(result)
  get_property(pending GLOBAL PROPERTY ORVANE_LAYER_${name})
  while(pending)
    list(POP_FRONT pending next)
    if(NOT next IN_LIST result)
      list(APPEND result ${next})
      get_property(more GLOBAL PROPERTY ORVANE_LAYER_${next})
      list(APPEND pending ${more})
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# orvane_layer_violations(OUT TARGET PACKAGE [THROUGH NAME] LINKS...): the
# texts of what is wrong with TARGET linking LINKS (through the target NAME
# outside the package, when given; entries that are no target of the
# ;-separated list PACKAGE are outside the rule); empty when nothing is.
function(orvane_layer_violations out target package)
  cmake_parse_arguments(ARG "" "THROUGH" "" ${ARGN})
  get_property(layers GLOBAL PROPERTY ORVANE_LAYERS)
  if(NOT target IN_LIST layers)
    set(${out} "${target} has no place in the layers (cmake/OrvaneLayers.cmake)" PARENT_SCOPE)
    return()
  endif()
  _orvane_layer_closure(allowed ${target})
  set(through)
  if(ARG_THROUGH)
    set(through " through ${ARG_THROUGH}")
  endif()
  set(wrong)
  foreach(link IN LISTS ARG_UNPARSED_ARGUMENTS)
    if(link IN_LIST package AND NOT link IN_LIST allowed)
      list(APPEND wrong "${target} links ${link}${through}, which the layers do not allow (cmake/OrvaneLayers.cmake)")
    endif()
  endforeach()
  set(${out} ${wrong} PARENT_SCOPE)
endfunction()

# orvane_link_names(OUT ENTRIES...): the names in link entries, generator
# expressions opened however deep: every name an expression could yield
# counts, whatever its condition ($<$<CONFIG:Debug>:$<LINK_ONLY:x>> names
# CONFIG's argument Debug and x; $<CONFIG> names CONFIG). Imported names
# (ns::name) stay whole.
function(orvane_link_names out)
  set(names)
  foreach(entry IN LISTS ARGN)
    if(entry MATCHES "\\$<")
      # Each expression's head and argument become an element "HEAD:argument",
      # the argument of one whose head was an expression ":argument".
      string(REPLACE "$<" ";" entry "${entry}")
      string(REGEX REPLACE "[>,]" ";" entry "${entry}")
      foreach(part IN LISTS entry)
        if(part MATCHES "^[A-Za-z0-9_]*:([^:].*)$")
          list(APPEND names "${CMAKE_MATCH_1}")
        elseif(NOT part MATCHES "^[A-Za-z0-9_]*:$" AND NOT part STREQUAL "")
          list(APPEND names "${part}")
        endif()
      endforeach()
    else()
      list(APPEND names "${entry}")
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# _orvane_linked_targets(OUT TARGET): the targets TARGET names in its own
# links and its interface's, aliases resolved.
function(_orvane_linked_targets out target)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  set(entries)
  if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(own ${target} LINK_LIBRARIES)
    if(own)
      list(APPEND entries ${own})
    endif()
  endif()
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  if(interface)
    list(APPEND entries ${interface})
  endif()
  orvane_link_names(names ${entries})
  set(targets)
  foreach(name IN LISTS names)
    if(TARGET "${name}")
      get_target_property(name ${name} NAME)  # an alias's is its target's
      list(APPEND targets ${name})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES targets)
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# _orvane_reached(OUT NAME PACKAGE): the targets of PACKAGE that the target
# NAME, outside it, links, itself or through other targets outside it.
# Remembered per name for the rest of the configuration.
function(_orvane_reached out name package)
  get_property(known GLOBAL PROPERTY ORVANE_REACHED_${name} SET)
  if(NOT known)
    set(reached)
    set(seen ${name})
    set(pending ${name})
    while(pending)
      list(POP_FRONT pending next)
      _orvane_linked_targets(linked ${next})
      foreach(link IN LISTS linked)
        if(link IN_LIST package)
          list(APPEND reached ${link})
        elseif(NOT link IN_LIST seen)
          list(APPEND seen ${link})
          list(APPEND pending ${link})
        endif()
      endforeach()
    endwhile()
    list(REMOVE_DUPLICATES reached)
    set_property(GLOBAL PROPERTY ORVANE_REACHED_${name} "${reached}")
  endif()
  get_property(reached GLOBAL PROPERTY ORVANE_REACHED_${name})
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

# orvane_check_layers(): every library and module of the package against the
# rule, with all it links: its own links and its interface's, the targets in
# generator expressions, and what it links through targets outside the
# package (libraries of any kind, aliases, imported targets seen here).
function(orvane_check_layers)
  get_target_property(package orvane_package MANUALLY_ADDED_DEPENDENCIES)
  set(wrong)
  set(listing)
  foreach(target IN LISTS package)
    _orvane_linked_targets(links ${target})
    set(direct)
    foreach(link IN LISTS links)
      if(link IN_LIST package)
        list(APPEND direct ${link})
      else()
        _orvane_reached(reached ${link} "${package}")
        if(reached)
          orvane_layer_violations(found ${target} "${package}" THROUGH ${link} ${reached})
          list(APPEND wrong ${found})
        endif()
      endif()
    endforeach()
    orvane_layer_violations(found ${target} "${package}" ${direct})
    list(APPEND wrong ${found})
    _orvane_target_files(files ${target})
    list(JOIN files " " files)
    string(APPEND listing "orvane_layer_files(${files})\n")
  endforeach()
  if(wrong)
    list(REMOVE_DUPLICATES wrong)
    list(JOIN wrong "\n  " text)
    message(FATAL_ERROR "Library layers broken:\n  ${text}")
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/orvane_layer_files.cmake
       CONTENT "# The package's targets and their files, for the include check.\n${listing}" @ONLY)
endfunction()

# _orvane_in_tree(OUT BASE PATHS...): PATHS (relative to BASE) that lie in
# the source tree and not in the build tree, relative to the source tree.
function(_orvane_in_tree out base)
  set(paths ${ARGN})
  list(FILTER paths EXCLUDE REGEX "NOTFOUND$|\\$<")
  list(TRANSFORM paths REPLACE "^([^/])" "${base}/\\1")
  foreach(tree CMAKE_BINARY_DIR CMAKE_SOURCE_DIR)
    string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" ${tree}_pattern "${${tree}}/")
  endforeach()
  list(FILTER paths EXCLUDE REGEX "^${CMAKE_BINARY_DIR_pattern}")
  list(FILTER paths INCLUDE REGEX "^${CMAKE_SOURCE_DIR_pattern}")
  list(TRANSFORM paths REPLACE "^${CMAKE_SOURCE_DIR_pattern}" "")
  list(REMOVE_DUPLICATES paths)
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# _orvane_target_files(OUT TARGET): the arguments of orvane_layer_files for
# TARGET: the sources it was given (ORVANE_SOURCES, set by the target
# helpers, before unity batches replace them) and has, and its include
# folders, those in the tree.
function(_orvane_target_files out target)
  get_target_property(type ${target} TYPE)
  set(kind library)
  if(type STREQUAL "MODULE_LIBRARY")
    set(kind module)
  endif()
  get_target_property(base ${target} SOURCE_DIR)
  get_target_property(given ${target} ORVANE_SOURCES)
  get_target_property(sources ${target} SOURCES)
  get_target_property(includes ${target} INCLUDE_DIRECTORIES)
  _orvane_in_tree(sources ${base} ${given} ${sources})
  _orvane_in_tree(includes ${base} ${includes})
  set(${out} ${target} ${kind} SOURCES ${sources} INCLUDES ${includes} PARENT_SCOPE)
endfunction()

# orvane_layer_files(NAME KIND SOURCES... INCLUDES...): the target NAME of the
# package, a library or module (KIND), compiles SOURCES and searches
# INCLUDES, paths relative to the tree. The headers in the folders of its
# sources, and their subfolders that hold no other target's sources, are
# its own.
function(orvane_layer_files name kind)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ORVANE_FILES_TARGETS ${name})
  set_property(GLOBAL PROPERTY ORVANE_FILES_KIND_${name} ${kind})
  set_property(GLOBAL PROPERTY ORVANE_FILES_SOURCES_${name} "${ARG_SOURCES}")
  set_property(GLOBAL PROPERTY ORVANE_FILES_INCLUDES_${name} "${ARG_INCLUDES}")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(folder ${source} DIRECTORY)
    get_property(owners GLOBAL PROPERTY ORVANE_FOLDER_OWNERS_${folder})
    if(NOT name IN_LIST owners)
      set_property(GLOBAL APPEND PROPERTY ORVANE_FOLDER_OWNERS_${folder} ${name})
    endif()
    set_property(GLOBAL APPEND PROPERTY ORVANE_SOURCE_FOLDERS ${folder})
  endforeach()
endfunction()

# _orvane_owner(OUT KIND PATH): who owns PATH (relative to the tree): KIND is
# "headers" (OUT the header folder) for a file of a header folder, "private"
# (OUT the targets owning the nearest source folder) for a file in or under
# one, "root" for a file in a header root outside its folders, else "none".
function(_orvane_owner out kind path)
  get_property(folders GLOBAL PROPERTY ORVANE_HEADER_FOLDERS)
  foreach(folder IN LISTS folders)
    string(FIND "${path}" "${folder}/" at)
    if(at EQUAL 0)
      set(${out} ${folder} PARENT_SCOPE)
      set(${kind} headers PARENT_SCOPE)
      return()
    endif()
  endforeach()
  get_property(roots GLOBAL PROPERTY ORVANE_HEADER_ROOTS)
  foreach(root IN LISTS roots)
    string(FIND "${path}" "${root}/" at)
    if(at EQUAL 0)
      set(${out} "" PARENT_SCOPE)
      set(${kind} root PARENT_SCOPE)
      return()
    endif()
  endforeach()
  get_filename_component(folder ${path} DIRECTORY)
  while(folder)
    get_property(owners GLOBAL PROPERTY ORVANE_FOLDER_OWNERS_${folder})
    if(owners)
      set(${out} ${owners} PARENT_SCOPE)
      set(${kind} private PARENT_SCOPE)
      return()
    endif()
    get_filename_component(folder ${folder} DIRECTORY)
  endwhile()
  set(${out} "" PARENT_SCOPE)
  set(${kind} none PARENT_SCOPE)
endfunction()

# _orvane_check_file(OUT ROOT FILE NAME): what is wrong with the includes of
# FILE (relative to the tree ROOT) compiled as part of NAME, a target of the
# package or MODULES for the binding support. Reads ALLOWED_<NAME> (the
# libraries whose headers NAME may include) and MODULE_<NAME> (whether it may
# include the binding support) from the caller.
function(_orvane_check_file out root file name)
  set(wrong)
  file(READ ${root}/${file} text)
  string(REGEX MATCHALL "(^|\n)[ \t]*#[ \t]*include[ \t]*(<[^>\n]*>|\"[^\"\n]*\")" lines "${text}")
  get_filename_component(here ${root}/${file} DIRECTORY)
  get_property(includes GLOBAL PROPERTY ORVANE_FILES_INCLUDES_${name})
  set(search)
  foreach(folder IN LISTS includes)
    list(APPEND search ${root}/${folder})
  endforeach()
  get_property(roots GLOBAL PROPERTY ORVANE_HEADER_ROOTS)
  foreach(folder IN LISTS roots)
    list(APPEND search ${root}/${folder})
  endforeach()
  foreach(line IN LISTS lines)
    string(REGEX MATCH "([<\"])(.*)[>\"]$" written "${line}")
    set(header "${CMAKE_MATCH_2}")
    # Where the compiler finds it: a quoted name next to the file first (or
    # from the tree's top, as unity batches are compiled), then on the
    # include path.
    set(candidates ${search})
    if(CMAKE_MATCH_1 STREQUAL "\"")
      set(candidates ${here} ${root} ${search})
    endif()
    set(found)
    foreach(folder IN LISTS candidates)
      if(EXISTS "${folder}/${header}" AND NOT IS_DIRECTORY "${folder}/${header}")
        get_filename_component(found "${folder}/${header}" ABSOLUTE)
        break()
      endif()
    endforeach()
    string(FIND "${found}" "${root}/" at)
    if(NOT found OR NOT at EQUAL 0)
      continue()  # a system header, or one generated in the build tree
    endif()
    file(RELATIVE_PATH path ${root} ${found})
    _orvane_owner(owner kind ${path})
    set(problem)
    if(kind STREQUAL "headers")
      get_property(library GLOBAL PROPERTY ORVANE_HEADERS_OWNER_${owner})
      if(library STREQUAL "MODULES")
        if(NOT MODULE_${name})
          set(problem "only modules use the binding support (${owner})")
        endif()
      elseif(NOT library IN_LIST ALLOWED_${name})
        set(user ${name})
        if(name STREQUAL "MODULES")
          set(user "the binding support")
        endif()
        set(problem "${user} may not use the headers of ${library} (${owner})")
      endif()
    elseif(kind STREQUAL "private")
      if(NOT name IN_LIST owner)
        list(JOIN owner ", " owner)
        set(problem "a private header of ${owner}")
      endif()
    elseif(kind STREQUAL "root")
      set(problem "${path} lies in no library's header folder")
    else()
      set(problem "${path} belongs to no target of the package")
    endif()
    if(problem)
      list(APPEND wrong "${file}: #include ${written}: ${problem}")
    endif()
  endforeach()
  set(${out} ${wrong} PARENT_SCOPE)
endfunction()

# orvane_include_violations(OUT ROOT): every file of the package's targets
# (listed by orvane_layer_files) and of the header folders, in the tree ROOT,
# against the layers: a file includes only its own target's private headers,
# the public headers of its library and of those it may link, and, in a
# module, the binding support; the binding support includes only the headers
# every module may. OUT: one text per include against the rule, and per file
# in a header root outside the header folders.
function(orvane_include_violations out root)
  get_filename_component(root ${root} ABSOLUTE)
  get_property(targets GLOBAL PROPERTY ORVANE_FILES_TARGETS)
  get_property(layers GLOBAL PROPERTY ORVANE_LAYERS)
  set(wrong)
  # Who may include what: a library or module its own library's headers and
  # those of the libraries it may link; the binding support what every module
  # may.
  foreach(name IN LISTS layers)
    _orvane_layer_closure(ALLOWED_${name} ${name})
    list(APPEND ALLOWED_${name} ${name})
  endforeach()
  set(ALLOWED_MODULES)
  set(first TRUE)
  foreach(target IN LISTS targets)
    get_property(kind GLOBAL PROPERTY ORVANE_FILES_KIND_${target})
    if(kind STREQUAL "module")
      set(MODULE_${target} TRUE)
      if(first)
        set(ALLOWED_MODULES ${ALLOWED_${target}})
        set(first FALSE)
      else()
        set(kept)
        foreach(library IN LISTS ALLOWED_MODULES)
          if(library IN_LIST ALLOWED_${target})
            list(APPEND kept ${library})
          endif()
        endforeach()
        set(ALLOWED_MODULES ${kept})
      endif()
    endif()
  endforeach()
  set(MODULE_MODULES TRUE)
  # The files: each target's sources; the headers in and under its source
  # folders that are its own; every file of the header folders.
  foreach(target IN LISTS targets)
    get_property(sources GLOBAL PROPERTY ORVANE_FILES_SOURCES_${target})
    foreach(source IN LISTS sources)
      _orvane_check_file(found ${root} ${source} ${target})
      list(APPEND wrong ${found})
    endforeach()
  endforeach()
  get_property(source_folders GLOBAL PROPERTY ORVANE_SOURCE_FOLDERS)
  list(REMOVE_DUPLICATES source_folders)
  set(headers)
  foreach(folder IN LISTS source_folders)
    file(GLOB_RECURSE globbed RELATIVE ${root} ${root}/${folder}/*.h ${root}/${folder}/*.hh
         ${root}/${folder}/*.hpp ${root}/${folder}/*.inc ${root}/${folder}/*.inl ${root}/${folder}/*.ipp)
    list(APPEND headers ${globbed})
  endforeach()
  list(REMOVE_DUPLICATES headers)
  foreach(header IN LISTS headers)
    _orvane_owner(owners kind ${header})
    foreach(target IN LISTS owners)
      _orvane_check_file(found ${root} ${header} ${target})
      list(APPEND wrong ${found})
    endforeach()
  endforeach()
  get_property(roots GLOBAL PROPERTY ORVANE_HEADER_ROOTS)
  foreach(top IN LISTS roots)
    file(GLOB_RECURSE globbed RELATIVE ${root} ${root}/${top}/*)
    foreach(file IN LISTS globbed)
      _orvane_owner(folder kind ${file})
      if(kind STREQUAL "headers")
        get_property(library GLOBAL PROPERTY ORVANE_HEADERS_OWNER_${folder})
        _orvane_check_file(found ${root} ${file} ${library})
        list(APPEND wrong ${found})
      elseif(kind STREQUAL "root")
        list(APPEND wrong "${file}: in no library's header folder (cmake/OrvaneLayers.cmake)")
      endif()
    endforeach()
  endforeach()
  set(${out} ${wrong} PARENT_SCOPE)
endfunction()
