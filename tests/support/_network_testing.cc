// Test-only module for the network tests: an operator with an attribute of
// every kind a network file carries, the structural comparison of two
// networks, nodes filled by hand past their constructors' checks (which
// network files pass too), for the checks of their consumers, and the count
// of edits in place. Never shipped.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <tuple>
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
  // The attributes of `op` that hold floats, found through the reflection:
  // (name, kind, bits), kind "float" for a float field, "scalar" for a
  // ScalarImm (a FloatImm holds a float), "scalars" for an array of them;
  // bits: those of the float it holds (of the first of an array), None when
  // it holds none.
  m.def("float_attrs", [](const zemi::Operation& op) {
    using Found = std::tuple<std::string, std::string, std::optional<uint32_t>>;
    struct Floats final : zemi::AttrVisitor {
      std::vector<Found> found;
      static std::optional<uint32_t> bitsOf(const zemi::ObjectRef& scalar) {
        const auto* imm = dynamic_cast<const zemi::FloatImmNode*>(scalar.get());
        if (imm == nullptr) return std::nullopt;
        uint32_t bits;
        std::memcpy(&bits, &imm->value, sizeof bits);
        return bits;
      }
      void visit(std::string_view name, float* value) override {
        uint32_t bits;
        std::memcpy(&bits, value, sizeof bits);
        found.emplace_back(name, "float", bits);
      }
      void visit(std::string_view, int64_t*) override {}
      void visit(std::string_view, bool*) override {}
      void visit(std::string_view, std::string*, std::string_view) override {}
      void visit(std::string_view name, zemi::ObjectRef* value, std::string_view type_info) override {
        if (type_info == zemi::TypeName<zemi::ScalarImm>()) found.emplace_back(name, "scalar", bitsOf(*value));
        if (type_info == zemi::TypeName<zemi::Array<zemi::ScalarImm>>()) {
          const auto scalars = zemi::UncheckedCast<zemi::Array<zemi::ScalarImm>>(*value);
          found.emplace_back(name, "scalars",
                             scalars.defined() && scalars.size() > 0 ? bitsOf(scalars[0]) : std::nullopt);
        }
      }
    } floats;
    op.get()->accept(&floats);  // the fields every operation has hold no float
    return floats.found;
  });
  // Attribute `name` of `op`, of a kind float_attrs gives, set through the
  // attribute editor to the float of bits `bits` (a FloatImm of it, a list of
  // one such).
  m.def("set_float_attr", [](zemi::Operation op, const std::string& name, const std::string& kind, uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    if (kind == "float") {
      op.setAttr(name, zemi::Any(value));
    } else if (kind == "scalar") {
      op.setAttr(name, zemi::Any(zemi::ScalarImm(value)));
    } else {
      op.setAttr(name, zemi::Any(zemi::Array<zemi::ScalarImm>{zemi::ScalarImm(value)}));
    }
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
