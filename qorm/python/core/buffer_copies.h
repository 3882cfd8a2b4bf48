// `read` and `write` between Python buffers and the bytes of a chunk or a
// tensor: the buffer's first `byte_size` bytes, which must be one C-contiguous
// run; a shorter or strided buffer is refused and nothing is copied.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "binders.h"
#include "orvane-py/buffer.h"
#include "orvane-qorm/core/tensor.h"

namespace orvane {
namespace qorm {
namespace python {

// Error unless the buffer holds `data_bytes` bytes in one C-contiguous run:
// the size is checked first, then the contiguity, with the words of
// `Tensor.copyData`, which every copy between a buffer and a tensor or chunk
// (the constructor with a given type, `read`, `write`) uses too.
inline void checkRun(const orvane::py::BufferView& b, uint64_t data_bytes) {
  const uint64_t buffer_bytes = b.bytes();
  ORVANE_CHECK(buffer_bytes >= data_bytes, "Params need {} bytes, but buffer has only {}.", data_bytes,
               buffer_bytes);
  if (!orvane::py::is_buffer_continuous(b)) {
    ORVANE_THROW("The innermost dimension is not stored continuously in memory.");
  }
}

// What `read` and `write` need before they look at the buffer: a node, and a
// tensor's data.
template <typename X>
void checkTarget(const X& self) {
  self.operator->();
  if constexpr (std::is_same_v<X, Tensor>) self.checkHasData();
}

// Binds `read(dest, src_offset, byte_size)` and `write(dest_offset, src,
// byte_size)`; `write_names` are the argument names of `write` (none: by
// position only).
template <typename X, typename... Names>
void defBufferCopies(py::class_<X, ObjectRef>& cls, Names&&... write_names) {
  cls.def(
      "read",
      [](const X& self, const py::buffer& dest, uint64_t src_offset, uint64_t byte_size) {
        checkTarget(self);
        orvane::py::BufferView b(dest, true);
        checkRun(b, byte_size);
        self.read(b.data(), src_offset, byte_size);
      },
      py::arg("dest"), py::arg("src_offset"), py::arg("byte_size"),
      Doc("读取指定偏移的数据.")
          .param("dest", "数据被读取到的位置")
          .param("src_offset", "从该偏移开始读取数据")
          .param("byte_size", "读取数据的字节大小"));
  cls.def(
      "write",
      [](const X& self, uint64_t dest_offset, const py::buffer& src, uint64_t byte_size) {
        checkTarget(self);
        orvane::py::BufferView b(src);
        checkRun(b, byte_size);
        self.write(dest_offset, b.data(), byte_size);
      },
      std::forward<Names>(write_names)...,
      Doc("将数据写到指定偏移位置.")
          .param("dest_offset", "数据被写入的偏移位置")
          .param("src", "源数据")
          .param("byte_size", "写入数据的字节大小"));
}

}  // namespace python
}  // namespace qorm
}  // namespace orvane
