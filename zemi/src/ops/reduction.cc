/*
 * Builds the reductions Sum, Mean, Min, Max, Argmin and Argmax and infers their result types. Sum
 * and Mean take a list of dims; the others take at most one dim. In both cases no dims means
 * reducing every axis. Inference turns the dims into a per-axis flag vector with ReducedAxes,
 * drops those axes or keeps them as 1 in KeptShape, and derives the layout in ReducedLayout. The
 * element type is copied from the input, or is signed 64-bit for the index-returning ops.
 * ReducedShape exposes the same shape rule to other code.
 */
#include "orvane-zemi/ops/reduction.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "op_checks.h"

namespace orvane {
namespace zemi {

namespace {

template <typename X, typename Dim>
X MakeReduce(Value input, Dim dim, bool keepdim) {
  // Dim is either Array<int64_t> or Optional<IntImm>; DimsOf later turns either into a plain
  // vector.
  return MakeOp<X>({input}, [&](typename X::ContainerType& n) {
    n.dim = std::move(dim);
    n.keepdim = keepdim;
  });
}

}  // namespace

// An empty dim list reduces every axis, and with keepdim false the result has shape [].
Sum::Sum(Value input) : Sum(MakeReduce<Sum>(input, Array<int64_t>(), false)) {}
Sum::Sum(Value input, int64_t dim, bool keepdim)
    : Sum(MakeReduce<Sum>(input, Array<int64_t>({dim}), keepdim)) {}
Sum::Sum(Value input, Array<int64_t> dim, bool keepdim)
    : Sum(MakeReduce<Sum>(input, std::move(dim), keepdim)) {}

Mean::Mean(Value input) : Mean(MakeReduce<Mean>(input, Array<int64_t>(), false)) {}
Mean::Mean(Value input, int64_t dim, bool keepdim)
    : Mean(MakeReduce<Mean>(input, Array<int64_t>({dim}), keepdim)) {}
Mean::Mean(Value input, Array<int64_t> dim, bool keepdim)
    : Mean(MakeReduce<Mean>(input, std::move(dim), keepdim)) {}

Min::Min(Value input, Optional<IntImm> dim, bool keepdim)
    : Min(MakeReduce<Min>(input, std::move(dim), keepdim)) {}
Max::Max(Value input, Optional<IntImm> dim, bool keepdim)
    : Max(MakeReduce<Max>(input, std::move(dim), keepdim)) {}
Argmin::Argmin(Value input, Optional<IntImm> dim, bool keepdim)
    : Argmin(MakeReduce<Argmin>(input, std::move(dim), keepdim)) {}
Argmax::Argmax(Value input, Optional<IntImm> dim, bool keepdim)
    : Argmax(MakeReduce<Argmax>(input, std::move(dim), keepdim)) {}

namespace {

// Which axes of a rank-`rank` shape `dims` reduce (all when empty).
std::vector<bool> ReducedAxes(std::size_t rank, const std::vector<int64_t>& dims,
                              const Array<int64_t>& shape, std::string_view what) {
  // Every flag starts as dims.empty(), so an empty list marks all axes reduced without entering
  // the loop.
  std::vector<bool> reduced(rank, dims.empty());
  const auto r = static_cast<int64_t>(rank);
  for (int64_t d : dims) {
    // On any failure the message lists all the dims, not just the offending one.
    if (d < -r || d >= r)
      ORVANE_THROW("{}: dim [{}] is out of range for shape {}", what, fmt::join(dims, ", "),
                   ShapeText(shape));
    const auto axis = static_cast<std::size_t>(d < 0 ? d + r : d);
    // Two dims naming one axis throw. Example: {0, -3} on rank 3 both name axis 0.
    if (reduced[axis])
      ORVANE_THROW("{}: dim [{}] names axis {} of shape {} twice", what, fmt::join(dims, ", "),
                   axis, ShapeText(shape));
    reduced[axis] = true;
  }
  return reduced;
}

// `extents` without the reduced axes, or with them as 1.
Array<int64_t> KeptShape(const std::vector<int64_t>& extents, const std::vector<bool>& reduced,
                         bool keepdim) {
  // Example: extents [2, 3, 4] with axis 1 reduced give [2, 4], or [2, 1, 4] with keepdim.
  std::vector<int64_t> result;
  for (std::size_t i = 0; i < extents.size(); ++i) {
    if (!reduced[i]) {
      result.push_back(extents[i]);
    } else if (keepdim) {
      result.push_back(1);
    }
  }
  return Array<int64_t>(result);
}

}  // namespace

Array<int64_t> ReducedShape(const Array<int64_t>& shape, const std::vector<int64_t>& dims,
                            bool keepdim, std::string_view what) {
  // Other code can apply the same range, duplicate and keepdim rules to a bare shape without
  // building a tensor type.
  return KeptShape(shape.toVector(), ReducedAxes(shape.size(), dims, shape, what), keepdim);
}

namespace {

// The input's layout without the reduced axes (all of it with keepdim).
Layout ReducedLayout(const TensorType& input, const std::vector<bool>& reduced, bool keepdim) {
  const Layout& layout = input->layout;
  const std::size_t kept =
      static_cast<std::size_t>(std::count(reduced.begin(), reduced.end(), false));
  const std::size_t rank = keepdim ? reduced.size() : kept;
  // A layout is derived by erasing axes only when it is defined, matches the rank and keepdim is
  // off; in every other case BroadcastLayout builds one for the result rank.
  if (!layout.defined() || layout.numAxis() != reduced.size() || keepdim) {
    return BroadcastLayout({input}, rank);
  }
  // Axes are erased from a clone, so the input's layout is left untouched.
  Layout result = Downcast<Layout>(layout.clone(2));
  // Walking from the last axis down keeps the indices of the not-yet-erased axes valid as earlier
  // ones are removed.
  for (std::size_t i = reduced.size(); i-- > 0;) {
    if (reduced[i]) result.eraseAxis(static_cast<int64_t>(i));
  }
  return result;
}

std::vector<int64_t> DimsOf(const Array<int64_t>& dim) { return dim.toVector(); }

std::vector<int64_t> DimsOf(const Optional<IntImm>& dim) {
  // An unset dim yields no dims, which ReducedAxes reads as reducing every axis.
  if (!dim.has_value()) return {};
  return {static_cast<int64_t>(dim.value())};
}

// The reduced input: its element type (signed 64-bit indices with `indices`).
template <typename XNode>
TypeInferFunc InferReduce(bool indices) {
  // `indices` is captured by value, so each registered function keeps its own setting.
  return [indices](const Operation& op) {
    const TensorType input = InputTypes(op, 1)[0];
    if (!input.defined()) return Array<TensorType>({TensorType()});
    const auto* node = static_cast<const XNode*>(op.get());
    const std::vector<int64_t> dims = DimsOf(node->dim);
    const std::vector<bool> reduced =
        ReducedAxes(input->shape.size(), dims, input->shape, node->typeKey());
    const Array<int64_t> shape = KeptShape(input->shape.toVector(), reduced, node->keepdim);
    // The index results are always SInt64 regardless of the input element type; the other
    // reductions keep the input's element.
    const ScalarType element = indices ? IntegerType::SInt64() : CopyElement(input);
    return Array<TensorType>(
        {TensorType(element, shape, ReducedLayout(input, reduced, node->keepdim))});
  };
}

}  // namespace

namespace detail {

// One value reduced to one; its dims are weighed against the input's rank.
#define ORVANE_REDUCTION_CHECK(XNode, Trait) \
  void checkNode(const XNode& node) { CheckOneOutput(node, 1); }
// Each reduction node gets the same one-output check; its dims are validated during inference.
ORVANE_REDUCTION_OP_NODES(ORVANE_REDUCTION_CHECK)
#undef ORVANE_REDUCTION_CHECK

}  // namespace detail

namespace {

// Only Argmin and Argmax pass true, so only they produce index elements.
ORVANE_REGISTER_OP(SumNode, InferReduce<SumNode>(false));
ORVANE_REGISTER_OP(MeanNode, InferReduce<MeanNode>(false));
ORVANE_REGISTER_OP(MinNode, InferReduce<MinNode>(false));
ORVANE_REGISTER_OP(MaxNode, InferReduce<MaxNode>(false));
ORVANE_REGISTER_OP(ArgminNode, InferReduce<ArgminNode>(true));
ORVANE_REGISTER_OP(ArgmaxNode, InferReduce<ArgmaxNode>(true));

}  // namespace

ORVANE_REDUCTION_OP_NODES(ORVANE_INSTANTIATE_OP_NODE)

}  // namespace zemi
}  // namespace orvane
