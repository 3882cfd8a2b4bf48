// Test-only module for the network tests: an operator with an attribute of
// every kind a network file carries, and the structural comparison of two
// networks. Never shipped.
#include <pybind11/pybind11.h>

#include "network_testing.h"
#include "orvane-zemi/core/structural_equal.h"
#include "orvane-py/object_ref_common.h"

namespace py = pybind11;
namespace zemi = orvane::zemi;
namespace ts = orvane::zemi::testing_support;

PYBIND11_MODULE(_network_testing, m) {
  py::module_::import("orvane.zemi");
  py::class_<ts::Probe, zemi::Operation> probe(m, "Probe");
  probe.def(py::init([](const zemi::Value& input) { return zemi::Downcast<ts::Probe>(ts::probe(input)); }));
  orvane::py::def_object_ref_common(probe);
  m.def("fill_probe", [](const zemi::Operation& op) {
    if (!op.isInstance<ts::ProbeNode>()) throw py::type_error("not a Probe");
    ts::fillProbe(op);
  });
  m.def("same_network", &ts::sameNetwork);
  m.def("perturb_attrs", &ts::perturbAttrs);
  m.def("structural_equal", [](const zemi::ObjectRef& a, const zemi::ObjectRef& b) {
    return zemi::StructuralEqual()(a, b);
  });
  m.def("same_object", [](const zemi::ObjectRef& a, const zemi::ObjectRef& b) {
    ts::DeepEqual deep;
    return deep.equal(a, b);
  });
}
