// Compile targets: class tree, defaults, chips, the pairwise reduce and visits.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvane-zemi/core/compile_target.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace {

using testing_support::FieldReduceVisitor;
using testing_support::messageOf;

// Each entry pairs the type key a target class reports with a factory for one fresh handle of that
// class. The order must match the order of the flags in narrowings, so that case i expects only
// flag i to be set.
struct TargetCase {
  const char* type_key;
  std::function<CompileTarget()> make;
};

// The function-local static is built on first call and then shared by reference. The Ferro and
// Pallas entries pass explicit chips (FR770, PA520), which differ from the defaults that
// MakeHandle gives (FR760, PA540).
const std::vector<TargetCase>& targetCases() {
  static const std::vector<TargetCase> cases = {
      {"orvane::zemi::HostTargetNode", [] { return MakeHandle<HostTarget>(); }},
      {"orvane::zemi::FPGATargetNode", [] { return MakeHandle<FPGATarget>(); }},
      {"orvane::zemi::CustomTargetNode", [] { return MakeHandle<CustomTarget>(); }},
      {"orvane::zemi::PavoTargetNode", [] { return MakeHandle<PavoTarget>(); }},
      {"orvane::zemi::FerroTargetNode", [] { return FerroTarget(FerroTargetNode::Core::FR770); }},
      {"orvane::zemi::PallasTargetNode", [] { return PallasTarget(PallasTargetNode::Core::PA520); }},
  };
  return cases;
}

// Whether narrowing `target` to each of the six classes keeps the node.
std::vector<bool> narrowings(const CompileTarget& target) {
  // A Downcast to a class the node is not gives an undefined handle, so exactly one flag is true
  // for a concrete target. The six flags are in the same order as targetCases.
  return {Downcast<HostTarget>(target).defined(),   Downcast<FPGATarget>(target).defined(),
          Downcast<CustomTarget>(target).defined(), Downcast<PavoTarget>(target).defined(),
          Downcast<FerroTarget>(target).defined(),  Downcast<PallasTarget>(target).defined()};
}

// Compares plainly and records the enumeration pairs it compares.
class TargetReduceVisitor : public FieldReduceVisitor {
 public:
  // Every pair handed to reduceEnum, in call order. Tests read both how many enumeration
  // comparisons ran and which raw values they saw, for example {0, 2} for FR760 against FR750.
  std::vector<std::pair<int32_t, int32_t>> enums;

  // The pair is logged before comparing, so unequal pairs are recorded too. The answer is plain
  // equality of the two int32 values.
  bool reduceEnum(const int32_t* a, const int32_t* b) override {
    enums.emplace_back(*a, *b);
    return *a == *b;
  }
};

// Records string visits and writes `replacement` back when set.
class ChipVisitor : public AttrVisitor {
 public:
  // One entry per visited member: string members as name=value:type, every other kind by name
  // alone.
  std::vector<std::string> seen;
  // Empty means read only. A non-empty text is written into each string member visited, which is
  // how a chip is changed through its member name.
  std::string replacement;
  void visit(std::string_view name, float*) override { seen.push_back(std::string(name)); }
  void visit(std::string_view name, int64_t*) override { seen.push_back(std::string(name)); }
  void visit(std::string_view name, bool*) override { seen.push_back(std::string(name)); }
  // The record is made before any overwrite, so seen shows the value the node held on entry.
  void visit(std::string_view name, std::string* value, std::string_view type) override {
    seen.push_back(std::string(name) + "=" + *value + ":" + std::string(type));
    if (!replacement.empty()) *value = replacement;
  }
  void visit(std::string_view name, ObjectRef*, std::string_view) override {
    seen.push_back(std::string(name));
  }
};

// Gives the raw Node pointer that reduceAccept and reduceBase take, without adding a reference to
// the handle.
const Node* nodeOf(const ObjectRef& ref) { return static_cast<const Node*>(ref.get()); }

}  // namespace

