// Python buffers taken as arguments: a view held for the length of a call.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "orvane-utils/logging.h"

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

}  // namespace py
}  // namespace orvane
