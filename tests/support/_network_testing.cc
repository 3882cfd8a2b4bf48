// Test-only module for the network tests: an operator with an attribute of
// every kind a network file carries, the structural comparison of two
// networks, nodes filled by hand past their constructors' checks (which
// network files pass too), for the checks of their consumers, and the count
// of edits in place. Never shipped.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "network_testing.h"
#include "orvane-zemi/core/data_type.h"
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
  // An ExpQuantizedScaleArray holding the lists as given, of any lengths.
  m.def("exp_scales_by_hand", [](const std::vector<int64_t>& m, const std::vector<int64_t>& exp,
                                 const std::vector<float>& origin_scale) {
    zemi::ExpQuantizedScaleArray scales;
    auto* node = new zemi::ExpQuantizedScaleArrayNode();
    scales.reset(node);
    node->m = zemi::Array<int64_t>(m);
    node->exp = zemi::Array<int64_t>(exp);
    node->origin_scale = zemi::Array<float>(origin_scale);
    return scales;
  });
  // The process's count of edits in place (EditCount): a test sees that an
  // editor counts.
  m.def("edit_count", &zemi::EditCount);
  m.def("same_object", [](const zemi::ObjectRef& a, const zemi::ObjectRef& b) {
    ts::DeepEqual deep;
    return deep.equal(a, b);
  });
}
