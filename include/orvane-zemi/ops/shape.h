// Shape and layout operators: resampling (Upsample, Resize), cutting and
// joining (Slice, Split, Stack, Unstack), reordering (Transpose, SwapOrder,
// Roll) and reshaping (Squeeze, Reshape).
//
// Every constructor infers the output types from a typed input and raises
// Error when the attributes do not fit it; an untyped input gives untyped
// outputs. Axes may count from the back (-rank <= axis < rank). A negative
// extent in a shape is a dim not known yet: it stays unknown and passes the
// checks it cannot decide. The functions at the end of this file are the
// shape rules themselves, for the kernels as much as for the inference.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "orvane-zemi/ops/op_common.h"

namespace orvane {
namespace zemi {

// ---------------------------------------------------------------------------
// Resampling

// Resamples the height and width of its input to `height` x `width` (output
// extents, not factors). The spatial axes are the layout's H and W when it
// has both, else the last two dims (SpatialAxes).
class UpsampleNode : public OpNodeBase<UpsampleNode> {
 public:
  enum class Interpolation : int32_t { NEAREST = 0, BILINEAR = 1, BICUBIC = 2 };

  int64_t height = 0;
  int64_t width = 0;
  Interpolation interpolation = Interpolation::NEAREST;
  bool align_corners = false;

  static constexpr auto kAttrs = std::make_tuple(
      Attr("height", &UpsampleNode::height).lowerBound(1),
      Attr("width", &UpsampleNode::width).lowerBound(1),
      Attr("interpolation", &UpsampleNode::interpolation).withDefault(Interpolation::NEAREST),
      Attr("align_corners", &UpsampleNode::align_corners).withDefault(false));
};

template <>
struct EnumTable<UpsampleNode::Interpolation> {
  static constexpr EnumEntry kEntries[] = {{0, "NEAREST"}, {1, "BILINEAR"}, {2, "BICUBIC"}};
};

class Upsample : public OpBase<Upsample, UpsampleNode> {
 public:
  using OpBase::OpBase;
  Upsample() noexcept = default;
  Upsample(Value input, int64_t height, int64_t width,
           UpsampleNode::Interpolation interpolation = UpsampleNode::Interpolation::NEAREST,
           bool align_corners = false);
};

enum class ResizeInterpolation : int32_t { INTER_NEAREST = 0, INTER_LINEAR = 1 };

template <>
struct EnumTable<ResizeInterpolation> {
  static constexpr EnumEntry kEntries[] = {{0, "INTER_NEAREST"}, {1, "INTER_LINEAR"}};
};

// Resizes its input to `dsize`: two entries are the output (height, width),
// placed on the spatial axes as for Upsample; one entry per dim is the whole
// output shape.
class ResizeNode : public OpNodeBase<ResizeNode> {
 public:
  Array<int64_t> dsize;
  ResizeInterpolation interpolation = ResizeInterpolation::INTER_LINEAR;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("dsize", &ResizeNode::dsize),
                      Attr("interpolation", &ResizeNode::interpolation)
                          .withDefault(ResizeInterpolation::INTER_LINEAR));
};

class Resize : public OpBase<Resize, ResizeNode> {
 public:
  using OpBase::OpBase;
  Resize() noexcept = default;
  Resize(Value input, Array<int64_t> dsize,
         ResizeInterpolation interpolation = ResizeInterpolation::INTER_LINEAR);
};

// ---------------------------------------------------------------------------
// Cutting and joining

// Cuts dims 0..k-1 of its input (k the common length of the three lists) as
// ONNX Slice does; the dims after them are kept whole (ResolveSliceDim).
class SliceNode : public OpNodeBase<SliceNode> {
 public:
  Array<int64_t> begin;
  Array<int64_t> end;
  Array<int64_t> stride;

