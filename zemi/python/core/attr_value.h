// AttrValue: an attribute value crossing between Python and an IR Any.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <string>
#include <variant>

#include "orvane-zemi/base/any.h"
#include "orvane-zemi/base/object.h"

namespace orvane {
namespace zemi {
namespace python {

// Alternatives in the order Python values are matched against them.
struct AttrValue {
  std::variant<ObjectRef, int64_t, uint64_t, int32_t, bool, float, std::string> value;
};

// An Any holding the alternative as its own native type.
inline Any ToAny(const AttrValue& v) {
  return std::visit([](const auto& x) { return Any(x); }, v.value);
}

// The Any's value by exact type; a handle of any class comes back as an
// ObjectRef, an enumeration member as its value; anything else (or nothing)
// as the Any handle itself.
inline AttrValue FromAny(const Any& any) {
  const AnyNode* node = any.getAnyNode();
  if (auto v = tryAnyCast<ObjectRef>(node)) return {*v};
  if (node->held_handle.defined()) return {node->held_handle};
  if (node->held_enum) return {*node->held_enum};
  if (auto v = tryAnyCast<int64_t>(node)) return {*v};
  if (auto v = tryAnyCast<uint64_t>(node)) return {*v};
  if (auto v = tryAnyCast<int32_t>(node)) return {*v};
  if (auto v = tryAnyCast<bool>(node)) return {*v};
  if (auto v = tryAnyCast<float>(node)) return {*v};
  if (auto v = tryAnyCast<std::string>(node)) return {*v};
  return {static_cast<const ObjectRef&>(any)};
}

// Whether the Any holds exactly one of the seven alternatives (attribute maps
// list only those).
inline bool IsPlainAttr(const Any& any) {
  const AnyNode* node = any.getAnyNode();
  return tryAnyCast<ObjectRef>(node) || tryAnyCast<int64_t>(node) || tryAnyCast<uint64_t>(node) ||
         tryAnyCast<int32_t>(node) || tryAnyCast<bool>(node) || tryAnyCast<float>(node) ||
         tryAnyCast<std::string>(node);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane

namespace pybind11 {
namespace detail {

template <>
struct type_caster<orvane::zemi::python::AttrValue> {
  using Value = orvane::zemi::python::AttrValue;
  PYBIND11_TYPE_CASTER(Value, const_name("Union[ObjectRef, int, int, int, bool, float, str]"));

  bool load(handle src, bool convert) {
    if (!src || src.is_none()) return false;
    make_caster<orvane::zemi::ObjectRef> handle_caster;
    if (isinstance<orvane::zemi::ObjectRef>(src) && handle_caster.load(src, false)) {
      value.value = cast_op<orvane::zemi::ObjectRef&>(handle_caster);
      return true;
    }
    if (PyLong_Check(src.ptr()) || (convert && PyIndex_Check(src.ptr()) && !PyFloat_Check(src.ptr()))) {
      return loadInt(src);
    }
    if (PyFloat_Check(src.ptr())) {
      value.value = static_cast<float>(PyFloat_AsDouble(src.ptr()));
      return true;
    }
    if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr())) {
      make_caster<std::string> text;
      if (!text.load(src, false)) return false;
      value.value = cast_op<std::string&&>(std::move(text));
      return true;
    }
    if (convert && PyNumber_Check(src.ptr()) && hasattr(src, "__float__")) {
      const double d = PyFloat_AsDouble(src.ptr());
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      value.value = static_cast<float>(d);
      return true;
    }
    return false;
  }

  static handle cast(const Value& src, return_value_policy, handle parent) {
    return std::visit(
        [&](const auto& x) -> handle {
          return make_caster<std::decay_t<decltype(x)>>::cast(x, return_value_policy::copy, parent);
        },
        src.value);
  }

 private:
  bool loadInt(handle src) {
    object number = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!number) {
      PyErr_Clear();
      return false;
    }
    int overflow = 0;
    const long long as_signed = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow == 0 && !(as_signed == -1 && PyErr_Occurred())) {
      value.value = static_cast<int64_t>(as_signed);
      return true;
    }
    PyErr_Clear();
    if (overflow > 0) {
      const unsigned long long as_unsigned = PyLong_AsUnsignedLongLong(number.ptr());
      if (!(as_unsigned == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        value.value = static_cast<uint64_t>(as_unsigned);
        return true;
      }
      PyErr_Clear();
    }
    value.value = true;  // outside both 64-bit ranges: its truth value
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11
