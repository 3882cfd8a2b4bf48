// Pooling, softmax and normalisation operators. Each takes one input; the
// parameters of the normalisations (gamma, beta, variance, mean) are
// attributes, not inputs. Pooling follows spatial.h (axes, attribute names,
// window checks); the output has the input's type, pooling with new spatial
// extents.
//
// BatchNorm holds folded parameters: y = x * variance[c] + mean[c] per
// channel c (no epsilon, no square root).
#pragma once

#include <cstdint>

#include "orvane-zemi/ops/spatial.h"

namespace orvane {
namespace zemi {

// ---- max pooling ------------------------------------------------------------

class MaxPool1dNode : public OpNodeBase<MaxPool1dNode> {
 public:
  using N = MaxPool1dNode;
  // Extent of the window along the width axis; 0 is only the member's initial value, and the
  // constructor below takes it as its first integer.
  int64_t pool_width = 0;
  int64_t stride_width = 1;
  int64_t pad_left = 0;
  int64_t pad_right = 0;
  int64_t dilation_width = 1;

  // The order of this concatenation (windows, strides, pads, dilations) is the order in which the
  // attributes are reflected and printed as "name=value", and it matches the argument order of the
  // MaxPool1d constructor.
  static constexpr auto kAttrs = std::tuple_cat(DeclarePools<N, 1>(), DeclareStrides<N, 1>(),
                                                DeclarePads<N, 1>(), DeclareDilations<N, 1>());
};

class MaxPool2dNode : public OpNodeBase<MaxPool2dNode> {
 public:
  using N = MaxPool2dNode;
  // Width is declared before height throughout the 2d and 3d nodes, for windows, strides and
  // dilations alike.
  int64_t pool_width = 0;
  int64_t pool_height = 0;
  int64_t stride_width = 1;
  int64_t stride_height = 1;
  // Pads are declared top, bottom, then left, right, so the pad pairs go height then width while
  // windows and strides go width then height.
  int64_t pad_top = 0;
  int64_t pad_bottom = 0;
  int64_t pad_left = 0;
  int64_t pad_right = 0;
  int64_t dilation_width = 1;
  int64_t dilation_height = 1;

  // The same four attribute groups as the 1d node, with two axes each.
  static constexpr auto kAttrs = std::tuple_cat(DeclarePools<N, 2>(), DeclareStrides<N, 2>(),
                                                DeclarePads<N, 2>(), DeclareDilations<N, 2>());
};

class MaxPool3dNode : public OpNodeBase<MaxPool3dNode> {
 public:
  using N = MaxPool3dNode;
  // Depth comes first for windows, strides and dilations, and the front and back pads come first
  // among the pads.
  int64_t pool_depth = 0;
  int64_t pool_width = 0;
  int64_t pool_height = 0;
  int64_t stride_depth = 1;
  int64_t stride_width = 1;
  int64_t stride_height = 1;
  int64_t pad_front = 0;
  int64_t pad_back = 0;
  int64_t pad_top = 0;
  int64_t pad_bottom = 0;
  int64_t pad_left = 0;
  int64_t pad_right = 0;
  int64_t dilation_depth = 1;
  int64_t dilation_width = 1;
  int64_t dilation_height = 1;

  static constexpr auto kAttrs = std::tuple_cat(DeclarePools<N, 3>(), DeclareStrides<N, 3>(),
                                                DeclarePads<N, 3>(), DeclareDilations<N, 3>());
};

// The integers go in declaration order: windows, strides, pads, dilations.
class MaxPool1d : public OpBase<MaxPool1d, MaxPool1dNode> {
 public:
  using OpBase::OpBase;
  MaxPool1d() noexcept = default;
  MaxPool1d(Value input, int64_t pool_width, int64_t stride_width, int64_t pad_left,
            int64_t pad_right, int64_t dilation_width);
};

class MaxPool2d : public OpBase<MaxPool2d, MaxPool2dNode> {
 public:
  using OpBase::OpBase;
  MaxPool2d() noexcept = default;
  // Ten integers, one for each member of MaxPool2dNode, in the same order.
  MaxPool2d(Value input, int64_t pool_width, int64_t pool_height, int64_t stride_width,
            int64_t stride_height, int64_t pad_top, int64_t pad_bottom, int64_t pad_left,
            int64_t pad_right, int64_t dilation_width, int64_t dilation_height);
};

class MaxPool3d : public OpBase<MaxPool3d, MaxPool3dNode> {
 public:
  using OpBase::OpBase;
  MaxPool3d() noexcept = default;
  MaxPool3d(Value input, int64_t pool_depth, int64_t pool_width, int64_t pool_height,
            int64_t stride_depth, int64_t stride_width, int64_t stride_height, int64_t pad_front,
            int64_t pad_back, int64_t pad_top, int64_t pad_bottom, int64_t pad_left,
            int64_t pad_right, int64_t dilation_depth, int64_t dilation_width,
            int64_t dilation_height);
};

// ---- average pooling ----------------------------------------------------------

// What average pooling adds after its window attributes.
template <typename N>
constexpr auto DeclareAverageTail() {
  // Templated on the node class so that each member pointer has the node's own type; N must have
  // members named count_include_pad and divisor_override, and the declared defaults equal their
  // initial values.
  return std::make_tuple(Attr("count_include_pad", &N::count_include_pad).withDefault(false),
                         Attr("divisor_override", &N::divisor_override).withDefault(0));
}

class AvgPool1dNode : public OpNodeBase<AvgPool1dNode> {
 public:
  using N = AvgPool1dNode;
  int64_t pool_width = 0;
  int64_t stride_width = 1;
  int64_t pad_left = 0;
  int64_t pad_right = 0;
  bool count_include_pad = false;  // padded positions count in the average
  int64_t divisor_override = 0;    // replaces the divisor unless 0

