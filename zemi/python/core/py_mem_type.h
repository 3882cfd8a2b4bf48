// Defaults made by the memory-type binder for the binders that run after it.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane {
namespace zemi {
namespace python {

// The one HostMem object (holding a node) made when the module is imported;
// the `mtype` arguments of later binders default to it.
pybind11::object shared_host_mem();

}  // namespace python
}  // namespace zemi
}  // namespace orvane
