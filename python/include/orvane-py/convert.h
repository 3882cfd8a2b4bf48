// Conversions a binding makes itself, after pybind11 has chosen the overload
// (the elements of `Input(*args)`, what a Python callable returns): the object
// is converted as pybind11 converts an argument, implicit conversions allowed,
// and one of the wrong type raises TypeError naming what came and what was
// expected. pybind11's own cast error would reach Python as RuntimeError.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

#include "orvane-zemi/base/object.h"

namespace orvane {
namespace py {

namespace detail {

// The Python name of the class registered for T ("Network"); pybind11's name
// of the C++ type ("bool") for a type no module registers.
template <typename T>
std::string pythonClassName() {
  const pybind11::detail::type_info* info = pybind11::detail::get_type_info(typeid(T));
  if (info == nullptr) return pybind11::type_id<T>();
  const std::string qualified = info->type->tp_name;  // "orvane.zemi.Network"
  return qualified.substr(qualified.rfind('.') + 1);
}

// "None", or the name of the class of `obj` ("int", "HostTarget").
inline std::string pythonTypeName(pybind11::handle obj) {
  if (obj.is_none()) return "None";
  return pybind11::str(pybind11::type::handle_of(obj).attr("__qualname__"));
}

}  // namespace detail

// `obj` as a T. One that does not convert, None for a handle included, raises
// TypeError "<context()> <its class> instead of a <T>", e.g. "the pass function
// returned int instead of a Network"; `context` is called only then.
template <typename T, typename Context>
T convertOrRefuse(pybind11::handle obj, Context&& context) {
  pybind11::detail::make_caster<T> caster;
  const bool none_handle = std::is_base_of_v<zemi::ObjectRef, T> && obj.is_none();
  if (none_handle || !caster.load(obj, /*convert=*/true)) {
    throw pybind11::type_error(std::forward<Context>(context)() + " " +
                               detail::pythonTypeName(obj) + " instead of a " +
                               detail::pythonClassName<T>());
  }
  return pybind11::detail::cast_op<T>(std::move(caster));
}

}  // namespace py
}  // namespace orvane
