// Shape operators in the library: the shape rules, the reflection of their
// attributes (enumerations by name, optional arrays, layouts) and validation.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane-zemi/ops/shape.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace {

using testing_support::FieldReduceVisitor;
using testing_support::fieldInfoTexts;
using testing_support::messageOf;
using testing_support::typed;

// Records "name:type text" for every visit; replaces the text of a string
// visit by `renames[name]` when there is one.
class RenamingVisitor : public AttrVisitor {
 public:
  std::vector<std::string> seen;
  std::map<std::string, std::string> renames;
  void visit(std::string_view name, float*) override { seen.push_back(std::string(name)); }
  void visit(std::string_view name, int64_t*) override { seen.push_back(std::string(name)); }
  void visit(std::string_view name, bool*) override { seen.push_back(std::string(name)); }
  void visit(std::string_view name, std::string* text, std::string_view type) override {
    seen.push_back(std::string(name) + ":" + std::string(type) + "=" + *text);
    auto it = renames.find(std::string(name));
    if (it != renames.end()) *text = it->second;
  }
  void visit(std::string_view name, ObjectRef*, std::string_view type) override {
    seen.push_back(std::string(name) + ":" + std::string(type));
  }
};

// Extreme int64 values let the slice cases check that clamping and stride arithmetic do not
// overflow at the ends of the range.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// ---------------------------------------------------------------------------
// Shape rules

TEST(ShapeRules, SliceDims) {
  // Each case gives the raw begin, end and stride, plus the dim's extent; `want` holds the
  // resolved begin, end and stride, and the extent of the result, which is the number of elements
  // the slice selects.
  struct Case {
    int64_t begin, end, stride, extent;
    SliceDim want;
  };
  // Worked case: {-2, 100, 1, 5} gives begin -2 + 5 = 3 and an end of 100 clamped to 5, so (5 - 3)
  // / 1 = 2 elements. A negative stride clamps begin to d - 1 and end to -1, and an extent of -1
  // passes through untouched.
  const std::vector<Case> cases = {
      {0, 2, 1, 5, {0, 2, 1, 2}},
      {-2, 100, 1, 5, {3, 5, 1, 2}},          // negative begin counts from the back; end clamps
      {-100, kMax, 1, 5, {0, 5, 1, 5}},
      {1, 6, 2, 6, {1, 6, 2, 3}},             // 1, 3, 5
      {-1, kMin, -1, 5, {4, -1, -1, 5}},      // the whole dim, reversed
      {5, 0, -2, 6, {5, 0, -2, 3}},           // 5, 3, 1
      {100, -100, -1, 4, {3, -1, -1, 4}},     // begin clamps to d - 1, end to -1
      {3, 1, 1, 5, {3, 1, 1, 0}},             // crossing: nothing
      {0, 5, kMin, 5, {0, 4, kMin, 0}},       // negative stride from 0 towards 4: nothing
      {4, 0, kMin, 5, {4, 0, kMin, 1}},       // |stride| beyond every distance: one element
      {0, 5, kMax, 5, {0, 5, kMax, 1}},
      {0, 1, -1, 0, {-1, -1, -1, 0}},         // an empty dim
      {-7, 9, 2, -1, {-7, 9, 2, -1}},         // unknown extent: left as given
  };
  // Comparing all four fields as one vector prints the whole resolved slice on a mismatch, and the
  // streamed text names the failing case.
  for (const Case& c : cases) {
    const SliceDim got = ResolveSliceDim(c.begin, c.end, c.stride, c.extent);
    EXPECT_EQ(std::vector<int64_t>({got.begin, got.end, got.stride, got.extent}),
              std::vector<int64_t>({c.want.begin, c.want.end, c.want.stride, c.want.extent}))
        << c.begin << ":" << c.end << ":" << c.stride << " of " << c.extent;
  }
}

