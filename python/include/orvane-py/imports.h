// Imports another module of the tool chain before this one registers its
// classes: by its name in the package first, then by its plain name (the
// side-by-side layout). The module objects are dropped at once.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace orvane {
namespace py {

// Imports "orvane.<name>" for every name; if any of them fails, the pending
// error is dropped and every plain "<name>" is imported instead, whose failure
// propagates.
inline void importModules(std::initializer_list<const char*> names) {
  namespace pyb = pybind11;
  try {
    for (const char* name : names) pyb::module_::import((std::string("orvane.") + name).c_str());
    return;
  } catch (pyb::error_already_set&) {
    // fall back to the plain names below (the error is cleared with the exception)
  }
  for (const char* name : names) pyb::module_::import(name);
}

}  // namespace py
}  // namespace orvane
