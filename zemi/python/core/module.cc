// Entry of the zemi module.
#include <pybind11/pybind11.h>

#include "binders.h"
#include "orvane-py/receivers.h"

namespace zp = orvane::zemi::python;

// Binders run each base before the classes derived from it, because pybind11 needs a base
// registered before a class that names it; bind_mem_type precedes bind_data because the
// make_host_mem() defaults are converted when they are defined.
PYBIND11_MODULE(zemi, m) {
  m.attr("__doc__") = "orvane zemi python interface";
  zp::bind_exceptions(m);
  zp::bind_object_ref(m);
  zp::bind_string(m);
  zp::bind_version(m);

  zp::bind_mem_type(m);
  zp::bind_data_type(m);
  zp::bind_distribution(m);
  zp::bind_layout(m);
  zp::bind_data(m);
  zp::bind_compile_target(m);
  zp::bind_operation(m);
  zp::bind_operations(m);
  zp::bind_pass(m);
  zp::bind_pattern(m);
  zp::bind_network(m);
  orvane::py::refuseBadReceivers();
}
