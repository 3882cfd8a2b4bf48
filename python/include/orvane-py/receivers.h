// None as the receiver of a bound member.
//
// pybind11 refuses None as `self` only for a method that names its arguments:
// its record then starts with an entry for `self` that does not take None. A
// method without argument names has no entries, and in pybind11's converting
// pass the generic caster loads None as a null pointer, so a member bound
// straight from a member pointer would run on no object at all.
// refuseNoneReceivers gives every such method, and both accessors of every
// instance property, that same entry once the classes are bound. None as the
// receiver then matches no overload: the call ends in pybind11's TypeError
// listing the signatures (NotImplemented for an operator). Nothing else about
// a member changes: its signature and docstring were written when it was
// registered, the entry carries no name (so `self` is still no keyword), and
// constructors, whose first argument is the instance being built, are skipped.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane {
namespace py {

namespace receivers_detail {

// Adds the receiver entry to every overload of `function` (a method object
// or what a method wraps) that is a method without argument entries; anything
// that is not a pybind11 function is left.
inline void refuseNoneFor(pybind11::handle function) {
  namespace pyd = pybind11::detail;
  if (function && PyInstanceMethod_Check(function.ptr())) {
    function = PyInstanceMethod_GET_FUNCTION(function.ptr());
  }
  if (!function || !PyCFunction_Check(function.ptr())) return;
  PyObject* self = PyCFunction_GET_SELF(function.ptr());
  if (self == nullptr || !PyCapsule_CheckExact(self)) return;
  const auto record = pybind11::reinterpret_borrow<pybind11::capsule>(self);
  if (!pyd::is_function_record_capsule(record)) return;
  for (auto* rec = record.get_pointer<pyd::function_record>(); rec != nullptr; rec = rec->next) {
    if (!rec->is_method || rec->is_constructor || rec->is_new_style_constructor ||
        !rec->args.empty()) {
      continue;
    }
    rec->args.emplace_back(/*name=*/nullptr, /*descr=*/nullptr, pybind11::handle(),
                           /*convert=*/true, /*none=*/false);
  }
}

}  // namespace receivers_detail

// Makes None fail to match as the receiver of every method and instance
// property accessor of every class registered so far. The modules share
// pybind11's registry, so this also reaches members one module adds to
// another's classes; each module calls it at the end of its initialisation
// (members already done are skipped).
inline void refuseNoneReceivers() {
  for (const auto& entry : pybind11::detail::get_internals().registered_types_py) {
    PyObject* dict = entry.first->tp_dict;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (PyInstanceMethod_Check(value)) {
        receivers_detail::refuseNoneFor(value);
      } else if (PyObject_TypeCheck(value, &PyProperty_Type)) {
        // Static properties' accessors are no methods and stay as they are.
        const auto property = pybind11::reinterpret_borrow<pybind11::object>(value);
        receivers_detail::refuseNoneFor(pybind11::getattr(property, "fget", pybind11::none()));
        receivers_detail::refuseNoneFor(pybind11::getattr(property, "fset", pybind11::none()));
      }
    }
  }
}

}  // namespace py
}  // namespace orvane
