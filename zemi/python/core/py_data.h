// The Params part of the data binder (py_params.cc), called by bind_data.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane {
namespace zemi {
namespace python {

void bind_params(pybind11::module_& m);

}  // namespace python
}  // namespace zemi
}  // namespace orvane
