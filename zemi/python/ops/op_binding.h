// What the operator binders share. Every operator class is bound in the same
// order: the class, `__init__()`, its constructors, its properties, then the
// common members (type_key, clone, the downcast `__init__`, Init) and, last,
// a module alias where it has one:
//
//   void bind_Stack(py::module_& m) {
//     auto cls = beginOp<Stack>(m, "Stack");
//     cls.def(py::init<Array<Value>, int64_t>(), py::arg("inputs"), py::arg("dim") = 0, kDoc);
//     defAttr(cls, "dim", "...");
//     endOp(cls);
//     setAlias(m, cls, "...");  // only where the class has one
//   }
//
// A class whose only constructor takes Values is one line:
//   bindValueOp<Maximum>(m, "Maximum", kDoc, "lhs", "rhs");
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "../core/binders.h"
#include "orvane-py/casters.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-zemi/core/operation.h"

namespace orvane {
namespace zemi {
namespace python {

template <typename X>
using OpClass = py::class_<X, Operation>;

// The node of an operator object. Every property goes through here, so an
// empty handle raises Error "empty X handle" instead of touching memory.
template <typename X>
typename X::ContainerType& NodeOf(const X& self) {
  return *self.operator->();
}

// The class (base Operation, no class docstring) and `__init__()`.
template <typename X>
OpClass<X> beginOp(py::module_& m, const char* name, const char* init_doc = "默认构造函数") {
  OpClass<X> cls(m, name);
  cls.def(py::init<>(), init_doc);
  return cls;
}

// type_key, clone, the downcast `__init__` and Init, after the class's own members.
// Init takes its node from the library's registry of default nodes, so a binder
// unit never builds a node itself and never compiles the node's attribute
// operations (the library unit of the family does, once).
template <typename X>
void endOp(OpClass<X>& cls) {
  orvane::py::def_object_ref_common<orvane::py::WithInit::kNo>(cls);
  orvane::py::def_init(cls, [] {
    return Downcast<X>(Operation::MakeByTypeKey(TypeKeyOf<typename X::ContainerType>()));
  });
}

// A second module attribute naming the same class object.
template <typename X>
void setAlias(py::module_& m, const OpClass<X>& cls, const char* alias) {
  m.attr(alias) = cls;
}

namespace detail {
template <typename Name>
using AsValue = Value;
}  // namespace detail

// `__init__(name0: Value, name1: Value, ...)` calling X's constructor from Values.
template <typename X, typename... Names>
void initValues(OpClass<X>& cls, const char* doc, Names... names) {
  cls.def(py::init<detail::AsValue<Names>...>(), py::arg(names)..., doc);
}

// A whole class whose only constructor takes Values.
template <typename X, typename... Names>
void bindValueOp(py::module_& m, const char* name, const char* doc, Names... names) {
  OpClass<X> cls = beginOp<X>(m, name);
  initValues(cls, doc, names...);
  endOp(cls);
}

namespace detail {

template <typename X, bool kWritable>
void defAttrProperty(OpClass<X>& cls, std::string_view name, const char* doc) {
  using XNode = typename X::ContainerType;
  bool found = false;
  zemi::detail::forEachAttr<XNode>([&](const auto& attr) {
    if (found || attr.name != name) return;
    found = true;
    using T = typename std::decay_t<decltype(attr)>::Type;
    const auto field = attr.field;
    const std::string key(name);
    auto get = [field](const X& self) -> T { return NodeOf(self).*field; };
    if constexpr (kWritable) {
      // Through the library's one attribute editor, which counts the edit
      // and tells the operation's network.
      cls.def_property(
          key.c_str(), get,
          [key](const X& self, T value) {
            NodeOf(self);  // an empty handle is refused naming its class
            Operation(self).setAttr(key, Any(std::move(value)));
          },
          doc);
    } else {
      cls.def_property_readonly(key.c_str(), get, doc);
    }
  });
  if (!found) {
    throw std::logic_error(std::string(TypeKeyOf<XNode>()) + " has no attribute " +
                           std::string(name));
  }
}

}  // namespace detail

// A read-write property over the attribute `name` of X's node (declared in
// its kAttrs): the getter returns the field converted to Python, the setter
// stores the converted value through Operation::setAttr (no bound check).
template <typename X>
void defAttr(OpClass<X>& cls, std::string_view name, const char* doc) {
  detail::defAttrProperty<X, true>(cls, name, doc);
}

template <typename X>
void defAttrReadonly(OpClass<X>& cls, std::string_view name, const char* doc) {
  detail::defAttrProperty<X, false>(cls, name, doc);
}

using orvane::py::Int32List;

namespace detail {

// What a binding argument becomes in the library call: an Int32List its array.
template <typename T>
T&& libraryArg(T&& value) {
  return std::forward<T>(value);
}
inline Array<int64_t> libraryArg(Int32List&& list) { return std::move(list.items); }

}  // namespace detail

// `__init__(Args...)` calling X's constructor with them; an Int32List
// argument (a "List[int]" of 32-bit items) arrives as its Array<int64_t>.
// `extra` are pybind11's argument names and the docstring.
template <typename X, typename... Args, typename... Extra>
void initOp(OpClass<X>& cls, const Extra&... extra) {
  cls.def(py::init([](Args... args) { return X(detail::libraryArg(std::move(args))...); }),
          extra...);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane


