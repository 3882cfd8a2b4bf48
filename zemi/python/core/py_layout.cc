// Binder of the axis names, axis units and layouts.
#include <pybind11/pybind11.h>

#include <string>

#include "binders.h"
#include "orvane-py/casters.h"
#include "orvane-py/doc.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-zemi/core/layout.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

using Adder = Layout& (Layout::*)();
using UnitAdder = Layout& (Layout::*)(int64_t);
using UnitGetter = uint64_t (Layout::*)() const;

// Describes one upper-case axis method: its Python name, which is also appended to the docstring,
// and the Layout member that adds that axis.
struct Letter {
  const char* upper;
  Adder add;
};

// Describes one lower-case axis letter; add and unit take the address of the same overloaded
// Layout member, and each field's member-pointer type picks which overload it gets.
struct UnitLetter {
  const char* lower;
  UnitAdder add;
  UnitGetter unit;
};

// AxisUnit derives from AxisName and so is created after it. AxisUnit('h') takes the one-argument
// lambda, giving unit 0, while AxisUnit('h', 4) takes the two-argument constructor.
void bind_axes(py::module_& m) {
  py::class_<AxisName, ObjectRef> axis_name(m, "AxisName", "表示Layout中的一个大写坐标轴");
  axis_name.def(py::init<>(), "默认构造函数")
      .def(py::init<char>(), py::arg("name"),
           Doc("构造函数").param("name", "坐标轴的名字", "\t\t"))
      .def(
          "__eq__", [](const AxisName& self, const AxisName& other) { return self == other; },
          "检查该坐标轴和另一个是否相同")
      .def_property_readonly(
          "name", [](const AxisName& self) { return self->name; }, "坐标轴的名字");
  // Two AxisName objects compare through the C++ == operator, not by Python identity.
  def_object_ref_common(axis_name);

  py::class_<AxisUnit, AxisName> axis_unit(m, "AxisUnit", "表示Layout中的一个小写坐标轴");
  axis_unit.def(py::init<>(), "默认构造函数")
      .def(py::init<char, uint64_t>(), py::arg("name"), py::arg("unit"),
           Doc("构造函数").param("name", "坐标轴的名字", "\t\t").param("unit", "坐标轴的单位长度", "\t\t"))
      .def(py::init([](char name) { return AxisUnit(name, 0); }), py::arg("name"),
           Doc("构造函数(默认单位长度为0)").param("name", "坐标轴的名字", "\t\t"))
      .def("setUnit", &AxisUnit::setUnit, py::arg("unit"), kSelfOrCopy,
           Doc("构造函数(默认单位长度为0)").param("unit", "单位长度", "\t\t"))
      .def(
          "__eq__", [](const AxisUnit& self, const AxisUnit& other) { return self == other; },
          "检查该坐标轴和另一个是否相同")
      .def_property_readonly(
          "unit", [](const AxisUnit& self) { return self->unit; }, "坐标轴的单位长度");
  def_object_ref_common(axis_unit);
}

