// Axis names, axis units and layouts: the text form and its round trip, the
// factories, adders, lookups and edits with their index checks, empty handles.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvane-zemi/core/layout.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace {

using testing_support::expectError;

// Each accepted text must print back unchanged, report its axis count and survive a second parse.
// Upper-case letters and '*' are single axes, and a number followed by a lower-case letter is one
// split axis, so "NCHW16c" has 5 axes and "NC4h8w" has 4.
TEST(LayoutTextTest, AcceptedTextsRoundTrip) {
  struct Case {
    std::string text;
    uint64_t axes;
  };
  // The largest int64 value is accepted as a unit, and one more is refused in the next test. A
  // bare "c" with no number is a single axis.
  const std::vector<Case> cases = {
      {"", 0},        {"NCHW", 4},        {"NCHW16c", 5},  {"NC4h8w", 4},
      {"N*C", 3},     {"***", 3},         {"c", 1},        {"HWIO", 4},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 26}, {"NCHW9223372036854775807c", 5},
  };
  for (const Case& c : cases) {
    Layout layout(c.text);
    EXPECT_EQ(layout.toString(), c.text);
    EXPECT_EQ(layout.numAxis(), c.axes) << c.text;
    EXPECT_EQ(Layout(layout.toString()).toString(), c.text);
  }
  // c() reads the unit of the lower-case 'c' axis, 16 here, and getIndexOf finds that axis last.
  Layout split("NCHW16c");
  EXPECT_EQ(split.c(), 16u);
  EXPECT_EQ(split.getIndexOf('c'), 4u);
  // The split axis is held as an AxisUnit node carrying its unit.
  auto unit = Downcast<AxisUnit>(split[4]);
  ASSERT_TRUE(unit.defined());
  EXPECT_EQ(unit.unit(), 16u);
  EXPECT_EQ(Layout("NC4h8w").h(), 4u);
  // A lower-case axis written without a number reports 0, the same value an accessor gives for an
  // absent axis.
  EXPECT_EQ(Layout("c").c(), 0u);
}

// Repeats are checked per character, so 'C' and 'c' may coexist but neither may appear twice. A
// number must be positive, have no leading zeros, fit in int64 and be followed by a lower-case
// letter. Any other character is reported with its position, and non-printing bytes are shown as
// hex escapes.
TEST(LayoutTextTest, MalformedTextsAreRefused) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The embedded NUL case is built with an explicit length of 3 so the byte after 'N' stays in the
  // text.
  const std::vector<Case> cases = {
      {"NCHWC", "has the axis 'C' twice"},
      {"NCHW16c16c", "has the axis 'c' twice"},
      {"16", "not followed by a lower-case axis"},
      {"16C", "not followed by a lower-case axis"},
      {"N0c", "not a positive number without leading zeros"},
      {"N016c", "not a positive number without leading zeros"},
      {"N9223372036854775808c", "is too large"},
      {"N-C", "unexpected character '-' at position 1"},
      {"N C", "unexpected character ' ' at position 1"},
      {std::string("N\xff"), "unexpected character '\\xff' at position 1"},
      {std::string("N\0C", 3), "unexpected character '\\x00' at position 1"},
  };
  for (const Case& c : cases) expectError([&] { Layout layout(c.text); }, c.message);
}

TEST(LayoutTest, Factories) {
  EXPECT_EQ(Layout::NHWC().toString(), "NHWC");
  EXPECT_EQ(Layout::NCHW().toString(), "NCHW");
  EXPECT_EQ(Layout::HWIO().toString(), "HWIO");
  EXPECT_EQ(Layout::OIHW().toString(), "OIHW");
  // Each factory call makes a new node, so two NCHW layouts are different objects though their
  // text matches.
  EXPECT_FALSE(Layout::NCHW().same_as(Layout::NCHW()));

  struct Case {
    int64_t size;
    std::string text;
  };
  // Default(n) is n '*' axes, and isDefault holds for exactly those; a layout with any named axis
  // is not default.
  for (const Case& c : std::vector<Case>{{0, ""}, {1, "*"}, {3, "***"}}) {
    Layout layout = Layout::Default(c.size);
    EXPECT_EQ(layout.toString(), c.text);
    EXPECT_TRUE(layout.isDefault());
  }
  EXPECT_FALSE(Layout("N*").isDefault());
  expectError([] { Layout::Default(-1); }, "must not be negative, got -1");
  // One past kMaxAxes is refused, and the message puts the limit at 65536 axes.
  expectError([] { Layout::Default(Layout::kMaxAxes + 1); }, "at most 65536 axes");
}

