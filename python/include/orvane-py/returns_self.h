// Members bound on a base class that return the receiver's own handle: unlike
// kSelfOrCopy (object_ref_common.h), which finds the owner only when its class
// is exactly the declared one, these give back the receiver object of any
// derived class.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace orvane {
namespace py {

namespace pyb = ::pybind11;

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
inline pyb::handle findOwner(const void* address, pyb::handle cls) {
  auto& instances = pyb::detail::get_internals().registered_instances;
  const auto range = instances.equal_range(address);
  for (auto it = range.first; it != range.second; ++it) {
    auto* object = reinterpret_cast<PyObject*>(it->second);
    if (PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(cls.ptr()))) return object;
  }
  return pyb::handle();
}

}  // namespace py
}  // namespace orvane

namespace pybind11 {
namespace detail {

template <typename R>
struct type_caster<orvane::py::SelfOr<R>> {
  using Value = orvane::py::SelfOr<R>;
  PYBIND11_TYPE_CASTER(Value, make_caster<R>::name);

  bool load(handle, bool) { return false; }

  static handle cast(const Value& src, return_value_policy, handle parent) {
    if (static_cast<const void*>(src.result) == src.receiver) {
      handle owner = orvane::py::findOwner(src.receiver, type::handle_of<R>());
      if (owner) return owner.inc_ref();
    }
    return make_caster<R>::cast(*src.result, return_value_policy::copy, parent);
  }
};

}  // namespace detail
}  // namespace pybind11