  static constexpr auto kAttrs = std::make_tuple(
      Attr("begin", &SliceNode::begin), Attr("end", &SliceNode::end),
      Attr("stride", &SliceNode::stride));
};

class Slice : public OpBase<Slice, SliceNode> {
 public:
  using OpBase::OpBase;
  Slice() noexcept = default;
  Slice(Value input, Array<int64_t> begin, Array<int64_t> end, Array<int64_t> stride);
};

// Splits its input along `axis` into pieces of the extents in `sections`, in
// order; one output per piece.
class SplitNode : public OpNodeBase<SplitNode> {
 public:
  Array<int64_t> sections;
  int64_t axis = -1;

  static constexpr auto kAttrs = std::make_tuple(Attr("sections", &SplitNode::sections),
                                                 Attr("axis", &SplitNode::axis).withDefault(-1));
};

class Split : public OpBase<Split, SplitNode> {
 public:
  using OpBase::OpBase;
  Split() noexcept = default;
  Split(Value input, Array<int64_t> sections, int64_t axis = -1);
};

// Stacks its inputs (one shape, one element type) along a new dim at `dim`
// (-(rank + 1) <= dim <= rank of the inputs); its extent is the input count.
class StackNode : public OpNodeBase<StackNode> {
 public:
  int64_t dim = 0;

  static constexpr auto kAttrs = std::make_tuple(Attr("dim", &StackNode::dim).withDefault(0));
};

class Stack : public OpBase<Stack, StackNode> {
 public:
  using OpBase::OpBase;
  Stack() noexcept = default;
  explicit Stack(Array<Value> inputs, int64_t dim = 0);
};

// Splits its input along `dim` into one output per slice, each without that
// dimension.
class UnstackNode : public OpNodeBase<UnstackNode> {
 public:
  int64_t dim = 0;  // negative counts from the back

  static constexpr auto kAttrs = std::make_tuple(Attr("dim", &UnstackNode::dim).withDefault(0));
};

class Unstack : public OpBase<Unstack, UnstackNode> {
 public:
  using OpBase::OpBase;
  Unstack() noexcept = default;
  explicit Unstack(Value input, int64_t dim = 0);
};

// ---------------------------------------------------------------------------
// Reordering

// Permutes the dims of its input: output dim i is input dim dims[i]. A
// defined `layout` (one axis per dim) is the output's layout; without one the
// input's layout is permuted with the dims.
class TransposeNode : public OpNodeBase<TransposeNode> {
 public:
  Array<int64_t> dims;
  Layout layout;  // may be empty

  static constexpr auto kAttrs = std::make_tuple(Attr("dims", &TransposeNode::dims),
                                                 Attr("layout", &TransposeNode::layout));
};

class Transpose : public OpBase<Transpose, TransposeNode> {
 public:
  using OpBase::OpBase;
  Transpose() noexcept = default;
  // Stores an empty layout.
  Transpose(Value input, Array<int64_t> dims);
  // Stores `layout` itself (shared with the caller).
  Transpose(Value input, Array<int64_t> dims, Layout layout);
};

// Reorders the entries along `axis` (RGB to BGR: order [2, 1, 0]): output
// entry i is input entry order[i]. `order` is a permutation of 0..n-1 for the
// extent n of that axis; the shape is kept.
class SwapOrderNode : public OpNodeBase<SwapOrderNode> {
 public:
  Array<int64_t> order;
  int64_t axis = -1;

  static constexpr auto kAttrs = std::make_tuple(Attr("order", &SwapOrderNode::order),
                                                 Attr("axis", &SwapOrderNode::axis).withDefault(-1));
};

class SwapOrder : public OpBase<SwapOrder, SwapOrderNode> {
 public:
  using OpBase::OpBase;
  SwapOrder() noexcept = default;
  SwapOrder(Value input, Array<int64_t> order, int64_t axis = -1);
};

// Rolls its input as torch.roll does: with `dims` absent or empty, the
// flattened input by the single entry of `shifts` (then reshaped back); else
// along each dims[i] by shifts[i]. The shape is kept.
class RollNode : public OpNodeBase<RollNode> {
 public:
  Array<int64_t> shifts;
  Optional<Array<int64_t>> dims;  // absent: a flattened roll

