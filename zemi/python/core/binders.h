// The component binders of the zemi module, in the order the module entry calls them.
#pragma once

#include <pybind11/pybind11.h>

#include "orvane-py/doc.h"
#include "orvane-py/object_ref_common.h"

namespace orvane {
namespace zemi {

class Network;
class NetworkBase;

namespace python {

namespace py = ::pybind11;

// The binding helpers every binder uses.
using orvane::py::def_object_ref_common;
using orvane::py::Doc;
using orvane::py::kSelfOrCopy;
using orvane::py::WithInit;

void bind_exceptions(py::module_& m);
void bind_object_ref(py::module_& m);
void bind_string(py::module_& m);
void bind_version(py::module_& m);

void bind_mem_type(py::module_& m);
void bind_data_type(py::module_& m);
void bind_distribution(py::module_& m);
void bind_layout(py::module_& m);
void bind_data(py::module_& m);
void bind_compile_target(py::module_& m);
void bind_operation(py::module_& m);
void bind_operations(py::module_& m);
void bind_pass(py::module_& m);
void bind_pattern(py::module_& m);
void bind_network(py::module_& m);

// Parts of bind_network: NetworkRewriter, and the search and rewrite members of Network.
void bind_network_rewriter(py::module_& m);
void def_network_search(py::class_<Network, NetworkBase>& cls);
void def_network_rewriter(py::class_<Network, NetworkBase>& cls);

}  // namespace python
}  // namespace zemi
}  // namespace orvane
