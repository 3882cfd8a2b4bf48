// Binder of Params and its buffer exchange: export through the buffer
// protocol, import from any buffer, copies into a parameter, and fill.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "binders.h"
#include "orvane-py/buffer.h"
#include "orvane-py/doc.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-py/returns_self.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/quantized_type.h"
#include "py_data.h"

namespace orvane {
namespace zemi {
namespace python {

// A Python callable handed to `fill`; T names the result in the signature.
template <typename T>
struct Generator {
  py::object fn;  // None: an empty callable
};

}  // namespace python
}  // namespace zemi
}  // namespace orvane

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<orvane::zemi::python::Generator<T>> {
  using Value = orvane::zemi::python::Generator<T>;
  PYBIND11_TYPE_CASTER(Value, const_name("Callable[[int], ") + make_caster<T>::name +
                                  const_name("]"));

  bool load(handle src, bool convert) {
    if (src.is_none()) {
      if (!convert) return false;
      value.fn = none();
      return true;
    }
    if (!PyCallable_Check(src.ptr())) return false;
    value.fn = reinterpret_borrow<object>(src);
    return true;
  }

  static handle cast(const Value& src, return_value_policy, handle) { return src.fn.inc_ref(); }
};

}  // namespace detail
}  // namespace pybind11

namespace orvane {
namespace zemi {
namespace python {

using orvane::py::BufferView;
using orvane::py::is_buffer_continuous;
using orvane::py::returnsSelf;

namespace {

// What a session made before sees of the data written (the docstrings of
// setData and copyData, after their first line).
std::string withSessionNote(const char* summary) {
  return std::string(summary) +
         "\n\n写入参数数据不是对网络的编辑：已创建的会话继续使用它复制的参数数据，直到某次编辑使"
         "读取该参数的算子被重新初始化；要让会话立即使用新数据，请重新创建会话。";
}

// ---------------------------------------------------------------------------
// Formats

ScalarType scalarTypeOfFormat(const std::string& format) {
  ScalarType element = orvane::py::scalarTypeOfFormat(format);
  if (!element.defined()) ORVANE_THROW("Unknown scalar format {}", format);
  return element;
}

// The struct letter of an exported element; a quantized type exports its storage type.
std::string formatOfElement(const ScalarType& exported) {
  const ScalarType element = orvane::py::storedElement(exported);
  ORVANE_CHECK(element.defined(), "the quantized element type of Params has no storage type");
  switch (orvane::py::formatOfScalar(element).second) {
    case orvane::py::FormatRefusal::kNone:
      return orvane::py::formatOfScalar(element).first;
    case orvane::py::FormatRefusal::kInteger:
      ORVANE_THROW("Unsupported IntegerType, signed = {}, bits = {}", element.isSigned(),
                   element.bits());
    case orvane::py::FormatRefusal::kFloat: {
      const FloatType::Semantics s = Downcast<FloatType>(element).semantics();
      ORVANE_THROW("Unsupported FloatType, emax = {}, emin = {}, precision = {}, bits = {}",
                   s.emax, s.emin, s.precision, s.bits);
    }
    default:
      ORVANE_THROW("Unsupported element type {}: it has no buffer format", element.toString());
  }
}

// ---------------------------------------------------------------------------
// Export

// What a view of a parameter shows. It holds a share of the bytes, so the
// view stays valid when the parameter's data is replaced meanwhile.
std::unique_ptr<orvane::py::ExportedBuffer> describe(const Params& params) {
  const ParamsNode* node = params.operator->();
  const TensorType tensor = params.tensorType();
  ORVANE_CHECK(tensor.defined(), "Params has no TensorType, so its data has no buffer form");
  const ScalarType element = tensor->element_dtype;
  ORVANE_CHECK(element.defined(), "the TensorType of Params has no element type");

  auto view = std::make_unique<orvane::py::ExportedBuffer>();
  view->format = formatOfElement(element);
  view->itemsize = static_cast<Py_ssize_t>(element.bytes());
  const uint64_t count = tensor.numElements();  // raises for an unknown extent
  uint64_t len = 0;
  ORVANE_CHECK(!__builtin_mul_overflow(count, static_cast<uint64_t>(view->itemsize), &len) &&
                   len <= static_cast<uint64_t>(PY_SSIZE_T_MAX),
               "Params data of {} elements is too large for a buffer", count);
  ORVANE_CHECK(node->data != nullptr, "Params has no data");
  ORVANE_CHECK(node->data_bytes >= len, "Params data holds {} bytes, but its TensorType needs {}",
               node->data_bytes, len);
  std::vector<Py_ssize_t> shape;
  for (const int64_t dim : tensor->shape) shape.push_back(static_cast<Py_ssize_t>(dim));
  view->setRowMajor(shape);
  // Python may write through the view at any time: the parameter's data has
  // no version while it is out (Params::dataVersion).
  std::shared_ptr<uint8_t> bytes = params.writableData();
  view->buf = bytes.get();
  view->keep = std::move(bytes);
  return view;
}

int paramsGetBuffer(PyObject* obj, Py_buffer* buffer, int flags) {
  return orvane::py::exportBuffer<Params>(obj, buffer, flags, "Params", &describe);
}

// ---------------------------------------------------------------------------
// Import

Params paramsFromBuffer(const py::buffer& buffer, std::string name, Layout layout, MemType mtype,
                        bool swap) {
  BufferView b(buffer);
  ScalarType element = scalarTypeOfFormat(b.format());
  std::vector<int64_t> shape;
  for (int d = 0; d < b.ndim(); ++d) shape.push_back(b.extent(d));
  TensorType tensor(std::move(element), Array<int64_t>(shape), std::move(layout),
                    Array<MergedAxisDistr>());
  if (!is_buffer_continuous(b)) {
    ORVANE_THROW("The innermost dimension is not stored continuously in memory");
  }
  const uint64_t data_bytes = tensor.bytes();
  const uint64_t buffer_bytes = b.bytes();
  ORVANE_CHECK(buffer_bytes == data_bytes, "Params need {} bytes, but buffer has {}", data_bytes,
               buffer_bytes);
  std::shared_ptr<uint8_t> data(new uint8_t[data_bytes](), std::default_delete<uint8_t[]>());
  if (data_bytes != 0) std::memcpy(data.get(), b.data(), data_bytes);
  return Params(std::move(data), data_bytes, std::move(name), std::move(tensor), std::move(mtype),
                swap);
}

// setData and copyData: the buffer's bytes into the parameter, as raw bytes.
uint64_t copyFromBuffer(Params& params, const py::buffer& buffer) {
  params.operator->();  // an empty handle raises before the buffer is asked
  ORVANE_CHECK(params.tensorType().defined(), "Params has no TensorType to copy data into");
  BufferView b(buffer);
  // The size is read once the buffer is held, right before the copy: nothing
  // in between can change the parameter (the source may be its own view).
  const TensorType tensor = params.tensorType();
  ORVANE_CHECK(tensor.defined(), "Params has no TensorType to copy data into");
  const uint64_t buffer_bytes = b.bytes();
  const uint64_t data_bytes = tensor.bytes();
  ORVANE_CHECK(buffer_bytes == data_bytes, "Params need {} bytes, but buffer has {}", data_bytes,
               buffer_bytes);
  ORVANE_CHECK(is_buffer_continuous(b), "The innermost dimension is not stored continuously in memory");
  return params.copyData(b.data());
}

// ---------------------------------------------------------------------------
// fill

// Integers for an integer element type (a quantized one by its storage type),
// floats otherwise; the library checks that the element is 32 bits wide.
Params fillFrom(Params& params, const py::object& fn) {
  params.operator->();
  const TensorType tensor = params.tensorType();
  ORVANE_CHECK(tensor.defined(), "Params has no TensorType to fill");
  const ScalarType element = tensor->element_dtype;
  ORVANE_CHECK(element.defined(), "the TensorType of Params has no element type");
  const ScalarType storage = element.getStorageType();
  if (storage.defined() && storage.isInstance<IntegerTypeNode>()) {
    std::function<int32_t(uint64_t)> gen;
    if (!fn.is_none()) {
      if (storage.isSigned()) {
        gen = [&fn](uint64_t i) { return fn(i).cast<int32_t>(); };
      } else {
        gen = [&fn](uint64_t i) { return static_cast<int32_t>(fn(i).cast<uint32_t>()); };
      }
    }
    params.fill<int32_t>(gen);
  } else {
    std::function<float(uint64_t)> gen;
    if (!fn.is_none()) gen = [&fn](uint64_t i) { return fn(i).cast<float>(); };
    params.fill<float>(gen);
  }
  return params;
}

}  // namespace

void bind_params(py::module_& m) {
  py::class_<Params, Value> cls(m, "Params", "表示参数的类型", py::buffer_protocol());
  // Our own buffer slots in place of pybind11's: a failed export must become a
  // Python error, and a view must keep its bytes alive.
  orvane::py::setBufferSlots(cls, &paramsGetBuffer);

  cls.def(py::init<>(), "默认构造函数")
      .def(py::init(&paramsFromBuffer), py::arg("b"), py::arg("name") = std::string(),
           py::arg("layout") = Layout::Default(0), py::arg("mtype") = make_host_mem(),
           py::arg("swap") = false,
           Doc("构造函数, 从buffer构造")
               .param("b", "python buffer", "\t\t\t")
               .param("name", "数据名字", "\t\t")
               .param("layout", "数据排布", "\t\t")
               .param("mtype", "存储类型", "\t\t")
               .param("swap", "是否开启惰性加载", "\t\t"))
      .def(py::init([](std::string name, TensorType dtype, MemType mtype, bool swap) {
             return Params(nullptr, 0, std::move(name), std::move(dtype), std::move(mtype), swap);
           }),
           py::arg("name"), py::arg("dtype"), py::arg("mtype") = make_host_mem(),
           py::arg("swap") = false,
           Doc("构造函数")
               .param("name", "数据名字", "\t\t")
               .param("dtype", "数据类型", "\t\t")
               .param("mtype", "存储类型", "\t\t")
               .param("swap", "是否开启惰性加载", "\t\t"))
      .def(py::init([](TensorType dtype, bool swap) {
             // A host-memory node of its own for every call.
             return Params(nullptr, 0, std::string(), std::move(dtype), make_host_mem(), swap);
           }),
           py::arg("dtype"), py::arg("swap") = false,
           Doc("构造函数(默认数据和名字为空)")
               .param("dtype", "数据类型", "\t\t")
               .param("swap", "是否开启惰性加载", "\t\t"))
      .def(
          "setData", [](Params& self, const py::buffer& b) { copyFromBuffer(self, b); },
          py::arg("b"), withSessionNote("设置参数数据").c_str())
      .def("copyData", &copyFromBuffer, py::arg("b"), withSessionNote("复制别的数据作为参数数据").c_str())
      .def("setLazy", returnsSelf(&Params::setLazy), py::arg("lazy"),
           "设置标记该参数是从文件惰性加载的")
      .def("isLazyLoaded", &Params::isLazyLoaded, "检查该参数是否是从文件惰性加载的")
      .def("isSwap", &Params::isSwap, "检查该参数是否开启惰性加载")
      .def("setAllowNoData", returnsSelf(&Params::setAllowNoData), py::arg("allow_no_data"),
           "设置标记该参数是允许没有数据的")
      .def("isAllowNoData", &Params::isAllowNoData, "检查该参数是否允许没有数据")
      .def(
          "fill", [](Params& self, const Generator<float>& gen) { return fillFrom(self, gen.fn); },
          "填充数据")
      .def(
          "fill", [](Params& self, const Generator<int>& gen) { return fillFrom(self, gen.fn); },
          "填充数据")
      .def("hasData", &Params::hasData, "检查参数是否包含数据");
  def_object_ref_common(cls);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
