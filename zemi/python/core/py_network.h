// Shared by the network binders (py_network.cc, py_network_edit.cc): the
// argument forms of lists of operations and of use lists, and the binders of
// the Network members.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

#include "binders.h"
#include "orvane-py/casters.h"
#include "orvane-py/doc.h"
#include "orvane-zemi/core/network.h"

namespace orvane {
namespace zemi {
namespace python {

// A non-empty Python sequence of Operation objects (an empty one is left to
// the overload taking ids).
struct OpListArg {
  Array<Operation> ops;
};

// List[Tuple[Operation, Set[int]]]: consumers and the input positions.
struct UsesArg {
  ValueUsesInfo uses;
};

// A docstring of a summary and further lines, framed like every method's.
inline const char* docLines(const char* summary, std::initializer_list<const char*> lines) {
  orvane::py::Doc doc(summary);
  for (const char* line : lines) doc.line(line);
  return doc.c_str();
}

using NetworkClass = py::class_<Network, NetworkBase>;

// Members 2-18 of Network: constructors, metadata, tags, insertion, removal, replacement.
void bindNetworkEditing(NetworkClass& cls);
// Members 19-32: files and streams.
void bindNetworkFiles(NetworkClass& cls);
// The three connect overloads.
void bindNetworkConnect(NetworkClass& cls);
// The read-only properties name ... tags.
void bindNetworkProperties(NetworkClass& cls);

}  // namespace python
}  // namespace zemi
}  // namespace orvane

namespace pybind11 {
namespace detail {

template <>
struct type_caster<orvane::zemi::python::OpListArg> {
  PYBIND11_TYPE_CASTER(orvane::zemi::python::OpListArg, const_name("List[Operation]"));

  bool load(handle src, bool convert) {
    const Py_ssize_t n = sequence_length(src);
    if (n <= 0) return false;
    std::vector<orvane::zemi::Operation> items;
    const bool read = read_items(src, n, [&](handle item) {
      make_caster<orvane::zemi::Operation> op;
      if (item.is_none() || !op.load(item, convert)) return false;
      items.push_back(cast_op<orvane::zemi::Operation&>(op));
      return true;
    });
    if (!read) return false;
    value.ops = orvane::zemi::Array<orvane::zemi::Operation>(items);
    return true;
  }

  static handle cast(const orvane::zemi::python::OpListArg&, return_value_policy, handle) {
    return none().release();
  }
};

template <>
struct type_caster<orvane::zemi::python::UsesArg> {
  PYBIND11_TYPE_CASTER(orvane::zemi::python::UsesArg,
                       const_name("List[Tuple[Operation, Set[int]]]"));

  bool load(handle src, bool convert) {
    orvane::zemi::ValueUsesInfo uses;
    const bool read = read_sequence(src, [&](handle entry) {
      if (sequence_length(entry) != 2) return false;
      object parts[2];
      std::size_t count = 0;
      auto keep = [&](handle part) {
        parts[count++] = reinterpret_borrow<object>(part);
        return true;
      };
      if (!read_items(entry, 2, keep)) return false;
      make_caster<orvane::zemi::Operation> op;
      if (parts[0].is_none() || !op.load(parts[0], convert)) return false;
      if (!PyAnySet_Check(parts[1].ptr())) return false;
      const Py_ssize_t size = PyObject_Size(parts[1].ptr());
      if (size < 0) PyErr_Clear();
      std::set<int64_t> indexes;
      const bool positions = read_items(parts[1], size, [&](handle member) {
        make_caster<int64_t> index;
        if (!index.load(member, convert)) return false;
        indexes.insert(cast_op<int64_t>(index));
        return true;
      });
      if (!positions) return false;
      uses.emplace_back(cast_op<orvane::zemi::Operation&>(op), std::move(indexes));
      return true;
    });
    if (!read) return false;
    value.uses = std::move(uses);
    return true;
  }

  static handle cast(const orvane::zemi::python::UsesArg&, return_value_policy, handle) {
    return none().release();
  }
};

}  // namespace detail
}  // namespace pybind11