TEST(CompileTarget, TypeKeysAndNarrowingAcrossTheTree) {
  const auto& cases = targetCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Failures inside the loop are tagged with the type key of the case being checked.
    SCOPED_TRACE(cases[i].type_key);
    CompileTarget target = cases[i].make();
    ASSERT_TRUE(target.defined());
    EXPECT_EQ(target.typeKey(), cases[i].type_key);
    // The factory returns the only reference to its node.
    EXPECT_EQ(target.use_count(), 1);
    // Narrowing keeps the node for its own class only, and shares it.
    std::vector<bool> expected(cases.size(), false);
    expected[i] = true;
    EXPECT_EQ(narrowings(target), expected);
    // Through the base and through ObjectRef, the node stays the same.
    CompileTarget base = Downcast<CompileTarget>(ObjectRef(target));
    EXPECT_TRUE(base.same_as(target));
    EXPECT_EQ(target.use_count(), 2);
  }
  // The base class has a key of its own, distinct from all six concrete keys.
  EXPECT_EQ(TypeKeyOf<CompileTargetNode>(), "orvane::zemi::CompileTargetNode");
  // Neither an empty ref nor a node of an unrelated class (an Array) raises; both give an
  // undefined handle.
  EXPECT_FALSE(Downcast<CompileTarget>(ObjectRef()).defined());
  EXPECT_FALSE(Downcast<CompileTarget>(ObjectRef(Array<int64_t>())).defined());
}

// Two calls to each maker give two distinct nodes, and the caller holds the only reference.
TEST(CompileTarget, DefaultsAreNewNodesEachTime) {
  HostTarget a = MakeHostTarget(), b = MakeHostTarget();
  ASSERT_TRUE(a.defined() && b.defined());
  EXPECT_FALSE(a.same_as(b));
  EXPECT_EQ(a.use_count(), 1);

  // The default AI target is a PavoTarget, as its type key confirms.
  PavoTarget x = MakeDefaultAiTarget(), y = MakeDefaultAiTarget();
  ASSERT_TRUE(x.defined() && y.defined());
  EXPECT_FALSE(x.same_as(y));
  EXPECT_EQ(x.typeKey(), "orvane::zemi::PavoTargetNode");

  // MakeHandle default-constructs a chip node with FR760 or PA540.
  EXPECT_EQ(MakeHandle<FerroTarget>()->core, FerroTargetNode::Core::FR760);
  EXPECT_EQ(MakeHandle<PallasTarget>()->core, PallasTargetNode::Core::PA540);
}

// toString prints the class name, followed by the chip name in parentheses for chip targets.
// Fieldless targets print the bare class name.
TEST(CompileTarget, ChipsConstructAndPrint) {
  const std::vector<std::pair<FerroTargetNode::Core, std::string>> ferro = {
      {FerroTargetNode::Core::FR760, "FerroTarget(FR760)"},
      {FerroTargetNode::Core::FR770, "FerroTarget(FR770)"},
      {FerroTargetNode::Core::FR750, "FerroTarget(FR750)"}};
  for (const auto& [chip, text] : ferro) {
    FerroTarget t(chip);
    EXPECT_EQ(t->core, chip);
    EXPECT_EQ(t.toString(), text);
    EXPECT_EQ(t.use_count(), 1);
  }
  const std::vector<std::pair<PallasTargetNode::Core, std::string>> pallas = {
      {PallasTargetNode::Core::PA540, "PallasTarget(PA540)"},
      {PallasTargetNode::Core::PA520, "PallasTarget(PA520)"}};
  for (const auto& [chip, text] : pallas) {
    PallasTarget t(chip);
    EXPECT_EQ(t->core, chip);
    EXPECT_EQ(t.toString(), text);
  }
  EXPECT_EQ(MakeHostTarget().toString(), "HostTarget");
  EXPECT_EQ(MakeHandle<FPGATarget>().toString(), "FPGATarget");
  EXPECT_EQ(MakeDefaultAiTarget().toString(), "PavoTarget");
  // FR750 is stored as 2 in a 32-bit enum. This matches the int32 pairs reduceEnum receives and
  // the {0, 2} pair checked below.
  EXPECT_EQ(static_cast<int32_t>(FerroTargetNode::Core::FR750), 2);
  EXPECT_EQ(sizeof(FerroTargetNode::Core), sizeof(int32_t));
}

