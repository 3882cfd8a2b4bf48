/*
 * Builds the pooling, softmax and normalization operations and registers a structural check and a
 * type-inference function for each of their node types. Each constructor packs its arguments into
 * a fresh node through MakeOp and then delegates to the constructor that takes the finished
 * operation. The inference functions read the single typed input and return an empty TensorType
 * while it is still unknown. Otherwise they check axes, ranks or parameter element counts against
 * the input shape, report failures through ORVANE_THROW, and return a copy of the input type. None
 * of the normalizations here changes a shape; pooling shapes come from InferWindow.
 */
#include "orvane-zemi/ops/pool_norm.h"

#include <fmt/format.h>

#include <initializer_list>
#include <set>
#include <string>
#include <utility>

#include "op_checks.h"

namespace orvane {
namespace zemi {

namespace {

// A new pooling X over `input` with its integer attributes in declaration order.
template <typename X>
X MakePool(Value input, std::initializer_list<int64_t> ints) {
  using XNode = typename X::ContainerType;
  // The lambda captures `ints` by reference, so MakeOp must run it before MakePool returns.
  // SpatialFields<XNode>::assignInts takes the list positionally, so callers must pass the values
  // in the node's declared field order.
  return MakeOp<X>({std::move(input)},
                   [&](XNode& node) { SpatialFields<XNode>::assignInts(node, ints); });
}

// Works like MakePool, but count_include_pad is a bool rather than one of the integer fields, so
// it is set separately after the positional ints.
template <typename X>
X MakeAvgPool(Value input, std::initializer_list<int64_t> ints, bool count_include_pad) {
  using XNode = typename X::ContainerType;
  return MakeOp<X>({std::move(input)}, [&](XNode& node) {
    SpatialFields<XNode>::assignInts(node, ints);
    node.count_include_pad = count_include_pad;
  });
}

// gamma and beta are optional and are moved into the node as given. eps is stored unchecked, and
// nothing here validates it later.
template <typename X>
X MakeInstanceNorm(Value input, float eps, Optional<Params> gamma, Optional<Params> beta) {
  return MakeOp<X>({std::move(input)}, [&](typename X::ContainerType& node) {
    node.eps = eps;
    node.gamma = std::move(gamma);
    node.beta = std::move(beta);
  });
}

// Only the statistics are stored; BatchNorm nodes carry no gamma, beta or eps.
template <typename X>
X MakeBatchNorm(Value input, Params variance, Params mean) {
  return MakeOp<X>({std::move(input)}, [&](typename X::ContainerType& node) {
    node.variance = std::move(variance);
    node.mean = std::move(mean);
  });
}

}  // namespace

// The list order is the positional contract with assignInts: window, stride, the two pads, then
// dilation.
MaxPool1d::MaxPool1d(Value input, int64_t pool_width, int64_t stride_width, int64_t pad_left,
                     int64_t pad_right, int64_t dilation_width)
    : MaxPool1d(MakePool<MaxPool1d>(input,
                                    {pool_width, stride_width, pad_left, pad_right, dilation_width})) {}

// Window, stride and dilation list width before height, but the padding lists top and bottom
// before left and right; swapping either group silently misassigns fields.
MaxPool2d::MaxPool2d(Value input, int64_t pool_width, int64_t pool_height, int64_t stride_width,
                     int64_t stride_height, int64_t pad_top, int64_t pad_bottom, int64_t pad_left,
                     int64_t pad_right, int64_t dilation_width, int64_t dilation_height)
    : MaxPool2d(MakePool<MaxPool2d>(
          input, {pool_width, pool_height, stride_width, stride_height, pad_top, pad_bottom,
                  pad_left, pad_right, dilation_width, dilation_height})) {}

// Depth comes first in every group, and padding runs front, back, top, bottom, left, right.
MaxPool3d::MaxPool3d(Value input, int64_t pool_depth, int64_t pool_width, int64_t pool_height,
                     int64_t stride_depth, int64_t stride_width, int64_t stride_height,
                     int64_t pad_front, int64_t pad_back, int64_t pad_top, int64_t pad_bottom,
                     int64_t pad_left, int64_t pad_right, int64_t dilation_depth,
                     int64_t dilation_width, int64_t dilation_height)
    : MaxPool3d(MakePool<MaxPool3d>(
          input, {pool_depth, pool_width, pool_height, stride_depth, stride_width, stride_height,
                  pad_front, pad_back, pad_top, pad_bottom, pad_left, pad_right, dilation_depth,
                  dilation_width, dilation_height})) {}

// Average pooling has no dilation; divisor_override takes the last integer slot instead.
AvgPool1d::AvgPool1d(Value input, int64_t pool_width, int64_t stride_width, int64_t pad_left,
                     int64_t pad_right, bool count_include_pad, int64_t divisor_override)
    : AvgPool1d(MakeAvgPool<AvgPool1d>(
          input, {pool_width, stride_width, pad_left, pad_right, divisor_override},
          count_include_pad)) {}

AvgPool2d::AvgPool2d(Value input, int64_t pool_width, int64_t pool_height, int64_t stride_width,
                     int64_t stride_height, int64_t pad_top, int64_t pad_bottom, int64_t pad_left,
                     int64_t pad_right, bool count_include_pad, int64_t divisor_override)
    : AvgPool2d(MakeAvgPool<AvgPool2d>(input,
                                       {pool_width, pool_height, stride_width, stride_height,
                                        pad_top, pad_bottom, pad_left, pad_right,
                                        divisor_override},
                                       count_include_pad)) {}

AvgPool3d::AvgPool3d(Value input, int64_t pool_depth, int64_t pool_width, int64_t pool_height,
                     int64_t stride_depth, int64_t stride_width, int64_t stride_height,
                     int64_t pad_front, int64_t pad_back, int64_t pad_top, int64_t pad_bottom,
                     int64_t pad_left, int64_t pad_right, bool count_include_pad,
                     int64_t divisor_override)
    : AvgPool3d(MakeAvgPool<AvgPool3d>(
          input, {pool_depth, pool_width, pool_height, stride_depth, stride_width, stride_height,
                  pad_front, pad_back, pad_top, pad_bottom, pad_left, pad_right, divisor_override},
          count_include_pad)) {}

// The axis is stored unchecked here; InferSoftmax rejects it later if it falls outside [-rank,
// rank).
Softmax::Softmax(Value input, int64_t axis)
    : Softmax(MakeOp<Softmax>({input}, [&](SoftmaxNode& node) { node.axis = axis; })) {}

LogSoftmax::LogSoftmax(Value input, int64_t axis)
    : LogSoftmax(MakeOp<LogSoftmax>({input}, [&](LogSoftmaxNode& node) { node.axis = axis; })) {}

// The axis list is range-checked only at inference time. Repeated axes such as {1, -3} on a rank-4
// input collapse into one position and are not rejected.
Normalize::Normalize(Value input, Array<int64_t> axis, float p, float eps)
    : Normalize(MakeOp<Normalize>({input}, [&](NormalizeNode& node) {
        node.axis = std::move(axis);
        node.p = p;
        node.eps = eps;
      })) {}

// Like Normalize, but gamma and beta are later checked against the product of the extents at the
// chosen axes.
LayerNorm::LayerNorm(Value input, Array<int64_t> axis, float eps, Optional<Params> gamma,
                     Optional<Params> beta)
    : LayerNorm(MakeOp<LayerNorm>({input}, [&](LayerNormNode& node) {
        node.axis = std::move(axis);
        node.eps = eps;
        node.gamma = std::move(gamma);
        node.beta = std::move(beta);
      })) {}

// The three InstanceNorm constructors differ only in the node type; the accepted ranks come from
// the kDims value given at registration.
InstanceNorm1d::InstanceNorm1d(Value input, float eps, Optional<Params> gamma,
                               Optional<Params> beta)
    : InstanceNorm1d(MakeInstanceNorm<InstanceNorm1d>(input, eps, gamma, beta)) {}
InstanceNorm2d::InstanceNorm2d(Value input, float eps, Optional<Params> gamma,
                               Optional<Params> beta)
    : InstanceNorm2d(MakeInstanceNorm<InstanceNorm2d>(input, eps, gamma, beta)) {}
InstanceNorm3d::InstanceNorm3d(Value input, float eps, Optional<Params> gamma,
                               Optional<Params> beta)
    : InstanceNorm3d(MakeInstanceNorm<InstanceNorm3d>(input, eps, gamma, beta)) {}

// The variance comes before the mean, here and in the node.
BatchNorm1d::BatchNorm1d(Value input, Params variance, Params mean)
    : BatchNorm1d(MakeBatchNorm<BatchNorm1d>(input, variance, mean)) {}
BatchNorm2d::BatchNorm2d(Value input, Params variance, Params mean)
    : BatchNorm2d(MakeBatchNorm<BatchNorm2d>(input, variance, mean)) {}
BatchNorm3d::BatchNorm3d(Value input, Params variance, Params mean)
    : BatchNorm3d(MakeBatchNorm<BatchNorm3d>(input, variance, mean)) {}

namespace {

// The typed input of a one-input operation, or an empty handle.
TensorType InputType(const Operation& op) { return InputTypes(op, 1)[0]; }

// Every axis in [-rank, rank); the positions they name (counted from the front).
std::set<int64_t> CheckAxes(std::string_view key, const Array<int64_t>& axes,
                            const TensorType& input) {
  // Example: for rank 4, axis -1 maps to position 3 and axis 4 throws. Because the result is a
  // set, duplicates merge and positions come back sorted.
  const auto rank = static_cast<int64_t>(input->shape.size());
  std::set<int64_t> positions;
  for (const int64_t axis : axes) {
    if (axis < -rank || axis >= rank) {
      ORVANE_THROW("{}: axis {} is out of range for input {}", key, axis, ShapeText(input->shape));
    }
    positions.insert(axis < 0 ? axis + rank : axis);
  }
  return positions;
}

// A set, typed parameter named `name` holds `count` elements (unknown counts pass).
void CheckParamsCount(std::string_view key, std::string_view name, const Params& params,
                      int64_t count, std::string_view what, const TensorType& input) {
  // An absent parameter or an unknown count (negative) is not checked.
  if (!params.defined() || count < 0) return;
  const TensorType type = params.tensorType();
  // A parameter whose tensor type is not known yet passes.
  if (!type.defined()) return;
  // HoldsElements may be unable to decide. Only a definite false throws, so an undecidable size
  // passes.
  if (HoldsElements(type, count) == std::optional<bool>(false)) {
    ORVANE_THROW("{}: {} {} does not hold {} elements, {} of input {}", key, name,
                 ShapeText(type->shape), count, what, ShapeText(input->shape));
  }
}

void CheckParamsCount(std::string_view key, std::string_view name, const Optional<Params>& params,
                      int64_t count, std::string_view what, const TensorType& input) {
  // An unset Optional passes; a set one is checked like a plain Params.
  if (params.has_value()) CheckParamsCount(key, name, params.value(), count, what, input);
}

template <typename XNode>
Array<TensorType> InferSoftmax(const Operation& op) {
  // Every inference function here returns a one-element array, holding an empty type while the
  // input type is unknown.
  const TensorType input = InputType(op);
  if (!input.defined()) return Array<TensorType>({TensorType()});
  const auto& node = static_cast<const XNode&>(*op.get());
  // The single axis is wrapped in an array only to reuse the range check; the returned positions
  // are discarded.
  CheckAxes(node.typeKey(), Array<int64_t>({node.axis}), input);
  return Array<TensorType>({CopyType(input)});
}

Array<TensorType> InferNormalize(const Operation& op) {
  const TensorType input = InputType(op);
  if (!input.defined()) return Array<TensorType>({TensorType()});
  const auto& node = static_cast<const NormalizeNode&>(*op.get());
  // Only the range matters here; the positions are not used.
  CheckAxes(node.typeKey(), node.axis, input);
  return Array<TensorType>({CopyType(input)});
}

Array<TensorType> InferLayerNorm(const Operation& op) {
  const TensorType input = InputType(op);
  if (!input.defined()) return Array<TensorType>({TensorType()});
  const auto& node = static_cast<const LayerNormNode&>(*op.get());
  // The parameters must hold the product of the extents at the normalized axes. Example: shape [2,
  // 3, 4] with axis [-1, -2] gives positions {1, 2} and a count of 12; an empty axis list leaves
  // the count at 1.
  int64_t count = 1;
  for (const int64_t position : CheckAxes(node.typeKey(), node.axis, input)) {
    const int64_t extent = input->shape[position];
    // Once an extent is unknown (negative), count stays -1 for the rest of the loop, and
    // CheckParamsCount then skips both parameters.
    if (extent < 0 || count < 0) {
      count = -1;
    } else if (__builtin_mul_overflow(count, extent, &count)) {
      count = -1;  // no parameter holds that many
    }
  }
  // The text of the `what` argument used in the thrown message.
  const std::string what = "the extents at axis " + ShapeText(node.axis);
  CheckParamsCount(node.typeKey(), "gamma", node.gamma, count, what, input);
  CheckParamsCount(node.typeKey(), "beta", node.beta, count, what, input);
  return Array<TensorType>({CopyType(input)});
}

// The channel count of an input of rank in `ranks` (the first of them
// unbatched when `unbatched_first`); Error for another rank.
int64_t Channels(std::string_view key, const TensorType& input,
                 std::initializer_list<int64_t> ranks, bool unbatched_first) {
  // The input rank must equal one of `ranks`; the thrown message joins them, as in "rank 3 or 4".
  const auto rank = static_cast<int64_t>(input->shape.size());
  bool fits = false;
  for (const int64_t r : ranks) fits = fits || r == rank;
  if (!fits) {
    ORVANE_THROW("{}: the input {} must have rank {}", key, ShapeText(input->shape),
                 fmt::join(ranks, " or "));
  }
  // Only the first listed rank, and only when unbatched_first is set, counts as unbatched; every
  // other accepted rank is treated as batched. That flag is what ChannelIndex receives.
  const bool batched = !(unbatched_first && rank == *ranks.begin());
  const int64_t extent = input->shape[ChannelIndex(input, batched)];
  // Any negative extent is normalized to -1, which CheckParamsCount treats as an unknown count.
  return extent < 0 ? -1 : extent;
}

template <typename XNode, int kDims>
Array<TensorType> InferInstanceNorm(const Operation& op) {
  const TensorType input = InputType(op);
  if (!input.defined()) return Array<TensorType>({TensorType()});
  const auto& node = static_cast<const XNode&>(*op.get());
  // For kDims = 2 the accepted ranks are 3 (unbatched) and 4 (batched); a rank-3 input reads its
  // channels through the unbatched index.
  const int64_t channels = Channels(node.typeKey(), input, {kDims + 1, kDims + 2}, true);
  CheckParamsCount(node.typeKey(), "gamma", node.gamma, channels, "one per channel", input);
  CheckParamsCount(node.typeKey(), "beta", node.beta, channels, "one per channel", input);
  return Array<TensorType>({CopyType(input)});
}

template <typename XNode, int64_t... kRanks>
Array<TensorType> InferBatchNorm(const Operation& op) {
  const TensorType input = InputType(op);
  if (!input.defined()) return Array<TensorType>({TensorType()});
  const auto& node = static_cast<const XNode&>(*op.get());
  // BatchNorm passes false, so every accepted rank, including rank 2 for BatchNorm1d, is read as
  // batched.
  const int64_t channels = Channels(node.typeKey(), input, {kRanks...}, false);
  CheckParamsCount(node.typeKey(), "variance", node.variance, channels, "one per channel", input);
  CheckParamsCount(node.typeKey(), "mean", node.mean, channels, "one per channel", input);
  return Array<TensorType>({CopyType(input)});
}

}  // namespace

namespace detail {

// Pooling windows keep their attributes' own rules; the others weigh their
// axes and parameters against the input's shape. One value in, one out.
#define ORVANE_POOL_CHECK(XNode) \
  void checkNode(const XNode& node) { CheckWindowNode(node); }
// The normalizations check only that the node has a single output here; their shape rules live in
// the inference functions.
#define ORVANE_NORM_CHECK(XNode) \
  void checkNode(const XNode& node) { CheckOneOutput(node, 1); }
// Pooling nodes defer to CheckWindowNode for their window attributes.
ORVANE_POOL_CHECK(MaxPool1dNode)
ORVANE_POOL_CHECK(MaxPool2dNode)
ORVANE_POOL_CHECK(MaxPool3dNode)
ORVANE_POOL_CHECK(AvgPool1dNode)
ORVANE_POOL_CHECK(AvgPool2dNode)
ORVANE_POOL_CHECK(AvgPool3dNode)
ORVANE_NORM_CHECK(SoftmaxNode)
ORVANE_NORM_CHECK(LogSoftmaxNode)
ORVANE_NORM_CHECK(NormalizeNode)
ORVANE_NORM_CHECK(LayerNormNode)
ORVANE_NORM_CHECK(InstanceNorm1dNode)
ORVANE_NORM_CHECK(InstanceNorm2dNode)
ORVANE_NORM_CHECK(InstanceNorm3dNode)
ORVANE_NORM_CHECK(BatchNorm1dNode)
ORVANE_NORM_CHECK(BatchNorm2dNode)
ORVANE_NORM_CHECK(BatchNorm3dNode)
#undef ORVANE_POOL_CHECK
#undef ORVANE_NORM_CHECK

}  // namespace detail

namespace {

// Each registration pairs a node type with its inference function.
ORVANE_REGISTER_OP(MaxPool1dNode, InferWindow<MaxPool1dNode>);
ORVANE_REGISTER_OP(MaxPool2dNode, InferWindow<MaxPool2dNode>);
ORVANE_REGISTER_OP(MaxPool3dNode, InferWindow<MaxPool3dNode>);
ORVANE_REGISTER_OP(AvgPool1dNode, InferWindow<AvgPool1dNode>);
ORVANE_REGISTER_OP(AvgPool2dNode, InferWindow<AvgPool2dNode>);
ORVANE_REGISTER_OP(AvgPool3dNode, InferWindow<AvgPool3dNode>);
ORVANE_REGISTER_OP(SoftmaxNode, InferSoftmax<SoftmaxNode>);
ORVANE_REGISTER_OP(LogSoftmaxNode, InferSoftmax<LogSoftmaxNode>);
ORVANE_REGISTER_OP(NormalizeNode, InferNormalize);
ORVANE_REGISTER_OP(LayerNormNode, InferLayerNorm);
// The parentheses keep the comma inside the template arguments from splitting the macro's
// arguments.
ORVANE_REGISTER_OP(InstanceNorm1dNode, (InferInstanceNorm<InstanceNorm1dNode, 1>));
ORVANE_REGISTER_OP(InstanceNorm2dNode, (InferInstanceNorm<InstanceNorm2dNode, 2>));
ORVANE_REGISTER_OP(InstanceNorm3dNode, (InferInstanceNorm<InstanceNorm3dNode, 3>));
// [N, C] or [N, C, L]; [N, C, H, W]; [N, C, D, H, W].
ORVANE_REGISTER_OP(BatchNorm1dNode, (InferBatchNorm<BatchNorm1dNode, 2, 3>));
// BatchNorm2d and BatchNorm3d accept a single rank each, batched.
ORVANE_REGISTER_OP(BatchNorm2dNode, (InferBatchNorm<BatchNorm2dNode, 4>));
ORVANE_REGISTER_OP(BatchNorm3dNode, (InferBatchNorm<BatchNorm3dNode, 5>));

}  // namespace

// Expands ORVANE_INSTANTIATE_OP_NODE once for every node in the pool and norm list.
ORVANE_POOL_NORM_OP_NODES(ORVANE_INSTANTIATE_OP_NODE)

}  // namespace zemi
}  // namespace orvane
