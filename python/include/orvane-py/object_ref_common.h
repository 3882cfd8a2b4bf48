// The members every handle class gets: the class property `type_key`, a
// narrowing `clone`, the downcast constructor and, for concrete classes, `Init`.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane-py/doc.h"
#include "orvane-zemi/base/object.h"

namespace orvane {
namespace py {

namespace pyb = ::pybind11;

// Makes the default node behind `Init`. The node class's own default member
// values are the defaults; a class that needs more specialises this.
template <typename X>
struct DefaultNodeMaker {
  static X make() { return zemi::MakeHandle<X>(); }
};

enum class WithInit { kNo, kYes };

// Policy for members that return a handle by reference: pybind11 first looks
// for the Python object that owns exactly that handle with exactly the
// declared class (the receiver of a setter that returns itself) and returns
// it; otherwise the handle is copied into a new object.
constexpr auto kSelfOrCopy = pyb::return_value_policy::copy;

// `for item in obj` over a class indexed by `__getitem__`: the items 0 to
// size - 1, so that the loop ends cleanly instead of at the index check.
template <typename Cls, typename Size>
Cls& def_index_iteration(Cls& cls, Size size) {
  using X = typename Cls::type;
  cls.def("__iter__", [size](const pyb::object& self) {
    const auto n = static_cast<int64_t>(size(self.cast<const X&>()));
    pyb::object getitem = self.attr("__getitem__");
    pyb::list items;
    for (int64_t i = 0; i < n; ++i) items.append(getitem(i));
    return pyb::iter(items);
  });
  return cls;
}

// The getter of the class property `type_key`. One function type serves every
// class, so a binder unit compiles it once however many classes it binds.
inline pyb::cpp_function typeKeyGetter(std::string_view key) {
  return pyb::cpp_function([key](const pyb::object&) { return std::string(key); });
}

// The static `Init`: a new object over the node that `make` returns.
template <typename Cls, typename Make>
Cls& def_init(Cls& cls, Make make) {
  cls.def_static("Init", make, "创建一个初始化(非空)对象");
  return cls;
}

template <WithInit kInit = WithInit::kYes, typename Cls>
Cls& def_object_ref_common(Cls& cls) {
  using X = typename Cls::type;
  using XNode = typename X::ContainerType;
  cls.def_property_readonly_static("type_key", typeKeyGetter(zemi::TypeKeyOf<XNode>()),
                                   pyb::return_value_policy::reference);
  cls.def(
      "clone", [](const X& self, int64_t depth) { return zemi::Downcast<X>(self.clone(depth)); },
      pyb::arg("depth") = 1,
      Doc("克隆一份该对象").param("depth", "克隆的深度，默认为1，即浅克隆").ret("克隆得到的新对象"));
  cls.def(pyb::init([](const zemi::ObjectRef& other) { return zemi::Downcast<X>(other); }),
          "将父类强制转换为子类（该类型）");
  if constexpr (kInit == WithInit::kYes) {
    def_init(cls, []() { return DefaultNodeMaker<X>::make(); });
  }
  return cls;
}

}  // namespace py
}  // namespace orvane
