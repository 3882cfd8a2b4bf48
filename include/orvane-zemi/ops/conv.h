// Convolutions and transposed convolutions in one, two and three dimensions.
//
// The inputs are [input, weights] or [input, weights, bias]; weights and bias
// are values (in practice parameters), not attributes. Axes and attribute
// names follow spatial.h: weights are [C_out, C_in/groups, *kernel] for
// convolutions and [C_in, C_out/groups, *kernel] for transposed ones. The
// constructors take the integer attributes in declaration order: strides,
// pads, dilations, output pads (transposed only), groups.
#pragma once

#include <cstdint>

#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/ops/spatial.h"

namespace orvane {
namespace zemi {

// How a convolution fills the border that its pads add.
enum class PaddingMode : int32_t { ZEROS = 0, REFLECT = 1, REPLICATE = 2, CIRCULAR = 3 };

// Gives each PaddingMode its text name, keyed by the enumerator's integer value; the four entries
// match the four enumerators one to one.
template <>
struct EnumTable<PaddingMode> {
  static constexpr EnumEntry kEntries[] = {
      {0, "ZEROS"}, {1, "REFLECT"}, {2, "REPLICATE"}, {3, "CIRCULAR"}};
};

// ---- convolutions ---------------------------------------------------------

// The attributes after the convolutions' integers: groups, the padding mode
// and the scales of the hardware's output cut.
template <typename N>
constexpr auto ConvTail() {
  // Groups come first here and padding_mode and cut_scale follow, so a convolution's attributes
  // end groups, padding_mode, cut_scale. N must have all three fields; the transposed nodes have
  // neither padding_mode nor cut_scale, so they call DeclareGroups directly instead.
  return std::tuple_cat(
      DeclareGroups<N>(),
      std::make_tuple(Attr("padding_mode", &N::padding_mode).withDefault(PaddingMode::ZEROS),
                      Attr("cut_scale", &N::cut_scale)));
}

// One spatial axis, the width. The defaults (stride 1, no pads, dilation 1, one group, zero
// padding) describe a plain convolution, so a node built without attributes needs only its inputs.
class Conv1dNode : public OpNodeBase<Conv1dNode> {
 public:
  using N = Conv1dNode;
  int64_t stride_width = 1;
  int64_t pad_left = 0;
  int64_t pad_right = 0;
  int64_t dilation_width = 1;
  int64_t groups = 1;
  PaddingMode padding_mode = PaddingMode::ZEROS;
  QuantizedScaleArray cut_scale;  // scales of the hardware's output cut (a node of its own)

  // Declared as strides, pads, dilations, then ConvTail, which gives stride_width, pad_left,
  // pad_right, dilation_width, groups, padding_mode, cut_scale, the order the Conv1d constructor
  // takes them in.
  static constexpr auto kAttrs =
      std::tuple_cat(DeclareStrides<N, 1>(), DeclarePads<N, 1>(), DeclareDilations<N, 1>(),
                     ConvTail<N>());
};

// Width comes before height in the strides and dilations; the pads run top, bottom, left, right.
class Conv2dNode : public OpNodeBase<Conv2dNode> {
 public:
  using N = Conv2dNode;
  int64_t stride_width = 1;
  int64_t stride_height = 1;
  int64_t pad_top = 0;
  int64_t pad_bottom = 0;
  int64_t pad_left = 0;
  int64_t pad_right = 0;
  int64_t dilation_width = 1;
  int64_t dilation_height = 1;
  int64_t groups = 1;
  PaddingMode padding_mode = PaddingMode::ZEROS;
  QuantizedScaleArray cut_scale;

  // Declares the same families as Conv1dNode, with two axes each, followed by the shared tail.
  static constexpr auto kAttrs =
      std::tuple_cat(DeclareStrides<N, 2>(), DeclarePads<N, 2>(), DeclareDilations<N, 2>(),
                     ConvTail<N>());
};

// Three spatial axes, ordered depth, width, height in strides and dilations; the pads run front,
// back, top, bottom, left, right.
class Conv3dNode : public OpNodeBase<Conv3dNode> {
 public:
  using N = Conv3dNode;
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
  int64_t groups = 1;
  PaddingMode padding_mode = PaddingMode::ZEROS;
  QuantizedScaleArray cut_scale;

  static constexpr auto kAttrs =
      std::tuple_cat(DeclareStrides<N, 3>(), DeclarePads<N, 3>(), DeclareDilations<N, 3>(),
                     ConvTail<N>());
};

class Conv1d : public OpBase<Conv1d, Conv1dNode> {
 public:
  using OpBase::OpBase;
  Conv1d() noexcept = default;
  // An empty bias gives the inputs [input, weights]; a bias adds a third. cut_scale is not a
  // parameter, so it keeps its default. groups and padding_mode may be left out.
  Conv1d(Value input, Value weights, Optional<Value> bias, int64_t stride_width,
         int64_t pad_left, int64_t pad_right, int64_t dilation_width, int64_t groups = 1,
         PaddingMode padding_mode = PaddingMode::ZEROS);
};

class Conv2d : public OpBase<Conv2d, Conv2dNode> {
 public:
  using OpBase::OpBase;
  Conv2d() noexcept = default;
  // Pass width before height for strides and dilations; swapping them still compiles, because
  // every parameter is int64_t.
  Conv2d(Value input, Value weights, Optional<Value> bias, int64_t stride_width,
         int64_t stride_height, int64_t pad_top, int64_t pad_bottom, int64_t pad_left,
         int64_t pad_right, int64_t dilation_width, int64_t dilation_height, int64_t groups = 1,
         PaddingMode padding_mode = PaddingMode::ZEROS);
};

class Conv3d : public OpBase<Conv3d, Conv3dNode> {
 public:
  using OpBase::OpBase;
  Conv3d() noexcept = default;
  // Seventeen parameters after the inputs, all int64_t except padding_mode, so a misplaced
  // argument still compiles; follow the field order of Conv3dNode.
  Conv3d(Value input, Value weights, Optional<Value> bias, int64_t stride_depth,
         int64_t stride_width, int64_t stride_height, int64_t pad_front, int64_t pad_back,
         int64_t pad_top, int64_t pad_bottom, int64_t pad_left, int64_t pad_right,
         int64_t dilation_depth, int64_t dilation_width, int64_t dilation_height,
         int64_t groups = 1, PaddingMode padding_mode = PaddingMode::ZEROS);
};

// ---- transposed convolutions ------------------------------------------------

class ConvTranspose1dNode : public OpNodeBase<ConvTranspose1dNode> {
 public:
  using N = ConvTranspose1dNode;
  // Transposed nodes add output pads and carry neither a padding mode nor cut_scale.
  int64_t stride_width = 1;
  int64_t pad_left = 0;
  int64_t pad_right = 0;
  int64_t dilation_width = 1;
  int64_t output_pad_width = 0;
  int64_t groups = 1;

