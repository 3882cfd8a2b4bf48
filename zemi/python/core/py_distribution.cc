// Binder of the merged-axis distributions, quantization scales and normalization ratios.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binders.h"
#include "orvane-py/casters.h"
#include "orvane-py/doc.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-zemi/core/distribution.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// This check runs at compile time, so raising kMaxDistrElements above kMaxSequenceItems fails the
// build here.
static_assert(py::detail::kMaxSequenceItems >= kMaxDistrElements,
              "a list argument takes as many items as a distribution holds");

// This is the shared return description of allSections, validSections and unvalidSections, each
// passed to Doc::ret.
constexpr const char* kSectionsTail =
    "表示片段的list，其中每个元素为一个tuple.\n\t\t\t\t\t\t tuple的三个元素分别表示该片段的[开始, "
    "结束)以及是否有效.";

void bind_merged_axis_distr(py::module_& m) {
  // export_values also sets ZERO and NONE as attributes of the module itself, so zemi.NONE is this
  // enum member, not Python's None.
  py::enum_<DistrUnvalidValue>(m, "DistrUnvalidValue", "分布的无效值")
      .value("ZERO", DistrUnvalidValue::ZERO, "无效值填充0")
      .value("NONE", DistrUnvalidValue::NONE, "无效值不存在")
      .export_values();

  py::class_<MergedAxisDistr, ObjectRef> cls(
      m, "MergedAxisDistr",
      "\n\t\t\t\t表示通道分布的类.\n\t\t\t\tMergedAxisDistr使用掩码来表示多个维度融合后元素是否有效，"
      "掩码的数量和融合后元素数相同。\n\t\t\t\t当掩码为1时表示该通道有效，为0表示无效。\n\t\t\t");
  // MergedAxisDistr(axes) defaults to element_num = 0 and init = true. The two append overloads
  // differ in arity: d.append(4, False) takes the count-and-flag one, while d.append([True,
  // False]) fails it on argument count and takes the mask one. setValid and setUnvalid take a
  // half-open range, so setValid(2, 5) marks indices 2, 3 and 4.
  cls.def(py::init<>(), "默认构造函数.")
      .def(py::init<Array<int64_t>, int64_t, bool>(), py::arg("merged_axis"),
           py::arg("element_num") = 0, py::arg("init") = true,
           Doc("构造函数.")
               .param("merged_axis", "坐标轴索引", "\t\t")
               .param("element_num", "元素的数量", "\t\t")
               .param("init", "valid_mask的初始值，默认为true", "\t\t\t"))
      .def("setMergedAxis", &MergedAxisDistr::setMergedAxis, py::arg("merged_axis"),
           Doc("设置融合坐标.").param("merged_axis", "坐标轴索引", "\t\t"))
      .def("append", py::overload_cast<int64_t, bool>(&MergedAxisDistr::append),
           py::arg("element_num"), py::arg("valid"), kSelfOrCopy,
           Doc("设置融合坐标.")
               .param("chann_num", "通道数量", "\t")
               .param("valid", "添加的通道是否有效", "\t\t"))
      .def("append", py::overload_cast<const Array<bool>&>(&MergedAxisDistr::append),
           py::arg("other_valid_mask"),
           Doc("合并另一个valid_mask.").param("other_valid_mask", "数组表示的有效掩码", "\t"))
      .def("setValid", &MergedAxisDistr::setValid, py::arg("start"), py::arg("end"), kSelfOrCopy,
           "标记[start, end)范围有效.")
      .def("setUnvalid", &MergedAxisDistr::setUnvalid, py::arg("start"), py::arg("end"), kSelfOrCopy,
           "标记[start, end)范围无效.")
      .def("setUValue", &MergedAxisDistr::setUValue, py::arg("uvalue"), kSelfOrCopy,
           "设置无效元素的值")
      .def("allSections", &MergedAxisDistr::allSections,
           Doc("获取所有的片段.").ret(kSectionsTail, " "))
      .def("validSections", &MergedAxisDistr::validSections,
           Doc("获取所有的有效片段.").ret(kSectionsTail, " "))
      .def("unvalidSections", &MergedAxisDistr::unvalidSections,
           Doc("获取所有的无效片段.").ret(kSectionsTail, " "))
      .def("totalValidNum", &MergedAxisDistr::totalValidNum, "获取总的有效元素数.")
      .def("totalUnvalidNum", &MergedAxisDistr::totalUnvalidNum, "获取总的无效元素数.")
      .def("totalNum", &MergedAxisDistr::totalNum, "获取总的元素数.")
      .def("isValid", &MergedAxisDistr::isValid, py::arg("index"),
           Doc("检查指定的元素是否有效.").param("index", "通道索引").ret("如果有效则返回true", " "))
      .def_property_readonly(
          "merged_axis", [](const MergedAxisDistr& self) { return self->merged_axis; },
          "融合的维度索引列表")
      .def_property_readonly(
          "valid_mask", [](const MergedAxisDistr& self) { return self->valid_mask; },
          "元素掩码列表")
      .def_property_readonly(
          "uvalue", [](const MergedAxisDistr& self) { return self->uvalue; }, "无效元素的值");
  def_object_ref_common(cls);
}

