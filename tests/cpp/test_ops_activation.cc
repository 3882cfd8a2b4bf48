// Activation operators: field descriptions, the typed attribute operations of
// the float classes and of PReLU's parameter, the counts PReLU's alpha holds,
// the pairwise reduce across classes and PReLU's checks at validation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvane-zemi/ops/activation.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace {

using testing_support::FieldReduceVisitor;
using testing_support::fieldInfoTexts;
using testing_support::messageOf;

// The declared default of ReLU's max_value and ClampScalar's max.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds an FP16 tensor Value of the given shape with an empty name on host memory.
Value typedFp16(std::vector<int64_t> shape) {
  return Value("", testing_support::tensorOf(FloatType::FP16(), std::move(shape)), make_host_mem());
}

// Each call builds a new Params node of FP32 and the given shape, so two calls with equal shapes
// are still different objects.
Params paramsOf(std::vector<int64_t> shape) {
  return Params(nullptr, 0, "", testing_support::f32(std::move(shape)), make_host_mem(), false);
}

TEST(ActivationReflection, FieldDescriptions) {
  struct Case {
    Operation op;
    std::vector<std::string> expected;
  };
  // Texts come in declaration order. Hardsigmoid's alpha prints as 0.166667, while its stored
  // float is checked exactly in HandlesAndDefaults.
  const std::vector<Case> cases = {
      {MakeHandle<Softshrink>(), {"lambda | float, default=0.5 | "}},
      {MakeHandle<Hardshrink>(), {"lambda | float, default=0.5 | "}},
      {MakeHandle<ReLU>(),
       {"alpha | float, default=0 | ", "max_value | float, default=inf | ",
        "threshold | float, default=0 | "}},
      {MakeHandle<PReLU>(), {"alpha | orvane::zemi::Params | "}},
      {MakeHandle<ELU>(), {"alpha | float, default=1 | "}},
      {MakeHandle<Softplus>(), {"beta | float, default=1 | ", "threshold | float, default=20 | "}},
      {MakeHandle<Hardtanh>(), {"min_val | float, default=-1 | ", "max_val | float, default=1 | "}},
      {MakeHandle<ClampScalar>(), {"min | float, default=-inf | ", "max | float, default=inf | "}},
      {MakeHandle<Hardsigmoid>(),
       {"alpha | float, default=0.166667 | ", "beta | float, default=0.5 | "}},
      {MakeHandle<Sqrt>(), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fieldInfoTexts(c.op), c.expected) << c.op->typeKey();
  }
  // The texts are the declared defaults, not the node's values.
  ReLU edited = MakeHandle<ReLU>();
  // Changing the value leaves the text showing the declared default inf.
  edited->max_value = 6.0f;
  EXPECT_EQ(fieldInfoTexts(edited)[1], "max_value | float, default=inf | ");
}