  // Unlike max pooling, average pooling declares no dilation attributes, and its node has no
  // dilation members.
  static constexpr auto kAttrs = std::tuple_cat(DeclarePools<N, 1>(), DeclareStrides<N, 1>(),
                                                DeclarePads<N, 1>(), DeclareAverageTail<N>());
};

class AvgPool2dNode : public OpNodeBase<AvgPool2dNode> {
 public:
  using N = AvgPool2dNode;
  int64_t pool_width = 0;
  int64_t pool_height = 0;
  int64_t stride_width = 1;
  int64_t stride_height = 1;
  int64_t pad_top = 0;
  int64_t pad_bottom = 0;
  int64_t pad_left = 0;
  int64_t pad_right = 0;
  bool count_include_pad = false;
  int64_t divisor_override = 0;

  static constexpr auto kAttrs = std::tuple_cat(DeclarePools<N, 2>(), DeclareStrides<N, 2>(),
                                                DeclarePads<N, 2>(), DeclareAverageTail<N>());
};

class AvgPool3dNode : public OpNodeBase<AvgPool3dNode> {
 public:
  using N = AvgPool3dNode;
  int64_t pool_depth = 0;
  int64_t pool_width = 0;
  int64_t pool_height = 0;
  int64_t stride_depth = 1;
  int64_t stride_width = 1;
  int64_t stride_height = 1;
  int64_t pad_front = 0;
  int64_t pad_back = 0;
  int64_t pad_top = 0;
  int64_t pad_bottom = 0;
  int64_t pad_left = 0;
  int64_t pad_right = 0;
  bool count_include_pad = false;
  int64_t divisor_override = 0;

  static constexpr auto kAttrs = std::tuple_cat(DeclarePools<N, 3>(), DeclareStrides<N, 3>(),
                                                DeclarePads<N, 3>(), DeclareAverageTail<N>());
};

class AvgPool1d : public OpBase<AvgPool1d, AvgPool1dNode> {
 public:
  using OpBase::OpBase;
  AvgPool1d() noexcept = default;
  // The defaulted trailing arguments equal the attribute defaults, so a call that omits them
  // builds the same node as one that passes false and 0.
  AvgPool1d(Value input, int64_t pool_width, int64_t stride_width, int64_t pad_left,
            int64_t pad_right, bool count_include_pad = false, int64_t divisor_override = 0);
};

class AvgPool2d : public OpBase<AvgPool2d, AvgPool2dNode> {
 public:
  using OpBase::OpBase;
  AvgPool2d() noexcept = default;
  // The same argument order as MaxPool2d without the two dilations, followed by the average tail.
  AvgPool2d(Value input, int64_t pool_width, int64_t pool_height, int64_t stride_width,
            int64_t stride_height, int64_t pad_top, int64_t pad_bottom, int64_t pad_left,
            int64_t pad_right, bool count_include_pad = false, int64_t divisor_override = 0);
};

class AvgPool3d : public OpBase<AvgPool3d, AvgPool3dNode> {
 public:
  using OpBase::OpBase;
  AvgPool3d() noexcept = default;
  AvgPool3d(Value input, int64_t pool_depth, int64_t pool_width, int64_t pool_height,
            int64_t stride_depth, int64_t stride_width, int64_t stride_height, int64_t pad_front,
            int64_t pad_back, int64_t pad_top, int64_t pad_bottom, int64_t pad_left,
            int64_t pad_right, bool count_include_pad = false, int64_t divisor_override = 0);
};

// ---- softmax ------------------------------------------------------------------

class SoftmaxNode : public OpNodeBase<SoftmaxNode> {
 public:
  // With the default -1 the softmax runs over the last axis; for a rank-4 input, axis 3 names the
  // same axis.
  int64_t axis = -1;  // negative counts from the back

