/*
 * Builds the shape operations as graph nodes and infers the tensor type of each node's outputs.
 * Each constructor only stores its attributes on a new node through MakeOp. The rules are checked
 * in two places. checkNode checks connection counts and the rules of the attributes alone. Each
 * Infer function runs those attribute rules again and then weighs the attributes against the
 * input's shape. A negative extent means an unknown dim, and it is carried through rather than
 * rejected. NormalizeAxis and the shape_rules helpers are also used by shape_align.cc, and every
 * rule fails through ORVANE_REQUIRE.
 */
#include "orvane-zemi/ops/shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane-zemi/core/quantized_type.h"
#include "op_checks.h"
#include "shape_rules.h"

namespace orvane {
namespace zemi {

using shape_rules::ListText;

// ---------------------------------------------------------------------------
// Constructors

Upsample::Upsample(Value input, int64_t height, int64_t width,
                   UpsampleNode::Interpolation interpolation, bool align_corners)
    : Upsample(MakeOp<Upsample>({input}, [&](UpsampleNode& n) {
        // The attributes are stored unchecked here; UpsampleRules and InferUpsample apply their
        // rules later.
        n.height = height;
        n.width = width;
        n.interpolation = interpolation;
        n.align_corners = align_corners;
      })) {}

// dsize holds either 2 entries (height, width) or one entry per input dim, as InferResize reads
// it.
Resize::Resize(Value input, Array<int64_t> dsize, ResizeInterpolation interpolation)
    : Resize(MakeOp<Resize>({input}, [&](ResizeNode& n) {
        n.dsize = std::move(dsize);
        n.interpolation = interpolation;
      })) {}

// begin, end and stride are parallel lists with one entry per leading dim. SliceRules demands
// equal lengths and nonzero strides, and InferSlice keeps the dims past their length whole.
Slice::Slice(Value input, Array<int64_t> begin, Array<int64_t> end, Array<int64_t> stride)
    : Slice(MakeOp<Slice>({input}, [&](SliceNode& n) {
        n.begin = std::move(begin);
        n.end = std::move(end);
        n.stride = std::move(stride);
      })) {}

// sections lists each output's extent along axis. The entries must sum to that dim's extent, and
// their count fixes the number of outputs.
Split::Split(Value input, Array<int64_t> sections, int64_t axis)
    : Split(MakeOp<Split>({input}, [&](SplitNode& n) {
        n.sections = std::move(sections);
        n.axis = axis;
      })) {}

// All inputs must share one shape. dim is the position of the new axis and may equal the input
// rank, which appends it.
Stack::Stack(Array<Value> inputs, int64_t dim)
    : Stack(MakeOp<Stack>(std::move(inputs), [&](StackNode& n) { n.dim = dim; })) {}

// Makes one output per index of dim, so that dim's extent must be known before any output exists.
Unstack::Unstack(Value input, int64_t dim)
    : Unstack(MakeOp<Unstack>({input}, [&](UnstackNode& n) { n.dim = dim; })) {}

// Delegates with an undefined Layout, so InferTranspose permutes the input's own layout instead of
// taking a given one.
Transpose::Transpose(Value input, Array<int64_t> dims)
    : Transpose(std::move(input), std::move(dims), Layout()) {}

Transpose::Transpose(Value input, Array<int64_t> dims, Layout layout)
    : Transpose(MakeOp<Transpose>({input}, [&](TransposeNode& n) {
        n.dims = std::move(dims);
        n.layout = std::move(layout);
      })) {}

// order must be a permutation whose length equals the extent of dim axis; the output shape matches
// the input.
SwapOrder::SwapOrder(Value input, Array<int64_t> order, int64_t axis)
    : SwapOrder(MakeOp<SwapOrder>({input}, [&](SwapOrderNode& n) {
        n.order = std::move(order);
        n.axis = axis;
      })) {}

// Wraps shift and dim into one-entry lists. With no dim, dims is left empty, which RollRules
// accepts only together with exactly one shift.
Roll::Roll(Value input, int64_t shift, std::optional<int64_t> dim)
    : Roll(std::move(input), Array<int64_t>({shift}),
           dim ? Optional<Array<int64_t>>(Array<int64_t>({*dim})) : Optional<Array<int64_t>>()) {}

Roll::Roll(Value input, Array<int64_t> shifts, Optional<Array<int64_t>> dims)
    : Roll(MakeOp<Roll>({input}, [&](RollNode& n) {
        n.shifts = std::move(shifts);
        n.dims = std::move(dims);
      })) {}

// An empty axis list squeezes every dim of known extent 1.
Squeeze::Squeeze(Value input, Array<int64_t> axis)
    : Squeeze(MakeOp<Squeeze>({input}, [&](SqueezeNode& n) { n.axis = std::move(axis); })) {}

// In shape, a 0 copies the input extent at that position and a single -1 is inferred. An undefined
// layout keeps the input's layout only when the rank is unchanged.
Reshape::Reshape(Value input, Array<int64_t> shape, Layout layout)
    : Reshape(MakeOp<Reshape>({input}, [&](ReshapeNode& n) {
        n.shape = std::move(shape);
        n.layout = std::move(layout);
      })) {}

// ---------------------------------------------------------------------------
// Shape rules

namespace {

int64_t RankOf(const std::vector<int64_t>& shape) { return static_cast<int64_t>(shape.size()); }

// The product of `extents`, with Error on overflow.
int64_t CheckedProduct(const std::vector<int64_t>& extents) {
  // The count starts from 1, so an empty list (a rank-0 shape) yields one element. Once a zero
  // extent makes the count 0, no later multiply can overflow.
  int64_t count = 1;
  for (int64_t extent : extents) {
    // __builtin_mul_overflow returns true on overflow, so for example {1 << 32, 1 << 32} is
    // rejected.
    ORVANE_REQUIRE(!__builtin_mul_overflow(count, extent, &count),
            "the element count of {} overflows 64 bits", ListText(extents));
  }
  return count;
}

}  // namespace

// Accepts negative axes counted from the end. With rank 4, axis -1 becomes 3 and -4 becomes 0,
// while 4 and -5 fail. With rank 0, no axis is valid.
int64_t NormalizeAxis(std::string_view what, int64_t axis, int64_t rank) {
  ORVANE_REQUIRE(-rank <= axis && axis < rank, "{} {} is out of range [{}, {})", what, axis, -rank, rank);
  return axis < 0 ? axis + rank : axis;
}

// Resolves one dim of a slice. Negative begin and end count from the end, and both are clamped
// into the range the stride's direction can reach. extent is the number of indices visited. An
// unknown (negative) input extent returns the raw values with extent -1. stride must be nonzero,
// which SliceRules checks first.
SliceDim ResolveSliceDim(int64_t begin, int64_t end, int64_t stride, int64_t input_extent) {
  const int64_t d = input_extent;
  if (d < 0) return {begin, end, stride, -1};
  if (begin < 0) begin += d;
  if (end < 0) end += d;
  auto clamp = [](int64_t x, int64_t lo, int64_t hi) { return std::min(std::max(x, lo), hi); };
  uint64_t span = 0;  // distance covered in the stride's direction
  uint64_t step = 0;
  // Going forward, both bounds clamp to [0, d]. For example, d=10, begin=2, end=-1 and stride=3:
  // end becomes 9, span is 7, and extent is ceil(7/3)=3 (indices 2, 5, 8).
  if (stride > 0) {
    begin = clamp(begin, 0, d);
    end = clamp(end, 0, d);
    span = end > begin ? static_cast<uint64_t>(end - begin) : 0;
    step = static_cast<uint64_t>(stride);
  } else {
    // Going backward, begin clamps to [0, d-1] and end to [-1, d-1], where -1 lies before the
    // first index. For example, d=5, begin=-1, end=-6 and stride=-2: begin becomes 4, end becomes
    // -1, span is 5, and extent is 3 (indices 4, 2, 0).
    begin = clamp(begin, 0, d - 1);
    end = clamp(end, -1, d - 1);
    span = begin > end ? static_cast<uint64_t>(begin - end) : 0;
    step = uint64_t{0} - static_cast<uint64_t>(stride);  // |stride|, also for INT64_MIN
  }
  // Ceiling division in unsigned arithmetic. span never exceeds d, so extent lies in [0, d], and a
  // span of 0 gives 0.
  const auto extent = static_cast<int64_t>(span / step + (span % step != 0 ? 1 : 0));
  return {begin, end, stride, extent};
}

// Finds the height and width dims. They come from the layout's 'H' and 'W' when the layout is
// defined with one axis per dim, and otherwise are the last two dims. For example, rank 4 with
// layout NHWC gives (1, 2), and with no layout gives (2, 3).
std::pair<int64_t, int64_t> SpatialAxes(const TensorType& type) {
  const int64_t rank = static_cast<int64_t>(type->shape.size());
  ORVANE_REQUIRE(rank >= 2, "the input needs a height and a width, but has {} dims", rank);
  const Layout& layout = type->layout;
  if (layout.defined() && static_cast<int64_t>(layout.numAxis()) == rank && layout.has('H') &&
      layout.has('W')) {
    return {static_cast<int64_t>(layout.getIndexOf('H')),
            static_cast<int64_t>(layout.getIndexOf('W'))};
  }
  return {rank - 2, rank - 1};
}

namespace {

// The rules of a reshape target alone: entries -1 (once at most), 0 or at
// least 1. The position of its -1.
std::optional<std::size_t> ReshapeTargetRules(const std::vector<int64_t>& target) {
  std::optional<std::size_t> inferred;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const int64_t entry = target[i];
    if (entry == -1) {
      ORVANE_REQUIRE(!inferred, "shape {} has more than one -1", ListText(target));
      inferred = i;
    } else {
      // Any value below -1 is rejected. A 0 passes here and is resolved by ReshapeShape against
      // the input.
      ORVANE_REQUIRE(entry >= 0, "shape entry {} is {}; entries are -1, 0 or at least 1", i, entry);
    }
  }
  return inferred;
}

}  // namespace

// Resolves a reshape target against the input shape. A 0 copies the input extent at the same
// position, and a single -1 becomes the element count divided by the product of the other extents.
// For example, input {2, 3, 4} with target {0, -1} gives {2, 12}. If the input or the other
// extents hold an unknown, the count cannot be checked and -1 stays in place.
std::vector<int64_t> ReshapeShape(const std::vector<int64_t>& input,
                                  const std::vector<int64_t>& target) {
  std::vector<int64_t> shape = target;
  const std::optional<std::size_t> inferred = ReshapeTargetRules(target);
  for (std::size_t i = 0; i < target.size(); ++i) {
    // A 0 past the input's rank has nothing to copy and fails. A copied unknown extent makes
    // rest_known false below.
    if (target[i] != 0) continue;
    ORVANE_REQUIRE(i < input.size(), "shape entry {} is 0, but the input has no dim {}", i, i);
    shape[i] = input[i];
  }
  const bool input_known = std::all_of(input.begin(), input.end(), [](int64_t e) { return e >= 0; });
  std::vector<int64_t> rest;  // the target's extents but the inferred one
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // An empty optional compares unequal to every index, so without a -1 all extents go into rest.
    if (i != inferred) rest.push_back(shape[i]);
  }
  const bool rest_known = std::all_of(rest.begin(), rest.end(), [](int64_t e) { return e >= 0; });
  if (!input_known || !rest_known) return shape;  // the count is not known: -1 stays unknown
  const int64_t count = CheckedProduct(input);
  const int64_t rest_count = CheckedProduct(rest);
  if (inferred) {
    // Input {0, 5} with target {0, -1} puts 0 into rest, which leaves the -1 undetermined, so this
    // fails instead of dividing by zero.
    ORVANE_REQUIRE(rest_count != 0, "shape {} leaves its -1 undetermined (the other extents hold no element)",
            ListText(target));
    ORVANE_REQUIRE(count % rest_count == 0, "shape {} does not divide the {} elements of the input {}",
            ListText(target), count, ListText(input));
    shape[*inferred] = count / rest_count;
  } else {
    // Without a -1, the target must hold exactly the input's elements; for example, input {2, 3}
    // accepts {6} or {3, 2}.
    ORVANE_REQUIRE(rest_count == count, "shape {} holds {} elements, the input {} holds {}",
            ListText(shape), rest_count, ListText(input), count);
  }
  return shape;
}