  static constexpr auto kAttrs =
      std::make_tuple(Attr("shifts", &RollNode::shifts), Attr("dims", &RollNode::dims));
};

class Roll : public OpBase<Roll, RollNode> {
 public:
  using OpBase::OpBase;
  Roll() noexcept = default;
  // shifts [shift]; dims [dim], or absent without `dim`.
  Roll(Value input, int64_t shift, std::optional<int64_t> dim);
  Roll(Value input, Array<int64_t> shifts, Optional<Array<int64_t>> dims);
};

// ---------------------------------------------------------------------------
// Reshaping

// Removes the listed dims of its input (each of extent 1); an empty list
// removes every dim of extent 1.
class SqueezeNode : public OpNodeBase<SqueezeNode> {
 public:
  Array<int64_t> axis;

  static constexpr auto kAttrs = std::make_tuple(Attr("axis", &SqueezeNode::axis));
};

class Squeeze : public OpBase<Squeeze, SqueezeNode> {
 public:
  using OpBase::OpBase;
  Squeeze() noexcept = default;
  Squeeze(Value input, Array<int64_t> axis);
};

// Gives its input the shape `shape` (ReshapeShape: 0 copies the input's
// extent, one -1 is inferred) with the same elements in the same order. A
// defined `layout` (one axis per target dim) is the output's layout.
class ReshapeNode : public OpNodeBase<ReshapeNode> {
 public:
  Array<int64_t> shape;
  Layout layout;  // may be empty

  static constexpr auto kAttrs =
      std::make_tuple(Attr("shape", &ReshapeNode::shape), Attr("layout", &ReshapeNode::layout));
};

class Reshape : public OpBase<Reshape, ReshapeNode> {
 public:
  using OpBase::OpBase;
  Reshape() noexcept = default;
  // Stores `layout` itself (shared with the caller).
  Reshape(Value input, Array<int64_t> shape, Layout layout);
};

// ---------------------------------------------------------------------------
// Shape rules. The checking functions raise Error with a text naming the
// attribute and the rule; the inference adds the operator and its input.

// `axis` counted from the front; Error naming `what` unless -rank <= axis < rank.
int64_t NormalizeAxis(std::string_view what, int64_t axis, int64_t rank);

// One dim of a slice, resolved against the input extent: the elements taken
// are begin, begin + stride, ... while before `end` (exclusive; with a
// negative stride `end` may be -1, before the first element). `extent` is
// their count. An unknown input extent leaves begin and end as given and the
// count unknown (-1). `stride` must not be 0.
struct SliceDim {
  int64_t begin;
  int64_t end;
  int64_t stride;
  int64_t extent;
};
SliceDim ResolveSliceDim(int64_t begin, int64_t end, int64_t stride, int64_t input_extent);

// The (height, width) dims of a tensor type: the layout's H and W axes when it
// has both and one axis per dim, else the last two dims. Error below rank 2.
std::pair<int64_t, int64_t> SpatialAxes(const TensorType& type);

// The output shape of a Reshape of `input` to `target`: 0 copies the input's
// extent at that index, one -1 takes what the element count leaves, other
// entries are >= 1; the element counts must agree. Unknown input extents make
// the count unknown: -1 then stays unknown and the counts are not compared.
std::vector<int64_t> ReshapeShape(const std::vector<int64_t>& input,
                                  const std::vector<int64_t>& target);

// The dims a Squeeze of `shape` removes, ascending: `axes` normalised (each
// once, each of extent 1 or unknown), or every dim of extent 1 when empty.
std::vector<int64_t> SqueezedDims(const std::vector<int64_t>& shape,
                                  const std::vector<int64_t>& axes);

// The node classes of this family (see ORVANE_EXTERN_OP_NODE in op_common.h).
#define ORVANE_SHAPE_OP_NODES(X) X(UpsampleNode, void) X(ResizeNode, void) X(SliceNode, void) \
  X(SplitNode, void) X(StackNode, void) X(UnstackNode, void) X(TransposeNode, void)           \
  X(SwapOrderNode, void) X(RollNode, void) X(SqueezeNode, void) X(ReshapeNode, void)
ORVANE_SHAPE_OP_NODES(ORVANE_EXTERN_OP_NODE)

}  // namespace zemi
}  // namespace orvane