// NormratioArray and QuantizedScaleArray take axis = -1 by default, which their docstrings
// describe as the last dimension.
void bind_scales(py::module_& m) {
  py::class_<NormratioArray, ObjectRef> normratio(m, "NormratioArray", "表示归一化系数列表.");
  normratio.def(py::init<>(), "默认构造函数.")
      .def(py::init<Array<float>, int64_t>(), py::arg("data"), py::arg("axis") = -1)
      .def("setAxis", &NormratioArray::setAxis, py::arg("axis"), kSelfOrCopy)
      .def_property_readonly(
          "data", [](const NormratioArray& self) { return self->data; }, "归一化系数")
      .def_property_readonly(
          "axis", [](const NormratioArray& self) { return self->axis; }, "系数对应的维度");
  def_object_ref_common(normratio);

  // QuantizedScale is registered before ExpQuantizedScale, which names it as its base;
  // QuantizedScale(s) loads s as a C++ float, so the stored origin_scale is single precision.
  py::class_<QuantizedScale, ObjectRef> scale(m, "QuantizedScale", "表示量化缩放系数.");
  scale.def(py::init<>(), "默认构造函数.")
      .def(py::init<float>(), py::arg("origin_scale"),
           Doc("构造函数.").param("origin_scale", "未适配硬件的原始浮点缩放系数"))
      .def_property_readonly(
          "origin_scale", [](const QuantizedScale& self) { return self->origin_scale; },
          "未适配硬件的原始浮点缩放系数");
  def_object_ref_common(scale);

  py::class_<QuantizedScaleArray, ObjectRef> scales(m, "QuantizedScaleArray",
                                                    "表示量化缩放系数列表.");
  // Overloads are tried in order: QuantizedScaleArray([0.5, 0.25]) takes the list one with axis
  // -1, QuantizedScaleArray(a, b) with two arrays takes the concatenating one, and
  // QuantizedScaleArray(3, s) takes the fill one. Since n is unsigned, a negative count fails to
  // load.
  scales.def(py::init<>(), "默认构造函数.")
      .def(py::init<Array<float>, int64_t>(), py::arg("origin_scale"), py::arg("axis") = -1,
           Doc("构造函数.")
               .param("origin_scale", "未适配硬件的原始浮点缩放系数列表")
               .param("axis", "origin_scale系数对应的维度，默认为-1，表示最后一维"))
      .def(py::init<QuantizedScaleArray, QuantizedScaleArray>(), py::arg("lhs"), py::arg("rhs"),
           Doc("构造函数.").param("lhs", "待拼接输入1").param("rhs", "待拼接输入2"))
      .def(py::init<uint64_t, const QuantizedScale&>(), py::arg("n"), py::arg("val"),
           Doc("构造函数，从初始值构造.").param("n", "元素数量").param("val", "初始值"))
      .def("size", &QuantizedScaleArray::size, "获取Array的大小.")
      .def("empty", &QuantizedScaleArray::empty, "检查Array是否为空.")
      .def("__getitem__", &QuantizedScaleArray::operator[], "通过索引访问元素.")
      .def("front", &QuantizedScaleArray::front, "获取存储的第一个元素.")
      .def("back", &QuantizedScaleArray::back, "获取存储的最后一个元素.")
      .def("split", &QuantizedScaleArray::split, py::arg("begin"), py::arg("end"),
           py::arg("stride") = 1, "通过索引访问子列表.")
      .def("setAxis", &QuantizedScaleArray::setAxis, py::arg("axis"), kSelfOrCopy)
      .def_property_readonly(
          "origin_scale", [](const QuantizedScaleArray& self) { return self->origin_scale; },
          "未适配硬件的原始浮点缩放系数列表");
  // The iteration helper gets the element count from size().
  orvane::py::def_index_iteration(scales, [](const QuantizedScaleArray& a) { return a.size(); });
  def_object_ref_common(scales);

  // ExpQuantizedScale is also a QuantizedScale subclass in Python, so an instance is accepted
  // wherever a QuantizedScale is, such as the val of QuantizedScaleArray(n, val); its scale is
  // written m*2^(-exp), so m = 3, exp = 2 gives 0.75.
  py::class_<ExpQuantizedScale, QuantizedScale> exp_scale(m, "ExpQuantizedScale");
  exp_scale.def(py::init<>(), "默认构造函数.")
      .def(py::init<int64_t, int64_t, float>(), py::arg("m"), py::arg("exp"),
           py::arg("origin_scale"),
           Doc("构造函数.")
               .param("m", "m*2^(-exp)中的m")
               .param("exp", "m*2^(-exp)中的exp")
               .param("origin_scale", "未适配硬件的原始浮点缩放系数"))
      .def_property_readonly(
          "m", [](const ExpQuantizedScale& self) { return self->m; }, "m*2^(-exp)中的m")
      .def_property_readonly(
          "exp", [](const ExpQuantizedScale& self) { return self->exp; }, "m*2^(-exp)中的exp");
  def_object_ref_common(exp_scale);

  // As a QuantizedScaleArray subclass, it inherits size, __getitem__, split, iteration and
  // origin_scale from the base binding, and its own setAxis is found first on the subclass. Its
  // concatenating and fill constructors take base-class arguments, so plain arrays and plain
  // scales are accepted.
  py::class_<ExpQuantizedScaleArray, QuantizedScaleArray> exp_scales(m, "ExpQuantizedScaleArray");
  exp_scales.def(py::init<>(), "默认构造函数.")
      .def(py::init<Array<int64_t>, Array<int64_t>, Array<float>, int64_t>(), py::arg("m"),
           py::arg("exp"), py::arg("origin_scale"), py::arg("axis") = -1,
           Doc("构造函数.")
               .param("m", "m*2^(-exp)中的m")
               .param("exp", "m*2^(-exp)中的exp")
               .param("origin_scale", "未适配硬件的原始浮点缩放系数")
               .param("axis", "三种系数对应的维度，默认为-1，表示最后一维"))
      .def(py::init<QuantizedScaleArray, QuantizedScaleArray>(), py::arg("lhs"), py::arg("rhs"),
           Doc("构造函数.").param("lhs", "待拼接输入1").param("rhs", "待拼接输入2"))
      .def(py::init<uint64_t, const QuantizedScale&>(), py::arg("n"), py::arg("val"),
           Doc("构造函数，从初始值构造.").param("n", "元素数量").param("val", "初始值"))
      .def("setAxis", &ExpQuantizedScaleArray::setAxis, py::arg("axis"), kSelfOrCopy)
      .def_property_readonly(
          "m", [](const ExpQuantizedScaleArray& self) { return self->m; }, "m*2^(-exp)中的m")
      .def_property_readonly(
          "exp", [](const ExpQuantizedScaleArray& self) { return self->exp; },
          "m*2^(-exp)中的exp");
  def_object_ref_common(exp_scales);
}

}  // namespace

// Distributions are bound first, then the scale classes; within bind_scales, each base class is
// created before its subclass.
void bind_distribution(py::module_& m) {
  bind_merged_axis_distr(m);
  bind_scales(m);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