TEST(ShapeRules, ReshapeOverflowAndAxes) {
  // 2^32 squared is 2^64, one past the int64 range, so the element count of two such dims cannot
  // be formed.
  const int64_t big = int64_t{1} << 32;
  EXPECT_EQ(messageOf([&] { ReshapeShape({big, big}, {-1}); }),
            "the element count of [4294967296, 4294967296] overflows 64 bits");
  // The target shape is checked as well; the message names the dims being multiplied, without the
  // -1.
  EXPECT_EQ(messageOf([&] { ReshapeShape({2}, {big, big, -1}); }),
            "the element count of [4294967296, 4294967296] overflows 64 bits");
  // A 0 copies the input dim at that position, here including the unknown -1; the final -1 cannot
  // be inferred while the element count is unknown, so it stays -1.
  EXPECT_EQ(ReshapeShape({2, -1, 3}, {0, 0, -1}), (std::vector<int64_t>{2, -1, -1}));
  // A negative axis counts from the back: -1 with rank 3 becomes 2.
  EXPECT_EQ(NormalizeAxis("axis", -1, 3), 2);
  // kMin must be rejected without overflowing when the rank is added to it, and the message gives
  // the valid range [-rank, rank).
  EXPECT_EQ(messageOf([] { NormalizeAxis("axis", kMin, 3); }),
            fmt::format("axis {} is out of range [-3, 3)", kMin));
  // With no axes listed, only dims known to be 1 are squeezed (0 and 2), not the unknown -1.
  // Listed axes are normalized and returned sorted: {-1, 0} becomes {0, 3}, even though dim 3 is
  // unknown.
  EXPECT_EQ(SqueezedDims({1, 2, 1, -1}, {}), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(SqueezedDims({1, 2, 1, -1}, {-1, 0}), (std::vector<int64_t>{0, 3}));
}

TEST(ShapeRules, SpatialAxesFollowTheLayout) {
  // Builds a typed value with the given shape and layout and returns the pair (H axis, W axis) for
  // its tensor type.
  const auto axes = [](std::vector<int64_t> shape, Layout layout) {
    return SpatialAxes(typed(std::move(shape), std::move(layout)).tensorType());
  };
  EXPECT_EQ(axes({1, 2, 3, 4}, Layout::NCHW()), std::make_pair(int64_t{2}, int64_t{3}));
  EXPECT_EQ(axes({1, 2, 3, 4}, Layout::NHWC()), std::make_pair(int64_t{1}, int64_t{2}));
  // The axes follow the positions of the letters: in "WNHC", H is at 2 and W is at 0, so the pair
  // is (2, 0), not sorted.
  EXPECT_EQ(axes({1, 2, 3, 4}, Layout("WNHC")), std::make_pair(int64_t{2}, int64_t{0}));
  EXPECT_EQ(axes({1, 2, 3, 4}, Layout("NCH")), std::make_pair(int64_t{2}, int64_t{3}));  // no W
  // An undefined layout on a rank-2 shape yields (0, 1).
  EXPECT_EQ(axes({5, 6}, Layout()), std::make_pair(int64_t{0}, int64_t{1}));
}

// ---------------------------------------------------------------------------
// Reflection

TEST(ShapeReflection, FieldInfo) {
  const std::string array = "orvane::zemi::Array<longint>";
  // Each field renders as "name | type[, default=value] | ", in declaration order; fields with no
  // default have no default part.
  const std::map<std::string, std::vector<std::string>> want = {
      {"orvane::zemi::UpsampleNode",
       {"height | longint | ", "width | longint | ",
        "interpolation | orvane::zemi::UpsampleNode::Interpolation, default=NEAREST | ",
        "align_corners | bool, default=0 | "}},
      {"orvane::zemi::ResizeNode",
       {"dsize | " + array + " | ",
        "interpolation | orvane::zemi::ResizeInterpolation, default=INTER_LINEAR | "}},
      {"orvane::zemi::SliceNode",
       {"begin | " + array + " | ", "end | " + array + " | ", "stride | " + array + " | "}},
      {"orvane::zemi::TransposeNode", {"dims | " + array + " | ", "layout | orvane::zemi::Layout | "}},
      {"orvane::zemi::SwapOrderNode", {"order | " + array + " | ", "axis | longint, default=-1 | "}},
      {"orvane::zemi::SplitNode", {"sections | " + array + " | ", "axis | longint, default=-1 | "}},
      {"orvane::zemi::StackNode", {"dim | longint, default=0 | "}},
      {"orvane::zemi::SqueezeNode", {"axis | " + array + " | "}},
      {"orvane::zemi::RollNode",
       {"shifts | " + array + " | ",
        "dims | orvane::zemi::Optional<orvane::zemi::Array<longint>> | "}},
      {"orvane::zemi::ReshapeNode", {"shape | " + array + " | ", "layout | orvane::zemi::Layout | "}},
  };
  // Every shape operator can be made from its type key alone, with default fields, and none of
  // them reports isActivate.
  for (const auto& [key, infos] : want) {
    Operation op = Operation::MakeByTypeKey(key);
    EXPECT_EQ(fieldInfoTexts(op), infos) << key;
    EXPECT_FALSE(op->isActivate());
  }
  // The default text of an enumeration is the declared one, not the node's value.
  Resize resize = MakeHandle<Resize>();
  // Changing the node's value must not change the default text, which the next check reads from
  // the second field.
  resize->interpolation = ResizeInterpolation::INTER_NEAREST;
  EXPECT_EQ(fieldInfoTexts(resize)[1],
            "interpolation | orvane::zemi::ResizeInterpolation, default=INTER_LINEAR | ");
}

TEST(ShapeReflection, EnumerationsTravelByName) {
  Upsample up = MakeHandle<Upsample>();
  RenamingVisitor v;
  up->accept(&v);
  // The node's own fields come first in declaration order, then the operation part (op_id). Only
  // the enumeration goes through the string visit, recorded as type and current name.
  EXPECT_EQ(std::vector<std::string>(v.seen.begin(), v.seen.begin() + 5),
            (std::vector<std::string>{
                "height", "width", "interpolation:orvane::zemi::UpsampleNode::Interpolation=NEAREST",
                "align_corners", "op_id"}));

  // A visitor that renames the member sets the field.
  RenamingVisitor rename;
  // The visitor writes the new name into the text it was handed, and the node converts that name
  // back into the enumeration.
  rename.renames["interpolation"] = "BICUBIC";
  up->accept(&rename);
  EXPECT_EQ(up->interpolation, UpsampleNode::Interpolation::BICUBIC);
  Resize resize = MakeHandle<Resize>();
  rename.renames["interpolation"] = "INTER_NEAREST";
  resize->accept(&rename);
  EXPECT_EQ(resize->interpolation, ResizeInterpolation::INTER_NEAREST);

  // A name without a member raises; the field keeps its value and the
  // operation part is not visited.
  struct Case {
    // `rename` left empty means the visitor hands back the reported text unchanged; `error` is the
    // full expected message.
    Operation op;
    std::string rename;  // empty: none
    std::string error;
  };
  Upsample seven = MakeHandle<Upsample>();
  // 7 matches no declared enumerator, so it has no name: the visit reports empty text, and
  // converting it back fails with an empty name after "can't cast ".
  seven->interpolation = static_cast<UpsampleNode::Interpolation>(7);
  const std::vector<Case> cases = {
      {seven, "", "Check failed: (v.has_value()) is false\ncan't cast "},
      {up, "nearest", "Check failed: (v.has_value()) is false\ncan't cast nearest"},
      {resize, "INTER_CUBIC", "Check failed: (v.has_value()) is false\ncan't cast INTER_CUBIC"},
  };
  for (const Case& c : cases) {
    RenamingVisitor failing;
    if (!c.rename.empty()) failing.renames["interpolation"] = c.rename;
    // Snapshot taken before the failing visit, so the next checks can show that the field kept its
    // value.
    const Any before = c.op->getAttr("interpolation");
    EXPECT_EQ(messageOf([&] { c.op->accept(&failing); }), c.error);
    EXPECT_TRUE(c.op->hasAttr("interpolation", before));
    // The last recorded visit is the enumeration, which shows the visit stopped there and never
    // reached op_id.
    EXPECT_EQ(failing.seen.back().rfind("interpolation:", 0), 0u) << failing.seen.back();
  }
  EXPECT_EQ(static_cast<int32_t>(seven->interpolation), 7);
}

TEST(ShapeReflection, HandleAttributes) {
  Roll roll = MakeHandle<Roll>();
  // `present` wraps this very array object; the identity checks below depend on that.
  Array<int64_t> dims({0});
  Optional<Array<int64_t>> present(dims);
  // Absent dims: an absent value is the same; anything present differs.
  EXPECT_TRUE(roll->hasAttr("dims", Any()));
  EXPECT_TRUE(roll->hasAttr("dims", Any(Optional<Array<int64_t>>())));
  EXPECT_FALSE(roll->hasAttr("dims", Any(present)));
  roll->setAttr("dims", Any(present));
  // setAttr stores the given array object itself, not a copy of its elements.
  EXPECT_TRUE(roll->dims.same_as(dims));
  EXPECT_TRUE(roll->hasAttr("dims", Any(Optional<Array<int64_t>>(dims))));
  // Equal contents in a different array object compare unequal, so hasAttr compares handles by
  // identity here.
  EXPECT_FALSE(roll->hasAttr("dims", Any(Optional<Array<int64_t>>(Array<int64_t>({0})))));
  // A bare array is not accepted in place of the optional, neither by hasAttr nor by setAttr.
  EXPECT_FALSE(roll->hasAttr("dims", Any(dims)));  // an array is no optional
  EXPECT_EQ(messageOf([&] { roll->setAttr("dims", Any(dims)); }),
            "cast type mismatch, source type is orvane::zemi::Array<longint>, but target type is "
            "orvane::zemi::Optional<orvane::zemi::Array<longint>>");
  RenamingVisitor v;
  roll->accept(&v);
  // seen[0] is shifts; the optional array reaches the object visit with its full optional type
  // text.
  EXPECT_EQ(v.seen[1], "dims:orvane::zemi::Optional<orvane::zemi::Array<longint>>");

  Layout layout = Layout::NCHW();
  Transpose t(typed({1, 2, 3, 4}), Array<int64_t>({0, 1, 2, 3}), layout);
  EXPECT_TRUE(t->layout.same_as(layout));  // stored itself
  // The output's tensor type carries a different layout object from the one passed to the
  // constructor.
  EXPECT_FALSE(t->outputs[0].tensorType()->layout.same_as(layout));
  EXPECT_TRUE(t->hasAttr("layout", Any(layout)));
  // A freshly made NCHW layout is not the stored object, so the comparison fails; an integer fails
  // on type.
  EXPECT_FALSE(t->hasAttr("layout", Any(Layout::NCHW())));
  EXPECT_FALSE(t->hasAttr("layout", Any(int64_t{0})));
  // Without a layout argument, Transpose leaves the field undefined, and so does a default
  // Reshape.
  EXPECT_FALSE(Transpose(typed({2, 3}), Array<int64_t>({1, 0}))->layout.defined());
  EXPECT_FALSE(MakeHandle<Reshape>()->getAttr("layout").cast<Layout>().defined());

  Resize resize = MakeHandle<Resize>();
  EXPECT_TRUE(resize->hasAttr("interpolation", Any(ResizeInterpolation::INTER_LINEAR)));
  // An enumeration is compared as its own type; a plain int32_t with a matching number does not
  // match.
  EXPECT_FALSE(resize->hasAttr("interpolation", Any(int32_t{1})));
  EXPECT_EQ(messageOf([&] { resize->setAttr("interpolation", Any(int64_t{1})); }),
            "cast type mismatch, source type is longint, but target type is "
            "orvane::zemi::ResizeInterpolation");
}

TEST(ShapeReflection, LoadAttrsAssignsUpToTheFirstFailure) {
  Resize resize = MakeHandle<Resize>();
  Array<int64_t> dsize({2, 2});
  std::unordered_map<std::string_view, Any> values{{"dsize", Any(dsize)}};
  // The map lacks "interpolation", so loading throws std::out_of_range. dsize comes first in field
  // order and is already assigned when the throw happens.
  EXPECT_THROW(resize->loadAttrs(values), std::out_of_range);
  EXPECT_TRUE(resize->dsize.same_as(dsize));
  values.emplace("interpolation", Any(int64_t{0}));
  // This message names the reference type ResizeInterpolation&, unlike the setAttr message above.
  EXPECT_EQ(messageOf([&] { resize->loadAttrs(values); }),
            "cast type mismatch, source type is longint, but target type is "
            "orvane::zemi::ResizeInterpolation&");
  values["interpolation"] = Any(ResizeInterpolation::INTER_NEAREST);
  resize->loadAttrs(values);
  EXPECT_EQ(resize->interpolation, ResizeInterpolation::INTER_NEAREST);
}

TEST(ShapeReflection, PairwiseReduce) {
  Resize a = MakeHandle<Resize>(), b = MakeHandle<Resize>();
  // Sharing the array object makes the dsize pair compare equal.
  b->dsize = a->dsize;
  FieldReduceVisitor visitor;
  EXPECT_TRUE(a->reduceAccept(b.get(), &visitor));
  b->interpolation = ResizeInterpolation::INTER_NEAREST;
  EXPECT_FALSE(a->reduceAccept(b.get(), &visitor));
  // A new empty array is a different object from a's dsize. The reduce stops at the first unequal
  // pair, so only one handle pair is counted.
  b->dsize = Array<int64_t>();
  visitor.handle_pairs = 0;
  EXPECT_FALSE(a->reduceAccept(b.get(), &visitor));
  EXPECT_EQ(visitor.handle_pairs, 1);  // stops at dsize
  // An override keyed by the node's type key makes the whole reduce succeed despite the unequal
  // fields.
  visitor.overrides["orvane::zemi::ResizeNode"] = true;
  EXPECT_TRUE(a->reduceAccept(b.get(), &visitor));
}

// ---------------------------------------------------------------------------
// Construction and validation

TEST(ShapeOps, ConstructorsStoreTheirArguments) {
  const Value x = typed({2, 3, 4, 5});
  // A single shift is stored as a one-element array; std::nullopt leaves dims absent.
  Roll flat(x, 2, std::nullopt);
  EXPECT_EQ(flat->shifts.toVector(), std::vector<int64_t>{2});
  EXPECT_FALSE(flat->dims.has_value());
  // A single dim is likewise wrapped into a one-element array inside the optional.
  Roll one(x, 2, int64_t{-1});
  EXPECT_EQ(one->dims.value().toVector(), std::vector<int64_t>{-1});
  Array<Value> inputs({x, x});
  Stack stack(inputs, 1);
  EXPECT_EQ(stack->inputs.size(), 2u);
  // Stacking two [2, 3, 4, 5] values at dim 1 inserts an axis of size 2: [2, 2, 3, 4, 5].
  EXPECT_EQ(stack->outputs[0].tensorType()->shape.toVector(), (std::vector<int64_t>{2, 2, 3, 4, 5}));
  // A failed rule makes no node.
  EXPECT_NE(messageOf([&] { (void)Split(x, Array<int64_t>({9}), 0); }), "<no error>");
}

TEST(ShapeOps, ValidateAppliesTheRules) {
  // Sections {1, 3} cover dim 0 of size 4, so the outputs are [1, 2] and [3, 2] and validate
  // passes.
  Split split(typed({4, 2}), Array<int64_t>({1, 3}), 0);
  split->validate();
  // validate checks the stored outputs against the current sections, not just the sum.
  split->sections = Array<int64_t>({2, 2});  // sums up, but the outputs are [1, 2] and [3, 2]
  EXPECT_NE(messageOf([&] { split->validate(); }), "<no error>");
  split->sections = Array<int64_t>({1, 1});
  EXPECT_NE(messageOf([&] { split->validate(); }).find("sections add up to 2, but dim 0 has 4"),
            std::string::npos);
  // Reshaping [2, 3] to [-1] gives [6] of rank 1; an undefined layout is accepted, but NCHW has
  // four axes for one dim.
  Reshape reshape(typed({2, 3}), Array<int64_t>({-1}), Layout());
  reshape->validate();
  reshape->layout = Layout::NCHW();
  EXPECT_NE(messageOf([&] { reshape->validate(); }).find("layout NCHW needs one axis per dim"),
            std::string::npos);
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
