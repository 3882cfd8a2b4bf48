// Merged-axis distributions and quantization scales: masks, sections and counts
// at their bounds, concatenation and split of scale arrays, empty handles and
// null arrays inside nodes; the scales as consumers read them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "orvane-zemi/core/distribution.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace {

using testing_support::expectError;

using Section = std::tuple<uint64_t, uint64_t, bool>;

// Drives MergedAxisDistr, the three scale-array classes and the exact-scale helpers through tables
// of cases, each pairing an input with the mask, sections, scales or error text expected back.
// maskOf and scalesOf copy a handle's node arrays into std::vector, so a whole result compares in
// one EXPECT_EQ and prints in full when it fails. Refusals go through expectError with a piece of
// the message, or EXPECT_THROW where only the type is checked. Several tests build nodes with
// MakeHandle or reset their arrays, reaching states that no constructor leaves behind.
std::vector<bool> maskOf(const MergedAxisDistr& d) { return d->valid_mask.toVector(); }

// Reads only origin_scale, so for an exponent-form array the m and exp lists are compared
// separately.
std::vector<float> scalesOf(const QuantizedScaleArray& q) { return q->origin_scale.toVector(); }

TEST(MergedAxisDistrTest, ConstructionFillsTheMask) {
  // The third argument fills every slot of the mask; the uvalue is left at ZERO when it is not
  // given.
  MergedAxisDistr all_valid(Array<int64_t>{1, 2}, 3, true);
  EXPECT_EQ(all_valid->merged_axis.toVector(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(maskOf(all_valid), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(all_valid->uvalue, DistrUnvalidValue::ZERO);

  MergedAxisDistr all_invalid(Array<int64_t>{0}, 2, false);
  EXPECT_EQ(maskOf(all_invalid), (std::vector<bool>{false, false}));
  // With no count the mask starts empty, which the later append calls build on.
  EXPECT_EQ(MergedAxisDistr(Array<int64_t>{0})->valid_mask.size(), 0u);

  expectError([] { MergedAxisDistr(Array<int64_t>{0}, -1); }, "must not be negative, got -1");
  // The limit is checked before any allocation, so one past kMaxDistrElements is refused rather
  // than attempted.
  expectError([] { MergedAxisDistr(Array<int64_t>{0}, kMaxDistrElements + 1); }, "exceeds");
}

TEST(MergedAxisDistrTest, SectionsAndCounts) {
  struct Case {
    std::vector<bool> mask;
    std::vector<Section> sections;
  };
  // Sections are half-open runs of equal flags; for {T,T,F,F,T,T} they are (0,2,T), (2,4,F),
  // (4,6,T), giving 4 valid and 2 unvalid.
  const std::vector<Case> cases = {
      {{}, {}},
      {{true}, {{0, 1, true}}},
      {{false, false}, {{0, 2, false}}},
      {{true, true, false, false, true, true}, {{0, 2, true}, {2, 4, false}, {4, 6, true}}},
      {{false, true, false}, {{0, 1, false}, {1, 2, true}, {2, 3, false}}},
  };
  for (const Case& c : cases) {
    // A fresh distribution per case, filled by append, so the sections come from appended data
    // rather than from the constructor's fill.
    MergedAxisDistr d(Array<int64_t>{1});
    d.append(Array<bool>(c.mask));
    EXPECT_EQ(d.allSections(), c.sections);
    std::vector<std::pair<uint64_t, uint64_t>> valid, invalid;
    uint64_t valid_num = 0;
    // The expected split and counts are derived from the section table itself, so each row states
    // its sections once.
    for (const auto& [start, end, is_valid] : c.sections) {
      (is_valid ? valid : invalid).emplace_back(start, end);
      if (is_valid) valid_num += end - start;
    }
    EXPECT_EQ(d.validSections(), valid);
    EXPECT_EQ(d.unvalidSections(), invalid);
    EXPECT_EQ(d.totalNum(), c.mask.size());
    EXPECT_EQ(d.totalValidNum(), valid_num);
    // totalNum is the mask length; the unvalid count is whatever the valid runs leave.
    EXPECT_EQ(d.totalUnvalidNum(), c.mask.size() - valid_num);
  }
}

TEST(MergedAxisDistrTest, MarkingRangesIsBoundsChecked) {
  struct Case {
    int64_t start, end;
    bool ok;
  };
  // Ranges are half-open within [0, 6]: an empty range at either end, such as (6, 6), is accepted,
  // while (7, 7), a negative start or start > end is refused.
  const std::vector<Case> cases = {
      {0, 6, true},  {0, 0, true},   {6, 6, true},   {2, 4, true},  {-1, 2, false},
      {2, 1, false}, {0, 7, false},  {7, 7, false},  {-3, -1, false},
  };
  for (const Case& c : cases) {
    for (const bool valid : {true, false}) {
      // The mask starts with the opposite flag, so every slot the call touches shows up as
      // changed.
      MergedAxisDistr d(Array<int64_t>{1}, 6, !valid);
      const std::vector<bool> before = maskOf(d);
      auto mark = [&] { valid ? d.setValid(c.start, c.end) : d.setUnvalid(c.start, c.end); };
      if (!c.ok) {
        expectError(mark, "is not within [0, 6)");
        // A refused range must leave the mask exactly as it was, not partly written.
        EXPECT_EQ(maskOf(d), before) << "a refused range changed the mask";
        continue;
      }
      mark();
      for (int64_t i = 0; i < 6; ++i) {
        // Inside [start, end) the slot takes the marked flag; outside it keeps the initial one.
        EXPECT_EQ(d.isValid(i), (i >= c.start && i < c.end) ? valid : !valid);
      }
    }
  }
}

// Each setter hands back the receiver, so calls can be chained on one handle.
TEST(MergedAxisDistrTest, SettersReturnTheReceiver) {
  MergedAxisDistr d(Array<int64_t>{1}, 4);
  EXPECT_EQ(&d.setValid(0, 1), &d);
  EXPECT_EQ(&d.setUnvalid(0, 1), &d);
  EXPECT_EQ(&d.append(1, true), &d);
  EXPECT_EQ(&d.setUValue(DistrUnvalidValue::NONE), &d);
  EXPECT_EQ(d->uvalue, DistrUnvalidValue::NONE);
  EXPECT_TRUE(d.setMergedAxis(Array<int64_t>{2, 3}).same_as(d));
  EXPECT_EQ(d->merged_axis.toVector(), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(d.append(Array<bool>{false}).same_as(d));
  // The four true slots come from the default fill and append(1, true); slot 0 was cleared by
  // setUnvalid and the last slot is the appended false.
  EXPECT_EQ(maskOf(d), (std::vector<bool>{false, true, true, true, true, false}));
  // An enum value outside DistrUnvalidValue is refused instead of stored.
  expectError([&] { d.setUValue(static_cast<DistrUnvalidValue>(7)); }, "not a DistrUnvalidValue");
}

TEST(MergedAxisDistrTest, IndexAndAppendChecks) {
  MergedAxisDistr d(Array<int64_t>{1}, 3);
  expectError([&] { d.isValid(-1); }, "index -1 out of bounds 3");
  expectError([&] { d.isValid(3); }, "index 3 out of bounds 3");
  expectError([&] { d.append(-2, true); }, "must not be negative, got -2");
  // With 3 elements already present, adding kMaxDistrElements would pass the limit, so the total
  // is checked, not only the added count.
  expectError([&] { d.append(kMaxDistrElements, true); }, "exceeds");
  EXPECT_EQ(d.totalNum(), 3u);
  // Appending the distribution's own mask doubles it.
  d.setUnvalid(0, 1);
  // The array passed in is the receiver's own mask, so append must read all three flags before it
  // grows the mask: {F,T,T} becomes {F,T,T,F,T,T}.
  d.append(d->valid_mask);
  EXPECT_EQ(maskOf(d), (std::vector<bool>{false, true, true, false, true, true}));
}

TEST(MergedAxisDistrTest, ShallowCloneDoesNotSeeLaterWrites) {
  MergedAxisDistr d(Array<int64_t>{1}, 4);
  // clone returns an ObjectRef; the Downcast gets back the typed handle, and defined() confirms
  // the dynamic type matched.
  auto copy = Downcast<MergedAxisDistr>(d.clone());
  ASSERT_TRUE(copy.defined());
  copy.setUnvalid(0, 2);
  copy.append(2, false);
  EXPECT_EQ(d.totalValidNum(), 4u);
  EXPECT_EQ(d.totalNum(), 4u);
  // The copy has 6 slots after the append: 2 cleared plus 2 appended false give 4 unvalid, while
  // the original still has 4 valid of 4.
  EXPECT_EQ(copy.totalUnvalidNum(), 4u);
}

TEST(MergedAxisDistrTest, NullArraysInTheNodeReadAsEmpty) {
  MergedAxisDistr d = MakeHandle<MergedAxisDistr>();
  // Resetting both arrays gives a node no constructor produces; every reader must treat a null
  // array as size 0.
  d->merged_axis.reset();
  d->valid_mask.reset();
  EXPECT_EQ(d.totalNum(), 0u);
  EXPECT_TRUE(d.allSections().empty());
  EXPECT_EQ(d.totalValidNum(), 0u);
  expectError([&] { d.isValid(0); }, "out of bounds 0");
  expectError([&] { d.setValid(0, 1); }, "is not within [0, 0)");
  // The empty range (0, 0) is accepted on a null mask, and append then creates the array instead
  // of failing.
  d.setValid(0, 0);
  d.append(2, true);
  EXPECT_EQ(maskOf(d), (std::vector<bool>{true, true}));
  // toText must also print a node that started with null arrays.
  EXPECT_FALSE(d->toText().empty());
}

TEST(MergedAxisDistrTest, EmptyHandleRaisesInEveryMember) {
  MergedAxisDistr d;
  // Every member, readers as well as setters, checks the handle before touching the node, so an
  // empty handle gives one message rather than a crash.
  const std::vector<std::function<void()>> calls = {
      [&] { d.setMergedAxis(Array<int64_t>{}); }, [&] { d.append(1, true); },
      [&] { d.append(Array<bool>{true}); },        [&] { d.setValid(0, 0); },
      [&] { d.setUnvalid(0, 0); },                 [&] { d.setUValue(DistrUnvalidValue::ZERO); },
      [&] { d.allSections(); },                    [&] { d.validSections(); },
      [&] { d.unvalidSections(); },                [&] { d.totalValidNum(); },
      [&] { d.totalUnvalidNum(); },                [&] { d.totalNum(); },
      [&] { d.isValid(0); },
  };
  for (const auto& call : calls) {
    expectError(call, "Check failed: (data_ != nullptr) is false\nempty MergedAxisDistr handle");
  }
}

// Unlike MergedAxisDistr, these default constructors allocate a node, so the handles are defined
// and hold axis -1 with no scales.
TEST(ScaleArrayTest, DefaultConstructorsGiveDefinedEmptyArrays) {
  NormratioArray ratios;
  QuantizedScaleArray scales;
  ExpQuantizedScaleArray exp_scales;
  for (const ObjectRef* ref : std::vector<const ObjectRef*>{&ratios, &scales, &exp_scales}) {
    EXPECT_TRUE(ref->defined());
  }
  EXPECT_EQ(ratios->axis, -1);
  EXPECT_EQ(ratios.size(), 0u);
  EXPECT_EQ(scales->axis, -1);
  EXPECT_TRUE(scales.empty());
  EXPECT_EQ(exp_scales->typeKey(), "orvane::zemi::ExpQuantizedScaleArrayNode");
  EXPECT_EQ(exp_scales->m.size(), 0u);
  EXPECT_EQ(exp_scales->exp.size(), 0u);
  // The scalar classes keep empty default handles.
  EXPECT_FALSE(QuantizedScale().defined());
  EXPECT_FALSE(ExpQuantizedScale().defined());
}

TEST(ScaleArrayTest, IndexingCountsFromEitherEnd) {
  QuantizedScaleArray q(Array<float>{0.5f, 2.0f});
  struct Case {
    int64_t index;
    float expected;  // < 0: Error
  };
  // Valid indices run from -size to size - 1; with two scales, -1 is the last and -2 the first,
  // while 2 and -3 are refused.
  const std::vector<Case> cases = {{0, 0.5f}, {1, 2.0f}, {-1, 2.0f}, {-2, 0.5f}, {2, -1}, {-3, -1}};
  for (const Case& c : cases) {
    if (c.expected < 0) {
      expectError([&] { q[c.index]; }, "index " + std::to_string(c.index) + " out of bounds 2");
    } else {
      EXPECT_EQ(q[c.index].originScale(), c.expected) << c.index;
    }
  }
  EXPECT_EQ(q.front().originScale(), 0.5f);
  EXPECT_EQ(q.back().originScale(), 2.0f);
  QuantizedScaleArray empty;
  expectError([&] { empty.front(); }, "the array is empty");
  expectError([&] { empty.back(); }, "the array is empty");
  expectError([&] { empty[0]; }, "index 0 out of bounds 0");

  ExpQuantizedScaleArray e(Array<int64_t>{3, 5}, Array<int64_t>{1, 2}, Array<float>{1.5f, 1.25f});
  // Indexing an exponent-form array returns a base QuantizedScale handle whose node is still an
  // ExpQuantizedScale, as the Downcast confirms.
  QuantizedScale last = e[-1];
  auto as_exp = Downcast<ExpQuantizedScale>(last);
  ASSERT_TRUE(as_exp.defined());
  EXPECT_EQ(as_exp->m, 5);
  EXPECT_EQ(as_exp->exp, 2);
  // 5 * 2^-2 = 1.25, matching the stored origin scale.
  EXPECT_EQ(as_exp.value(), 1.25);
}

TEST(ScaleArrayTest, SplitWithStride) {
  // Axis 1 is given so the test can check that each part keeps it.
  const QuantizedScaleArray q(Array<float>{0, 1, 2, 3, 4}, 1);
  struct Case {
    int64_t begin, end, stride;
    std::vector<float> expected;
    bool ok;
  };
  // A negative begin or end counts from the back: (-2, 5) starts at 3, and (0, -1) ends at 4, so
  // stride 2 takes 0 and 2. A stride longer than the range keeps only the first element.
  const std::vector<Case> cases = {
      {0, 5, 1, {0, 1, 2, 3, 4}, true}, {0, 1, 1, {0}, true},      {1, 5, 2, {1, 3}, true},
      {0, 5, 3, {0, 3}, true},          {2, 2, 1, {}, true},       {5, 5, 1, {}, true},
      {0, 5, 9, {0}, true},             {-2, 5, 1, {3, 4}, true},  {0, -1, 2, {0, 2}, true},
      {0, 6, 1, {}, false},             {3, 2, 1, {}, false},      {-6, 2, 1, {}, false},
      {0, 2, 0, {}, false},             {0, 2, -1, {}, false},
  };
  for (const Case& c : cases) {
    if (!c.ok) {
      EXPECT_THROW(q.split(c.begin, c.end, c.stride), Error)
          << c.begin << ":" << c.end << ":" << c.stride;
      continue;
    }
    QuantizedScaleArray part = q.split(c.begin, c.end, c.stride);
    EXPECT_EQ(scalesOf(part), c.expected) << c.begin << ":" << c.end << ":" << c.stride;
    EXPECT_EQ(part->axis, 1);
    // Even a full-range split builds a new array rather than returning the receiver.
    EXPECT_FALSE(part.same_as(q));
  }
  // An exponent-form array splits all three lists alike.
  ExpQuantizedScaleArray e(Array<int64_t>{1, 2, 3}, Array<int64_t>{4, 5, 6},
                           Array<float>{0.1f, 0.2f, 0.3f});
  // Stride 2 over three elements takes indices 0 and 2 from m, exp and origin_scale alike.
  auto part = Downcast<ExpQuantizedScaleArray>(e.split(0, 3, 2));
  ASSERT_TRUE(part.defined());
  EXPECT_EQ(part->m.toVector(), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(part->exp.toVector(), (std::vector<int64_t>{4, 6}));
  EXPECT_EQ(scalesOf(part), (std::vector<float>{0.1f, 0.3f}));
}

TEST(ScaleArrayTest, Concatenation) {
  const QuantizedScaleArray a(Array<float>{1, 2}), b(Array<float>{3});
  QuantizedScaleArray ab(a, b);
  EXPECT_EQ(scalesOf(ab), (std::vector<float>{1, 2, 3}));
  // Joining an array with itself repeats its scales and leaves the source unchanged, as the next
  // line checks.
  EXPECT_EQ(scalesOf(QuantizedScaleArray(a, a)), (std::vector<float>{1, 2, 1, 2}));
  EXPECT_EQ(scalesOf(a), (std::vector<float>{1, 2}));

  // Both sides hold scales but run along different axes, so the join is refused.
  expectError([&] { QuantizedScaleArray(a, QuantizedScaleArray(Array<float>{3}, 0)); },
              "cannot concatenate scales along axis -1 and axis 0");
  // An empty side adds no scale; the result runs along the other side's axis.
  EXPECT_EQ(QuantizedScaleArray(QuantizedScaleArray(), QuantizedScaleArray(Array<float>{3}, 0))->axis,
            0);
  EXPECT_EQ(QuantizedScaleArray(QuantizedScaleArray(Array<float>{3}, 0), QuantizedScaleArray())->axis,
            0);
  // With both sides empty the result shows axis -1, not 2.
  EXPECT_EQ(QuantizedScaleArray(QuantizedScaleArray(), QuantizedScaleArray(Array<float>{}, 2))->axis,
            -1);
  // A null right-hand handle is refused with its class named, not read as empty.
  expectError([&] { QuantizedScaleArray(a, Downcast<QuantizedScaleArray>(ObjectRef())); },
              "empty QuantizedScaleArray handle");

  const ExpQuantizedScaleArray e1(Array<int64_t>{1}, Array<int64_t>{2}, Array<float>{0.5f});
  const ExpQuantizedScaleArray e2(Array<int64_t>{3}, Array<int64_t>{4}, Array<float>{0.25f});
  // Two exponent-form arrays stay in that form, also through the base constructor.
  auto joined = Downcast<ExpQuantizedScaleArray>(QuantizedScaleArray(e1, e2));
  ASSERT_TRUE(joined.defined());
  EXPECT_EQ(joined->m.toVector(), (std::vector<int64_t>{1, 3}));
  // A mixed pair gives the plain form.
  QuantizedScaleArray mixed(e1, a);
  EXPECT_EQ(mixed->typeKey(), "orvane::zemi::QuantizedScaleArrayNode");
  // In the mixed join only the origin scales carry over, in left-then-right order.
  EXPECT_EQ(scalesOf(mixed), (std::vector<float>{0.5f, 1, 2}));

  ExpQuantizedScaleArray exp_joined(e1, e2);
  EXPECT_EQ(exp_joined->exp.toVector(), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(scalesOf(exp_joined), (std::vector<float>{0.5f, 0.25f}));
  // An empty plain array has nothing to lack; a non-empty one has no m and exp.
  EXPECT_EQ(ExpQuantizedScaleArray(e1, QuantizedScaleArray()).size(), 1u);
  // Into exponent form, a plain array that holds scales is refused, since it has no m and exp to
  // contribute.
  expectError([&] { ExpQuantizedScaleArray(e1, a); }, "without m and exp (2 scales)");
}

TEST(ScaleArrayTest, FromCountAndValue) {
  QuantizedScaleArray q(3, QuantizedScale(0.5f));
  EXPECT_EQ(scalesOf(q), (std::vector<float>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(q->axis, -1);
  EXPECT_TRUE(QuantizedScaleArray(0, QuantizedScale(1.0f)).empty());
  // 2^40 copies pass the element limit and are refused before any allocation.
  expectError([] { QuantizedScaleArray(uint64_t(1) << 40, QuantizedScale(1.0f)); }, "exceeds");
  expectError([] { QuantizedScaleArray(1, QuantizedScale()); }, "empty QuantizedScale handle");

  ExpQuantizedScaleArray e(2, ExpQuantizedScale(7, 3, 0.875f));
  EXPECT_EQ(e->m.toVector(), (std::vector<int64_t>{7, 7}));
  EXPECT_EQ(e->exp.toVector(), (std::vector<int64_t>{3, 3}));
  // The exponent-form array needs each copy to carry m and exp, so a plain scale is refused with
  // its type key.
  expectError([] { ExpQuantizedScaleArray(2, QuantizedScale(0.5f)); },
              "must be an ExpQuantizedScale, got orvane::zemi::QuantizedScaleNode");
  // Three lists of lengths 1, 0 and 1 cannot describe one set of scales.
  expectError([] { ExpQuantizedScaleArray(Array<int64_t>{1}, Array<int64_t>{}, Array<float>{1}); },
              "differ in length (1, 0, 1)");
}

TEST(ScaleArrayTest, InconsistentExpNodeIsRefusedNotRead) {
  ExpQuantizedScaleArray e(Array<int64_t>{1, 2}, Array<int64_t>{1, 2}, Array<float>{1, 2});
  // Only m is nulled, so exp and origin_scale still agree on length 2.
  e->m.reset();  // a node filled by hand with a null array
  expectError([&] { e[1]; }, "differ in length (0, 2, 2)");
  expectError([&] { e.split(0, 2); }, "differ in length");
  // size still answers 2, while indexing and split refuse the node until its lists agree.
  EXPECT_EQ(e.size(), 2u);
}

TEST(ScaleArrayTest, SetAxisAndRatios) {
  QuantizedScaleArray q(Array<float>{1});
  EXPECT_EQ(&q.setAxis(2), &q);
  EXPECT_EQ(q->axis, 2);
  NormratioArray r(Array<float>{0.5f, 2.0f}, 1);
  EXPECT_EQ(&r.setAxis(0), &r);
  EXPECT_EQ(r->axis, 0);
  // at(-1) counts from the back, as the scale arrays' indexing does.
  EXPECT_EQ(r.at(-1), 2.0f);
  expectError([&] { r.at(2); }, "index 2 out of bounds 2");
  EXPECT_EQ(ExpQuantizedScale(3, 1, 1.5f).value(), 1.5);
  EXPECT_EQ(ExpQuantizedScale(1, -3, 8.0f).value(), 8.0);
  // 1 * 2^-(2^40) underflows to 0.
  EXPECT_EQ(ExpQuantizedScale(1, int64_t(1) << 40, 0.0f).value(), 0.0);
}

TEST(ScaleArrayTest, EmptyHandlesRaise) {
  const auto q = Downcast<QuantizedScaleArray>(ObjectRef());
  // Each entry pairs a call with the class name its error must carry.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"QuantizedScaleArray", [&] { q.size(); }},
      {"QuantizedScaleArray", [&] { q[0]; }},
      {"QuantizedScaleArray", [&] { q.split(0, 0); }},
      {"QuantizedScaleArray", [&] { QuantizedScaleArray(q).setAxis(1); }},
      {"QuantizedScale", [] { QuantizedScale().originScale(); }},
      {"ExpQuantizedScale", [] { ExpQuantizedScale().value(); }},
      {"NormratioArray", [] { Downcast<NormratioArray>(ObjectRef()).size(); }},
  };
  for (const auto& [name, call] : calls) expectError(call, "empty " + name + " handle");
}

TEST(ScaleArrayTest, TypeKeys) {
  EXPECT_EQ(QuantizedScale(1.0f)->typeKey(), "orvane::zemi::QuantizedScaleNode");
  EXPECT_EQ(ExpQuantizedScale(1, 1, 1.0f)->typeKey(), "orvane::zemi::ExpQuantizedScaleNode");
  EXPECT_EQ(NormratioArray()->typeKey(), "orvane::zemi::NormratioArrayNode");
  EXPECT_EQ(MergedAxisDistr(Array<int64_t>{})->typeKey(), "orvane::zemi::MergedAxisDistrNode");
}

// Flattens Dyadic values to (m, exp) pairs so results compare and print as plain vectors.
std::vector<std::pair<int64_t, int64_t>> pairsOf(const std::vector<Dyadic>& scales) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const Dyadic& d : scales) out.emplace_back(d.m, d.exp);
  return out;
}

TEST(ExactScalesTest, BothFormsOnePerChannel) {
  // The exponent form: m and exp as stored (6 * 2^-3 not reduced), the origin scales aside.
  const ExpQuantizedScaleArray exp_form(Array<int64_t>{6, 1, 5}, Array<int64_t>{3, -2, 0},
                                        Array<float>{0.1f, 0.2f, 0.3f}, 1);
  EXPECT_NE(ExponentForm(exp_form), nullptr);
  EXPECT_EQ(ScaleCount(exp_form), 3u);
  // The exponent form returns m and exp as stored, unreduced: 6 * 2^-3 stays (6, 3), and origin
  // scales play no part.
  EXPECT_EQ(pairsOf(ExactScales(exp_form)),
            (std::vector<std::pair<int64_t, int64_t>>{{6, 3}, {1, -2}, {5, 0}}));

  // The plain form: each 32-bit float exactly, m odd; worked out by hand.
  struct Case {
    float scale;
    int64_t m, exp;
  };
  // Each float is written as m * 2^-exp with m odd: 0.75 = 3 * 2^-2 and -1.5 = -3 * 2^-1. Zero
  // reads as (0, 0) and denorm_min as 2^-149.
  const std::vector<Case> cases = {
      {0.5f, 1, 1},
      {0.75f, 3, 2},
      {3.0f, 3, 0},
      {0.1f, 13421773, 27},  // 0x3DCCCCCD: 0xCCCCCD * 2^-27
      {-1.5f, -3, 1},
      {0.0f, 0, 0},
      {std::numeric_limits<float>::denorm_min(), 1, 149},
      {std::numeric_limits<float>::max(), 16777215, -104},  // (2^24 - 1) * 2^104
  };
  Array<float> origin;
  std::vector<std::pair<int64_t, int64_t>> expected;
  for (const Case& c : cases) {
    origin.push_back(c.scale);
    expected.emplace_back(c.m, c.exp);
  }
  const QuantizedScaleArray plain(origin, 0);
  EXPECT_EQ(ExponentForm(plain), nullptr);
  EXPECT_EQ(ScaleCount(plain), cases.size());
  EXPECT_EQ(pairsOf(ExactScales(plain)), expected);

  // An exponent-form node without exponents reads its origin scales.
  ExpQuantizedScaleArray no_exponents;
  no_exponents->origin_scale.push_back(0.25f);
  EXPECT_EQ(ExponentForm(no_exponents), nullptr);
  EXPECT_EQ(ScaleCount(no_exponents), 1u);
  EXPECT_EQ(pairsOf(ExactScales(no_exponents)), (std::vector<std::pair<int64_t, int64_t>>{{1, 2}}));

  const auto empty = Downcast<QuantizedScaleArray>(ObjectRef());
  // An empty handle reads as no scales instead of raising.
  EXPECT_EQ(ExponentForm(empty), nullptr);
  EXPECT_EQ(ScaleCount(empty), 0u);
  EXPECT_TRUE(ExactScales(empty).empty());
  EXPECT_TRUE(ExactScales(QuantizedScaleArray()).empty());
}

// Nodes filled by hand, as a file's reader fills them, pass no constructor: a
// scale without a value is never read as something else, but refused, or read
// as the value the caller gives for it.
TEST(ExactScalesTest, ScalesWithoutValueAreRefusedOrReadAsGiven) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // origin_scale one per exponent, or `origins` of them
  auto exp_form = [](std::optional<std::vector<int64_t>> m, std::vector<int64_t> exp,
                     std::optional<size_t> origins = std::nullopt) {
    ExpQuantizedScaleArray e = MakeHandle<ExpQuantizedScaleArray>();
    for (int64_t x : exp) e->exp.push_back(x);
    for (size_t i = 0; i < origins.value_or(exp.size()); ++i) e->origin_scale.push_back(1.0f);
    if (m) {
      for (int64_t x : *m) e->m.push_back(x);
    } else {
      e->m.reset();  // a null array
    }
    return QuantizedScaleArray(e);
  };
  // The value each unreadable scale is read as when the caller passes it.
  const Dyadic given{-7, 5};
  struct Case {
    QuantizedScaleArray scale;
    std::string error;
    std::vector<std::pair<int64_t, int64_t>> read_as_given;
  };
  const std::vector<Case> cases = {
      {exp_form(std::vector<int64_t>{1}, {2, 3}),
       "ExpQuantizedScaleArray: m, exp and origin_scale differ in length (1, 2, 2)", {{-7, 5}, {-7, 5}}},
      {exp_form(std::nullopt, {2, 3}), "differ in length (0, 2, 2)", {{-7, 5}, {-7, 5}}},
      {exp_form(std::vector<int64_t>{1, 5}, {2}), "differ in length (2, 1, 1)", {{-7, 5}}},
      // the class's one check: origin_scale too
      {exp_form(std::vector<int64_t>{1, 5}, {2, 3}, 1), "differ in length (2, 2, 1)", {{-7, 5}, {-7, 5}}},
      {QuantizedScaleArray(Array<float>{0.5f, nan}), "scale 1 is nan, not a finite number", {{1, 1}, {-7, 5}}},
      {QuantizedScaleArray(Array<float>{inf, 2.0f}), "scale 0 is inf, not a finite number", {{-7, 5}, {1, -1}}},
      {QuantizedScaleArray(Array<float>{-inf}), "scale 0 is -inf, not a finite number", {{-7, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale->toText());
    // Without a given value the whole read is refused; with one, inconsistent exponent-form nodes
    // yield the given value in every slot.
    expectError([&] { ExactScales(c.scale); }, c.error);
    EXPECT_EQ(pairsOf(ExactScales(c.scale, given)), c.read_as_given);
    // In each row the count equals the number of entries read; for the exponent-form rows that is
    // the exp length, even where m or origin_scale differ.
    EXPECT_EQ(ScaleCount(c.scale), c.read_as_given.size());
  }
}

TEST(ExactScalesTest, DyadicAsDouble) {
  struct Case {
    Dyadic d;
    double expected;
  };
  // value() is m * 2^-exp in double: exp -1023 reaches 2^1023, -1024 overflows to infinity, and
  // 1074 gives the smallest subnormal.
  const std::vector<Case> cases = {
      {{3, 1}, 1.5},
      {{-5, 0}, -5.0},
      {{1, -1023}, 0x1p1023},
      {{1, -1024}, std::numeric_limits<double>::infinity()},
      {{1, 1074}, 0x1p-1074},
      {{1, int64_t{1} << 40}, 0.0},
      {{1, -(int64_t{1} << 40)}, std::numeric_limits<double>::infinity()},
      {{(int64_t{1} << 62) + 1, 62}, 1.0},  // m rounded to 53 bits first
      {{0, -(int64_t{1} << 40)}, 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.value(), c.expected) << c.d.m << " * 2^-" << c.d.exp;
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
