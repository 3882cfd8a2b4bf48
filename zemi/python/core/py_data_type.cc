// Binder of the data types: the binder entry and the scalar types.
#include "py_data_type.h"

#include <pybind11/pybind11.h>

#include <cstdint>

#include "binders.h"
#include "orvane-py/casters.h"
#include "orvane-py/doc.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-zemi/core/data_type.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// The low 32 bits of a semantics field, read as a signed 32-bit integer.
int low32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// DataType is registered with no constructor, so Python only gets instances returned from C++ or
// built through its subclasses; per their docstrings, each get/set pair reports an unsupported
// kind through its return value.
void bind_data_type_base(py::module_& m) {
  py::class_<DataType, ObjectRef> cls(m, "DataType", "表示数据类型的类型");
  cls.def("bits", &DataType::bits, "获取该数据类型所占位数.")
      .def("bytes", &DataType::bytes, "获取该数据类型所占字节数.")
      .def("numElements", &DataType::numElements, "获取数据类型的元素个数.")
      .def("getNormratio", &DataType::getNormratio,
           "\n\t\t\t\t获取(可选的)归一化系数\n\t\t\t\t:return:  如果该DataType是 NormalizedType 或 "
           "NormalizedQuantizedType,\n\t\t\t\t\t\t  则返回相应的归一化系数，否则返回None\n\t\t\t\t")
      .def("setNormratio", &DataType::setNormratio, py::arg("normratio"),
           "\n\t\t\t\t尝试设置归一化系数\n\t\t\t\t:return:  如果该DataType是 NormalizedType 或 "
           "NormalizedQuantizedType,\n\t\t\t\t\t\t  则设置相应的归一化系数并返回True，否则返回False"
           "\n\t\t\t\t")
      .def("getScale", &DataType::getScale,
           "\n\t\t\t\t获取(可选的)量化缩放因子\n\t\t\t\t:return:  如果该DataType是 QuantizedType,"
           "\n\t\t\t\t\t\t  则返回相应的量化缩放因子，否则返回std::nullopt\n\t\t\t\t")
      .def("setScale", &DataType::setScale, py::arg("scale"),
           "\n\t\t\t\t尝试设置量化缩放因子\n\t\t\t\t:return:  如果该DataType是 QuantizedType,"
           "\n\t\t\t\t\t\t  则设置相应的量化缩放因子并返回true，否则返回false\n\t\t\t\t")
      .def("getZeroPoints", &DataType::getZeroPoints,
           "\n\t\t\t\t获取(可选的)量化的零点\n\t\t\t\t:return:  如果该DataType是 QuantizedType,"
           "\n\t\t\t\t\t\t\t则返回相应的量化的零点，否则返回std::nullopt\n\t\t\t\t")
      .def("setZeroPoints", &DataType::setZeroPoints, py::arg("zero_points"),
           "\n\t\t\t\t尝试设置量化的零点\n\t\t\t\t:return:  如果该DataType是 QuantizedType,"
           "\n\t\t\t\t\t\t\t则设置相应的量化的零点并返回true，否则返回false\n\t\t\t\t")
      .def("getStorageType", &DataType::getStorageType,
           "\n\t\t\t\t获取存储类型\n\t\t\t\t:return:  如果该DataType是非量化类型，则返回本身；"
           "\n\t\t\t\t\t\t  如果该DataType是量化类型，则返回相应的storage_dtype；"
           "\n\t\t\t\t\t\t  如果该DataType是TensorType，对其element_dtype做以上处理\n\t\t\t\t")
      .def("setStorageType", &DataType::setStorageType, py::arg("type"),
           "\n\t\t\t\t设置存储类型\n\t\t\t\t:return:  如果该DataType是非量化类型，则设置本身；"
           "\n\t\t\t\t\t\t  如果该DataType是量化类型，则设置相应的storage_dtype；"
           "\n\t\t\t\t\t\t  如果该DataType是TensorType，对其element_dtype做以上处理\n\t\t\t\t");
  def_object_ref_common<WithInit::kNo>(cls);
}

