// Binder of the data, immediates, values and parameters (Params in py_params.cc).
#include "py_data.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "binders.h"
#include "orvane-py/doc.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-py/returns_self.h"
#include "orvane-zemi/core/data.h"

namespace orvane {
namespace zemi {
namespace python {

using orvane::py::returnsSelf;

namespace {

// Data is registered before every class that names it as a base; it has only the default
// constructor, and its common members are requested without Init.
void bindData(py::module_& m) {
  py::class_<Data, ObjectRef> cls(m, "Data", "表示数据的类型");
  cls.def(py::init<>(), "默认构造函数")
      .def("setDType", returnsSelf(&Data::setDType), "设置数据类型")
      .def("setMType", returnsSelf(&Data::setMType), "设置存储类型")
      .def("storageBits", &Data::storageBits, "获取存储位数")
      .def("storageBytes", &Data::storageBytes, "获取存储字节数")
      .def_property_readonly(
          "dtype", [](const Data& self) { return self->dtype; }, "数据类型")
      .def_property_readonly(
          "mtype", [](const Data& self) { return self->mtype; }, "存储类型");
  def_object_ref_common<WithInit::kNo>(cls);
}

// pybind11 tries every overload without implicit conversion first, so a Python int takes the
// int64_t constructor and a Python float takes the float one, which stores single precision.
void bindScalarImm(py::module_& m) {
  py::class_<ScalarImm, Data> cls(m, "ScalarImm", "表示标量立即数");
  cls.def(py::init<>(), "表示标量立即数")
      .def(py::init<int64_t>(), "构造函数，从int构造")
      .def(py::init<float>(), "构造函数，从float构造")
      .def("scalarType", &ScalarImm::scalarType, "获取ScalarType类型的数据类型");
  def_object_ref_common<WithInit::kNo>(cls);
}

// Overloads are tried in registration order: IntImm(5) fails the first (dtype missing) and takes
// the second, while IntImm(5, t) with t a ScalarType takes the first. Each make_host_mem() default
// is built once, when the binding is defined, and that one converted object serves every call that
// omits mtype.
void bindIntImm(py::module_& m) {
  py::class_<IntImm, ScalarImm> cls(m, "IntImm", "表示整型立即数");
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init<int64_t, ScalarType, MemType>(), py::arg("value"), py::arg("dtype"),
           py::arg("mtype") = make_host_mem(),
           Doc("构造函数")
               .param("value", "立即数的值", "\t\t")
               .param("dtype", "立即数的数据类型", "\t\t")
               .param("mtype", "立即数的存储类型", "\t\t"))
      .def(py::init<int64_t, MemType>(), py::arg("value"), py::arg("mtype") = make_host_mem(),
           Doc("构造函数")
               .param("value", "立即数的值", "\t\t")
               .param("mtype", "立即数的存储类型", "\t\t"))
      .def(
          "__int__", [](const IntImm& self) { return static_cast<int64_t>(self); },
          "将整型立即数转换为int64_t")
      .def_property_readonly(
          "value", [](const IntImm& self) { return self->value; }, "立即数的值");
  // Unlike Data and ScalarImm, IntImm gets the common members with Init.
  def_object_ref_common(cls);
  // Only what loads as a 64-bit int without conversion: int, bool, __index__.
  py::implicitly_convertible<int64_t, IntImm>();
}

// Python's | and & operators reach the __or__ and __and__ overloads below, while the or and and
// keywords use __bool__. The first pass of overload resolution allows no conversion, so Bool |
// Bool picks the Bool, Bool overload even though it is registered last, and a plain True or False
// picks the bool one.
void bindBool(py::module_& m) {
  const auto truth = [](const Bool& b) { return static_cast<bool>(b); };
  py::class_<Bool, ScalarImm> cls(m, "Bool", "表示布尔值立即数");
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init<bool>(), "构造函数")
      .def("__not__", &Bool::operator!, "重载逻辑非操作符")
      .def("__bool__", truth, "类型转换为bool")
      // With a plain bool both operands are always evaluated; between two Bool
      // objects the second is asked only when the first does not decide.
      .def(
          "__or__",
          [truth](const Bool& self, bool other) {
            // Example: Bool(False) | True gives mine = false, then other || mine = true, so the
            // result is Bool(True).
            const bool mine = truth(self);
            return Bool(other || mine);
          },
          "重载逻辑或操作符")
      .def(
          "__or__", [truth](bool self, const Bool& other) { return Bool(self || truth(other)); },
          "重载逻辑或操作符")
      .def(
          "__or__",
          [truth](const Bool& self, const Bool& other) { return Bool(truth(self) || truth(other)); },
          "重载逻辑或操作符")
      .def(
          "__and__",
          [truth](const Bool& self, bool other) {
            // Example: Bool(True) & False gives mine = true, then other && mine = false, so the
            // result is Bool(False).
            const bool mine = truth(self);
            return Bool(other && mine);
          },
          "重载逻辑与操作符")
      .def(
          "__and__", [truth](bool self, const Bool& other) { return Bool(self && truth(other)); },
          "重载逻辑与操作符")
      .def(
          "__and__",
          [truth](const Bool& self, const Bool& other) { return Bool(truth(self) && truth(other)); },
          "重载逻辑与操作符")
      .def(
          "__eq__", [truth](const Bool& self, bool other) { return other == truth(self); },
          "重载等于操作符")
      .def(
          "__eq__", [truth](bool self, const Bool& other) { return self == truth(other); },
          "重载等于操作符")
      .def(
          "__eq__", [truth](const Bool& self, const Bool& other) { return truth(self) == truth(other); },
          "重载等于操作符");
  // In the conversion pass, the bool parameter of __eq__ accepts any object that has a truth
  // value, so Bool(True) == 2 is true because 2 converts to true.
  def_object_ref_common(cls);
}

// The (float, MemType) overload always sets the dtype to FP64 even though the value passes through
// a C++ float; value and __float__ widen it back, so 0.1 reads back as 0.10000000149011612.
void bindFloatImm(py::module_& m) {
  py::class_<FloatImm, ScalarImm> cls(m, "FloatImm", "表示浮点立即数");
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init<float, ScalarType, MemType>(), py::arg("value"), py::arg("dtype"),
           py::arg("mtype") = make_host_mem(),
           Doc("构造函数")
               .param("value", "立即数的值", "\t\t")
               .param("dtype", "立即数的数据类型", "\t\t")
               .param("mtype", "立即数的存储类型", "\t\t"))
      .def(py::init([](float value, MemType mtype) {
             return FloatImm(value, FloatType::FP64(), std::move(mtype));
           }),
           py::arg("value"), py::arg("mtype") = make_host_mem(),
           Doc("构造函数")
               .param("value", "立即数的值", "\t\t")
               .param("mtype", "立即数的存储类型", "\t\t"))
      .def(
          "__float__", [](const FloatImm& self) { return static_cast<double>(static_cast<float>(self)); },
          "将浮点立即数转换为float")
      .def_property_readonly(
          "value", [](const FloatImm& self) { return static_cast<double>(self->value); },
          "立即数的值");
  def_object_ref_common(cls);
  // Only Python float instances convert. The call then matches the (float, MemType) overload with
  // its make_host_mem() default, so 1.5 passed where a FloatImm is expected becomes an FP64
  // FloatImm.
  py::implicitly_convertible<py::float_, FloatImm>();
}

// Value("x", t) takes the first overload with the shared default mtype. Value(t), with t a
// TensorType, fails that overload because a TensorType does not load as a string, and takes the
// single-argument one.
void bindValue(py::module_& m) {
  py::class_<Value, Data> cls(m, "Value", "表示算子输入输出的数据");
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init<std::string, TensorType, MemType>(), py::arg("name"), py::arg("dtype"),
           py::arg("mtype") = make_host_mem(),
           Doc("构造函数")
               .param("name", "数据名字", "\t\t")
               .param("dtype", "数据类型", "\t\t")
               .param("mtype", "存储类型", "\t\t"))
      .def(py::init([](TensorType dtype) {
             // A host-memory node of its own for every call.
             return Value(std::string(), std::move(dtype), make_host_mem());
           }),
           py::arg("dtype"), Doc("构造函数").param("dtype", "数据类型", "\t\t"))
      .def(py::init([](TensorType dtype, MemType mtype) {
             // Both dtype-only constructors leave the name empty.
             return Value(std::string(), std::move(dtype), std::move(mtype));
           }),
           py::arg("dtype"), py::arg("mtype"),
           Doc("构造函数").param("dtype", "数据类型", "\t\t").param("mtype", "存储类型", "\t\t"))
      .def("tensorType", &Value::tensorType, "获取TensorType类型的数据类型")
      .def("isParams", &Value::isParams, "检查该数据是否是Params")
      .def("setId", returnsSelf(&Value::setId), py::arg("v_id"), "设置数据的ID")
      .def("setName", returnsSelf(&Value::setName), py::arg("name"), "设置数据的名字")
      .def("isBoundToOp", &Value::isBoundToOp, "检查数据是否被绑定到了Op")
      .def("index", &Value::index, "获取该数据在Op中的index")
      .def("isBoundToNetwork", &Value::isBoundToNetwork, "检查数据是否被绑定到了网络")
      // op, network, getUsesOp, getUsesNum: bound with the network binder, once
      // Operation and Network are registered
      .def_property_readonly(
          "v_id", [](const Value& self) { return self->v_id; }, "数据的ID")
      .def_property_readonly(
          "name", [](const Value& self) { return self->name; }, "数据的名字");
  def_object_ref_common(cls);
}

}  // namespace

// ScalarImm must follow Data, and IntImm, Bool and FloatImm must follow ScalarImm, because each
// names the earlier class as its base; bind_params runs after Value is registered.
void bind_data(py::module_& m) {
  bindData(m);
  bindScalarImm(m);
  bindIntImm(m);
  bindBool(m);
  bindFloatImm(m);
  bindValue(m);
  bind_params(m);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