  // The declaration also gives the attribute a lower bound of -1, which LogSoftmaxNode's
  // declaration does not.
  static constexpr auto kAttrs =
      std::make_tuple(Attr("axis", &SoftmaxNode::axis).withDefault(-1).lowerBound(-1));
};

class LogSoftmaxNode : public OpNodeBase<LogSoftmaxNode> {
 public:
  int64_t axis = -1;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("axis", &LogSoftmaxNode::axis).withDefault(-1));
};

class Softmax : public OpBase<Softmax, SoftmaxNode> {
 public:
  using OpBase::OpBase;
  Softmax() noexcept = default;
  // Explicit, so a Value never converts to a Softmax on its own.
  explicit Softmax(Value input, int64_t axis = -1);
};

class LogSoftmax : public OpBase<LogSoftmax, LogSoftmaxNode> {
 public:
  using OpBase::OpBase;
  LogSoftmax() noexcept = default;
  explicit LogSoftmax(Value input, int64_t axis = -1);
};

// ---- normalisation --------------------------------------------------------------

// x / max(||x||_p, eps) over the axes.
class NormalizeNode : public OpNodeBase<NormalizeNode> {
 public:
  // The axes the norm is taken over; unlike p and eps, this attribute has no declared default.
  Array<int64_t> axis;
  float p = 2.0f;
  float eps = 1e-12f;

  // The declared defaults are written as 2 and 1e-12 and go with float members that start at 2.0f
  // and 1e-12f.
  static constexpr auto kAttrs = std::make_tuple(
      Attr("axis", &NormalizeNode::axis), Attr("p", &NormalizeNode::p).withDefault(2),
      Attr("eps", &NormalizeNode::eps).withDefault(1e-12));
};

class LayerNormNode : public OpNodeBase<LayerNormNode> {
 public:
  // The axes the statistics are taken over; InstanceNorm nodes have no such attribute.
  Array<int64_t> axis;
  float eps = 1e-5f;
  Optional<Params> gamma;  // weight of the affine step; absent: none
  Optional<Params> beta;   // bias of the affine step; absent: none