// Like DataType, ScalarType has no constructor and gets the common members without Init; isSInt
// and isUInt take the bit count N, while the named predicates fix it.
void bind_scalar_type(py::module_& m) {
  py::class_<ScalarType, DataType> cls(m, "ScalarType", "表示标量数据类型的类型");
  cls.def("isSigned", &ScalarType::isSigned, "检查是否是有符号的整数")
      .def("isSInt", &ScalarType::isSInt, py::arg("N"), "检查是否是N位的sint")
      .def("isUInt", &ScalarType::isUInt, py::arg("N"), "检查是否是N位的uint")
      .def("isSInt8", &ScalarType::isSInt8, "检查是否是sint8")
      .def("isUInt8", &ScalarType::isUInt8, "检查是否是uint8")
      .def("isSInt16", &ScalarType::isSInt16, "检查是否是sint16")
      .def("isUInt16", &ScalarType::isUInt16, "检查是否是uint16")
      .def("isSInt32", &ScalarType::isSInt32, "检查是否是sint32")
      .def("isUInt32", &ScalarType::isUInt32, "检查是否是uint32")
      .def("isSInt64", &ScalarType::isSInt64, "检查是否是sint64")
      .def("isUInt64", &ScalarType::isUInt64, "检查是否是uint64")
      .def("isBool", &ScalarType::isBool, "检查是否是bool")
      .def("isBF16", &ScalarType::isBF16, "检查该浮点类型是否是bf16")
      .def("isFPE7M8", &ScalarType::isFPE7M8, "检查该浮点类型是否是fpe7m8")
      .def("isFPE6M9", &ScalarType::isFPE6M9, "检查该浮点类型是否是fpe6m9")
      .def("isFP16", &ScalarType::isFP16, "检查该浮点类型是否是fp16")
      .def("isFP32", &ScalarType::isFP32, "检查该浮点类型是否是fp32")
      .def("isFP64", &ScalarType::isFP64, "检查该浮点类型是否是fp64")
      .def("isTF32", &ScalarType::isTF32, "检查该浮点类型是否是tf32");
  def_object_ref_common<WithInit::kNo>(cls);
}

// BoolType and IntegerType get the common members with Init. In IntegerType(sign, bits), the bool
// parameter takes only True or False on the first pass, so IntegerType(1, 8) matches only in the
// conversion pass, where 1 reads as true. A bits value outside the C++ int range fails to load,
// and no overload matches.
void bind_bool_integer(py::module_& m) {
  py::class_<BoolType, ScalarType> boolean(m, "BoolType", "表示布尔数据类型的类型");
  boolean.def(py::init<>(), "默认构造函数");
  def_object_ref_common(boolean);

  py::class_<IntegerType, ScalarType> integer(m, "IntegerType", "表示整型数据类型的类型");
  integer.def(py::init<>(), "默认构造函数")
      .def(py::init<bool, int>(), py::arg("sign"), py::arg("bits"),
           Doc("构造函数").param("sign", "整型的符号").param("bits", "整型的位数"))
      .def_static("SInt", &IntegerType::SInt, py::arg("N"), "创建一个指定位数的sint")
      .def_static("UInt", &IntegerType::UInt, py::arg("N"), "创建一个指定位数的uint")
      .def_static("SInt8", &IntegerType::SInt8, "创建一个sint8")
      .def_static("UInt8", &IntegerType::UInt8, "创建一个uint8")
      .def_static("SInt16", &IntegerType::SInt16, "创建一个sint16")
      .def_static("UInt16", &IntegerType::UInt16, "创建一个uint16")
      .def_static("SInt32", &IntegerType::SInt32, "创建一个sint32")
      .def_static("UInt32", &IntegerType::UInt32, "创建一个uint32")
      .def_static("SInt64", &IntegerType::SInt64, "创建一个sint64")
      .def_static("UInt64", &IntegerType::UInt64, "创建一个uint64");
  // The factories are static, so they are called on the class, as in IntegerType.SInt(8), with no
  // instance needed.
  def_object_ref_common(integer);
}

