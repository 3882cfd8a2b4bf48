// The component binders of the zemi module, in the order the module entry calls them.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane {
namespace zemi {
namespace python {

namespace py = ::pybind11;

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

}  // namespace python
}  // namespace zemi
}  // namespace orvane