TEST(LayoutTest, AddersChainAndRefuseRepeats) {
  // MakeHandle gives a layout node with no axes, unlike a default-constructed empty handle.
  Layout layout = MakeHandle<Layout>();
  EXPECT_EQ(&layout.N().C().H().W(), &layout);
  // X(n) appends n '*' axes.
  EXPECT_EQ(&layout.c(16).X(2), &layout);
  EXPECT_EQ(layout.toString(), "NCHW16c**");
  EXPECT_EQ(layout.c(), 16u);
  EXPECT_EQ(layout.n(), 0u);  // no such axis
  // Named axes cannot repeat, while '*' can. A refused add leaves the text as it was.
  expectError([&] { layout.C(); }, "layout NCHW16c** already has the axis 'C'");
  expectError([&] { layout.c(8); }, "already has the axis 'c'");
  expectError([&] { layout.h(-1); }, "must not be negative, got -1");
  EXPECT_EQ(layout.toString(), "NCHW16c**");
  // X(0) adds nothing, leaving 7 axes: N, C, H, W, 16c and two '*'.
  layout.X(0);
  EXPECT_EQ(layout.numAxis(), 7u);

  Layout all = MakeHandle<Layout>();
  // Calls every named adder in both cases; the upper- and lower-case forms of the same letter
  // coexist.
  all.N().H().W().D().C().I().O().n(1).h(2).w(3).d(4).c(5).i(6).o(7);
  EXPECT_EQ(all.toString(), "NHWDCIO1n2h3w4d5c6i7o");
  EXPECT_EQ(std::vector<uint64_t>({all.n(), all.h(), all.w(), all.d(), all.c(), all.i(), all.o()}),
            (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(LayoutTest, Lookups) {
  Layout layout("N*C*16c");
  EXPECT_TRUE(layout.has('C'));
  EXPECT_TRUE(layout.has('c'));
  EXPECT_TRUE(layout.has('*'));
  EXPECT_FALSE(layout.has('H'));
  // getIndexOf gives the first match: '*' occurs at both 1 and 3.
  EXPECT_EQ(layout.getIndexOf('*'), 1u);
  EXPECT_EQ(layout.getIndexOf('C'), 2u);
  // getIndexOf raises on an absent axis, whereas get returns an empty optional.
  expectError([&] { layout.getIndexOf('H'); }, "layout N*C*16c has no axis 'H'");
  EXPECT_FALSE(layout.get('H').has_value());
  ASSERT_TRUE(layout.get('c').has_value());
  // get returns the stored axis node itself, not a copy.
  EXPECT_TRUE(layout.get('c').value().same_as(layout[4]));
  // Only upper-case letters pass this check; '*' does not.
  EXPECT_TRUE(Layout::CheckAxisNameUpper('N'));
  EXPECT_FALSE(Layout::CheckAxisNameUpper('n'));
  EXPECT_FALSE(Layout::CheckAxisNameUpper('*'));
}

// For four axes, valid indexes run from -4 to 3, with a negative index counting back from the end.
// Out-of-range messages quote the index as given.
TEST(LayoutTest, IndexesCountFromEitherEnd) {
  Layout layout("NCHW");
  struct Case {
    int64_t index;
    char expected;  // 0: Error
  };
  const std::vector<Case> cases = {{0, 'N'}, {3, 'W'}, {-1, 'W'}, {-4, 'N'}, {4, 0}, {-5, 0}};
  for (const Case& c : cases) {
    if (c.expected == 0) {
      const std::string message = "index " + std::to_string(c.index) + " out of bounds 4";
      expectError([&] { layout.getAxisCharName(c.index); }, message);
      expectError([&] { layout[c.index]; }, message);
      expectError([&] { layout.eraseAxis(c.index); }, message);
      expectError([&] { layout.swapAxis(0, c.index); }, message);
    } else {
      EXPECT_EQ(layout.getAxisCharName(c.index), c.expected);
      EXPECT_EQ(layout[c.index].charName(), c.expected);
    }
  }
  // None of the refused calls changed the layout.
  EXPECT_EQ(layout.toString(), "NCHW");
}

TEST(LayoutTest, Edits) {
  Layout layout("NCHW");
  // -1 names the last axis, so C and W trade places.
  EXPECT_EQ(&layout.swapAxis(1, -1), &layout);
  EXPECT_EQ(layout.toString(), "NWHC");
  // Swapping an axis with itself changes nothing.
  layout.swapAxis(2, 2);
  EXPECT_EQ(layout.toString(), "NWHC");
  EXPECT_EQ(&layout.eraseAxis(-1), &layout);
  EXPECT_EQ(layout.toString(), "NWH");

  struct Insert {
    int64_t index;
    std::string after;  // empty: Error
  };
  // insertAxis accepts one more position than element access: -3 to 3 for three axes. Index 3
  // appends at the end, and a negative index i inserts at 3+i, so -1 puts D before H.
  const std::vector<Insert> inserts = {{0, "DNWH"}, {3, "NWHD"}, {-1, "NWDH"},
                                       {-3, "DNWH"}, {4, ""},    {-4, ""}};
  for (const Insert& c : inserts) {
    Layout l("NWH");
    if (c.after.empty()) {
      // A refused insert leaves the layout unchanged.
      expectError([&] { l.insertAxis(c.index, AxisName('D')); }, "out of bounds [-3, 3]");
      EXPECT_EQ(l.toString(), "NWH");
    } else {
      EXPECT_EQ(&l.insertAxis(c.index, AxisName('D')), &l);
      EXPECT_EQ(l.toString(), c.after) << c.index;
    }
  }
  // An AxisUnit is inserted like any axis, here at the end.
  layout.insertAxis(3, AxisUnit('w', 8));
  EXPECT_EQ(layout.toString(), "NWH8w");
  expectError([&] { layout.insertAxis(0, AxisName('N')); }, "already has the axis 'N'");
  // An empty handle and a node holding an empty name are refused with different messages.
  expectError([&] { layout.insertAxis(0, AxisName()); }, "is an empty AxisName handle");
  expectError([&] { layout.insertAxis(0, MakeHandle<AxisName>()); }, "has the invalid name \"\"");
  // '*' may be inserted more than once.
  layout.insertAxis(0, AxisName('*')).insertAxis(0, AxisName('*'));
  EXPECT_EQ(layout.toString(), "**NWH8w");
}

TEST(LayoutTest, FromAxisList) {
  // A layout built from an axis list follows the same rules as one parsed from text. AxisUnit
  // entries mix with AxisName entries, repeats and empty or nameless entries raise, and the
  // message gives the position of an empty entry.
  Layout layout(Array<AxisName>{AxisName('N'), AxisName('C'), AxisUnit('c', 4), AxisName('*')});
  EXPECT_EQ(layout.toString(), "NC4c*");
  EXPECT_EQ(Layout(Array<AxisName>{}).numAxis(), 0u);
  expectError([] { Layout(Array<AxisName>{AxisName('N'), AxisName('N')}); }, "axis 'N' twice");
  expectError([] { Layout(Array<AxisName>{AxisName('N'), AxisName()}); },
              "axis 1 of the layout is an empty AxisName handle");
  expectError([] { Layout(Array<AxisName>{MakeHandle<AxisUnit>()}); }, "invalid name");
}

TEST(LayoutTest, ShallowCloneDoesNotSeeLaterEdits) {
  Layout layout("NCHW");
  auto copy = Downcast<Layout>(layout.clone());
  ASSERT_TRUE(copy.defined());
  // The swap gives CNHW, erasing the first axis leaves NHW, and X() with no count appends one '*'.
  copy.swapAxis(0, 1).eraseAxis(0).X();
  EXPECT_EQ(copy.toString(), "NHW*");
  EXPECT_EQ(layout.toString(), "NCHW");
}

TEST(LayoutTest, DeepCloneCopiesTheAxes) {
  Layout layout("NC16c");
  auto copy = Downcast<Layout>(layout.clone(3));  // layout, its array, the axes
  ASSERT_TRUE(copy.defined());
  // At depth 3 the axis nodes themselves are copied, so changing the copy's unit to 4 leaves the
  // original's 16c.
  EXPECT_FALSE(copy[2].same_as(layout[2]));
  Downcast<AxisUnit>(copy[2]).setUnit(4);
  EXPECT_EQ(copy.toString(), "NC4c");
  EXPECT_EQ(layout.toString(), "NC16c");
}

// reduceAccept compares a node's own fields and reduceBase the fields of its parent class, with a
// null visitor meaning plain equality. An AxisUnit's own field is the unit and its base field is
// the name, so 4c against 4h agrees on its own part only. For AxisName the base part agrees even
// across names.
TEST(AxisTest, ReduceComparesOwnAndBaseFields) {
  struct Case {
    AxisName lhs, rhs;
    bool own, base;
  };
  const std::vector<Case> cases = {
      {AxisName('C'), AxisName('C'), true, true},
      {AxisName('C'), AxisName('H'), false, true},
      {AxisUnit('c', 4), AxisUnit('c', 4), true, true},
      {AxisUnit('c', 4), AxisUnit('c', 8), false, true},
      {AxisUnit('c', 4), AxisUnit('h', 4), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.lhs->reduceAccept(c.rhs.get(), nullptr), c.own) << c.lhs->toText();
    EXPECT_EQ(c.lhs->reduceBase(c.rhs.get(), nullptr), c.base) << c.lhs->toText();
  }
}

TEST(LayoutTest, NullAxisArrayReadsAsEmpty) {
  Layout layout = MakeHandle<Layout>();
  // Drops the axis array while keeping the node. Readers treat the missing array as no axes, and
  // an adder starts a fresh one.
  layout->axis_names.reset();
  EXPECT_EQ(layout.numAxis(), 0u);
  EXPECT_EQ(layout.toString(), "");
  EXPECT_TRUE(layout.isDefault());
  EXPECT_FALSE(layout.has('N'));
  expectError([&] { layout[0]; }, "out of bounds 0");
  layout.N();
  EXPECT_EQ(layout.toString(), "N");
}

TEST(AxisTest, NamesAndEquality) {
  EXPECT_EQ(AxisName('C')->name, "C");
  EXPECT_EQ(AxisName('*')->name, "*");
  EXPECT_EQ(AxisUnit('c', 16)->unit, 16u);
  // AxisName takes only A-Z or '*', so a lower-case letter, a digit, a space and a non-ASCII byte
  // all raise. AxisUnit takes only a-z.
  for (const char bad : {'c', '1', ' ', '\xe9'}) {
    expectError([&] { AxisName a(bad); }, "an upper-case letter or '*'");
  }
  for (const char bad : {'C', '*', '0'}) {
    expectError([&] { AxisUnit a(bad); }, "a lower-case letter");
  }
  EXPECT_TRUE(AxisName('C') == AxisName('C'));
  EXPECT_FALSE(AxisName('C') == AxisName('H'));
  EXPECT_TRUE(AxisUnit('c', 4) == AxisUnit('c', 4));
  EXPECT_FALSE(AxisUnit('c', 4) == AxisUnit('c', 8));
  // Equality compares contents: two empty handles are equal, an empty and a defined one are not,
  // and default nodes of the two classes differ.
  EXPECT_FALSE(AxisName('C') == AxisName());
  EXPECT_TRUE(AxisName() == AxisName());
  EXPECT_FALSE(MakeHandle<AxisName>() == MakeHandle<AxisUnit>());
  AxisUnit u('h', 2);
  EXPECT_EQ(&u.setUnit(7), &u);
  EXPECT_EQ(u.unit(), 7u);
  // toText writes the unit before the letter.
  EXPECT_EQ(u->toText(), "7h");
  EXPECT_EQ(MakeHandle<AxisUnit>()->typeKey(), "orvane::zemi::AxisUnitNode");
  EXPECT_EQ(Layout("N")->typeKey(), "orvane::zemi::LayoutNode");
}

// Every Layout member checks the handle first and raises the same check failure when it is empty.
TEST(LayoutTest, EmptyHandleRaisesInEveryMember) {
  Layout layout;
  const std::vector<std::function<void()>> calls = {
      [&] { layout.has('N'); },       [&] { layout.get('N'); },
      [&] { layout.N(); },            [&] { layout.X(); },
      [&] { layout.c(4); },           [&] { layout.c(); },
      [&] { layout.isDefault(); },    [&] { layout.numAxis(); },
      [&] { layout.getIndexOf('N'); }, [&] { layout.getAxisCharName(0); },
      [&] { layout[0]; },             [&] { layout.swapAxis(0, 0); },
      [&] { layout.insertAxis(0, AxisName('N')); }, [&] { layout.eraseAxis(0); },
      [&] { layout.toString(); },
  };
  for (const auto& call : calls) {
    expectError(call, "Check failed: (data_ != nullptr) is false\nempty Layout handle");
  }
  expectError([] { AxisUnit().setUnit(1); }, "empty AxisUnit handle");
  expectError([] { AxisUnit().unit(); }, "empty AxisUnit handle");
  expectError([] { AxisName().charName(); }, "empty AxisName handle");
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