// Returns the sorted dims that a squeeze removes. An empty axes list picks every dim of known
// extent 1. A given list is normalized, must not repeat a dim, and each named dim must have extent
// 1 or be unknown, so an unknown dim is removed only when it is named.
std::vector<int64_t> SqueezedDims(const std::vector<int64_t>& shape,
                                  const std::vector<int64_t>& axes) {
  const int64_t rank = RankOf(shape);
  std::vector<int64_t> dims;
  if (axes.empty()) {
    for (int64_t i = 0; i < rank; ++i) {
      if (shape[i] == 1) dims.push_back(i);
    }
    return dims;
  }
  for (int64_t axis : axes) {
    const int64_t i = NormalizeAxis("axis", axis, rank);
    ORVANE_REQUIRE(std::find(dims.begin(), dims.end(), i) == dims.end(), "axis lists dim {} twice", i);
    ORVANE_REQUIRE(shape[i] == 1 || shape[i] < 0, "dim {} has extent {}, not 1", i, shape[i]);
    dims.push_back(i);
  }
  // Sorted so callers can erase from the back without shifting indices they have yet to erase.
  std::sort(dims.begin(), dims.end());
  return dims;
}

namespace shape_rules {

// Builds an output type from the input's element type and a new shape. A defined layout is cloned
// rather than shared, and an undefined one stays undefined.
TensorType Shaped(const TensorType& input, const std::vector<int64_t>& shape,
                  const Layout& layout) {
  return TensorType(CopyElement(input), Array<int64_t>(shape),
                    layout.defined() ? Downcast<Layout>(layout.clone(2)) : Layout());
}

// Keeps the input layout only when the rank is unchanged. At a new rank, a defined layout becomes
// Layout::Default of that rank, and an undefined one stays undefined.
Layout KeptLayout(const TensorType& input, std::size_t rank) {
  const Layout& layout = input->layout;
  if (!layout.defined() || rank == input->shape.size()) return layout;
  return Layout::Default(static_cast<int64_t>(rank));
}

// For ops that move data but keep the shape: a fresh type with the input's shape and layout.
Array<TensorType> SameShape(const TensorType& input) {
  const std::vector<int64_t> shape = input->shape.toVector();
  return {Shaped(input, shape, input->layout)};
}

// Joins the inputs' shapes dim by dim, ignoring dim except. Ranks must match, and element types
// must agree up to quantization. Unknowns in input 0 are filled from later inputs, and unknowns in
// later inputs are skipped. For example, {-1, 3} and {4, 3} give {4, 3}, while {2, 3} and {4, 3}
// fail unless except is 0.
std::vector<int64_t> CommonShape(const Types& in, int64_t except) {
  ORVANE_REQUIRE(!in.empty(), "there is nothing to join");
  std::vector<int64_t> shape = in[0]->shape.toVector();
  const ScalarType& element = in[0]->element_dtype;
  for (std::size_t i = 1; i < in.size(); ++i) {
    const ScalarType& other = in[i]->element_dtype;
    // Quantized inputs may each have their own scales.
    ORVANE_REQUIRE(element.defined() == other.defined() && (!element.defined() || SameUpToQuantization(element, other)),
            "input {} has the element type {}, input 0 {}", i,
            other.defined() ? other.toString() : "none",
            element.defined() ? element.toString() : "none");
    const std::vector<int64_t> dims = in[i]->shape.toVector();
    // A rank mismatch makes same false before the loop starts, so the loop never indexes past
    // shape.
    bool same = dims.size() == shape.size();
    for (std::size_t d = 0; same && d < dims.size(); ++d) {
      // An unknown later extent, or the excepted dim, cannot conflict, so it is skipped. At
      // except, input 0's extent is left as it is.
      if (dims[d] < 0 || static_cast<int64_t>(d) == except) continue;
      same = shape[d] < 0 || shape[d] == dims[d];
      // Fills an unknown from the first input that knows it, so every later input is checked
      // against that value.
      if (shape[d] < 0) shape[d] = dims[d];
    }
    ORVANE_REQUIRE(same, "input {} has the shape {}, input 0 {}", i, ShapeText(in[i]->shape),
            ShapeText(in[0]->shape));
  }
  return shape;
}

}  // namespace shape_rules

