// Conversions between Python values and the IR containers at the binding
// boundary: sequences <-> Array and std::vector, dicts <-> Map keyed by
// String, None <-> an empty Optional.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/map.h"
#include "orvane-zemi/base/optional.h"
#include "orvane-zemi/base/string.h"

namespace orvane {
namespace py {

// A "List[int]" argument of 32-bit items, widened into an Array<int64_t>
// (the properties of such attributes take the full 64-bit range).
struct Int32List {
  zemi::Array<int64_t> items;
};

}  // namespace py
}  // namespace orvane

namespace pybind11 {
namespace detail {

// The length of `src` when it is a Python sequence (not str or bytes) with a
// length; -1 for anything else, including an indexable object without a
// length, with no Python error left set.
inline Py_ssize_t sequence_length(handle src) {
  if (!src || !PySequence_Check(src.ptr()) || PyBytes_Check(src.ptr()) ||
      PyUnicode_Check(src.ptr())) {
    return -1;
  }
  const Py_ssize_t n = PySequence_Size(src.ptr());
  if (n < 0) PyErr_Clear();
  return n;
}

// Item `i` of a sequence; a null object, with no Python error left set, when it
// cannot be read.
inline object sequence_item(handle src, Py_ssize_t i) {
  object item = reinterpret_steal<object>(PySequence_GetItem(src.ptr(), i));
  if (!item) PyErr_Clear();
  return item;
}

// Items reserved up front for a sequence; a longer one grows as it is read.
constexpr Py_ssize_t kReserveLimit = 1024;

// Loads a Python sequence (as sequence_length takes it), element by element as
// Elem, into `out`. Anything else declines (returns false with no Python error
// set), so that the next overload is tried.
template <typename Elem, typename Out>
bool load_sequence(handle src, bool convert, std::vector<Out>& out) {
  const Py_ssize_t n = sequence_length(src);
  if (n < 0) return false;
  out.clear();
  // The length is the object's word: room for more grows as items arrive.
  out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, kReserveLimit)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    object item = sequence_item(src, i);
    if (!item) return false;
    make_caster<Elem> element;
    if (!element.load(item, convert)) return false;
    out.push_back(static_cast<Out>(cast_op<Elem&&>(std::move(element))));
  }
  return true;
}

// Every std::vector argument of every module: pybind11's list caster, except
// that loading goes through load_sequence, so a sequence whose __len__ claims
// more items than it has reserves no memory for them. The build includes this
// header first in every unit of every module (orvane_add_python_module), so
// no unit ever instantiates the stock loader.
template <typename T>
struct type_caster<std::vector<T, std::allocator<T>>> : list_caster<std::vector<T>, T> {
  bool load(handle src, bool convert) { return load_sequence<T>(src, convert, this->value); }
};

template <typename T>
struct type_caster<orvane::zemi::Array<T>> {
  using Value = orvane::zemi::Array<T>;
  PYBIND11_TYPE_CASTER(Value, const_name("List[") + make_caster<T>::name + const_name("]"));

  bool load(handle src, bool convert) {
    std::vector<T> items;
    if (!load_sequence<T>(src, convert, items)) return false;
    value = Value(items.begin(), items.end());
    return true;
  }

  static handle cast(const Value& src, return_value_policy, handle parent) {
    list out(src.size());
    std::size_t index = 0;
    for (std::size_t i = 0; i < src.size(); ++i) {
      object item = reinterpret_steal<object>(
          make_caster<T>::cast(src[static_cast<int64_t>(i)], return_value_policy::move, parent));
      if (!item) return handle();
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(index++), item.release().ptr());
    }
    return out.release();
  }
};

// A dict keyed by str (or String objects) <-> a Map keyed by String.
template <typename V>
struct type_caster<orvane::zemi::Map<orvane::zemi::String, V>> {
  using Value = orvane::zemi::Map<orvane::zemi::String, V>;
  PYBIND11_TYPE_CASTER(Value, const_name("Dict[str, ") + make_caster<V>::name + const_name("]"));

  bool load(handle src, bool convert) {
    if (!src || !PyDict_Check(src.ptr())) return false;
    Value result;
    for (auto item : reinterpret_borrow<dict>(src)) {
      orvane::zemi::String key;
      if (PyUnicode_Check(item.first.ptr()) || PyBytes_Check(item.first.ptr())) {
        make_caster<std::string> text;
        if (!text.load(item.first, false)) return false;
        key = orvane::zemi::String(cast_op<std::string&&>(std::move(text)));
      } else {
        make_caster<orvane::zemi::String> handle_key;
        if (!handle_key.load(item.first, false)) return false;
        key = cast_op<orvane::zemi::String&>(handle_key);
        if (!key.defined()) return false;
      }
      make_caster<V> element;
      if (!element.load(item.second, convert)) return false;
      result.insert(key, cast_op<V&&>(std::move(element)));
    }
    value = std::move(result);
    return true;
  }

  static handle cast(const Value& src, return_value_policy, handle parent) {
    dict out;
    bool ok = true;
    src.forEach([&](const orvane::zemi::String& key, const V& item) {
      if (!ok) return;
      object py_item =
          reinterpret_steal<object>(make_caster<V>::cast(item, return_value_policy::move, parent));
      if (!py_item) {
        ok = false;
        return;
      }
      out[pybind11::str(std::string(key.view()))] = py_item;
    });
    return ok ? out.release() : handle();
  }
};

template <>
struct type_caster<orvane::py::Int32List> {
  using Value = orvane::py::Int32List;
  PYBIND11_TYPE_CASTER(Value, const_name("List[int]"));

  bool load(handle src, bool convert) {
    std::vector<int64_t> items;
    if (!load_sequence<int32_t>(src, convert, items)) return false;
    value.items = orvane::zemi::Array<int64_t>(items);
    return true;
  }
};

// None <-> an empty Optional.
template <typename T>
struct type_caster<orvane::zemi::Optional<T>> {
  using Value = orvane::zemi::Optional<T>;
  PYBIND11_TYPE_CASTER(Value, const_name("Optional[") + make_caster<T>::name + const_name("]"));

  bool load(handle src, bool convert) {
    if (!src) return false;
    if (src.is_none()) {
      value = Value();
      return true;
    }
    make_caster<T> inner;
    if (!inner.load(src, convert)) return false;
    value = Value(cast_op<T&&>(std::move(inner)));
    return true;
  }

  static handle cast(const Value& src, return_value_policy, handle parent) {
    if (!src.has_value()) return none().release();
    return make_caster<T>::cast(src.value(), return_value_policy::move, parent);
  }
};

}  // namespace detail
}  // namespace pybind11
