// Binder of the quantized, calibrated and normalized types.
#include <pybind11/pybind11.h>

#include "binders.h"
#include "orvane-py/casters.h"
#include "orvane-py/doc.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-zemi/core/quantized_type.h"
#include "py_data_type.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// Shared by every constructor docstring below for the two scalar type arguments, whose
// expressed_dtype defaults to FloatType::FP32().
constexpr const char* kStorage = "存储类型，即量化的目标类型";
constexpr const char* kExpressed = "表达类型，即数据的原始类型";

// A NormalizedQuantizedType passed where a NormalizedType is taken becomes a
// new NormalizedType with its ratios and scalar types (pybind11's own implicit
// conversion would call the NormalizedType class, whose downcast constructor
// yields an empty handle for such a node).
PyObject* normalized_from_quantized(PyObject* obj, PyTypeObject* /*type*/) {
  py::detail::make_caster<NormalizedQuantizedType> caster;
  // Loading with conversion off accepts only instances of NormalizedQuantizedType or its
  // subclasses; returning nullptr tells pybind11 this converter does not apply, and it moves on.
  if (!caster.load(obj, false)) return nullptr;
  try {
    const auto& source = py::detail::cast_op<const NormalizedQuantizedType&>(caster);
    // An empty handle becomes an empty NormalizedType instead of having toNormalized called on it.
    NormalizedType result = source.defined() ? source.toNormalized() : NormalizedType();
    // release hands the new reference to pybind11, which owns it from here.
    return py::cast(std::move(result)).release().ptr();
  } catch (py::error_already_set&) {
    // Any failure clears the Python error and yields nullptr, so the load falls through as if no
    // conversion existed.
    PyErr_Clear();
  } catch (const std::exception&) {
  }
  return nullptr;
}

// An Array field that was never set reads as an empty array.
template <typename T>
Array<T> orEmpty(const Array<T>& values) {
  // For example, min on a CalibratedType whose min was never set reads as [] in Python.
  return values.defined() ? values : Array<T>();
}

}  // namespace

