# The layers of the package: which library (and module) may link which.
# orvane_layer(NAME [LIBRARIES...]): NAME may link the libraries named and,
# through them, whatever they may link; no other target of the package. A
# module is never linked, and a library nothing names is linked by none.
# orvane_check_layers() (at the end of the top-level CMakeLists.txt) refuses
# the configuration when a target of the package links against the rule, or
# has no rule.
function(orvane_layer name)
  set_property(GLOBAL APPEND PROPERTY ORVANE_LAYERS ${name})
  set_property(GLOBAL PROPERTY ORVANE_LAYER_${name} "${ARGN}")
endfunction()

# Libraries, from the bottom up.
orvane_layer(orvane_utils)
orvane_layer(orvane_zemi orvane_utils)
orvane_layer(orvane_qorm orvane_zemi)
orvane_layer(orvane_emitra orvane_zemi)
orvane_layer(orvane_quantizer orvane_zemi)
orvane_layer(orvane_ambra orvane_qorm)
orvane_layer(orvane_fr760backend orvane_qorm)
orvane_layer(orvane_pavo_emitra orvane_emitra)
# The quantize passes run the network on the host backend to calibrate.
orvane_layer(orvane_quantize_passes orvane_quantizer orvane_ambra)
# The adapter's passes run on the host backend and write through the code generator.
orvane_layer(Orvane-Adapter orvane_ambra orvane_emitra)
# Modules, each over its component's library.
orvane_layer(zemi orvane_zemi)
orvane_layer(qorm orvane_qorm)
orvane_layer(ambra orvane_ambra)
orvane_layer(fr760backend orvane_fr760backend)
orvane_layer(quantizer orvane_quantize_passes)
orvane_layer(emitra orvane_emitra)
orvane_layer(pavo_emitra orvane_pavo_emitra)
orvane_layer(adapt Orvane-Adapter)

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

# orvane_layer_violations(OUT TARGET PACKAGE LINKS...): the texts of what is
# wrong with TARGET linking LINKS (entries that are no target of the
# ;-separated list PACKAGE are outside the rule); empty when nothing is.
function(orvane_layer_violations out target package)
  get_property(layers GLOBAL PROPERTY ORVANE_LAYERS)
  if(NOT target IN_LIST layers)
    set(${out} "${target} has no place in the layers (cmake/OrvaneLayers.cmake)" PARENT_SCOPE)
    return()
  endif()
  _orvane_layer_closure(allowed ${target})
  set(wrong)
  foreach(link IN LISTS ARGN)
    if(link IN_LIST package AND NOT link IN_LIST allowed)
      list(APPEND wrong "${target} links ${link}, which the layers do not allow (cmake/OrvaneLayers.cmake)")
    endif()
  endforeach()
  set(${out} ${wrong} PARENT_SCOPE)
endfunction()

# orvane_check_layers(): every library and module of the package against the rule.
function(orvane_check_layers)
  get_target_property(package orvane_package MANUALLY_ADDED_DEPENDENCIES)
  set(wrong)
  foreach(target IN LISTS package)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT links)
      set(links)
    endif()
    orvane_layer_violations(found ${target} "${package}" ${links})
    list(APPEND wrong ${found})
  endforeach()
  if(wrong)
    list(JOIN wrong "\n  " text)
    message(FATAL_ERROR "Library layers broken:\n  ${text}")
  endif()
endfunction()