// Semantics is a plain value struct, not an ObjectRef, so it gets no common members. Its precision
// and bits parameters are unsigned, so a negative Python int fails to load and the call raises
// TypeError.
void bind_float(py::module_& m) {
  using Semantics = FloatType::Semantics;
  py::class_<Semantics>(m, "Semantics", "表示浮点语义的结构体")
      .def(py::init([](int64_t emax, int64_t emin, uint64_t precision, uint64_t bits) {
             // Brace initialization fills the fields in declaration order, so the argument order
             // here must follow the struct's field order.
             return Semantics{emax, emin, precision, bits};
           }),
           py::arg("emax"), py::arg("emin"), py::arg("precision"), py::arg("bits"),
           Doc("构造函数")
               .param("emax", "指数的最大值")
               .param("emin", "指数的最小值")
               .param("precision", "尾数的精度(位数)")
               .param("bits", "浮点数的位数"))
      .def_readonly("emax", &Semantics::emax, "指数的最大值")
      .def_readonly("emin", &Semantics::emin, "指数的最小值")
      .def_readonly("precision", &Semantics::precision, "尾数的精度(位数)")
      .def_readonly("bits", &Semantics::bits, "浮点数的位数")
      .def(
          "__eq__", [](const Semantics& self, const Semantics& other) { return self == other; },
          "重载等于运算符");

  // The four-number constructor loads each argument as a C++ int, so a value outside that range
  // fails to load; the Semantics overload below truncates instead.
  py::class_<FloatType, ScalarType> cls(m, "FloatType", "表示浮点数据类型的类型");
  // With no arguments, the default constructor is used; FloatType(s), with s a Semantics, fails
  // the four-int overload on argument count and takes the Semantics one.
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init<int, int, int, int>(), py::arg("emax"), py::arg("emin"), py::arg("precision"),
           py::arg("bits"),
           Doc("构造函数")
               .param("emax", "指数的最大值")
               .param("emin", "指数的最小值")
               .param("precision", "尾数的精度(位数)")
               .param("bits", "浮点数的位数"))
      // The fields are narrowed to the 32-bit parameters of the four-number
      // constructor, keeping their low 32 bits.
      .def(py::init([](const Semantics& sem) {
             // Examples: emin = -126 becomes 0xFFFFFFFFFFFFFF82 as uint64_t, and its low 32 bits,
             // 0xFFFFFF82, read back as -126; precision = 2^32 + 24 becomes 24.
             return FloatType(low32(static_cast<uint64_t>(sem.emax)),
                              low32(static_cast<uint64_t>(sem.emin)), low32(sem.precision),
                              low32(sem.bits));
           }),
           py::arg("sem"), Doc("构造函数").param("sem", "浮点语义"))
      .def("semantics", &FloatType::semantics, "获取该浮点类型的浮点语义")
      .def_static("BF16", &FloatType::BF16, "创建一个bf16")
      .def_static("FPE7M8", &FloatType::FPE7M8, "创建一个fpe7m8")
      .def_static("FPE6M9", &FloatType::FPE6M9, "创建一个fpe6m9")
      .def_static("FP16", &FloatType::FP16, "创建一个fp16")
      .def_static("FP32", &FloatType::FP32, "创建一个fp32")
      .def_static("FP64", &FloatType::FP64, "创建一个fp64")
      .def_static("TF32", &FloatType::TF32, "创建一个tf32");
  def_object_ref_common(cls);
}

}  // namespace

// Each class is created after its base: DataType, then ScalarType, then the concrete scalar types.
// Semantics precedes FloatType, although the return type of semantics() is only resolved when it
// is called.
void bind_scalar_types(py::module_& m) {
  bind_data_type_base(m);
  bind_scalar_type(m);
  bind_bool_integer(m);
  bind_float(m);
}

// The tensor and quantized types are bound after every scalar type, in the order the header lists.
void bind_data_type(py::module_& m) {
  bind_scalar_types(m);
  bind_tensor_type(m);
  bind_quantized_types(m);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