// Classes are bound base first, BaseQuantizedType before its subclasses and QuantizedType before
// NormalizedQuantizedType, as pybind11 requires.
void bind_quantized_types(py::module_& m) {
  // Exposed under ScalarType; with no constructor of its own it takes the common members with
  // WithInit::kNo.
  py::class_<BaseQuantizedType, ScalarType> base(m, "BaseQuantizedType", "表示基本的量化类型");
  base.def_property_readonly(
          "storage_dtype", [](const BaseQuantizedType& self) { return self->storage_dtype; },
          kStorage)
      .def_property_readonly(
          "expressed_dtype", [](const BaseQuantizedType& self) { return self->expressed_dtype; },
          kExpressed);
  def_object_ref_common<WithInit::kNo>(base);

  py::class_<CalibratedType, BaseQuantizedType> calibrated(m, "CalibratedType",
                                                           "表示校准后的数据类型");
  // One docstring serves both constructors; pybind11 tries the float form first, so min=0.5 takes
  // it and a list of floats falls to the per-channel Array form.
  const char* calibrated_doc = Doc("构造函数")
                                   .param("min", "统计最小值", "\t\t\t\t\t")
                                   .param("max", "统计最大值", "\t\t\t\t\t")
                                   .param("sat", "统计饱和点", "\t\t\t\t\t")
                                   .param("storage_dtype", kStorage, "\t\t")
                                   .param("expressed_dtype", kExpressed, "\t\t");
  calibrated.def(py::init<>(), "默认构造函数")
      .def(py::init<float, float, float, ScalarType, ScalarType>(), py::arg("min"),
           py::arg("max"), py::arg("sat"), py::arg("storage_dtype"),
           py::arg("expressed_dtype") = FloatType::FP32(), calibrated_doc)
      .def(py::init<Array<float>, Array<float>, Array<float>, ScalarType, ScalarType>(),
           py::arg("min"), py::arg("max"), py::arg("sat"), py::arg("storage_dtype"),
           py::arg("expressed_dtype") = FloatType::FP32(), calibrated_doc)
      .def_property_readonly(
          "min", [](const CalibratedType& self) { return orEmpty(self->min); }, "统计的最小值")
      .def_property_readonly(
          "max", [](const CalibratedType& self) { return orEmpty(self->max); }, "统计的最大值")
      .def_property_readonly(
          "sat", [](const CalibratedType& self) { return orEmpty(self->sat); }, "统计的饱和点");
  def_object_ref_common(calibrated);

  py::class_<NormalizedType, BaseQuantizedType> normalized(m, "NormalizedType",
                                                           "表示归一化后的数据类型");
  normalized.def(py::init<>(), "默认构造函数")
      .def(py::init<Array<float>, ScalarType, ScalarType>(), py::arg("normratio"),
           py::arg("storage_dtype"), py::arg("expressed_dtype") = FloatType::FP32(),
           Doc("构造函数")
               .param("normratio", "归一化系数", "\t\t\t")
               .param("storage_dtype", kStorage, "\t\t")
               .param("expressed_dtype", kExpressed, "\t\t"))
      .def_property_readonly(
          "normratio", [](const NormalizedType& self) { return self->normratio; }, "归一化系数");
  def_object_ref_common(normalized);

  py::class_<QuantizedType, BaseQuantizedType> quantized(m, "QuantizedType",
                                                         "表示量化后的数据类型");
  // The two constructors differ only in zero_points; when it was never set, the property reads as
  // [] through orEmpty.
  quantized.def(py::init<>(), "默认构造函数")
      .def(py::init<QuantizedScaleArray, ScalarType, ScalarType>(), py::arg("scale"),
           py::arg("storage_dtype"), py::arg("expressed_dtype") = FloatType::FP32(),
           Doc("构造函数")
               .param("scale", "量化的缩放因子", "\t\t\t\t")
               .param("storage_dtype", kStorage, "\t\t")
               .param("expressed_dtype", kExpressed, "\t\t"))
      .def(py::init<QuantizedScaleArray, Array<int64_t>, ScalarType, ScalarType>(),
           py::arg("scale"), py::arg("zero_points"), py::arg("storage_dtype"),
           py::arg("expressed_dtype") = FloatType::FP32(),
           Doc("构造函数")
               .param("scale", "量化的缩放因子", "\t\t\t\t")
               .param("zero_points", "量化的零点", "\t\t\t")
               .param("storage_dtype", kStorage, "\t\t")
               .param("expressed_dtype", kExpressed, "\t\t"))
      .def_property_readonly(
          "scale", [](const QuantizedType& self) { return self->scale; }, "量化的缩放因子")
      .def_property_readonly(
          "zero_points", [](const QuantizedType& self) { return orEmpty(self->zero_points); },
          "量化的零点");
  def_object_ref_common(quantized);

  // In Python this class derives QuantizedType, not NormalizedType, which is why a NormalizedType
  // argument needs the converter installed below.
  py::class_<NormalizedQuantizedType, QuantizedType> normalized_quantized(
      m, "NormalizedQuantizedType", "表示采用归一化的量化类型");
  // The second constructor combines an existing NormalizedType with a scale array.
  normalized_quantized.def(py::init<>(), "默认构造函数")
      .def(py::init<Array<float>, QuantizedScaleArray, ScalarType, ScalarType>(),
           py::arg("normratio"), py::arg("scale"), py::arg("storage_dtype"),
           py::arg("expressed_dtype") = FloatType::FP32(),
           Doc("构造函数")
               .param("normratio", "归一化系数", "\t\t\t")
               .param("scale", "量化的缩放因子", "\t\t\t\t")
               .param("storage_dtype", kStorage, "\t\t")
               .param("expressed_dtype", kExpressed, "\t\t"))
      .def(py::init<NormalizedType, QuantizedScaleArray>(), py::arg("nomalized"), py::arg("scale"),
           Doc("构造函数")
               .param("nomalized", "归一化类型的对象", "\t\t\t")
               .param("scale", "量化的缩放因子", "\t\t\t\t"));
  // Appended to NormalizedType's conversion list after NormalizedQuantizedType is registered, so
  // the converter's caster can load it; pybind11 tries the entry in convert mode when a
  // NormalizedType argument receives another type, so f(nq) gets the NormalizedType built by
  // nq.toNormalized().
  py::detail::get_type_info(typeid(NormalizedType))
      ->implicit_conversions.push_back(&normalized_from_quantized);
  def_object_ref_common(normalized_quantized);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
