// Binder of MemManager, MemRegion and MemChunk, with the Python deleters of
// chunks over caller memory and the exchange of chunk bytes with buffers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "binders.h"
#include "buffer_copies.h"
#include "orvane-py/buffer.h"
#include "orvane-py/callable.h"
#include "orvane-qorm/core/device.h"

namespace orvane {
namespace qorm {
namespace python {

namespace {

using DeleterArg = orvane::py::CallableArg<Deleter>;

// A Python deleter: called once with the chunk's begin under the interpreter
// lock. What it raises is reported through sys.unraisablehook; the chunk
// counts as released all the same.
struct PyDeleter {
  orvane::py::PyObjectRef fn;
  void operator()(const MemPtr& begin) const {
    // An empty callable, or an interpreter already finalized at the chunk's release, makes this a
    // no-op, so no lock of a dead interpreter is ever taken.
    if (!fn || Py_IsInitialized() == 0) return;
    // gil_scoped_acquire works whether or not the releasing thread already holds the lock.
    py::gil_scoped_acquire gil;
    try {
      // The deleter's return value is ignored.
      fn.get()(begin);
    } catch (py::error_already_set& e) {
      // Reports the Python error with fn as its context and clears it, so the release path of
      // native code never sees a Python exception.
      e.discard_as_unraisable(fn.get());
    } catch (const std::exception& e) {
      // A C++ exception, such as a failed conversion of begin, becomes a RuntimeError first, so it
      // is reported the same way as a Python error.
      PyErr_SetString(PyExc_RuntimeError, e.what());
      PyErr_WriteUnraisable(fn.get().ptr());
    }
  }
};

// Unwraps a Python callable held as a PyFunction into PyDeleter. Its errors then become unraisable
// instead of throwing at release, and chunkReferences can find fn. Any other Deleter is returned
// unchanged.
Deleter toDeleter(DeleterArg arg) {
  Deleter deleter = std::move(arg).function("deleter");
  using Called = orvane::py::PyFunction<void(const MemPtr&)>;
  // target<Called>() is non-null only when the std::function holds exactly that wrapper type.
  if (auto* called = deleter.target<Called>()) return PyDeleter{std::move(called->callable())};
  return deleter;  // empty, or a native function called directly
}

}  // namespace

// Reports what a chunk node keeps alive: a Python deleter through calledOnRelease, and the keeper.
// own_hold is a hold the caller counts as the chunk's own. ownReferences passes nullptr, and
// tensorReferences passes the tensor's export hold.
void chunkReferences(MemChunkNode& node, orvane::py::CallableVisitor& visit,
                     const void* own_hold) {
  Deleter* deleter = node.soleDeleter();
  // A native or empty deleter holds no Python reference, so nothing is reported for it.
  auto* wrapped = deleter == nullptr ? nullptr : deleter->target<PyDeleter>();
  if (wrapped != nullptr) visit.calledOnRelease(wrapped->fn);
  if (std::shared_ptr<void>* keeper = node.soleKeeper(own_hold)) visit(*keeper);
}

namespace {

// Gives chunkReferences the two-argument form that collectsCallables expects, with no outside hold
// counted as the chunk's own.
void ownReferences(MemChunkNode& node, orvane::py::CallableVisitor& visit) {
  chunkReferences(node, visit, nullptr);
}

}  // namespace

void bind_memory(py::module_& m) {
  // The default deleter does nothing; it lives until the process ends.
  static const auto* default_deleter =
      new py::object(py::cpp_function([](const MemPtr&) {}, py::arg("ptr")));

  py::class_<MemManager, ObjectRef> manager(m, "MemManager", "表示内存管理器的引用类型");
  manager
      .def("getAllMemChunk", &MemManager::getAllMemChunk, "\"获得当前已分配的所有MemChunk\"")
      .def(
          "getMemChunk",
          [](const MemManager& self, const MemPtr& ptr,
             uint64_t byte_size) -> std::optional<MemChunk> {
            // An undefined chunk comes back as None, not as an empty MemChunk, so Python callers
            // can test it with `is None`.
            MemChunk chunk = self.getMemChunk(ptr, byte_size);
            if (!chunk.defined()) return std::nullopt;
            return chunk;
          },
          py::arg("ptr"), py::arg("byte_size"),
          Doc("\"获取指定的已分配内存\"")
              .param("ptr", "内存的起始位置")
              .param("byte_size", "内存的大小")
              .ret("如果存在指定起始位置和大小的内存，则返回对应的MemChunk，否则返回nullopt"))
      .def(
          "getMemRegionInfo",
          [](const MemManager& self) {
            // Builds a fresh dict on each call, with str keys. A value whose type pybind11 cannot
            // convert makes py::cast throw.
            py::dict info;
            for (const auto& entry : self.getMemRegionInfo()) {
              info[py::str(entry.first)] = py::cast(entry.second);
            }
            return info;
          },
          "\"获得设备信息，不同设备保存的信息不同，详见具体设备的内存管理器使用说明\"");
  def_object_ref_common<WithInit::kNo>(manager);

  py::class_<MemRegion, ObjectRef> region(
      m, "MemRegion",
      "\n\t\t\t表示内存区域的类\n\t\t\t内存区域表示一块受管理的内存空间，比如NPU的PLDDR或者PS上的UDMABuf区域\n\t\t\t");
  region.def(py::init<>(), "默认构造函数")
      .def(
          "malloc",
          [](const MemRegion& self, uint64_t byte_size, bool auto_free, uint64_t alignment) {
            // Fixes the defaults auto_free=true and alignment=1, so a plain malloc(n) asks for n
            // bytes with no alignment beyond one byte.
            return self.malloc(byte_size, auto_free, alignment);
          },
          py::arg("byte_size"), py::arg("auto_free") = true, py::arg("alignment") = 1,
          Doc("申请分配指定大小的内存.")
              .param("byte_size", "分配内存的大小")
              .param("auto_free", "指定分配的内存是否会被自动释放")
              .param("alignment", "指定分配的内存地址字节对齐"))
      .def(
          "malloc",
          [](const MemRegion& self, const MemPtr& begin, uint64_t byte_size,
             DeleterArg deleter, bool auto_free) {
            // The deleter defaults to the no-op default_deleter, so a chunk over caller memory
            // frees nothing on release unless a deleter is passed.
            return self.malloc(begin, byte_size, toDeleter(std::move(deleter)), auto_free);
          },
          py::arg("begin"), py::arg("byte_size"), py::arg("deleter") = *default_deleter,
          py::arg("auto_free") = true,
          Doc("申请分配指定位置开始的内存.")
              .param("byte_size", "分配内存的大小")
              .param("deleter", "内存释放的自定义函数，若指定了Deleter，则调用该函数来释放内存")
              .param("auto_free", "指定分配的内存是否会被自动释放"))
      .def("device", &MemRegion::device, "获取所在的Device")
      .def("memManager", &MemRegion::memManager, "获取所属的MemManager");
  def_object_ref_common<WithInit::kNo>(region);

  // collectsCallables with ownReferences lets the cyclic collector see a chunk's Python deleter
  // and keeper. A deleter whose closure holds its own chunk can then be collected.
  py::class_<MemChunk, ObjectRef> chunk(
      m, "MemChunk", "表示一块连续的内存块",
      orvane::py::collectsCallables<MemChunkNode, &ownReferences, true>());
  chunk.def(py::init<>(), "默认构造函数");
  // Named arguments are given for the buffer copies of chunks; Tensor binds the same copies
  // without them.
  defBufferCopies(chunk, py::arg("dest_offset"), py::arg("src"), py::arg("byte_size"));
  chunk
      .def("copyFrom", &MemChunk::copyFrom, py::arg("dest_offset"), py::arg("src_chunk"),
           py::arg("src_offset"), py::arg("byte_size"),
           Doc("从其它MemChunk复制数据.")
               .param("dest_offset", "数据被写入的偏移位置")
               .param("src_chunk", "源MemChunk")
               .param("src_offset", "源偏移位置")
               .param("byte_size", "复制的字节大小"))
      .def("free", &MemChunk::free, "释放该MemChunk所占用的内存")
      .def("isOn", &MemChunk::isOn, "检查该MemChunk是否位于某个MemRegion上")
      .def_property_readonly(
          "begin", [](const MemChunk& self) { return self->begin; }, "内存块开始的位置")
      .def_property_readonly(
          "byte_size", [](const MemChunk& self) { return self->byte_size; }, "内存块的字节大小")
      .def_property_readonly(
          "region", [](const MemChunk& self) { return self->region; }, "内存块所在的内存区域");
  def_object_ref_common(chunk);
}

}  // namespace python
}  // namespace qorm
}  // namespace orvane