void bind_layout_class(py::module_& m) {
  py::class_<Layout, ObjectRef> cls(m, "Layout", "表示排布的类型");
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init<Array<AxisName>>(), py::arg("axis"),
           Doc("构造函数").param("axis", "表示坐标轴的列表", "\t\t"))
      .def(py::init<const std::string&>(), py::arg("layout"),
           Doc("构造函数，从字符串构造").param("layout", "表示Layout的字符串", "\t\t"))
      .def_static("Default", &Layout::Default, py::arg("size") = 0, "创建一个默认Layout")
      .def_static("NHWC", &Layout::NHWC, "创建一个NHWC")
      .def_static("NCHW", &Layout::NCHW, "创建一个NCHW")
      .def_static("HWIO", &Layout::HWIO, "创建一个HWIO")
      .def_static("OIHW", &Layout::OIHW, "创建一个OIHW")
      .def("has", &Layout::has, py::arg("c"),
           Doc("检查Layout中是否包含某一坐标轴").param("c", "字符表示的坐标轴", "\t\t"))
      .def("get", &Layout::get, py::arg("c"),
           Doc("获取Layout中的某一坐标轴")
               .param("c", "字符表示的坐标轴", "\t\t")
               .ret("若坐标轴不存在则返回None", "\t\t"));

  // Every member named here must match Adder exactly, taking no arguments and returning Layout&,
  // or the table does not compile.
  static const Letter kLetters[] = {{"N", &Layout::N}, {"H", &Layout::H}, {"W", &Layout::W},
                                    {"D", &Layout::D}, {"C", &Layout::C}, {"I", &Layout::I},
                                    {"O", &Layout::O}};
  for (const Letter& letter : kLetters) {
    // The temporary docstring lives until this def call returns, so its c_str() stays valid for
    // the call.
    cls.def(letter.upper, letter.add, kSelfOrCopy,
            (std::string("向Layout中添加坐标轴") + letter.upper).c_str());
  }
  // X() adds one unnamed axis; X(3) adds three.
  cls.def("X", &Layout::X, py::arg("num") = 1, kSelfOrCopy,
          Doc("向Layout中添加坐标轴*, *表示无名坐标").param("num", "坐标轴*的个数", "\t\t"));

  static const UnitLetter kUnitLetters[] = {
      {"n", &Layout::n, &Layout::n}, {"h", &Layout::h, &Layout::h}, {"w", &Layout::w, &Layout::w},
      {"d", &Layout::d, &Layout::d}, {"c", &Layout::c, &Layout::c}, {"i", &Layout::i, &Layout::i},
      {"o", &Layout::o, &Layout::o}};
  for (const UnitLetter& letter : kUnitLetters) {
    // Copying the letter into a std::string lets it join the literals below, which plain const
    // char* cannot do.
    const std::string name = letter.lower;
    cls.def(letter.lower, letter.add, py::arg("unit"), kSelfOrCopy,
            Doc("向Layout中添加坐标轴" + name).param("unit", "坐标轴的单位长度"));
    // Defining the same name a second time makes pybind11 add an overload instead of replacing the
    // first, so l.h(2) calls the adder with unit 2 and l.h() calls the getter that returns that
    // unit.
    cls.def(letter.lower, letter.unit, ("获取坐标轴" + name + "的单位长度").c_str());
  }

  cls.def("isDefault", &Layout::isDefault, "检查该Layout是否是layout(default)")
      .def("numAxis", &Layout::numAxis, "获取Layout中的坐标轴数量")
      .def("getIndexOf", &Layout::getIndexOf, py::arg("c"),
           Doc("获取指定坐标轴在Layout中的位置索引").param("c", "字符表示的坐标轴"))
      .def("getAxisCharName", &Layout::getAxisCharName, py::arg("index"),
           Doc("获取指定索引位置的坐标轴字符名称").param("index", "索引位置"))
      .def("__getitem__", &Layout::operator[], "获取指定索引位置的坐标轴")
      .def("swapAxis", &Layout::swapAxis, py::arg("left_index"), py::arg("right_index"), kSelfOrCopy,
           Doc("交换两个坐标轴")
               .param("left_index", "被交换的索引之一", "\t\t")
               .param("right_index", "被交换的索引之二", "\t\t"))
      .def("insertAxis", &Layout::insertAxis, py::arg("index"), py::arg("axis_name"), kSelfOrCopy,
           Doc("插入坐标轴")
               .param("index", "被插入的位置索引", "\t\t\t")
               .param("axis_name", "被插入的坐标轴", "\t\t"))
      .def("eraseAxis", &Layout::eraseAxis, py::arg("index"), kSelfOrCopy,
           Doc("删除坐标轴").param("index", "被删除的位置索引", "\t\t\t"))
      .def_static("CheckAxisNameUpper", &Layout::CheckAxisNameUpper, py::arg("c"),
                  Doc("检查坐标轴的字符名是否是大写").param("c", "坐标轴的字符名", "\t\t\t\t"))
      .def("toString", &Layout::toString, "获取字符串形式的Layout")
      .def_property_readonly(
          "axis_names", [](const Layout& self) { return self->axis_names; }, "坐标轴的序列");
  // Iteration uses numAxis() as the length.
  orvane::py::def_index_iteration(cls, [](const Layout& l) { return l.numAxis(); });
  def_object_ref_common(cls);
}

}  // namespace

// bind_axes runs first, and within it AxisName must precede its subclass AxisUnit.
void bind_layout(py::module_& m) {
  bind_axes(m);
  bind_layout_class(m);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
