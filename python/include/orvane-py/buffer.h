// Python buffers taken as arguments: a view held for the length of a call.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvane-utils/logging.h"
#include "orvane-zemi/core/data_type.h"
#include "orvane-zemi/core/quantized_type.h"

namespace orvane {
namespace py {

// A buffer requested with strides and format (and write access when asked),
// released on destruction. Tolerates exporters that leave out strides
// (contiguous) or the format ("B").
class BufferView {
 public:
  explicit BufferView(const pybind11::handle& source, bool writable = false) {
    const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(source.ptr(), &view_, flags) != 0) {
      throw pybind11::error_already_set();
    }
    const bool bad_shape = view_.ndim < 0 || (view_.ndim > 0 && view_.shape == nullptr);
    if (bad_shape || view_.itemsize <= 0 || view_.len < 0) {
      PyBuffer_Release(&view_);
      ORVANE_THROW("The buffer describes no valid memory (ndim {}, itemsize {}, len {})",
                   view_.ndim, view_.itemsize, view_.len);
    }
  }
  ~BufferView() { PyBuffer_Release(&view_); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  void* data() const { return view_.buf; }
  uint64_t bytes() const { return static_cast<uint64_t>(view_.len); }
  Py_ssize_t itemsize() const { return view_.itemsize; }
  std::string format() const { return view_.format != nullptr ? view_.format : "B"; }
  int ndim() const { return view_.ndim; }
  Py_ssize_t extent(int d) const { return view_.shape[d]; }
  // Without strides the exporter promises row-major contiguity.
  bool hasStrides() const { return view_.strides != nullptr; }
  Py_ssize_t stride(int d) const { return view_.strides[d]; }

 private:
  Py_buffer view_{};
};

// Row-major contiguous in every dimension and spanning exactly its bytes.
// Strides of extent-1 dimensions never address memory and are not looked at.
inline bool is_buffer_continuous(const BufferView& b) {
  Py_ssize_t expected = b.itemsize();
  for (int d = b.ndim(); d-- > 0;) {
    if (b.extent(d) == 0) return b.bytes() == 0;
  }
  for (int d = b.ndim(); d-- > 0;) {
    if (b.hasStrides() && b.extent(d) != 1 && b.stride(d) != expected) return false;
    if (__builtin_mul_overflow(expected, b.extent(d), &expected)) return false;
  }
  return static_cast<uint64_t>(expected) == b.bytes();
}

// ---------------------------------------------------------------------------
// Struct format letters and scalar types

// The scalar type a whole struct format text stands for ("l" and "L" are the
// 64-bit integers of this platform); an empty handle for any other text.
inline zemi::ScalarType scalarTypeOfFormat(const std::string& format) {
  using zemi::IntegerType;
  static const std::pair<const char*, IntegerType (*)()> kIntegers[] = {
      {"b", &IntegerType::SInt8},  {"B", &IntegerType::UInt8},  {"h", &IntegerType::SInt16},
      {"H", &IntegerType::UInt16}, {"i", &IntegerType::SInt32}, {"I", &IntegerType::UInt32},
      {"l", &IntegerType::SInt64}, {"q", &IntegerType::SInt64}, {"L", &IntegerType::UInt64},
      {"Q", &IntegerType::UInt64},
  };
  for (const auto& entry : kIntegers) {
    if (format == entry.first) return entry.second();
  }
  if (format == "f") return zemi::FloatType::FP32();
  if (format == "d") return zemi::FloatType::FP64();
  return zemi::ScalarType();
}

// The element type a buffer shows: a quantized type's storage type.
inline zemi::ScalarType storedElement(const zemi::ScalarType& element) {
  if (!element.isInstance<zemi::BaseQuantizedTypeNode>()) return element;
  return static_cast<const zemi::BaseQuantizedTypeNode*>(element.get())->storage_dtype;
}

enum class FormatRefusal { kNone, kInteger, kFloat, kOther };

// The struct letter of a (stored) element type, or why it has none.
inline std::pair<const char*, FormatRefusal> formatOfScalar(const zemi::ScalarType& element) {
  if (element.isInstance<zemi::IntegerTypeNode>()) {
    using zemi::ScalarType;
    static const std::pair<bool (ScalarType::*)() const, const char*> kLetters[] = {
        {&ScalarType::isSInt8, "b"},  {&ScalarType::isUInt8, "B"},  {&ScalarType::isSInt16, "h"},
        {&ScalarType::isUInt16, "H"}, {&ScalarType::isSInt32, "i"}, {&ScalarType::isUInt32, "I"},
        {&ScalarType::isSInt64, "q"}, {&ScalarType::isUInt64, "Q"},
    };
    for (const auto& letter : kLetters) {
      if ((element.*letter.first)()) return {letter.second, FormatRefusal::kNone};
    }
    return {"", FormatRefusal::kInteger};
  }
  if (element.isInstance<zemi::FloatTypeNode>()) {
    if (element.isFP32()) return {"f", FormatRefusal::kNone};
    if (element.isFP64()) return {"d", FormatRefusal::kNone};
    return {"", FormatRefusal::kFloat};
  }
  return {"", FormatRefusal::kOther};
}

// ---------------------------------------------------------------------------
// Export through the buffer protocol

// What an exported buffer shows; `keep` holds its memory for the view's life.
struct ExportedBuffer {
  std::shared_ptr<void> keep;
  void* buf = nullptr;
  std::string format;
  Py_ssize_t itemsize = 0;
  Py_ssize_t len = 0;
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;