// ---------------------------------------------------------------------------
// Type inference

namespace {

using shape_rules::KeptLayout;
using shape_rules::SameShape;
using shape_rules::Shaped;
using shape_rules::Types;

// A copy of the input's layout changed by `edit`, when it has one axis per
// dim; else as KeptLayout for the new rank.
template <typename F>
Layout MovedLayout(const TensorType& input, std::size_t rank, F&& edit) {
  const Layout& layout = input->layout;
  // A layout whose axis count differs from the rank cannot be edited per dim, so KeptLayout
  // handles it instead.
  if (!layout.defined() || layout.numAxis() != input->shape.size()) {
    return KeptLayout(input, rank);
  }
  // edit works on a clone, not on the input's own layout.
  return edit(Downcast<Layout>(layout.clone(2)));
}

// Whether `items` is a permutation of 0..n-1 (n its length).
bool IsPermutation(const std::vector<int64_t>& items) {
  // Rejects out-of-range and repeated entries. With n entries and no repeat, every value in 0..n-1
  // is hit, so no final sweep is needed. An empty list counts as a permutation.
  std::vector<bool> seen(items.size(), false);
  for (int64_t item : items) {
    if (item < 0 || item >= RankOf(items) || seen[item]) return false;
    seen[item] = true;
  }
  return true;
}

// The rules of each class's attributes alone, which its check makes too.

void UpsampleRules(const UpsampleNode& n) {
  ORVANE_REQUIRE(n.height >= 1 && n.width >= 1, "height and width must be at least 1");
}

void ResizeRules(const ResizeNode& n) {
  for (int64_t entry : n.dsize) ORVANE_REQUIRE(entry >= 1, "dsize entries must be at least 1");
}

void SliceRules(const SliceNode& n) {
  const std::size_t count = n.begin.size(), ends = n.end.size(), strides = n.stride.size();
  ORVANE_REQUIRE(ends == count && strides == count,
                 "begin, end and stride need one length, not {}, {} and {}", count, ends, strides);
  // A zero stride is rejected here because ResolveSliceDim divides by its absolute value.
  for (std::size_t i = 0; i < count; ++i) ORVANE_REQUIRE(n.stride[i] != 0, "stride {} is 0", i);
}

void SwapOrderRules(const SwapOrderNode& n) {
  // Checks order alone; InferSwapOrder also ties its length to the extent of dim axis.
  const std::vector<int64_t> order = n.order.toVector();
  ORVANE_REQUIRE(IsPermutation(order), "order {} is no permutation of 0..{}", ListText(order),
                 RankOf(order) - 1);
}

// How many sections, as many outputs as an operation may have at most.
std::size_t SectionCount(const SplitNode& n) {
  // checkNode takes the expected output count from this value, so the kMaxOperationOutputs limit
  // is checked first.
  const std::size_t count = n.sections.size();
  ORVANE_REQUIRE(count <= kMaxOperationOutputs, "{} sections would make more than {} outputs", count,
                 kMaxOperationOutputs);
  return count;
}

// The sections' sum.
int64_t SplitRules(const SplitNode& n) {
  // Zero-sized sections are allowed; for example, {2, 0, 3} sums to 5.
  ORVANE_REQUIRE(n.sections.size() != 0, "sections is empty");
  // Called only for its check; the count is not needed here.
  SectionCount(n);
  int64_t total = 0;
  for (int64_t section : n.sections) {
    ORVANE_REQUIRE(section >= 0, "sections must not be negative");
    ORVANE_REQUIRE(!__builtin_add_overflow(total, section, &total), "sections overflow 64 bits");
  }
  return total;
}

void RollRules(const RollNode& n) {
  const std::size_t shifts = n.shifts.size();
  // An absent or empty dims means a single shift; otherwise each dim pairs with one shift.
  if (!n.dims.has_value() || n.dims.value().empty()) {
    ORVANE_REQUIRE(shifts == 1, "without dims, shifts needs one entry, not {}", shifts);
  } else {
    ORVANE_REQUIRE(shifts == n.dims.value().size(), "shifts has {} entries for {} dims", shifts,
                   n.dims.value().size());
  }
}

Array<TensorType> InferUpsample(const UpsampleNode& n, const Types& in) {
  UpsampleRules(n);
  // Only height and width change; a rank below 2 fails in SpatialAxes.
  const auto [h, w] = SpatialAxes(in[0]);
  std::vector<int64_t> shape = in[0]->shape.toVector();
  shape[h] = n.height;
  shape[w] = n.width;
  return {Shaped(in[0], shape, KeptLayout(in[0], shape.size()))};
}

Array<TensorType> InferResize(const ResizeNode& n, const Types& in) {
  ResizeRules(n);
  const std::vector<int64_t> dsize = n.dsize.toVector();
  std::vector<int64_t> shape = in[0]->shape.toVector();
  // Two entries set height and width only; any other count must name every dim.
  if (dsize.size() == 2) {
    const auto [h, w] = SpatialAxes(in[0]);
    shape[h] = dsize[0];
    shape[w] = dsize[1];
  } else {
    ORVANE_REQUIRE(dsize.size() == shape.size(),
            "dsize needs 2 entries (height, width) or one per dim ({}), not {}", shape.size(),
            dsize.size());
    shape = dsize;
  }
  return {Shaped(in[0], shape, KeptLayout(in[0], shape.size()))};
}

Array<TensorType> InferSlice(const SliceNode& n, const Types& in) {
  SliceRules(n);
  const std::vector<int64_t> begin = n.begin.toVector(), end = n.end.toVector(),
                             stride = n.stride.toVector();
  std::vector<int64_t> shape = in[0]->shape.toVector();
  // Fewer entries than dims is allowed: the trailing dims are kept whole.
  ORVANE_REQUIRE(begin.size() <= shape.size(), "begin, end and stride have {} entries for {} dims",
          begin.size(), shape.size());
  for (std::size_t i = 0; i < begin.size(); ++i) {
    // ResolveSliceDim returns -1 for an unknown extent, so an unknown stays unknown.
    shape[i] = ResolveSliceDim(begin[i], end[i], stride[i], shape[i]).extent;
  }
  return {Shaped(in[0], shape, KeptLayout(in[0], shape.size()))};
}

Array<TensorType> InferTranspose(const TransposeNode& n, const Types& in) {
  const std::vector<int64_t> input = in[0]->shape.toVector();
  const int64_t rank = RankOf(input);
  std::vector<int64_t> perm;
  // Entries are normalized first, so dims {-1, 0} on rank 2 means {1, 0}. The permutation check
  // then rejects repeats and wrong counts.
  for (int64_t dim : n.dims.toVector()) perm.push_back(NormalizeAxis("dims entry", dim, rank));
  ORVANE_REQUIRE(RankOf(perm) == rank && IsPermutation(perm), "dims must name each of the {} dims once",
          rank);
  std::vector<int64_t> shape;
  // Output dim k takes the extent of input dim perm[k]. For example, input {2, 3, 4} with perm {2,
  // 0, 1} gives {4, 2, 3}.
  for (int64_t dim : perm) shape.push_back(input[dim]);
  Layout layout;
  // An explicit layout replaces the input's layout, and only its axis count is checked.
  if (n.layout.defined()) {
    ORVANE_REQUIRE(static_cast<int64_t>(n.layout.numAxis()) == rank,
            "layout {} needs one axis per dim ({})", n.layout.toString(), rank);
    layout = n.layout;
  } else {
    // Otherwise the input layout's axes are reordered the same way as the dims. For example, NCHW
    // with perm {0, 2, 3, 1} gives NHWC.
    layout = MovedLayout(in[0], perm.size(), [&](const Layout& from) {
      Array<AxisName> axes;
      for (int64_t dim : perm) axes.push_back(from[dim]);
      return Layout(axes);
    });
  }
  return {Shaped(in[0], shape, std::move(layout))};
}

Array<TensorType> InferSwapOrder(const SwapOrderNode& n, const Types& in) {
  const std::vector<int64_t> shape = in[0]->shape.toVector();
  // The axis is checked before SwapOrderRules, so a bad axis is reported ahead of a bad order.
  const int64_t axis = NormalizeAxis("axis", n.axis, RankOf(shape));
  SwapOrderRules(n);
  const std::vector<int64_t> order = n.order.toVector();
  // order permutes the indices along dim axis, so its length must equal that extent when the
  // extent is known.
  ORVANE_REQUIRE(shape[axis] < 0 || shape[axis] == RankOf(order),
          "order has {} entries for the extent {} of dim {}", order.size(), shape[axis], axis);
  return SameShape(in[0]);
}

Array<TensorType> InferSplit(const SplitNode& n, const Types& in) {
  const std::vector<int64_t> shape = in[0]->shape.toVector();
  const int64_t axis = NormalizeAxis("axis", n.axis, RankOf(shape));
  const std::vector<int64_t> sections = n.sections.toVector();
  const int64_t total = SplitRules(n);
  // If the split dim is unknown, the sum check is skipped, and each output still takes its
  // section's extent.
  ORVANE_REQUIRE(shape[axis] < 0 || total == shape[axis], "sections add up to {}, but dim {} has {}",
          total, axis, shape[axis]);
  Array<TensorType> types;
  for (int64_t section : sections) {
    std::vector<int64_t> piece = shape;
    piece[axis] = section;
    types.push_back(Shaped(in[0], piece, KeptLayout(in[0], piece.size())));
  }
  return types;
}

Array<TensorType> InferStack(const StackNode& n, const Types& in) {
  ORVANE_REQUIRE(!in.empty(), "there is nothing to stack");
  std::vector<int64_t> shape = shape_rules::CommonShape(in);
  // Normalized against rank + 1 because the new axis may go after the last dim; on rank 2, dim -1
  // becomes 2.
  const int64_t dim = NormalizeAxis("dim", n.dim, RankOf(shape) + 1);
  // The new axis holds one entry per input. For example, three {2, 3} inputs stacked at dim 0 give
  // {3, 2, 3}.
  shape.insert(shape.begin() + dim, static_cast<int64_t>(in.size()));
  return {Shaped(in[0], shape, KeptLayout(in[0], shape.size()))};
}

Array<TensorType> InferUnstack(const UnstackNode& n, const Types& in) {
  std::vector<int64_t> shape = in[0]->shape.toVector();
  const int64_t axis = NormalizeAxis("dim", n.dim, RankOf(shape));
  // The extent fixes the number of outputs, so it must be known and at most kMaxOperationOutputs.
  // An extent of 0 yields no outputs.
  const int64_t count = shape[axis];
  ORVANE_REQUIRE(count >= 0, "dim {} has no known extent", n.dim);
  ORVANE_REQUIRE(static_cast<uint64_t>(count) <= kMaxOperationOutputs,
          "dim {} has extent {}: unstacking it would make more than {} outputs", n.dim, count,
          kMaxOperationOutputs);
  shape.erase(shape.begin() + axis);
  // Removes the unstacked axis from the layout as well, when the layout has one axis per dim.
  const Layout layout = MovedLayout(in[0], shape.size(), [&](Layout from) {
    from.eraseAxis(axis);
    return from;
  });
  Array<TensorType> types;
  for (int64_t i = 0; i < count; ++i) types.push_back(Shaped(in[0], shape, layout));
  return types;
}

Array<TensorType> InferRoll(const RollNode& n, const Types& in) {
  const int64_t rank = static_cast<int64_t>(in[0]->shape.size());
  RollRules(n);
  if (n.dims.has_value()) {
    // dims entries are only range-checked. The output keeps the input's shape, so the normalized
    // values are not used.
    for (int64_t dim : n.dims.value()) NormalizeAxis("dims entry", dim, rank);
  }
  return SameShape(in[0]);
}

Array<TensorType> InferSqueeze(const SqueezeNode& n, const Types& in) {
  std::vector<int64_t> shape = in[0]->shape.toVector();
  const std::vector<int64_t> removed = SqueezedDims(shape, n.axis.toVector());
  // Erasing from the back keeps the earlier indices in removed valid. For example, squeezing dims
  // {0, 2} of {1, 5, 1} gives {5}.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) shape.erase(shape.begin() + *it);
  Layout layout = MovedLayout(in[0], shape.size(), [&](Layout from) {
    // The layout loses the same axes, also from the back.
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) from.eraseAxis(*it);
    return from;
  });
  return {Shaped(in[0], shape, std::move(layout))};
}

