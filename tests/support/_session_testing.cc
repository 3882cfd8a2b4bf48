// Test-only module for the session tests: a host backend that counts what it
// makes and runs (kernels made, chains made to run as one, chains run as
// one), so that a test sees which sessions share what was made and when a
// fused run is taken. A script makes it by its type key, as any backend
// (`Session.Create([cls], ...)` with `cls.type_key == TYPE_KEY`). Never shipped.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <map>
#include <string>

#include "orvane-ambra/ambra.h"
#include "orvane-qorm/core/backend.h"

namespace py = pybind11;
namespace qorm = orvane::qorm;
namespace zemi = orvane::zemi;

namespace {

class CountingHostNode : public zemi::NodeBase<CountingHostNode, qorm::AmbraNode> {
 public:
  mutable std::atomic<int64_t> kernels_made{0};
  mutable std::atomic<int64_t> fusions_made{0};
  std::atomic<int64_t> fused_runs{0};

  CountingHostNode() = default;
  CountingHostNode(const CountingHostNode& other) : NodeBase(other) {}

  std::shared_ptr<qorm::OpKernels> makeKernels(const zemi::Operation& op) const override {
    std::shared_ptr<qorm::OpKernels> made = AmbraNode::makeKernels(op);
    ++kernels_made;
    return made;
  }
  qorm::Fusion fuse(const std::vector<zemi::Operation>& chain) const override {
    qorm::Fusion made = AmbraNode::fuse(chain);
    if (made.length >= 2) ++fusions_made;
    return made;
  }
  void forwardFused(const std::vector<zemi::Operation>& chain, qorm::OpKernels* kernels,
                    const std::vector<qorm::Tensor>& inputs, const std::vector<qorm::Tensor>& outputs) override {
    AmbraNode::forwardFused(chain, kernels, inputs, outputs);
    ++fused_runs;
  }
};

const std::string kTypeKey(zemi::TypeKeyOf<CountingHostNode>());

}  // namespace

PYBIND11_MODULE(_session_testing, m) {
  py::module_::import("orvane.ambra");
  static const bool registered = qorm::Backend::RegisterType(
      kTypeKey, [] { return zemi::UncheckedCast<qorm::Backend>(zemi::ObjectRef(new CountingHostNode())); });
  if (!registered) throw std::runtime_error("the counting host backend is registered already");
  m.attr("TYPE_KEY") = kTypeKey;
  // What a counting backend made and ran so far.
  m.def("counts", [](const qorm::Backend& backend) {
    const auto* node = dynamic_cast<const CountingHostNode*>(backend.get());
    if (node == nullptr) throw py::type_error("not a counting host backend");
    return std::map<std::string, int64_t>{{"kernels made", node->kernels_made.load()},
                                          {"fusions made", node->fusions_made.load()},
                                          {"fused runs", node->fused_runs.load()}};
  });
}
