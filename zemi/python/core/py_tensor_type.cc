// Binder of the tensor type.
#include <pybind11/pybind11.h>

#include "binders.h"
#include "orvane-py/casters.h"
#include "orvane-py/doc.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-zemi/core/tensor_type.h"
#include "py_data_type.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// Shared text for the `combine` parameter of getDim and getDimByAxis. Both bindings default
// combine to False, so Python callers get that behaviour only by passing combine=True.
constexpr const char* kCombine = "组合，大小写字母合并后的完整维度";
// Shared text for the axis character `c` taken by getDimByAxis and setDimByAxis.
constexpr const char* kAxisChar = "字符表示的张量排布中的坐标轴";
// Shared raise text for both axis methods. The binding adds no check of its own, so anything
// raised comes from the TensorType method itself.
constexpr const char* kAxisRaise = "坐标轴不能为'*'以及张量的形状大小和排布大小要相等，否则抛出异常";

}  // namespace

// Registers TensorType with DataType as its Python base. pybind11 needs DataType to be registered
// in the module before this runs, or building the class raises.
void bind_tensor_type(py::module_& m) {
  // The class object that every member below is chained onto.
  py::class_<TensorType, DataType> cls(m, "TensorType", "表示张量数据类型");
  // pybind11 tries the three constructors in this order. A call with three arguments can only
  // match the lambda form, and a call with four can only match the form that takes merged_distrs.
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init<ScalarType, Array<int64_t>, Layout, Array<MergedAxisDistr>>(),
           py::arg("element_type"), py::arg("shape"), py::arg("layout"), py::arg("merged_distrs"),
           Doc("构造函数")
               .param("element_type", "元素类型")
               .param("shape", "张量的形状")
               .param("layout", "张量的排布")
               .param("merged_distrs", "维度的分布"))
      .def(py::init([](ScalarType element_type, Array<int64_t> shape, Layout layout) {
             // The three-argument form forwards to the four-argument constructor with an empty
             // Array<MergedAxisDistr>. TensorType(t, s, l) is therefore the same as passing
             // merged_distrs=[].
             return TensorType(std::move(element_type), std::move(shape), std::move(layout),
                               Array<MergedAxisDistr>());
           }),
           py::arg("element_type"), py::arg("shape"), py::arg("layout"),
           Doc("构造函数")
               .param("element_type", "元素类型")
               .param("shape", "张量的形状")
               .param("layout", "张量的排布"))
      .def("dimSize", &TensorType::dimSize, py::arg("combine") = false, "获取维度大小.")
      .def("getDim", &TensorType::getDim, py::arg("index"), py::arg("combine") = false,
           Doc("获取张量索引指定的维度")
               .param("index", "索引，为负数时表示从后往前")
               .param("combine", kCombine)
               .ret("索引对应的维度")
               .raise("索引要小于张量的形状大小，否则抛出异常"))
      .def("getDimByAxis", &TensorType::getDimByAxis, py::arg("c"), py::arg("combine") = false,
           Doc("获取张量排布中的指定轴的维度")
               .param("c", kAxisChar)
               .param("combine", kCombine)
               .ret("该坐标轴上的维度")
               .raise(kAxisRaise))
      .def("setDimByAxis", &TensorType::setDimByAxis, py::arg("c"), py::arg("dim"), kSelfOrCopy,
           Doc("设置张量排布中的指定轴的维度")
               .param("c", kAxisChar)
               .param("dim", "被设置的维度")
               .raise(kAxisRaise))
      .def("setElementDtype", &TensorType::setElementDtype, py::arg("dtype"), kSelfOrCopy,
           "设置元素数据类型")
      .def("setShape", &TensorType::setShape, "设置形状")
      .def("setLayout", &TensorType::setLayout, py::arg("layout"), kSelfOrCopy, "设置layout")
      .def("setMergedDistrs", &TensorType::setMergedDistrs, "设置维度分布")
      .def("createAddMergedDistr", &TensorType::createAddMergedDistr,
           Doc("创建并添加维度分布, 默认融合分布所有元素全有效")
               .param("merged_axis", "维度索引列表")
               .ret("创建的维度分布")
               .raise("如果相应维度的分布已经存在则抛出异常"))
      .def(
          "getMergedDistr",
          [](const TensorType& self, Array<int64_t> merged_axis) -> Optional<MergedAxisDistr> {
            // The library returns an undefined handle when no distribution exists for merged_axis.
            // For example, asking for an axis list that was never added gives distr.defined() ==
            // false.
            MergedAxisDistr distr = self.getMergedDistr(std::move(merged_axis));
            // Returning nullptr as Optional makes Python receive None instead of an empty handle
            // object.
            if (!distr.defined()) return nullptr;
            // A found distribution is returned wrapped in Optional, so Python gets the
            // MergedAxisDistr itself.
            return distr;
          },
          Doc("获取融合维度的分布")
              .param("merged_axis", "维度索引列表")
              .ret("指定融合维度的分布，如果不存在则返回None"))
      .def("mutateMergedDistr", &TensorType::mutateMergedDistr,
           Doc("调节指定分布")
               .param("merged_axis", "维度索引列表")
               .param("start", "范围开始(包含)")
               .param("end", "范围结束(不包含)"))
      .def("hasNegativeDim", &TensorType::hasNegativeDim, "检查是否有维度的尺寸是负的")
      .def("isLayouted", &TensorType::isLayouted, "判断是否是Layout后的张量数据类型")
      .def("getChannel", &TensorType::getChannel, "获取通道数")
      .def_property_readonly(
          "element_dtype", [](const TensorType& self) { return self->element_dtype; },
          "张量元素的数据类型")
      .def_property_readonly(
          "shape", [](const TensorType& self) { return self->shape; }, "张量的形状")
      .def_property_readonly(
          "layout", [](const TensorType& self) { return self->layout; }, "张量的排布")
      .def_property_readonly(
          "merged_distrs", [](const TensorType& self) { return self->merged_distrs; },
          "维度的分布");
  // Adds the members every object-reference class shares, after TensorType's own methods and
  // properties.
  def_object_ref_common(cls);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
