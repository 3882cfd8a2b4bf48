#include "fusion.h"

#include "onednn.h"

#include <cmath>
#include <limits>
#include <optional>

#include "orvane-zemi/ops/activation.h"
#include "orvane-zemi/ops/arithmetic.h"
#include "orvane-zemi/ops/conv.h"

namespace orvane {
namespace ambra {

namespace {

bool allFloat(const KernelSetup& s) {
  for (Elem e : s.in_elems) {
    if (e != Elem::F32) return false;
  }
  for (Elem e : s.out_elems) {
    if (e != Elem::F32) return false;
  }
  return s.out_elems.size() == 1;
}

bool joinsOthers(const zemi::Operation& op) {
  return zemi::Downcast<zemi::Conv1d>(op).defined() || zemi::Downcast<zemi::Conv2d>(op).defined() ||
         zemi::Downcast<zemi::Conv3d>(op).defined() || zemi::Downcast<zemi::ConvTranspose1d>(op).defined() ||
         zemi::Downcast<zemi::ConvTranspose2d>(op).defined() ||
         zemi::Downcast<zemi::ConvTranspose3d>(op).defined() || zemi::Downcast<zemi::Matmul>(op).defined();
}

bool allOnes(const zemi::Array<zemi::ScalarImm>& coefficients) {
  for (double c : ScalarValues(coefficients)) {
    if (c != 1.0) return false;
  }
  return true;
}

// Whether an operation of the class of `op` may join the one before it: the
// classes postOpOf takes (it reads the others no further).
bool joiningClass(const zemi::Operation& op) {
  return op.isInstance<zemi::ReLUNode>() || op.isInstance<zemi::HardtanhNode>() ||
         op.isInstance<zemi::ClampScalarNode>() || op.isInstance<zemi::SigmoidNode>() ||
         op.isInstance<zemi::TanhNode>() || op.isInstance<zemi::ELUNode>() || op.isInstance<zemi::HardswishNode>() ||
         op.isInstance<zemi::AddNode>();
}

// The post-op computing `op` on `joined` (the value the operation before
// wrote), which must keep its shape; none when the library has no exact one.
std::optional<PostOp> postOpOf(const zemi::Operation& op, const zemi::Value& joined) {
  const float inf = std::numeric_limits<float>::infinity();
  if (const auto* relu = dynamic_cast<const zemi::ReLUNode*>(op.get())) {
    // Below 0 a slope, at or above 0 the value; a finite top only without a slope.
    if (relu->threshold != 0.0f) return std::nullopt;
    if (relu->max_value == inf) return PostOp{PostOp::Kind::kRelu, relu->alpha, 0.0f};
    if (relu->alpha == 0.0f && relu->max_value >= 0.0f) return PostOp{PostOp::Kind::kClip, 0.0f, relu->max_value};
    return std::nullopt;
  }
  if (const auto* clip = dynamic_cast<const zemi::HardtanhNode*>(op.get())) {
    if (!(clip->min_val <= clip->max_val)) return std::nullopt;
    return PostOp{PostOp::Kind::kClip, clip->min_val, clip->max_val};
  }
  if (const auto* clip = dynamic_cast<const zemi::ClampScalarNode*>(op.get())) {
    if (!(clip->min <= clip->max)) return std::nullopt;
    return PostOp{PostOp::Kind::kClip, clip->min, clip->max};
  }
  if (dynamic_cast<const zemi::SigmoidNode*>(op.get()) != nullptr) return PostOp{PostOp::Kind::kSigmoid};
  if (dynamic_cast<const zemi::TanhNode*>(op.get()) != nullptr) return PostOp{PostOp::Kind::kTanh};
  if (const auto* elu = dynamic_cast<const zemi::ELUNode*>(op.get())) return PostOp{PostOp::Kind::kElu, elu->alpha};
  if (dynamic_cast<const zemi::HardswishNode*>(op.get()) != nullptr) return PostOp{PostOp::Kind::kHardswish};
  if (const auto* add = dynamic_cast<const zemi::AddNode*>(op.get())) {
    if (op->inputs.size() != 2 || !allOnes(add->alpha) || !allOnes(add->beta)) return std::nullopt;
    const zemi::Value& other = op->inputs[0].same_as(joined) ? op->inputs[1] : op->inputs[0];
    const zemi::TensorType a = joined.tensorType(), b = other.tensorType(), y = op->outputs[0].tensorType();
    if (!a.defined() || !b.defined() || !y.defined()) return std::nullopt;
    // The other operand of the result's shape: no broadcast either way.
    if (!(b->shape.toVector() == y->shape.toVector()) || !(a->shape.toVector() == y->shape.toVector())) {
      return std::nullopt;
    }
    return PostOp{PostOp::Kind::kAdd};
  }
  return std::nullopt;
}

}  // namespace

FusedKernel FuseChain(const std::vector<zemi::Operation>& chain) {
  if (chain.size() < 2 || !LibraryKernels() || !joinsOthers(chain[0])) return {};
  std::vector<PostOp> post_ops;
  size_t decided_by = 0;  // the whole chain, unless an operation does not join
  bool by_class = false;
  try {
    KernelSetup first = MakeSetup(chain[0]);
    if (!allFloat(first)) return {};
    for (size_t i = 1; i < chain.size(); ++i) {
      if (!joiningClass(chain[i])) {  // read for its class alone
        decided_by = i;
        by_class = true;
        break;
      }
      const KernelSetup setup = MakeSetup(chain[i]);
      const std::optional<PostOp> post = postOpOf(chain[i], chain[i - 1]->outputs[0]);
      if (!allFloat(setup) || !post) {
        decided_by = i + 1;
        break;
      }
      post_ops.push_back(*post);
    }
    // The longest front the library makes a primitive for.
    for (; !post_ops.empty(); post_ops.pop_back()) {
      first.post_ops = post_ops;
      try {
        return FusedKernel{MakeKernel(first), post_ops.size() + 1, decided_by, by_class};
      } catch (const dnnl::error&) {
      } catch (const Error&) {
      }
    }
  } catch (const Error&) {
    // A value of a type the kernels do not compute in: nothing joins.
  }
  return {};
}

}  // namespace ambra
}  // namespace orvane
