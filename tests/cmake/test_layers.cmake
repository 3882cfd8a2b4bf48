cmake_minimum_required(VERSION 3.18)
# The layer rule of cmake/OrvaneLayers.cmake on links it allows and refuses
# (run with cmake -P; the configuration applies the same rule to the targets).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvaneLayers.cmake)

set(package orvane_utils orvane_zemi orvane_qorm orvane_ambra orvane_emitra Orvane-Adapter
    orvane_quantizer orvane_quantize_passes zemi qorm)
# target, its links, how many of them the rule refuses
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
set(failed 0)
foreach(case IN LISTS cases)
  separate_arguments(fields UNIX_COMMAND "${case}")
  list(POP_FRONT fields target)
  list(POP_BACK fields expected)
  orvane_layer_violations(found ${target} "${package}" ${fields})
  list(LENGTH found refused)
  if(NOT refused EQUAL expected)
    message(SEND_ERROR "${target} linking ${fields}: ${refused} refused, expected ${expected}: ${found}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "layer rule cases failed")
endif()