TEST(ActivationReflection, FloatAttributesTakeExactlyAFloat) {
  ELU elu = MakeHandle<ELU>();
  EXPECT_TRUE(elu->hasAttr("alpha", Any()));
  EXPECT_TRUE(elu->hasAttr("alpha", Any(1.0f)));
  // A double 1.0 is refused, as is an int64_t, because only float matches exactly.
  EXPECT_FALSE(elu->hasAttr("alpha", Any(1.0)));
  EXPECT_FALSE(elu->hasAttr("alpha", Any(int64_t{1})));
  EXPECT_FALSE(elu->hasAttr("Alpha", Any()));
  // name is a shared Operation field, not an attribute, so hasAttr does not see it.
  EXPECT_FALSE(elu->hasAttr("name", Any()));

  // setAttr's message names the target type "float", while loadAttrs's message names "float&".
  EXPECT_EQ(messageOf([&] { elu->setAttr("alpha", Any(int64_t{2})); }),
            "cast type mismatch, source type is longint, but target type is float");
  EXPECT_EQ(messageOf([&] { elu->loadAttrs({{"alpha", Any(2.0)}}); }),
            "cast type mismatch, source type is double, but target type is float&");
  // alpha keeps its default of 1 after both refusals.
  EXPECT_EQ(elu->alpha, 1.0f);
  EXPECT_EQ(messageOf([&] { elu->setAttr("beta", Any(2.0f)); }),
            "Check failed: (visitor._exist) is false\nattr key: beta does not exist!");
  EXPECT_FALSE(elu->getAttr("beta").has_value());

  elu->setAttr("alpha", Any(0.25f));
  EXPECT_EQ(elu->alpha, 0.25f);
  // Keys that match no attribute, such as "other", are ignored.
  elu->loadAttrs({{"alpha", Any(0.5f)}, {"other", Any(int64_t{3})}});
  EXPECT_EQ(elu->getAttr("alpha").cast<float>(), 0.5f);
  // Every attribute must be present, so an empty map throws.
  EXPECT_THROW(elu->loadAttrs({}), std::out_of_range);

  // NaN equals nothing, -0.0 equals 0.0.
  Softshrink shrink = MakeHandle<Softshrink>();
  shrink->lambda = std::nanf("");
  EXPECT_FALSE(shrink->hasAttr("lambda", Any(shrink->lambda)));
  shrink->lambda = 0.0f;
  EXPECT_TRUE(shrink->hasAttr("lambda", Any(-0.0f)));

  // Every attribute of a class in declaration order; a missing one stops the
  // load with the ones before untouched.
  ClampScalar clamp = MakeHandle<ClampScalar>();
  EXPECT_THROW(clamp->loadAttrs({{"min", Any(1.0f)}}), std::out_of_range);
  // The load accepts min greater than max without complaint.
  clamp->loadAttrs({{"min", Any(1.0f)}, {"max", Any(-1.0f)}});
  EXPECT_EQ(clamp->min, 1.0f);
  EXPECT_EQ(clamp->max, -1.0f);
}

TEST(ActivationReflection, FloatBoundsCheckedByCheckBoundOnly) {
  Hardshrink shrink = MakeHandle<Hardshrink>();
  shrink->setAttr("lambda", Any(-1.0f));  // stored, unchecked
  // The check compares against the lower bound 0 and names the class and the field.
  EXPECT_EQ(messageOf([&] { shrink->checkBound(); }),
            "Check failed: (begin <= _value) is false\n"
            "orvane::zemi::HardshrinkNode.lambda: vaule -1 is smaller than the lower bound 0");
  // -0.0 compares equal to 0, so it passes the bound.
  shrink->lambda = -0.0f;
  EXPECT_EQ(messageOf([&] { shrink->checkBound(); }), "<no error>");
  // The constructor also stores -3.5 without a check, and only checkBound rejects it.
  EXPECT_EQ(messageOf([&] { Softshrink(typedFp16({2}), -3.5f)->checkBound(); }),
            "Check failed: (begin <= _value) is false\n"
            "orvane::zemi::SoftshrinkNode.lambda: vaule -3.5 is smaller than the lower bound 0");
  // The integer bounds keep working beside the float ones.
  EXPECT_EQ(messageOf([] { checkLowerBound("K", "n", int64_t{0}, int64_t{1}); }),
            "Check failed: (begin <= _value) is false\nK.n: vaule 0 is smaller than the lower bound 1");
}

TEST(ActivationReflection, AcceptVisitsAttributesFirst) {
  // Records bare names, except that object fields also carry their type text.
  struct Names : AttrVisitor {
    std::vector<std::string> seen;
    void visit(std::string_view name, float*) override { seen.emplace_back(name); }
    void visit(std::string_view name, int64_t*) override { seen.emplace_back(name); }
    void visit(std::string_view name, bool*) override { seen.emplace_back(name); }
    void visit(std::string_view name, std::string*, std::string_view) override {
      seen.emplace_back(name);
    }
    void visit(std::string_view name, ObjectRef*, std::string_view type) override {
      seen.push_back(std::string(name) + ":" + std::string(type));
    }
  };
  Names relu, prelu;
  MakeHandle<ReLU>()->accept(&relu);
  // ReLU's three floats come before op_id, so own attributes are visited first.
  EXPECT_EQ(std::vector<std::string>(relu.seen.begin(), relu.seen.begin() + 4),
            (std::vector<std::string>{"alpha", "max_value", "threshold", "op_id"}));
  MakeHandle<PReLU>()->accept(&prelu);
  // PReLU's alpha is visited as an object of type Params.
  EXPECT_EQ(prelu.seen.front(), "alpha:orvane::zemi::Params");
}

