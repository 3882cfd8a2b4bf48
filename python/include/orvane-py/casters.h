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

// The most items read from one Python sequence (or set): more than any entry
// of the package takes from one (the largest, a distribution's elements, stop
// at 2^28), so a sequence that claims more is refused before any is read.
constexpr Py_ssize_t kMaxSequenceItems = Py_ssize_t{1} << 28;

// Hands the first `n` items of `src`, in the order Python iterates it, to
// `take(item)`, which returns false to stop. False, with no Python error left
// set, when `n` is negative or above kMaxSequenceItems, when the iteration
// fails or ends before `n` items, or when `take` stops. `n` is what the object
// says its length is: the items are read one by one as the iterator gives
// them, nothing is reserved here, and no more than `n` items are ever read, so
// a length that claims more items than there are costs nothing and one whose
// items never end costs at most `n` of them.
template <typename Take>
bool read_items(handle src, Py_ssize_t n, Take&& take) {
  if (n < 0 || n > kMaxSequenceItems) return false;
  if (n == 0) return true;
  object iterator = reinterpret_steal<object>(PyObject_GetIter(src.ptr()));
  if (!iterator) {
    PyErr_Clear();
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    object item = reinterpret_steal<object>(PyIter_Next(iterator.ptr()));
    if (!item) {
      PyErr_Clear();  // ended early, or raised
      return false;
    }
    if (!take(item)) return false;
  }
  return true;
}

// read_items over a sequence as sequence_length takes it: anything else
// declines.
template <typename Take>
bool read_sequence(handle src, Take&& take) {
  return read_items(src, sequence_length(src), std::forward<Take>(take));
}

// Items reserved up front for a sequence; a longer one grows as it is read.
constexpr Py_ssize_t kReserveLimit = 1024;

// Loads a Python sequence (as sequence_length takes it), element by element as
// Elem, into `out`. Anything else declines (returns false with no Python error
// set), so that the next overload is tried.
template <typename Elem, typename Out>
bool load_sequence(handle src, bool convert, std::vector<Out>& out) {
  const Py_ssize_t n = sequence_length(src);
  out.clear();
  // The length is the object's word: room for more grows as items arrive.
  if (n > 0) out.reserve(static_cast<std::size_t>(std::min(n, kReserveLimit)));
  return read_items(src, n, [&](handle item) {
    make_caster<Elem> element;
    if (!element.load(item, convert)) return false;
    out.push_back(static_cast<Out>(cast_op<Elem&&>(std::move(element))));
    return true;
  });
}

// Every std::vector argument of every module: pybind11's list caster, except
// that loading goes through load_sequence, so a sequence whose __len__ claims
// more items than it has reserves no memory for them, and one whose items
// never end is read no further than its length and kMaxSequenceItems. The
// build includes this header first in every unit of every module
// (orvane_add_python_module), so no unit ever instantiates the stock loader.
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

namespace orvane {
namespace py {

// The positional arguments of a binding that takes one list or the elements
// one by one (`Input(*args)`, `IsOp(type, *args)`): a single argument that is
// a list (or of a subclass of list) gives its items, read as read_sequence
// reads them; anything else gives the arguments themselves. Each is converted
// to T with pybind11's cast, whose error (a RuntimeError) ends the call at
// once; a None element, or a list that does not read whole, hands over to the
// next overload (reference_cast_error).
template <typename T>
std::vector<T> listOrArgs(const pybind11::args& args) {
  std::vector<T> items;
  auto take = [&items](pybind11::handle item) {
    if (item.is_none()) throw pybind11::reference_cast_error();
    items.push_back(item.cast<T>());
    return true;
  };
  if (args.size() == 1 && PyList_Check(args[0].ptr())) {
    if (!pybind11::detail::read_sequence(args[0], take)) throw pybind11::reference_cast_error();
  } else {
    for (pybind11::handle item : args) take(item);
  }
  return items;
}

}  // namespace py
}  // namespace orvane
