// Entry of the qorm module.
#include <pybind11/pybind11.h>

#include "binders.h"
#include "orvane-py/imports.h"
#include "orvane-py/receivers.h"
#include "orvane-qorm/core/host.h"

namespace qp = orvane::qorm::python;
namespace qorm = orvane::qorm;
namespace py = pybind11;

PYBIND11_MODULE(qorm, m) {
  m.attr("__doc__") = "orvane qorm python interface";
  // zemi registers the base class, the errors and the IR classes used here.
  orvane::py::importModules({"zemi"});

  // The classes bound by bind_device come first, since HostMemRegion and HostDevice below name
  // MemRegion and Device as bases, and pybind11 looks a base up in its registry when the derived
  // class is created.
  qp::bind_device(m);
  qp::bind_tensor(m);
  qp::bind_backend(m);
  qp::bind_session(m);
  py::class_<qorm::HostMemRegion, qorm::MemRegion>(m, "HostMemRegion").def(py::init<>());
  py::class_<qorm::HostDevice, qorm::Device>(m, "HostDevice")
      .def(py::init<>())
      .def_static("Default", &qorm::HostDevice::Default, qp::kSelfOrCopy,
                  "获取全局默认的HostDevice对象")
      .def_static("MemRegion", &qorm::HostDevice::MemRegion, qp::kSelfOrCopy,
                  "获取全局默认的HostDevice的内存区域对象");
  qp::bind_pavo_device(m);
  qp::bind_fr760_device(m);
  // Last, because it guards only the classes registered, and the members in their dictionaries,
  // when it runs; anything bound after it keeps pybind11's plain handling of receivers.
  orvane::py::refuseBadReceivers();
}