  // Row-major strides without gaps, and the length, for `extents`.
  void setRowMajor(const std::vector<Py_ssize_t>& extents) {
    shape = extents;
    strides.assign(shape.size(), 0);
    Py_ssize_t stride = itemsize;
    for (std::size_t i = shape.size(); i-- > 0;) {
      strides[i] = stride;
      stride *= shape[i];
    }
    len = stride;
  }
  // Row-major data is also column-major when at most one extent exceeds 1.
  bool isFortranOrder() const {
    int wide = 0;
    for (const Py_ssize_t dim : shape) wide += dim > 1 ? 1 : 0;
    return wide <= 1;
  }
};

// Raises the pending C++ exception as its Python error, through the same
// translators the call dispatcher uses. Call only inside a catch block.
inline void raiseCurrentException() {
  namespace pyd = pybind11::detail;
  if (pyd::apply_exception_translators(pyd::get_local_internals().registered_exception_translators)) {
    return;
  }
  if (pyd::apply_exception_translators(pyd::get_internals().registered_exception_translators)) {
    return;
  }
  PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
}

// The body of a bf_getbuffer slot of handle class X: `describe(handle)` says
// what to export. Never lets a C++ exception through: a failed export sets the
// Python error and returns -1. `what` names the data in messages.
template <typename X, typename Describe>
int exportBuffer(PyObject* obj, Py_buffer* buffer, int flags, const char* what,
                 Describe describe) {
  buffer->obj = nullptr;
  try {
    pybind11::detail::make_caster<X> caster;
    if (!caster.load(obj, false)) {
      PyErr_Format(PyExc_BufferError, "not a %s object", what);
      return -1;
    }
    std::unique_ptr<ExportedBuffer> view = describe(pybind11::detail::cast_op<const X&>(caster));
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !view->isFortranOrder()) {
      PyErr_Format(PyExc_BufferError, "%s data is stored in row-major order only", what);
      return -1;
    }
    buffer->buf = view->buf;
    buffer->len = view->len;
    buffer->readonly = 0;
    buffer->itemsize = view->itemsize;
    buffer->format = (flags & PyBUF_FORMAT) != 0 ? const_cast<char*>(view->format.c_str()) : nullptr;
    if ((flags & PyBUF_ND) != 0) {
      buffer->ndim = static_cast<int>(view->shape.size());
      buffer->shape = view->shape.empty() ? nullptr : view->shape.data();
    } else {
      buffer->ndim = 1;
      buffer->shape = nullptr;
    }
    buffer->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES && !view->strides.empty()
                          ? view->strides.data()
                          : nullptr;
    buffer->suboffsets = nullptr;
    buffer->internal = view.release();
    buffer->obj = obj;
    Py_INCREF(obj);
    return 0;
  } catch (...) {
    raiseCurrentException();
    return -1;
  }
}

// The bf_releasebuffer slot that goes with exportBuffer.
inline void releaseExportedBuffer(PyObject*, Py_buffer* buffer) {
  delete static_cast<ExportedBuffer*>(buffer->internal);
  buffer->internal = nullptr;
}

// Puts `getbuffer` and releaseExportedBuffer in place of pybind11's buffer slots.
inline void setBufferSlots(const pybind11::handle& cls, getbufferproc getbuffer) {
  auto* heap_type = reinterpret_cast<PyHeapTypeObject*>(cls.ptr());
  heap_type->as_buffer.bf_getbuffer = getbuffer;
  heap_type->as_buffer.bf_releasebuffer = releaseExportedBuffer;
}

}  // namespace py
}  // namespace orvane