Array<TensorType> InferReshape(const ReshapeNode& n, const Types& in) {
  const std::vector<int64_t> shape = ReshapeShape(in[0]->shape.toVector(), n.shape.toVector());
  Layout layout;
  // An explicit layout must match the new rank. Otherwise KeptLayout keeps the input's layout only
  // when the rank stays the same.
  if (n.layout.defined()) {
    ORVANE_REQUIRE(n.layout.numAxis() == shape.size(), "layout {} needs one axis per dim of the shape",
            n.layout.toString());
    layout = n.layout;
  } else {
    layout = KeptLayout(in[0], shape.size());
  }
  return {Shaped(in[0], shape, std::move(layout))};
}

}  // namespace

namespace detail {

// One value in and one out (Split: one per section; Unstack: one per index
// of its dim, none while untyped; Stack: any values in), and the rules of the
// attributes alone. Transpose, Squeeze and the remaining rules weigh their
// axes against the input's shape.
void checkNode(const UpsampleNode& node) { CheckOneOutput(node, 1, UpsampleRules); }
void checkNode(const ResizeNode& node) { CheckOneOutput(node, 1, ResizeRules); }
void checkNode(const SliceNode& node) { CheckOneOutput(node, 1, SliceRules); }
// The expected output count comes from sections. The sum rules run only when RulesApply(node)
// holds.
void checkNode(const SplitNode& node) {
  CheckConnections(node, Arity::Exactly(1), Arity::Exactly(SectionCount(node)));
  if (RulesApply(node)) SplitRules(node);
}
void checkNode(const StackNode& node) {
  CheckConnections(node, Arity::AtLeast(1), Arity::Exactly(1));
}
// The output count depends on the input extent, which is unknown here, so only an upper bound is
// checked.
void checkNode(const UnstackNode& node) {
  CheckConnections(node, Arity::Exactly(1), Arity::AtMost(kMaxOperationOutputs));
}
void checkNode(const TransposeNode& node) { CheckOneOutput(node, 1); }
void checkNode(const SwapOrderNode& node) { CheckOneOutput(node, 1, SwapOrderRules); }
void checkNode(const RollNode& node) { CheckOneOutput(node, 1, RollRules); }
void checkNode(const SqueezeNode& node) { CheckOneOutput(node, 1); }
void checkNode(const ReshapeNode& node) {
  // Only the target's own entries are checked. Resolving 0 and -1 needs the input and happens in
  // InferReshape.
  CheckOneOutput(node, 1, [](const ReshapeNode& n) { ReshapeTargetRules(n.shape.toVector()); });
}

}  // namespace detail

