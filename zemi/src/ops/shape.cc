#include "orvane-zemi/ops/shape.h"

#include <vector>

namespace orvane {
namespace zemi {

Unstack::Unstack(Value input, int64_t dim)
    : Unstack(MakeOp<Unstack>({input}, [&](UnstackNode& node) { node.dim = dim; })) {}

namespace {

// One output per slice along `dim`, each of the input's type without that
// dimension. An untyped input gives no outputs: their number is not known.
Array<TensorType> InferUnstack(const Operation& op) {
  const TensorType input = InputTypes(op, 1)[0];
  if (!input.defined()) return Array<TensorType>();
  const auto* node = static_cast<const UnstackNode*>(op.get());
  std::vector<int64_t> dims = input->shape.toVector();
  const auto rank = static_cast<int64_t>(dims.size());
  ORVANE_CHECK(-rank <= node->dim && node->dim < rank, "{}: dim {} is out of range for shape {}",
               node->typeKey(), node->dim, ShapeText(input->shape));
  const int64_t axis = node->dim < 0 ? node->dim + rank : node->dim;
  const int64_t count = dims[axis];
  ORVANE_CHECK(count >= 0, "{}: dim {} of shape {} has no known extent", node->typeKey(),
               node->dim, ShapeText(input->shape));
  dims.erase(dims.begin() + axis);

  Layout layout;
  if (input->layout.defined()) {
    if (static_cast<int64_t>(input->layout.numAxis()) == rank) {
      layout = Downcast<Layout>(input->layout.clone(2));
      layout.eraseAxis(axis);
    } else {
      layout = Layout::Default(rank - 1);
    }
  }
  const TensorType slice(input->element_dtype, Array<int64_t>(dims), layout);
  Array<TensorType> types;
  for (int64_t i = 0; i < count; ++i) types.push_back(CopyType(slice));
  return types;
}

ORVANE_REGISTER_OP_NODE(UnstackNode);
ORVANE_REGISTER_TYPE_INFER(UnstackNode, InferUnstack);

}  // namespace

}  // namespace zemi
}  // namespace orvane
