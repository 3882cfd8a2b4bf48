/*
 * Builds the convolution and transposed convolution operators. Each constructor hands its operands
 * and integer attributes to MakeConv, which puts input, weights and an optional bias into the
 * input list. Inside MakeOp's callback it then writes the integers onto the new node through
 * SpatialFields, and sets the padding mode only on node types that declare one. All six classes
 * share CheckWindowNode as their check: two or three inputs, one output, and the window attribute
 * rules once every input is typed. Type inference is InferWindow, instantiated per node type,
 * which weighs those attributes against the input shapes.
 */
#include "orvane-zemi/ops/conv.h"

#include <initializer_list>
#include <type_traits>
#include <utility>

#include "op_checks.h"

namespace orvane {
namespace zemi {

namespace {

// Detection idiom: the specialization below is chosen only when &XNode::padding_mode is a valid
// expression, so node types without that member fall back to false_type.
template <typename XNode, typename = void>
struct HasPaddingMode : std::false_type {};
template <typename XNode>
struct HasPaddingMode<XNode, std::void_t<decltype(&XNode::padding_mode)>> : std::true_type {};

// A new X over [input, weights(, bias)] with its integer attributes in
// declaration order and, for the convolutions, the padding mode.
template <typename X>
X MakeConv(Value input, Value weights, const Optional<Value>& bias,
           std::initializer_list<int64_t> ints, PaddingMode padding_mode = PaddingMode::ZEROS) {
  using XNode = typename X::ContainerType;
  Array<Value> inputs({std::move(input), std::move(weights)});
  // Without a bias the node has two inputs and with one it has three, the two ends of the
  // Between(2, 3) range that CheckWindowNode allows a convolution.
  if (bias.has_value()) inputs.push_back(bias.value());
  return MakeOp<X>(std::move(inputs), [&](XNode& node) {
    // The integers carry no names, so the braced list in each constructor must follow the order
    // assignInts expects; a swapped pair would land on the wrong fields with no type error.
    SpatialFields<XNode>::assignInts(node, ints);
    // if constexpr drops this assignment at compile time for node types lacking the member, so one
    // template serves both families; the transposed constructors omit the argument, so any such
    // field on their nodes receives ZEROS.
    if constexpr (HasPaddingMode<XNode>::value) node.padding_mode = padding_mode;
  });
}

}  // namespace

// Five integers: stride, left and right padding, dilation, groups.
Conv1d::Conv1d(Value input, Value weights, Optional<Value> bias, int64_t stride_width,
               int64_t pad_left, int64_t pad_right, int64_t dilation_width, int64_t groups,
               PaddingMode padding_mode)
    : Conv1d(MakeConv<Conv1d>(input, weights, bias,
                              {stride_width, pad_left, pad_right, dilation_width, groups},
                              padding_mode)) {}

// Nine integers; strides and dilations go width before height, while the paddings go top, bottom,
// left, right.
Conv2d::Conv2d(Value input, Value weights, Optional<Value> bias, int64_t stride_width,
               int64_t stride_height, int64_t pad_top, int64_t pad_bottom, int64_t pad_left,
               int64_t pad_right, int64_t dilation_width, int64_t dilation_height,
               int64_t groups, PaddingMode padding_mode)
    : Conv2d(MakeConv<Conv2d>(input, weights, bias,
                              {stride_width, stride_height, pad_top, pad_bottom, pad_left,
                               pad_right, dilation_width, dilation_height, groups},
                              padding_mode)) {}

// Thirteen integers; depth leads each group, front and back padding come before the 2d padding
// order, and groups stays last.
Conv3d::Conv3d(Value input, Value weights, Optional<Value> bias, int64_t stride_depth,
               int64_t stride_width, int64_t stride_height, int64_t pad_front, int64_t pad_back,
               int64_t pad_top, int64_t pad_bottom, int64_t pad_left, int64_t pad_right,
               int64_t dilation_depth, int64_t dilation_width, int64_t dilation_height,
               int64_t groups, PaddingMode padding_mode)
    : Conv3d(MakeConv<Conv3d>(input, weights, bias,
                              {stride_depth, stride_width, stride_height, pad_front, pad_back,
                               pad_top, pad_bottom, pad_left, pad_right, dilation_depth,
                               dilation_width, dilation_height, groups},
                              padding_mode)) {}

// Transposed forms add output padding just before groups (six integers here, eleven in 2d, sixteen
// in 3d) and take no padding mode.
ConvTranspose1d::ConvTranspose1d(Value input, Value weights, Optional<Value> bias,
                                 int64_t stride_width, int64_t pad_left, int64_t pad_right,
                                 int64_t dilation_width, int64_t output_pad_width, int64_t groups)
    : ConvTranspose1d(MakeConv<ConvTranspose1d>(
          input, weights, bias,
          {stride_width, pad_left, pad_right, dilation_width, output_pad_width, groups})) {}

ConvTranspose2d::ConvTranspose2d(Value input, Value weights, Optional<Value> bias,
                                 int64_t stride_width, int64_t stride_height, int64_t pad_top,
                                 int64_t pad_bottom, int64_t pad_left, int64_t pad_right,
                                 int64_t dilation_width, int64_t dilation_height,
                                 int64_t output_pad_width, int64_t output_pad_height,
                                 int64_t groups)
    : ConvTranspose2d(MakeConv<ConvTranspose2d>(
          input, weights, bias,
          {stride_width, stride_height, pad_top, pad_bottom, pad_left, pad_right, dilation_width,
           dilation_height, output_pad_width, output_pad_height, groups})) {}

ConvTranspose3d::ConvTranspose3d(Value input, Value weights, Optional<Value> bias,
                                 int64_t stride_depth, int64_t stride_width,
                                 int64_t stride_height, int64_t pad_front, int64_t pad_back,
                                 int64_t pad_top, int64_t pad_bottom, int64_t pad_left,
                                 int64_t pad_right, int64_t dilation_depth,
                                 int64_t dilation_width, int64_t dilation_height,
                                 int64_t output_pad_depth, int64_t output_pad_width,
                                 int64_t output_pad_height, int64_t groups)
    : ConvTranspose3d(MakeConv<ConvTranspose3d>(
          input, weights, bias,
          {stride_depth, stride_width, stride_height, pad_front, pad_back, pad_top, pad_bottom,
           pad_left, pad_right, dilation_depth, dilation_width, dilation_height, output_pad_depth,
           output_pad_width, output_pad_height, groups})) {}

namespace detail {

// Input, weights and perhaps a bias; the window attributes' own rules.
#define ORVANE_CONV_CHECK(XNode, Trait) \
  void checkNode(const XNode& node) { CheckWindowNode(node); }
// Every class in the list gets the same check; CheckWindowNode reads the window kind from the
// node, so these are held to two or three inputs while a pooling kind would need exactly one.
ORVANE_CONV_OP_NODES(ORVANE_CONV_CHECK)
#undef ORVANE_CONV_CHECK

}  // namespace detail

namespace {

ORVANE_REGISTER_OP(Conv1dNode, InferWindow<Conv1dNode>);
ORVANE_REGISTER_OP(Conv2dNode, InferWindow<Conv2dNode>);
ORVANE_REGISTER_OP(Conv3dNode, InferWindow<Conv3dNode>);
ORVANE_REGISTER_OP(ConvTranspose1dNode, InferWindow<ConvTranspose1dNode>);
ORVANE_REGISTER_OP(ConvTranspose2dNode, InferWindow<ConvTranspose2dNode>);
ORVANE_REGISTER_OP(ConvTranspose3dNode, InferWindow<ConvTranspose3dNode>);

}  // namespace

ORVANE_CONV_OP_NODES(ORVANE_INSTANTIATE_OP_NODE)

}  // namespace zemi
}  // namespace orvane
