// Shared by the binders of the data classes (py_data.cc) and of Params (py_params.cc).
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace orvane {
namespace zemi {
namespace python {

namespace py = ::pybind11;

// The result of a member that returns a handle by reference: when that is the
// receiver's own handle, Python gets the receiver object itself whatever its
// class (an IntImm stays an IntImm after the Data setter); otherwise a new
// object of class R over a copy of the handle.
template <typename R>
struct SelfOr {
  const R* result;
  const void* receiver;
};

// Wraps `method` of X (returning R&) so that it yields a SelfOr<R>.
template <typename X, typename R, typename... Args>
auto returnsSelf(R& (X::*method)(Args...)) {
  return [method](X& self, Args... args) {
    R& result = (self.*method)(std::forward<Args>(args)...);
    return SelfOr<R>{&result, &self};
  };
}

// The live Python object whose held handle is at `address` and whose class is
// `cls` or derives from it; a null handle when there is none.
py::handle findOwner(const void* address, py::handle cls);

void bind_params(py::module_& m);

}  // namespace python
}  // namespace zemi
}  // namespace orvane

namespace pybind11 {
namespace detail {

template <typename R>
struct type_caster<orvane::zemi::python::SelfOr<R>> {
  using Value = orvane::zemi::python::SelfOr<R>;
  PYBIND11_TYPE_CASTER(Value, make_caster<R>::name);

  bool load(handle, bool) { return false; }

  static handle cast(const Value& src, return_value_policy, handle parent) {
    if (static_cast<const void*>(src.result) == src.receiver) {
      handle owner = orvane::zemi::python::findOwner(src.receiver, type::handle_of<R>());
      if (owner) return owner.inc_ref();
    }
    return make_caster<R>::cast(*src.result, return_value_policy::copy, parent);
  }
};

}  // namespace detail
}  // namespace pybind11