TEST(ActivationReflection, ReduceAcrossClassesIsFalse) {
  ReLU relu = MakeHandle<ReLU>();
  ELU elu = MakeHandle<ELU>();
  FieldReduceVisitor visitor;
  // Across classes, both directions return false. Each call adds the type key of the node it was
  // called on to asked.
  EXPECT_FALSE(relu->reduceAccept(elu.get(), &visitor));
  EXPECT_FALSE(elu->reduceAccept(relu.get(), &visitor));
  EXPECT_EQ(visitor.asked, (std::vector<std::string>{"orvane::zemi::ReLUNode",
                                                     "orvane::zemi::ELUNode"}));

  // Same class: the three floats in order, the first difference ends the walk.
  struct Counting : FieldReduceVisitor {
    int floats = 0;
    bool reduce(const float* a, const float* b) override { return ++floats, *a == *b; }
    using FieldReduceVisitor::reduce;
  } counting;
  ReLU other = MakeHandle<ReLU>();
  EXPECT_TRUE(relu->reduceAccept(other.get(), &counting));
  // alpha, max_value and threshold are compared in turn.
  EXPECT_EQ(counting.floats, 3);
  other->alpha = 0.5f;
  counting.floats = 0;
  EXPECT_FALSE(relu->reduceAccept(other.get(), &counting));
  // alpha is first and now differs, so the walk stops after one comparison.
  EXPECT_EQ(counting.floats, 1);
}

TEST(PReLUAlpha, ParamsAttrsAndHandleOperations) {
  PReLU op = MakeHandle<PReLU>();
  // A default alpha is an empty handle: false keeps it as one null entry, while true drops it.
  ASSERT_EQ(op->paramsAttrs(false).size(), 1u);
  EXPECT_FALSE(op->paramsAttrs(false)[0].defined());
  EXPECT_EQ(op->paramsAttrs(true).size(), 0u);

  const Params p = paramsOf({8});
  op->setAttr("alpha", Any(p));
  ASSERT_EQ(op->paramsAttrs(true).size(), 1u);
  // paramsAttrs returns the stored node itself.
  EXPECT_TRUE(op->paramsAttrs(true)[0].same_as(p));

  const Any held = op->getAttr("alpha");
  EXPECT_TRUE(op->hasAttr("alpha", held));
  // An empty Any asks only whether the attribute exists.
  EXPECT_TRUE(op->hasAttr("alpha", Any()));
  EXPECT_FALSE(op->hasAttr("alpha", Any(1.0f)));
  // An Any typed as ObjectRef is refused even though it holds the same node, and a second Params
  // of equal shape differs by identity.
  EXPECT_FALSE(op->hasAttr("alpha", Any(ObjectRef(p))));  // exactly a Params
  EXPECT_FALSE(op->hasAttr("alpha", Any(paramsOf({8}))));

  // The setAttr path names "Params" as the target type, while loadAttrs names "Params&".
  EXPECT_EQ(messageOf([&] { op->setAttr("alpha", Any(1.0f)); }),
            "cast type mismatch, source type is float, but target type is orvane::zemi::Params");
  EXPECT_EQ(messageOf([&] { op->loadAttrs({{"alpha", Any(1.0f)}}); }),
            "cast type mismatch, source type is float, but target type is orvane::zemi::Params&");
  // Both failed stores leave alpha as it was.
  EXPECT_TRUE(op->alpha.same_as(p));
}

