// The binders of the qorm module, in the order the module entry calls them.
#pragma once

#include <pybind11/pybind11.h>

#include "orvane-py/doc.h"
#include "orvane-py/object_ref_common.h"

namespace orvane {
namespace py {
class CallableVisitor;
}  // namespace py

namespace qorm {

class MemChunkNode;

namespace python {

namespace py = ::pybind11;

using orvane::py::def_object_ref_common;
using orvane::py::Doc;
using orvane::py::kSelfOrCopy;
using orvane::py::WithInit;

// PtrType, MemPtr, MemManager, MemRegion, MemChunk, RegRegion, Device.
void bind_device(py::module_& m);
void bind_tensor(py::module_& m);
void bind_backend(py::module_& m);
void bind_session(py::module_& m);
void bind_pavo_device(py::module_& m);
void bind_fr760_device(py::module_& m);

// Parts of bind_device, one per group of classes.
void bind_mem_ptr(py::module_& m);
void bind_memory(py::module_& m);
void bind_device_classes(py::module_& m);

// Hands the collector's visitor what a chunk holds for Python alone: its
// Python deleter and the buffer export its memory lies in (MemChunk's setup,
// and that of a class whose node holds a chunk alone; `own_hold` as
// MemChunkNode::soleKeeper takes it).
void chunkReferences(MemChunkNode& node, orvane::py::CallableVisitor& visit,
                     const void* own_hold);

}  // namespace python
}  // namespace qorm
}  // namespace orvane