namespace {

// Each node kind is registered with its inference function wrapped by InferByRules.
ORVANE_REGISTER_OP(UpsampleNode, InferByRules<UpsampleNode>(InferUpsample));
ORVANE_REGISTER_OP(ResizeNode, InferByRules<ResizeNode>(InferResize));
ORVANE_REGISTER_OP(SliceNode, InferByRules<SliceNode>(InferSlice));
// Untyped: one untyped piece per section.
ORVANE_REGISTER_OP(SplitNode, InferByRules<SplitNode>(InferSplit, [](const SplitNode& n) {
                             return n.sections.size();
                           }));
ORVANE_REGISTER_OP(StackNode, InferByRules<StackNode>(InferStack, 0));
// Untyped: no outputs, their number is not known.
ORVANE_REGISTER_OP(UnstackNode, InferByRules<UnstackNode>(InferUnstack, [](const UnstackNode&) {
                             return std::size_t{0};
                           }));
ORVANE_REGISTER_OP(TransposeNode, InferByRules<TransposeNode>(InferTranspose));
ORVANE_REGISTER_OP(SwapOrderNode, InferByRules<SwapOrderNode>(InferSwapOrder));
ORVANE_REGISTER_OP(RollNode, InferByRules<RollNode>(InferRoll));
ORVANE_REGISTER_OP(SqueezeNode, InferByRules<SqueezeNode>(InferSqueeze));
ORVANE_REGISTER_OP(ReshapeNode, InferByRules<ReshapeNode>(InferReshape));

}  // namespace

ORVANE_SHAPE_OP_NODES(ORVANE_INSTANTIATE_OP_NODE)

}  // namespace zemi
}  // namespace orvane