// Every way of storing alpha takes one reference of its own and gives back
// exactly the one it held, also when the source handle is borrowed.
TEST(PReLUAlpha, EveryStoreCountsAndReleasesOnce) {
  const Params owner = paramsOf({8});
  const Params other = paramsOf({1});
  // The raw node lets the test read its reference count directly.
  ParamsNode* node = owner.get();
  // Each call gives a new handle to node that reports borrowed().
  auto borrowed = [&] { return UncheckedCast<Params>(ObjectRef(node, true)); };

  using Store = std::function<void(PReLU&, const Params&)>;
  const std::vector<std::pair<std::string, Store>> stores = {
      {"setAttr", [](PReLU& op, const Params& p) { op->setAttr("alpha", Any(p)); }},
      {"loadAttrs", [](PReLU& op, const Params& p) { op->loadAttrs({{"alpha", Any(p)}}); }},
      {"Operation::setAttr", [](PReLU& op, const Params& p) { op.setAttr("alpha", Any(p)); }},
      {"StoreField", [](PReLU& op, const Params& p) { StoreField(op->alpha, p); }},
  };
  for (const auto& [what, store] : stores) {
    PReLU op = MakeHandle<PReLU>();
    {
      const Params source = borrowed();
      ASSERT_TRUE(source.borrowed());
      store(op, source);
    }
    EXPECT_FALSE(op->alpha.borrowed()) << what;
    EXPECT_EQ(node->refCount(), 2) << what;  // owner and alpha
    // Replacing alpha releases node back to the owner's single reference and adds one to other.
    store(op, other);
    EXPECT_EQ(node->refCount(), 1) << what;
    EXPECT_EQ(other.use_count(), 2) << what;
    // Storing node again releases other back to 1.
    store(op, borrowed());
    EXPECT_EQ(other.use_count(), 1) << what;
    // Dropping the operation releases alpha, so only the owner's reference is left.
    op = PReLU();
    EXPECT_EQ(node->refCount(), 1) << what;
  }

  {
    // The constructor takes its own reference from a borrowed handle as well.
    PReLU built(typedFp16({1, 8, 2, 2}), borrowed());
    EXPECT_EQ(node->refCount(), 2);
    EXPECT_FALSE(built->alpha.borrowed());
    // A copy of the node holds its own reference too.
    PReLU copy = Downcast<PReLU>(built.clone());
    EXPECT_EQ(node->refCount(), 3);
  }
  EXPECT_EQ(node->refCount(), 1);
}

TEST(PReLUAlpha, ValidateChecksAlphaAgainstTheInput) {
  // The alpha extent 8 matches the input's second extent, 8, so validation passes. Alpha shape [4,
  // 1, 1] fails it.
  PReLU op(typedFp16({1, 8, 4, 4}), paramsOf({8, 1, 1}));
  EXPECT_EQ(messageOf([&] { op->validate(); }), "<no error>");
  op->alpha = paramsOf({4, 1, 1});
  EXPECT_EQ(messageOf([&] { op->validate(); }),
            "orvane::zemi::PReLUNode: alpha of shape [4, 1, 1] does not fit the input shape "
            "[1, 8, 4, 4]");
  // An empty alpha is not checked against the input.
  op->alpha = Params();
  EXPECT_EQ(messageOf([&] { op->validate(); }), "<no error>");
}

TEST(ActivationOps, HandlesAndDefaults) {
  const Value x = typedFp16({2, 3});
  // Only the input is given, so all three floats keep their defaults.
  ReLU plain(x);
  EXPECT_EQ(plain->alpha, 0.0f);
  EXPECT_EQ(plain->max_value, kInf);
  EXPECT_EQ(plain->threshold, 0.0f);
  Hardsigmoid sigmoid = MakeHandle<Hardsigmoid>();
  // Widening to double shows the exact stored float rather than the rounded text.
  EXPECT_EQ(static_cast<double>(sigmoid->alpha), 0.1666666716337204);
  EXPECT_TRUE(Sqrt(x)->isActivate());
  EXPECT_TRUE(MakeHandle<PReLU>()->isActivate());
  // Nodes made by type key, as file readers make them.
  for (const char* key : {"orvane::zemi::GELUNode", "orvane::zemi::PReLUNode",
                          "orvane::zemi::ClampScalarNode", "orvane::zemi::TanhshrinkNode"}) {
    EXPECT_EQ(Operation::MakeByTypeKey(key)->typeKey(), key);
    // Each key also has a type-inference entry registered.
    EXPECT_NE(Operation::FindTypeInfer(key), nullptr) << key;
  }
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
