// Shape operators that pad, broadcast, copy and join tensors, rearrange
// channels, cast element types, and pad dims to hardware units and prune that
// padding again (AlignAxis, PruneAxis).
//
// The rules of shape.h hold here too: typed inputs get inferred output types
// and a broken rule raises Error from the constructor; untyped inputs give
// untyped outputs; axes may count from the back; unknown extents stay unknown.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane-zemi/ops/shape.h"

namespace orvane {
namespace zemi {

// Pads (or, with negative counts, crops) every dim: `padding` holds a
// (before, after) pair per dim in dimension order (PadPairs). CONSTANT fills
// with `value`; REFLECTION mirrors without the edge element, SYMMETRIC with it;
// REPLICATION repeats the edge element.
class PadNode : public OpNodeBase<PadNode> {
 public:
  enum class Mode : int32_t { CONSTANT = 0, REFLECTION = 1, REPLICATION = 2, SYMMETRIC = 3 };

  // The default fill value: an IntImm 0 in host memory, a new one per call.
  static ScalarImm ZeroValue();

  Array<int64_t> padding;
  Mode mode = Mode::CONSTANT;
  ScalarImm value = ZeroValue();

  static constexpr auto kAttrs = std::make_tuple(
      Attr("padding", &PadNode::padding),
      Attr("mode", &PadNode::mode).withDefault(Mode::CONSTANT),
      Attr("value", &PadNode::value).withDefault(&PadNode::ZeroValue));
};

template <>
struct EnumTable<PadNode::Mode> {
  static constexpr EnumEntry kEntries[] = {
      {0, "CONSTANT"}, {1, "REFLECTION"}, {2, "REPLICATION"}, {3, "SYMMETRIC"}};
};

class Pad : public OpBase<Pad, PadNode> {
 public:
  using OpBase::OpBase;
  Pad() noexcept = default;
  Pad(Value input, Array<int64_t> padding, PadNode::Mode mode = PadNode::Mode::CONSTANT,
      ScalarImm value = PadNode::ZeroValue());
};

// Broadcasts its input to `sizes` as ONNX Expand does (numpy rules, aligned at
// the back); an entry -1 keeps the input's extent there (ExpandShape).
class ExpandNode : public OpNodeBase<ExpandNode> {
 public:
  Array<int64_t> sizes;

  static constexpr auto kAttrs = std::make_tuple(Attr("sizes", &ExpandNode::sizes));
};

class Expand : public OpBase<Expand, ExpandNode> {
 public:
  using OpBase::OpBase;
  Expand() noexcept = default;
  Expand(Value input, Array<int64_t> sizes);
};

// Its output is a copy of its input, of the input's type.
class CopyNode : public OpNodeBase<CopyNode> {};

class Copy : public OpBase<Copy, CopyNode> {
 public:
  using OpBase::OpBase;
  Copy() noexcept = default;
  explicit Copy(Value input);
};

// Joins its inputs (one rank, one element type) along `axis` (-1: the last
// dim); the other extents must agree. The output has the first input's layout.
class ConcatNode : public OpNodeBase<ConcatNode> {
 public:
  int64_t axis = -1;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("axis", &ConcatNode::axis).withDefault(-1).lowerBound(-1));
};

class Concat : public OpBase<Concat, ConcatNode> {
 public:
  using OpBase::OpBase;
  Concat() noexcept = default;
  explicit Concat(Array<Value> inputs, int64_t axis = -1);
};

// Moves channel blocks into space as torch.nn.PixelShuffle does:
// (*, C*r*r, H, W) to (*, C, H*r, W*r) for r = upscale_factor; C, H and W are
// the layout's axes when it has all three, else the last three dims
// (ChannelHeightWidth).
class PixelShuffleNode : public OpNodeBase<PixelShuffleNode> {
 public:
  int64_t upscale_factor = 1;

  static constexpr auto kAttrs = std::make_tuple(
      Attr("upscale_factor", &PixelShuffleNode::upscale_factor).withDefault(1).lowerBound(1));
};

class PixelShuffle : public OpBase<PixelShuffle, PixelShuffleNode> {
 public:
  using OpBase::OpBase;
  PixelShuffle() noexcept = default;
  PixelShuffle(Value input, int64_t upscale_factor);
};

// Shuffles the channels in `groups` groups (a (groups, C/groups) transpose of
// the channel dim): the layout's C, else dim 1. The shape is kept.
class ChannelShuffleNode : public OpNodeBase<ChannelShuffleNode> {
 public:
  int64_t groups = 0;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("groups", &ChannelShuffleNode::groups).lowerBound(1));
};