// Both constructors check the chip against their family. A value outside it (3 for Ferro, -1 for
// Pallas) raises, and the message quotes the raw number.
TEST(CompileTarget, ChipOutsideTheFamilyIsRefused) {
  EXPECT_EQ(messageOf([] { FerroTarget(static_cast<FerroTargetNode::Core>(3)); }),
            "Check failed: (is_member) is false\nFerroTarget has no chip 3");
  EXPECT_EQ(messageOf([] { PallasTarget(static_cast<PallasTargetNode::Core>(-1)); }),
            "Check failed: (is_member) is false\nPallasTarget has no chip -1");
}

// clone makes a new node, not same_as the source, that carries the same chip. Cloning an empty
// FerroTarget gives an undefined handle rather than raising.
TEST(CompileTarget, CloneCopiesTheChip) {
  FerroTarget t(FerroTargetNode::Core::FR750);
  FerroTarget copy = Downcast<FerroTarget>(t.clone());
  ASSERT_TRUE(copy.defined());
  EXPECT_FALSE(copy.same_as(t));
  EXPECT_EQ(copy->core, FerroTargetNode::Core::FR750);
  HostTarget host = Downcast<HostTarget>(MakeHostTarget().clone());
  EXPECT_TRUE(host.defined());
  EXPECT_FALSE(Downcast<FerroTarget>(FerroTarget().clone()).defined());
}

// For the four targets without fields, only the visitor's override hook can make two nodes
// unequal. With no override, or with no visitor at all, two fresh nodes compare equal.
TEST(CompileTarget, FieldlessTargetsReduceThroughTheHookOnly) {
  const std::vector<std::function<CompileTarget()>> makers = {
      [] { return MakeHandle<HostTarget>(); }, [] { return MakeHandle<FPGATarget>(); },
      [] { return MakeHandle<CustomTarget>(); }, [] { return MakeHandle<PavoTarget>(); }};
  for (const auto& make : makers) {
    // Two distinct nodes of the same class, so any inequality can only come from an override.
    CompileTarget a = make(), b = make();
    SCOPED_TRACE(std::string(a.typeKey()));
    TargetReduceVisitor plain;
    EXPECT_TRUE(a->reduceAccept(nodeOf(b), &plain));
    EXPECT_TRUE(a->reduceBase(nodeOf(b), &plain));
    EXPECT_TRUE(a->reduceAccept(nodeOf(b), nullptr));

    TargetReduceVisitor own;  // an override under the class's key answers reduceAccept
    own.overrides[std::string(a.typeKey())] = false;
    EXPECT_FALSE(a->reduceAccept(nodeOf(b), &own));
    // reduceBase ignores an override stored under the concrete class key.
    EXPECT_TRUE(a->reduceBase(nodeOf(b), &own));

    TargetReduceVisitor base;  // one under the base key answers reduceBase
    base.overrides["orvane::zemi::CompileTargetNode"] = false;
    // reduceAccept in turn ignores an override under the base key CompileTargetNode.
    EXPECT_TRUE(a->reduceAccept(nodeOf(b), &base));
    EXPECT_FALSE(a->reduceBase(nodeOf(b), &base));
    base.overrides["orvane::zemi::CompileTargetNode"] = true;
    // The override value is returned as it is, so it can decide true as well as false.
    EXPECT_TRUE(a->reduceBase(nodeOf(b), &base));
  }
}