  // Output pads sit between the dilations and groups, matching the constructor, where
  // output_pad_width comes just before groups.
  static constexpr auto kAttrs =
      std::tuple_cat(DeclareStrides<N, 1>(), DeclarePads<N, 1>(), DeclareDilations<N, 1>(),
                     DeclareOutputPads<N, 1>(), DeclareGroups<N>());
};

class ConvTranspose2dNode : public OpNodeBase<ConvTranspose2dNode> {
 public:
  using N = ConvTranspose2dNode;
  int64_t stride_width = 1;
  int64_t stride_height = 1;
  int64_t pad_top = 0;
  int64_t pad_bottom = 0;
  int64_t pad_left = 0;
  int64_t pad_right = 0;
  int64_t dilation_width = 1;
  int64_t dilation_height = 1;
  int64_t output_pad_width = 0;
  int64_t output_pad_height = 0;
  int64_t groups = 1;

  static constexpr auto kAttrs =
      std::tuple_cat(DeclareStrides<N, 2>(), DeclarePads<N, 2>(), DeclareDilations<N, 2>(),
                     DeclareOutputPads<N, 2>(), DeclareGroups<N>());
};

class ConvTranspose3dNode : public OpNodeBase<ConvTranspose3dNode> {
 public:
  using N = ConvTranspose3dNode;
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
  int64_t output_pad_depth = 0;
  int64_t output_pad_width = 0;
  int64_t output_pad_height = 0;
  int64_t groups = 1;

  static constexpr auto kAttrs =
      std::tuple_cat(DeclareStrides<N, 3>(), DeclarePads<N, 3>(), DeclareDilations<N, 3>(),
                     DeclareOutputPads<N, 3>(), DeclareGroups<N>());
};

class ConvTranspose1d : public OpBase<ConvTranspose1d, ConvTranspose1dNode> {
 public:
  using OpBase::OpBase;
  ConvTranspose1d() noexcept = default;
  // Unlike Conv1d, only groups has a default here; output_pad_width must be given.
  ConvTranspose1d(Value input, Value weights, Optional<Value> bias, int64_t stride_width,
                  int64_t pad_left, int64_t pad_right, int64_t dilation_width,
                  int64_t output_pad_width, int64_t groups = 1);
};

class ConvTranspose2d : public OpBase<ConvTranspose2d, ConvTranspose2dNode> {
 public:
  using OpBase::OpBase;
  ConvTranspose2d() noexcept = default;
  // Order: strides (width, height), pads (top, bottom, left, right), dilations (width, height),
  // output pads (width, height), groups.
  ConvTranspose2d(Value input, Value weights, Optional<Value> bias, int64_t stride_width,
                  int64_t stride_height, int64_t pad_top, int64_t pad_bottom, int64_t pad_left,
                  int64_t pad_right, int64_t dilation_width, int64_t dilation_height,
                  int64_t output_pad_width, int64_t output_pad_height, int64_t groups = 1);
};

class ConvTranspose3d : public OpBase<ConvTranspose3d, ConvTranspose3dNode> {
 public:
  using OpBase::OpBase;
  ConvTranspose3d() noexcept = default;
  // Output pads follow the depth, width, height order of the strides and dilations.
  ConvTranspose3d(Value input, Value weights, Optional<Value> bias, int64_t stride_depth,
                  int64_t stride_width, int64_t stride_height, int64_t pad_front,
                  int64_t pad_back, int64_t pad_top, int64_t pad_bottom, int64_t pad_left,
                  int64_t pad_right, int64_t dilation_depth, int64_t dilation_width,
                  int64_t dilation_height, int64_t output_pad_depth, int64_t output_pad_width,
                  int64_t output_pad_height, int64_t groups = 1);
};

// The node classes of this family (see ORVANE_EXTERN_OP_NODE in op_common.h).
#define ORVANE_CONV_OP_NODES(X) X(Conv1dNode, void) X(Conv2dNode, void) X(Conv3dNode, void) \
  X(ConvTranspose1dNode, void) X(ConvTranspose2dNode, void) X(ConvTranspose3dNode, void)
// Applies ORVANE_EXTERN_OP_NODE to each of the six node classes listed, all with void as their
// trait, unlike the activations' IsActivate.
ORVANE_CONV_OP_NODES(ORVANE_EXTERN_OP_NODE)

}  // namespace zemi
}  // namespace orvane