class ChannelShuffle : public OpBase<ChannelShuffle, ChannelShuffleNode> {
 public:
  using OpBase::OpBase;
  ChannelShuffle() noexcept = default;
  ChannelShuffle(Value input, int64_t groups);
};

// Converts its input to the element type of `target_dtype`; shape, layout and
// distributions stay the input's.
class CastNode : public OpNodeBase<CastNode> {
 public:
  TensorType target_dtype;  // may be empty (then no output type can be inferred)

  static constexpr auto kAttrs = std::make_tuple(Attr("target_dtype", &CastNode::target_dtype));
};

class Cast : public OpBase<Cast, CastNode> {
 public:
  using OpBase::OpBase;
  Cast() noexcept = default;
  Cast(Value input, TensorType target_dtype);
};

// Dims of a tensor and the units they are padded up to: dim index[i] to a
// multiple of unit[i].
class AlignedUnitNode : public ReflectedNodeBase<AlignedUnitNode> {
 public:
  Array<int64_t> index;
  Array<int64_t> unit;

  static constexpr auto kAttrs = std::make_tuple(Attr("index", &AlignedUnitNode::index),
                                                 Attr("unit", &AlignedUnitNode::unit));
  std::string toText() const override;
};

class AlignedUnit : public HandleBase<AlignedUnit, Handle, AlignedUnitNode> {
 public:
  using HandleBase::HandleBase;
  AlignedUnit() noexcept = default;
  // Error unless both have one length and every unit is at least 1.
  AlignedUnit(Array<int64_t> index, Array<int64_t> unit);
};

// Pads each dim named by its units (each dim once over all of them) up to
// the next multiple of its unit. Each dim that grows gets a distribution over
// that one axis in the output type: the old extent valid, the added entries
// invalid (ZERO); an input distribution over exactly that axis is extended
// instead. PruneAxis undoes it.
class AlignAxisNode : public OpNodeBase<AlignAxisNode> {
 public:
  Array<AlignedUnit> aligned_units;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("aligned_units", &AlignAxisNode::aligned_units));
};

class AlignAxis : public OpBase<AlignAxis, AlignAxisNode> {
 public:
  using OpBase::OpBase;
  AlignAxis() noexcept = default;
  AlignAxis(Value input, Array<AlignedUnit> aligned_units);
};

// Removes the invalid entries that the input type's distributions
// merged_distrs[index[i]] mark: each merges one axis, which shrinks to its
// valid count; those distributions are dropped, the others kept in order.
class PruneAxisNode : public OpNodeBase<PruneAxisNode> {
 public:
  Array<int64_t> index;

  static constexpr auto kAttrs = std::make_tuple(Attr("index", &PruneAxisNode::index));
};

class PruneAxis : public OpBase<PruneAxis, PruneAxisNode> {
 public:
  using OpBase::OpBase;
  PruneAxis() noexcept = default;
  PruneAxis(Value input, Array<int64_t> index);
};

// ---------------------------------------------------------------------------
// Shape rules (Error texts name the attribute and the rule).

// The (before, after) counts of each of `rank` dims; Error unless `padding`
// has 2 * rank entries.
std::vector<std::pair<int64_t, int64_t>> PadPairs(const std::vector<int64_t>& padding,
                                                  std::size_t rank);

// The output shape of an Expand of `input` to `sizes`.
std::vector<int64_t> ExpandShape(const std::vector<int64_t>& input,
                                 const std::vector<int64_t>& sizes);

// The channel, height and width dims of a tensor type: the layout's C, H and W
// when it has all three and one axis per dim, else the last three dims. Error
// below rank 3.
std::vector<int64_t> ChannelHeightWidth(const TensorType& type);

// The channel dim of a tensor type: the layout's C when it has one axis per
// dim, else dim 1. Error below rank 2.
int64_t ChannelAxis(const TensorType& type);

// The node classes of this family (see ORVANE_EXTERN_OP_NODE in op_common.h).
#define ORVANE_SHAPE_ALIGN_OP_NODES(X) X(PadNode, void) X(ExpandNode, void) X(CopyNode, void) \
  X(ConcatNode, void) X(PixelShuffleNode, void) X(ChannelShuffleNode, void) X(CastNode, void) \
  X(AlignAxisNode, void) X(PruneAxisNode, void)
ORVANE_SHAPE_ALIGN_OP_NODES(ORVANE_EXTERN_OP_NODE)

}  // namespace zemi
}  // namespace orvane
