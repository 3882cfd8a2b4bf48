/*
 * Builds the padding, expanding, joining, channel-rearranging, cast and axis-alignment operations
 * as graph nodes and infers their output types. Like the other shape ops, they use two stages:
 * checkNode checks connections and attribute rules, and the Infer functions repeat those rules and
 * weigh the attributes against the input shape. AlignAxis rounds chosen dims up to a multiple of a
 * unit and records each grown dim in the tensor's merged distributions. PruneAxis reads such
 * distributions and shrinks dims to their valid count. AlignedUnit holds one list of dims and one
 * of units, and it is registered so that nodes read from network files pass the same check.
 */
#include "orvane-zemi/ops/shape_align.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "orvane-zemi/core/network.h"
#include "../node_checks.h"
#include "op_checks.h"
#include "shape_rules.h"

namespace orvane {
namespace zemi {

using shape_rules::ListText;

// ---------------------------------------------------------------------------
// Constructors

ScalarImm PadNode::ZeroValue() { return IntImm(0, make_host_mem()); }

// padding is flat, with two entries per dim in dim order, as PadPairs reads it. Entries may be
// negative as long as no known dim falls below 0.
Pad::Pad(Value input, Array<int64_t> padding, PadNode::Mode mode, ScalarImm value)
    : Pad(MakeOp<Pad>({input}, [&](PadNode& n) {
        n.padding = std::move(padding);
        n.mode = mode;
        n.value = std::move(value);
      })) {}

// sizes aligns with the input's trailing dims; a -1 keeps the input extent under it.
Expand::Expand(Value input, Array<int64_t> sizes)
    : Expand(MakeOp<Expand>({input}, [&](ExpandNode& n) { n.sizes = std::move(sizes); })) {}

Copy::Copy(Value input) : Copy(MakeOp<Copy>({input})) {}

// Among negative axes, only -1 is accepted, and it means the last dim.
Concat::Concat(Array<Value> inputs, int64_t axis)
    : Concat(MakeOp<Concat>(std::move(inputs), [&](ConcatNode& n) { n.axis = axis; })) {}

// In shape terms, divides the channels by upscale_factor squared and multiplies height and width
// by upscale_factor.
PixelShuffle::PixelShuffle(Value input, int64_t upscale_factor)
    : PixelShuffle(MakeOp<PixelShuffle>(
          {input}, [&](PixelShuffleNode& n) { n.upscale_factor = upscale_factor; })) {}

ChannelShuffle::ChannelShuffle(Value input, int64_t groups)
    : ChannelShuffle(
          MakeOp<ChannelShuffle>({input}, [&](ChannelShuffleNode& n) { n.groups = groups; })) {}

// Only target_dtype's element type is used; the shape and layout come from the input.
Cast::Cast(Value input, TensorType target_dtype)
    : Cast(MakeOp<Cast>({input}, [&](CastNode& n) { n.target_dtype = std::move(target_dtype); })) {}

namespace {

// Error unless `index` and `unit` have one length and every unit is >= 1.
void CheckAlignedUnit(const Array<int64_t>& index, const Array<int64_t>& unit) {
  ORVANE_REQUIRE(index.size() == unit.size(), "AlignedUnit: index {} and unit {} differ in length",
          ListText(index.toVector()), ListText(unit.toVector()));
  for (int64_t u : unit.toVector()) ORVANE_REQUIRE(u >= 1, "AlignedUnit: unit {} is below 1", u);
}

}  // namespace

void detail::checkNode(const AlignedUnitNode& node) {
  // The constructor only assigns defined lists, so this check matters for nodes built another way,
  // such as those read from network files.
  ORVANE_REQUIRE(node.index.defined() && node.unit.defined(), "AlignedUnit: index or unit is missing");
  CheckAlignedUnit(node.index, node.unit);
}

// Builds into a local handle and checks it before assigning to *this, so a failed check leaves
// this object as it was.
AlignedUnit::AlignedUnit(Array<int64_t> index, Array<int64_t> unit) {
  AlignedUnit made = MakeHandle<AlignedUnit>();
  // An empty handle is an empty list.
  if (index.defined()) made->index = std::move(index);
  if (unit.defined()) made->unit = std::move(unit);
  detail::checkNode(*made.get());
  *this = std::move(made);
}

std::string AlignedUnitNode::toText() const {
  return fmt::format("AlignedUnit(index={}, unit={})", ListText(index.toVector()),
                     ListText(unit.toVector()));
}

// Each AlignedUnit pairs dims with the unit their extent is rounded up to.
AlignAxis::AlignAxis(Value input, Array<AlignedUnit> aligned_units)
    : AlignAxis(MakeOp<AlignAxis>(
          {input}, [&](AlignAxisNode& n) { n.aligned_units = std::move(aligned_units); })) {}

// index names entries of the input's merged distributions, not dims.
PruneAxis::PruneAxis(Value input, Array<int64_t> index)
    : PruneAxis(MakeOp<PruneAxis>({input}, [&](PruneAxisNode& n) { n.index = std::move(index); })) {}

// ---------------------------------------------------------------------------
// Shape rules

std::vector<std::pair<int64_t, int64_t>> PadPairs(const std::vector<int64_t>& padding,
                                                  std::size_t rank) {
  // Splits the flat list into per-dim pairs. For example, rank 2 with {1, 2, 3, 4} gives (1, 2)
  // for dim 0 and (3, 4) for dim 1.
  ORVANE_REQUIRE(padding.size() == 2 * rank, "padding needs a (before, after) pair per dim ({} entries), not {}",
          2 * rank, padding.size());
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (std::size_t i = 0; i < rank; ++i) pairs.emplace_back(padding[2 * i], padding[2 * i + 1]);
  return pairs;
}

namespace {

// The rules of each class's attributes alone, which its check makes too.

void ExpandRules(const std::vector<int64_t>& sizes) {
  for (std::size_t j = 0; j < sizes.size(); ++j) {
    // -1 keeps the input extent, and 0 is allowed.
    ORVANE_REQUIRE(sizes[j] >= -1, "sizes entry {} is {}; entries are -1 or at least 0", j, sizes[j]);
  }
}

// upscale_factor squared.
int64_t PixelShuffleRules(const PixelShuffleNode& n) {
  // Returns r squared so callers need not repeat the overflow check; r=2 gives 4.
  const int64_t r = n.upscale_factor;
  ORVANE_REQUIRE(r >= 1, "upscale_factor must be at least 1");
  int64_t blocks = 0;
  ORVANE_REQUIRE(!__builtin_mul_overflow(r, r, &blocks), "upscale_factor squared overflows 64 bits");
  return blocks;
}

void ChannelShuffleRules(const ChannelShuffleNode& n) {
  ORVANE_REQUIRE(n.groups >= 1, "groups must be at least 1");
}

void CastRules(const CastNode& n) {
  ORVANE_REQUIRE(n.target_dtype.defined() && n.target_dtype->element_dtype.defined(),
                 "target_dtype has no element type");
}

void AlignAxisRules(const AlignAxisNode& n) {
  for (const AlignedUnit& unit : n.aligned_units) {
    // An empty handle in the list fails here before its fields are read.
    ORVANE_REQUIRE(unit.defined(), "aligned_units holds an empty AlignedUnit");
    CheckAlignedUnit(unit->index, unit->unit);
  }
}

}  // namespace

// Resolves each -1 to the input extent under it, aligning sizes with the input's trailing dims,
// then broadcasts the input against that target. For example, input {3, 1} with sizes {2, -1, 4}:
// lead is 1, entry 1 sits over input dim 0 and becomes 3, and the target {2, 3, 4} is broadcast
// against {3, 1}.
std::vector<int64_t> ExpandShape(const std::vector<int64_t>& input,
                                 const std::vector<int64_t>& sizes) {
  ExpandRules(sizes);
  std::vector<int64_t> target = sizes;
  const auto lead = static_cast<int64_t>(sizes.size()) - static_cast<int64_t>(input.size());
  for (std::size_t j = 0; j < sizes.size(); ++j) {
    const int64_t i = static_cast<int64_t>(j) - lead;  // the input dim under entry j
    if (sizes[j] == -1) {
      // A -1 in a leading entry has no input dim under it; for example, sizes {-1, 3} on a rank-1
      // input fails.
      ORVANE_REQUIRE(i >= 0, "sizes entry {} is -1, but the input has no dim there", j);
      target[j] = input[i];
    }
  }
  const std::optional<Array<int64_t>> shape =
      TryBroadcastShapes({Array<int64_t>(input), Array<int64_t>(target)});
  // Any pair that TryBroadcastShapes rejects fails here.
  ORVANE_REQUIRE(shape.has_value(), "sizes {} do not broadcast with the input {}", ListText(sizes),
          ListText(input));
  return shape->toVector();
}

// Uses the channel, height and width dims from a layout that is defined with one axis per dim and
// has 'C', 'H' and 'W'. Otherwise uses the last three dims; for example, rank 4 without a layout
// gives {1, 2, 3}.
std::vector<int64_t> ChannelHeightWidth(const TensorType& type) {
  const auto rank = static_cast<int64_t>(type->shape.size());
  ORVANE_REQUIRE(rank >= 3, "the input needs channels, a height and a width, but has {} dims", rank);
  const Layout& layout = type->layout;
  if (layout.defined() && static_cast<int64_t>(layout.numAxis()) == rank && layout.has('C') &&
      layout.has('H') && layout.has('W')) {
    return {static_cast<int64_t>(layout.getIndexOf('C')), static_cast<int64_t>(layout.getIndexOf('H')),
            static_cast<int64_t>(layout.getIndexOf('W'))};
  }
  return {rank - 3, rank - 2, rank - 1};
}

// Uses the layout's 'C' when the layout is defined with one axis per dim. Otherwise falls back to
// dim 1, unlike ChannelHeightWidth, whose fallback counts from the end.
int64_t ChannelAxis(const TensorType& type) {
  const auto rank = static_cast<int64_t>(type->shape.size());
  ORVANE_REQUIRE(rank >= 2, "the input needs a channel dim, but has {} dims", rank);
  const Layout& layout = type->layout;
  if (layout.defined() && static_cast<int64_t>(layout.numAxis()) == rank && layout.has('C')) {
    return static_cast<int64_t>(layout.getIndexOf('C'));
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Type inference

namespace {

using shape_rules::KeptLayout;
using shape_rules::SameShape;
using shape_rules::Shaped;
using shape_rules::Types;

int64_t CheckedMul(int64_t a, int64_t b, std::string_view what) {
  int64_t result = 0;
  // what names the quantity in the error message.
  ORVANE_REQUIRE(!__builtin_mul_overflow(a, b, &result), "{} overflows 64 bits", what);
  return result;
}

Array<TensorType> InferPad(const PadNode& n, const Types& in) {
  std::vector<int64_t> shape = in[0]->shape.toVector();
  const auto pairs = PadPairs(n.padding.toVector(), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const int64_t d = shape[i];
    const auto [before, after] = pairs[i];
    if (d < 0) continue;  // unknown: stays unknown
    // REFLECTION needs each side's pad below the extent, and SYMMETRIC needs it at most equal to
    // the extent. Other modes have no bound here.
    for (int64_t pad : {before, after}) {
      if (n.mode == PadNode::Mode::REFLECTION) {
        ORVANE_REQUIRE(pad < d, "REFLECTION pads dim {} by {}, which needs an extent above {}, not {}", i,
                pad, pad, d);
      } else if (n.mode == PadNode::Mode::SYMMETRIC) {
        ORVANE_REQUIRE(pad <= d, "SYMMETRIC pads dim {} by {}, more than its extent {}", i, pad, d);
      }
    }
    int64_t extent = 0;
    // Negative pads shrink the dim. For example, extent 5 padded by (-2, -3) gives 0, while (-3,
    // -3) fails below.
    ORVANE_REQUIRE(!__builtin_add_overflow(d, before, &extent) &&
                !__builtin_add_overflow(extent, after, &extent),
            "dim {} padded by ({}, {}) overflows 64 bits", i, before, after);
    ORVANE_REQUIRE(extent >= 0, "dim {} of extent {} padded by ({}, {}) falls below 0", i, d, before,
            after);
    shape[i] = extent;
  }
  // The rank is unchanged, so the input layout passes through.
  return {Shaped(in[0], shape, in[0]->layout)};
}

Array<TensorType> InferExpand(const ExpandNode& n, const Types& in) {
  const std::vector<int64_t> shape = ExpandShape(in[0]->shape.toVector(), n.sizes.toVector());
  return {Shaped(in[0], shape, KeptLayout(in[0], shape.size()))};
}

Array<TensorType> InferConcat(const ConcatNode& n, const Types& in) {
  ORVANE_REQUIRE(!in.empty(), "there is nothing to join");
  const auto rank = static_cast<int64_t>(in[0]->shape.size());
  ORVANE_REQUIRE(n.axis >= -1 && n.axis < rank, "axis {} is out of range [-1, {})", n.axis, rank);
  const int64_t axis = n.axis < 0 ? rank - 1 : n.axis;
  // CommonShape checks every other dim and leaves input 0's extent at axis; the loop below
  // replaces it with the sum.
  std::vector<int64_t> shape = shape_rules::CommonShape(in, axis);
  int64_t total = 0;
  for (const TensorType& t : in) {
    const int64_t extent = t->shape[axis];
    // Once any extent is unknown, the total stays -1. For example, extents {2, -1, 3} give -1, and
    // {2, 4} give 6.
    if (total < 0 || extent < 0) {
      total = -1;  // unknown
    } else {
      ORVANE_REQUIRE(!__builtin_add_overflow(total, extent, &total), "dim {} overflows 64 bits", axis);
    }
  }
  shape[axis] = total;
  return {Shaped(in[0], shape, in[0]->layout)};
}

Array<TensorType> InferPixelShuffle(const PixelShuffleNode& n, const Types& in) {
  const int64_t r = n.upscale_factor;
  const int64_t blocks = PixelShuffleRules(n);
  std::vector<int64_t> shape = in[0]->shape.toVector();
  const std::vector<int64_t> chw = ChannelHeightWidth(in[0]);
  int64_t& c = shape[chw[0]];
  // For example, r=2 with {1, 8, 3, 5} and no layout: the channels become 8/4=2, height 6 and
  // width 10, giving {1, 2, 6, 10}.
  if (c >= 0) {
    ORVANE_REQUIRE(c % blocks == 0, "the {} channels do not divide by upscale_factor squared ({})", c,
            blocks);
    c /= blocks;
  }
  // Unknown height or width stays unknown.
  for (int64_t dim : {chw[1], chw[2]}) {
    if (shape[dim] >= 0) shape[dim] = CheckedMul(shape[dim], r, "the output extent");
  }
  return {Shaped(in[0], shape, in[0]->layout)};
}

Array<TensorType> InferChannelShuffle(const ChannelShuffleNode& n, const Types& in) {
  ChannelShuffleRules(n);
  const int64_t c = in[0]->shape[ChannelAxis(in[0])];
  ORVANE_REQUIRE(c < 0 || c % n.groups == 0, "the {} channels do not divide into {} groups", c, n.groups);
  return SameShape(in[0]);
}

Array<TensorType> InferCast(const CastNode& n, const Types& in) {
  CastRules(n);
  // Keeps everything of the input type except the element type.
  TensorType out = CopyType(in[0]);
  out.setElementDtype(CopyElement(n.target_dtype));
  return {out};
}

// The index of the distribution among `distrs` over exactly dim `axis` of a
// tensor of `rank` dims; -1 when there is none.
int64_t DistrOver(const std::vector<MergedAxisDistr>& distrs, int64_t axis, int64_t rank) {
  for (std::size_t i = 0; i < distrs.size(); ++i) {
    const std::vector<int64_t> axes = distrs[i]->merged_axis.toVector();
    // A merged axis may be negative and is normalized against rank; a distribution that merges
    // several axes never matches.
    if (axes.size() == 1 && (axes[0] < 0 ? axes[0] + rank : axes[0]) == axis) {
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

std::vector<MergedAxisDistr> CopiedDistrs(const TensorType& type) {
  std::vector<MergedAxisDistr> distrs;
  for (const MergedAxisDistr& d : type->merged_distrs) {
    // Cloned so that appends in InferAlignAxis work on copies, not on the input type's own
    // distributions.
    distrs.push_back(Downcast<MergedAxisDistr>(d.clone(2)));
  }
  return distrs;
}

Array<TensorType> InferAlignAxis(const AlignAxisNode& n, const Types& in) {
  std::vector<int64_t> shape = in[0]->shape.toVector();
  const auto rank = static_cast<int64_t>(shape.size());
  std::vector<MergedAxisDistr> distrs = CopiedDistrs(in[0]);
  std::vector<int64_t> seen;
  AlignAxisRules(n);
  for (const AlignedUnit& unit : n.aligned_units) {
    const std::vector<int64_t> index = unit->index.toVector(), units = unit->unit.toVector();
    for (std::size_t k = 0; k < index.size(); ++k) {
      // seen spans all units, so each dim may be aligned by only one entry in the whole list.
      const int64_t axis = NormalizeAxis("index entry", index[k], rank);
      ORVANE_REQUIRE(std::find(seen.begin(), seen.end(), axis) == seen.end(), "dim {} is aligned twice",
              axis);
      seen.push_back(axis);
      const int64_t d = shape[axis];
      if (d < 0) continue;
      // Rounds up to a multiple of the unit. For example, extent 10 with unit 4 gives 3*4=12,
      // while 12 with unit 4 stays 12 and changes no distribution.
      const int64_t grown =
          CheckedMul((d / units[k]) + (d % units[k] != 0 ? 1 : 0), units[k], "the aligned extent");
      if (grown == d) continue;
      const int64_t existing = DistrOver(distrs, axis, rank);
      // An existing single-axis distribution must already cover the old extent; the grown - d
      // extra entries are appended with the flag false.
      if (existing >= 0) {
        MergedAxisDistr& distr = distrs[existing];
        ORVANE_REQUIRE(static_cast<int64_t>(distr.totalNum()) == d,
                "the distribution over dim {} has {} entries for its extent {}", axis,
                distr.totalNum(), d);
        distr.append(grown - d, false);
      } else {
        // With no distribution over this dim, a new one is made from d and true, then gets grown -
        // d entries appended with false.
        MergedAxisDistr distr(Array<int64_t>({axis}), d, true);
        distr.append(grown - d, false);
        distrs.push_back(distr);
      }
      shape[axis] = grown;
    }
  }
  TensorType out = Shaped(in[0], shape, in[0]->layout);
  // The output carries the updated distributions, which PruneAxis can later read.
  out.setMergedDistrs(Array<MergedAxisDistr>(distrs));
  return {out};
}

Array<TensorType> InferPruneAxis(const PruneAxisNode& n, const Types& in) {
  const std::vector<int64_t> input = in[0]->shape.toVector();
  std::vector<int64_t> shape = input;
  const auto rank = static_cast<int64_t>(shape.size());
  const std::vector<MergedAxisDistr> distrs = CopiedDistrs(in[0]);
  const auto count = static_cast<int64_t>(distrs.size());
  std::vector<int64_t> pruned, axes;
  for (int64_t entry : n.index.toVector()) {
    // index entries address merged_distrs, normalized against their count, not against the rank.
    const int64_t i = NormalizeAxis("index entry", entry, count);
    ORVANE_REQUIRE(std::find(pruned.begin(), pruned.end(), i) == pruned.end(),
            "index names merged_distrs[{}] twice", i);
    pruned.push_back(i);
    const std::vector<int64_t> merged = distrs[i]->merged_axis.toVector();
    // Only single-axis distributions can be pruned, and each dim only once.
    ORVANE_REQUIRE(merged.size() == 1, "merged_distrs[{}] merges {} axes, not one", i, merged.size());
    const int64_t axis = NormalizeAxis("merged axis", merged[0], rank);
    ORVANE_REQUIRE(std::find(axes.begin(), axes.end(), axis) == axes.end(), "dim {} is pruned twice",
            axis);
    axes.push_back(axis);
    const auto entries = static_cast<int64_t>(distrs[i].totalNum());
    // The distribution must cover the dim's extent when that extent is known; the dim then takes
    // the distribution's totalValidNum.
    ORVANE_REQUIRE(input[axis] < 0 || entries == input[axis],
            "merged_distrs[{}] has {} entries for the extent {} of dim {}", i, entries,
            input[axis], axis);
    shape[axis] = static_cast<int64_t>(distrs[i].totalValidNum());
  }
  Array<MergedAxisDistr> kept;
  // The distributions used here are dropped from the output; the rest are kept in order.
  for (int64_t i = 0; i < count; ++i) {
    if (std::find(pruned.begin(), pruned.end(), i) == pruned.end()) kept.push_back(distrs[i]);
  }
  TensorType out = Shaped(in[0], shape, in[0]->layout);
  out.setMergedDistrs(kept);
  return {out};
}

}  // namespace

namespace detail {

// One value in and one out (Concat: any values in), and the rules of the
// attributes alone; Pad, Concat and PruneAxis weigh theirs against the
// input's shape.
void checkNode(const PadNode& node) { CheckOneOutput(node, 1); }
void checkNode(const ExpandNode& node) {
  CheckOneOutput(node, 1, [](const ExpandNode& n) { ExpandRules(n.sizes.toVector()); });
}
void checkNode(const CopyNode& node) { CheckOneOutput(node, 1); }
// Only the input count is checked here; the shapes are compared in InferConcat.
void checkNode(const ConcatNode& node) {
  CheckConnections(node, Arity::AtLeast(1), Arity::Exactly(1));
}
void checkNode(const PixelShuffleNode& node) { CheckOneOutput(node, 1, PixelShuffleRules); }
void checkNode(const ChannelShuffleNode& node) { CheckOneOutput(node, 1, ChannelShuffleRules); }
void checkNode(const CastNode& node) { CheckOneOutput(node, 1, CastRules); }
void checkNode(const AlignAxisNode& node) { CheckOneOutput(node, 1, AlignAxisRules); }
// PruneAxis's index needs the input's distributions, so only connections are checked here.
void checkNode(const PruneAxisNode& node) { CheckOneOutput(node, 1); }

}  // namespace detail

namespace {

ORVANE_REGISTER_OP(PadNode, InferByRules<PadNode>(InferPad));
ORVANE_REGISTER_OP(ExpandNode, InferByRules<ExpandNode>(InferExpand));
// Copy leaves the type unchanged, so the shared InferSameType is used.
ORVANE_REGISTER_OP(CopyNode, InferSameType);
ORVANE_REGISTER_OP(ConcatNode, InferByRules<ConcatNode>(InferConcat, 0));
ORVANE_REGISTER_OP(PixelShuffleNode, InferByRules<PixelShuffleNode>(InferPixelShuffle));
ORVANE_REGISTER_OP(ChannelShuffleNode, InferByRules<ChannelShuffleNode>(InferChannelShuffle));
ORVANE_REGISTER_OP(CastNode, InferByRules<CastNode>(InferCast));
ORVANE_REGISTER_OP(AlignAxisNode, InferByRules<AlignAxisNode>(InferAlignAxis));
ORVANE_REGISTER_OP(PruneAxisNode, InferByRules<PruneAxisNode>(InferPruneAxis));

// Network files hold AlignedUnit nodes inside AlignAxis; one read from a file
// must keep the constructor's rules.
const bool kAlignedUnitRegistered = RegisterObjectNodeType(
    TypeKeyOf<AlignedUnitNode>(), [] { return ObjectRef(MakeHandle<AlignedUnit>()); },
    detail::NodeCheckOf<AlignedUnitNode>());

}  // namespace

ORVANE_SHAPE_ALIGN_OP_NODES(ORVANE_INSTANTIATE_OP_NODE)

}  // namespace zemi
}  // namespace orvane
