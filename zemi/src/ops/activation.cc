#include "orvane-zemi/ops/activation.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "op_checks.h"

namespace orvane {
namespace zemi {

namespace {

// Whether `alpha` fits `input` (see PReLUNode): one element, [C] with C the
// extent of axis 1, or a shape that broadcasts to the input's unchanged. An
// unknown extent (< 0) on either side fits.
bool AlphaFits(const std::vector<int64_t>& alpha, const std::vector<int64_t>& input) {
  bool single = true;
  for (int64_t dim : alpha) single = single && dim == 1;
  if (single) return true;
  if (alpha.size() == 1 && input.size() >= 2 &&
      (alpha[0] == input[1] || alpha[0] < 0 || input[1] < 0)) {
    return true;
  }
  if (alpha.size() > input.size()) return false;
  const std::size_t offset = input.size() - alpha.size();
  for (std::size_t i = 0; i < alpha.size(); ++i) {
    const int64_t a = alpha[i], x = input[offset + i];
    if (a != 1 && a != x && a >= 0 && x >= 0) return false;
  }
  return true;
}

// The input's type, after checking `alpha` against the input shape.
Array<TensorType> InferPReLU(const Operation& op) {
  const TensorType input = InputTypes(op, 1)[0];
  if (!input.defined()) return Array<TensorType>({TensorType()});
  const Params& alpha = Downcast<PReLU>(op)->alpha;
  if (alpha.defined() && alpha.tensorType().defined()) {
    const Array<int64_t>& alpha_shape = alpha.tensorType()->shape;
    if (!AlphaFits(alpha_shape.toVector(), input->shape.toVector())) {
      ORVANE_THROW("{}: alpha of shape {} does not fit the input shape {}", op->typeKey(),
                   ShapeText(alpha_shape), ShapeText(input->shape));
    }
  }
  return Array<TensorType>({CopyType(input)});
}

}  // namespace

namespace detail {

// Every activation reads one value and makes one.
#define ORVANE_ACTIVATION_CHECK(XNode, Trait) \
  void checkNode(const XNode& node) { CheckOneOutput(node, 1); }
ORVANE_ACTIVATION_OP_NODES(ORVANE_ACTIVATION_CHECK)
#undef ORVANE_ACTIVATION_CHECK

}  // namespace detail

namespace {

template <typename... XNode>
bool RegisterSameTypeActivations() {
  const bool registered[] = {RegisterOp<XNode>(InferSameType)...};
  return std::all_of(std::begin(registered), std::end(registered), [](bool b) { return b; });
}

const bool kSameTypeRegistered =
    RegisterSameTypeActivations<AbsNode, ACosNode, ACoshNode, ASinNode, ASinhNode, ATanNode,
                                ATanhNode, CosNode, CoshNode, GELUNode, HardswishNode, LogNode,
                                LogSigmoidNode, MishNode, NegNode, SigmoidNode, SiLUNode, SinNode,
                                SinhNode, SoftsignNode, SqrtNode, TanNode, TanhNode,
                                TanhshrinkNode, SoftshrinkNode, HardshrinkNode, ReLUNode, ELUNode,
                                SoftplusNode, HardtanhNode, ClampScalarNode, HardsigmoidNode>();
ORVANE_REGISTER_OP(PReLUNode, InferPReLU);

}  // namespace

ORVANE_ACTIVATION_OP_NODES(ORVANE_INSTANTIATE_OP_NODE)

}  // namespace zemi
}  // namespace orvane
