// Binder of the memory types.
#include "py_mem_type.h"

#include <pybind11/pybind11.h>

#include "binders.h"
#include "orvane-py/doc.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-zemi/core/mem_type.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// Kept for the life of the process: it serves as a default argument and must
// not be released after the interpreter is gone.
py::handle g_host_mem;

}  // namespace

// Borrowing adds a reference for the caller while the handle keeps its own, so each returned
// object can be dropped freely. Before bind_mem_type has run, the handle is null and an empty
// object comes back.
py::object shared_host_mem() { return py::reinterpret_borrow<py::object>(g_host_mem); }

void bind_mem_type(py::module_& m) {
  // MemType is registered before its four subclasses because pybind11 needs a base class's type
  // info when a derived class names it. It is the only one here to pass WithInit::kNo to the
  // common members, and it gets its constructor from the def on the next line.
  py::class_<MemType, ObjectRef> mem_type(m, "MemType", "表示存储类型的类型");
  mem_type.def(py::init<>(), "默认构造函数");
  def_object_ref_common<WithInit::kNo>(mem_type);

  py::class_<HostMem, MemType> host_mem(m, "HostMem", "表示Host存储类型");
  host_mem.def(py::init<>(), "默认构造函数");
  def_object_ref_common(host_mem);


  py::class_<OnChipMem, MemType> on_chip(m, "OnChipMem", "表示OCM存储类型");
  on_chip.def(py::init<>(), "默认构造函数")
      .def(py::init<uint64_t>(), py::arg("addr"),
           Doc("构造函数，从地址构造").param("addr", "OCM上的地址"))
      .def("setAddr", &OnChipMem::setAddr, py::arg("addr"), kSelfOrCopy,
           Doc("设置地址").param("addr", "OCM上的地址"))
      .def_property_readonly("addr", &OnChipMem::addr, "OCM上的地址");
  def_object_ref_common(on_chip);

  py::class_<ExternalMem, MemType> external(m, "ExternalMem");
  external.def(py::init<>(), "默认构造函数")
      .def(py::init<uint64_t>(), py::arg("addr"),
           Doc("构造函数，从地址构造").param("addr", "ETM上的地址"))
      .def("setAddr", &ExternalMem::setAddr, py::arg("addr"), kSelfOrCopy,
           Doc("设置地址").param("addr", "ETM上的地址"))
      .def_property_readonly("addr", &ExternalMem::addr, "ETM上的地址");
  def_object_ref_common(external);

  py::class_<ChunkMem, MemType> chunk(m, "ChunkMem");
  chunk.def(py::init<>(), "默认构造函数")
      .def(py::init<uint64_t, uint64_t>(), py::arg("chunk_id"), py::arg("offset"),
           Doc("构造函数，从地址构造").param("chunk_id", "Chunk ID").param("offset", "Chunk上的偏移", "\t\t"))
      .def("setAddr", &ChunkMem::setAddr, py::arg("chunk_id"), py::arg("offset"), kSelfOrCopy,
           Doc("设置地址").param("chunk_id", "Chunk ID").param("offset", "Chunk上的偏移", "\t\t"))
      .def_property_readonly("chunk_id", &ChunkMem::chunkId, "Chunk ID")
      .def_property_readonly("offset", &ChunkMem::offset, "Chunk上的偏移");
  def_object_ref_common(chunk);

  // This runs last so that HostMem is already registered for py::cast. release() hands the new
  // reference to the handle without a matching decrement, which keeps the object alive for the
  // rest of the process.
  g_host_mem = py::cast(HostMem::Create()).release();
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