// For chip targets, reduceAccept compares core through reduceEnum. reduceBase covers only the base
// part, which has no chip, so FR760 against FR750 still passes it.
TEST(CompileTarget, ChipTargetsReduceByChip) {
  FerroTarget fr760(FerroTargetNode::Core::FR760), fr750(FerroTargetNode::Core::FR750);
  FerroTarget other760(FerroTargetNode::Core::FR760);
  PallasTarget pa540(PallasTargetNode::Core::PA540);

  TargetReduceVisitor plain;
  EXPECT_TRUE(fr760->reduceAccept(other760.get(), &plain));
  EXPECT_FALSE(fr760->reduceAccept(fr750.get(), &plain));
  // One enumeration comparison for each of the two same-class reduceAccept calls.
  ASSERT_EQ(plain.enums.size(), 2u);
  EXPECT_EQ(plain.enums[1], std::make_pair(0, 2));  // the chip values, through reduceEnum
  // reduceBase adds nothing to enums, as the unchanged count of two checked below shows.
  EXPECT_TRUE(fr760->reduceBase(fr750.get(), &plain));

  // Another class, or no node at all, is never equal and its fields are never read.
  EXPECT_FALSE(fr760->reduceAccept(pa540.get(), &plain));
  EXPECT_FALSE(pa540->reduceAccept(fr760.get(), &plain));
  EXPECT_FALSE(fr760->reduceAccept(nodeOf(MakeHostTarget()), &plain));
  EXPECT_FALSE(fr760->reduceAccept(nullptr, &plain));
  // The class check comes before any field is read, so the mismatches and the null node added no
  // pairs.
  EXPECT_EQ(plain.enums.size(), 2u);

  // Without a visitor the chips are compared directly.
  EXPECT_TRUE(pa540->reduceAccept(PallasTarget(PallasTargetNode::Core::PA540).get(), nullptr));
  EXPECT_FALSE(pa540->reduceAccept(PallasTarget(PallasTargetNode::Core::PA520).get(), nullptr));

  TargetReduceVisitor own;  // the hook comes before the field
  own.overrides["orvane::zemi::FerroTargetNode"] = true;
  // An override of true wins over differing chips. The empty enums shows the chip was never
  // compared once the hook answered.
  EXPECT_TRUE(fr760->reduceAccept(fr750.get(), &own));
  EXPECT_TRUE(own.enums.empty());
}

// accept presents core as a string member named "core", typed by the enum's qualified name and
// valued by the chip name. A string written back is parsed into the enum.
TEST(CompileTarget, ChipVisitsByMemberName) {
  FerroTarget t(FerroTargetNode::Core::FR770);
  ChipVisitor reader;
  t->accept(&reader);
  EXPECT_EQ(reader.seen,
            std::vector<std::string>{"core=FR770:orvane::zemi::FerroTargetNode::Core"});
  // Reading with an empty replacement leaves the chip as it was.
  EXPECT_EQ(t->core, FerroTargetNode::Core::FR770);

  ChipVisitor writer;
  writer.replacement = "FR750";
  t->accept(&writer);
  EXPECT_EQ(t->core, FerroTargetNode::Core::FR750);

  ChipVisitor bad;
  bad.replacement = "fr760";  // names are case-sensitive
  // A name that is not a chip of the family raises "can't cast". The next check shows core keeps
  // its prior value, FR750.
  EXPECT_EQ(messageOf([&] { t->accept(&bad); }),
            "Check failed: (v.has_value()) is false\ncan't cast fr760");
  EXPECT_EQ(t->core, FerroTargetNode::Core::FR750);

  PallasTarget p(PallasTargetNode::Core::PA520);
  ChipVisitor pallas;
  p->accept(&pallas);
  EXPECT_EQ(pallas.seen,
            std::vector<std::string>{"core=PA520:orvane::zemi::PallasTargetNode::Core"});

  // HostTarget has no members, so accept makes no visits.
  ChipVisitor none;
  MakeHostTarget()->accept(&none);
  EXPECT_TRUE(none.seen.empty());
}

// Dereferencing an empty handle, by -> or *, raises a check naming the handle's own class. This
// holds for chip classes, fieldless classes and the base alike.
TEST(CompileTarget, EmptyHandlesRaise) {
  const std::string check = "Check failed: (data_ != nullptr) is false\n";
  EXPECT_EQ(messageOf([] { (void)FerroTarget()->core; }), check + "empty FerroTarget handle");
  EXPECT_EQ(messageOf([] { (void)PallasTarget()->core; }), check + "empty PallasTarget handle");
  EXPECT_EQ(messageOf([] { (void)*CompileTarget(); }), check + "empty CompileTarget handle");
  EXPECT_EQ(messageOf([] { (void)*HostTarget(); }), check + "empty HostTarget handle");
}

}  // namespace zemi
}  // namespace orvane