  // gamma and beta are declared without defaults; being Optional, either can be absent on its own.
  static constexpr auto kAttrs = std::make_tuple(
      Attr("axis", &LayerNormNode::axis), Attr("eps", &LayerNormNode::eps).withDefault(1e-5),
      Attr("gamma", &LayerNormNode::gamma), Attr("beta", &LayerNormNode::beta));
};

// What the three instance normalisations hold.
template <typename N>
constexpr auto DeclareInstanceNorm() {
  // Shared by the three instance normalisation nodes, which differ only in their type; N must have
  // eps, gamma and beta members.
  return std::make_tuple(Attr("eps", &N::eps).withDefault(1e-5), Attr("gamma", &N::gamma),
                         Attr("beta", &N::beta));
}

class InstanceNorm1dNode : public OpNodeBase<InstanceNorm1dNode> {
 public:
  float eps = 1e-5f;
  Optional<Params> gamma;
  Optional<Params> beta;
  // Each dimension count is a separate node class, so each has its own reflection and its own
  // entry in the family list.
  static constexpr auto kAttrs = DeclareInstanceNorm<InstanceNorm1dNode>();
};

class InstanceNorm2dNode : public OpNodeBase<InstanceNorm2dNode> {
 public:
  float eps = 1e-5f;
  Optional<Params> gamma;
  Optional<Params> beta;
  static constexpr auto kAttrs = DeclareInstanceNorm<InstanceNorm2dNode>();
};

class InstanceNorm3dNode : public OpNodeBase<InstanceNorm3dNode> {
 public:
  float eps = 1e-5f;
  Optional<Params> gamma;
  Optional<Params> beta;
  static constexpr auto kAttrs = DeclareInstanceNorm<InstanceNorm3dNode>();
};

template <typename N>
constexpr auto DeclareBatchNorm() {
  // Variance before mean, both without declared defaults, so both are part of every node's
  // attributes.
  return std::make_tuple(Attr("variance", &N::variance), Attr("mean", &N::mean));
}

class BatchNorm1dNode : public OpNodeBase<BatchNorm1dNode> {
 public:
  // With variance[c] = 2 and mean[c] = 1, an input value 3 in channel c gives 3 * 2 + 1 = 7.
  Params variance;  // per-channel multiplier; null until set
  Params mean;      // per-channel addend; null until set
  static constexpr auto kAttrs = DeclareBatchNorm<BatchNorm1dNode>();
};

class BatchNorm2dNode : public OpNodeBase<BatchNorm2dNode> {
 public:
  Params variance;
  Params mean;
  static constexpr auto kAttrs = DeclareBatchNorm<BatchNorm2dNode>();
};

class BatchNorm3dNode : public OpNodeBase<BatchNorm3dNode> {
 public:
  Params variance;
  Params mean;
  static constexpr auto kAttrs = DeclareBatchNorm<BatchNorm3dNode>();
};

class Normalize : public OpBase<Normalize, NormalizeNode> {
 public:
  using OpBase::OpBase;
  Normalize() noexcept = default;
  // The defaults of p and eps equal the node's initial values.
  Normalize(Value input, Array<int64_t> axis, float p = 2.0f, float eps = 1e-12f);
};

class LayerNorm : public OpBase<LayerNorm, LayerNormNode> {
 public:
  using OpBase::OpBase;
  LayerNorm() noexcept = default;
  // Leaving gamma and beta out gives empty Optionals, the same as a node without the affine step.
  LayerNorm(Value input, Array<int64_t> axis, float eps = 1e-5f,
            Optional<Params> gamma = Optional<Params>(), Optional<Params> beta = Optional<Params>());
};

class InstanceNorm1d : public OpBase<InstanceNorm1d, InstanceNorm1dNode> {
 public:
  using OpBase::OpBase;
  InstanceNorm1d() noexcept = default;
  // Unlike LayerNorm, no axes are passed; every argument after the input has a default.
  InstanceNorm1d(Value input, float eps = 1e-5f, Optional<Params> gamma = Optional<Params>(),
                 Optional<Params> beta = Optional<Params>());
};

class InstanceNorm2d : public OpBase<InstanceNorm2d, InstanceNorm2dNode> {
 public:
  using OpBase::OpBase;
  InstanceNorm2d() noexcept = default;
  InstanceNorm2d(Value input, float eps = 1e-5f, Optional<Params> gamma = Optional<Params>(),
                 Optional<Params> beta = Optional<Params>());
};

class InstanceNorm3d : public OpBase<InstanceNorm3d, InstanceNorm3dNode> {
 public:
  using OpBase::OpBase;
  InstanceNorm3d() noexcept = default;
  InstanceNorm3d(Value input, float eps = 1e-5f, Optional<Params> gamma = Optional<Params>(),
                 Optional<Params> beta = Optional<Params>());
};

class BatchNorm1d : public OpBase<BatchNorm1d, BatchNorm1dNode> {
 public:
  using OpBase::OpBase;
  BatchNorm1d() noexcept = default;
  // Both parameters are required; there is no default for either, unlike the optional gamma and
  // beta of the other normalisations.
  BatchNorm1d(Value input, Params variance, Params mean);
};

class BatchNorm2d : public OpBase<BatchNorm2d, BatchNorm2dNode> {
 public:
  using OpBase::OpBase;
  BatchNorm2d() noexcept = default;
  BatchNorm2d(Value input, Params variance, Params mean);
};

class BatchNorm3d : public OpBase<BatchNorm3d, BatchNorm3dNode> {
 public:
  using OpBase::OpBase;
  BatchNorm3d() noexcept = default;
  BatchNorm3d(Value input, Params variance, Params mean);
};

// The node classes of this family (see ORVANE_EXTERN_OP_NODE in op_common.h).
#define ORVANE_POOL_NORM_OP_NODES(X) X(MaxPool1dNode, void) X(MaxPool2dNode, void)            \
  X(MaxPool3dNode, void) X(AvgPool1dNode, void) X(AvgPool2dNode, void) X(AvgPool3dNode, void) \
  X(SoftmaxNode, void) X(LogSoftmaxNode, void) X(NormalizeNode, void) X(LayerNormNode, void)  \
  X(InstanceNorm1dNode, void) X(InstanceNorm2dNode, void) X(InstanceNorm3dNode, void)         \
  X(BatchNorm1dNode, void) X(BatchNorm2dNode, void) X(BatchNorm3dNode, void)
// Expands to extern template declarations of NodeBase, ReflectedNodeBase and OpNodeBase for each
// of the sixteen node classes with Trait void; the family's source must expand the same list with
// ORVANE_INSTANTIATE_OP_NODE for the references to resolve.
ORVANE_POOL_NORM_OP_NODES(ORVANE_EXTERN_OP_NODE)

}  // namespace zemi
}  // namespace orvane
