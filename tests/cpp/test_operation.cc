// Operations: the node base, attribute operations, type inference, outputs
// and their producer links, Input/Output, creation by name.
#include <gtest/gtest.h>

#include <string>

#include "orvane-zemi/core/operation.h"
#include "test_util.h"

namespace orvane {
namespace zemi {

// Mode's EnumTable lists the three values setAttr will accept from an integer. 7 is outside it and
// is rejected in the conversion test.
enum class Mode : int32_t { NONE = 0, TRUNC = 1, FLOOR = 2 };
template <>
struct EnumTable<Mode> {
  static constexpr EnumEntry kEntries[] = {{0, "NONE"}, {1, "TRUNC"}, {2, "FLOOR"}};
};

// Declares one field of each kind the attribute code handles. kAttrs pairs each name with its
// member pointer, and groups carries a lower bound of 1 that checkBound enforces.
class ScaleNode : public OpNodeBase<ScaleNode> {
 public:
  int64_t groups = 1;
  bool keepdim = false;
  float divisor = 1.0f;
  Mode mode = Mode::NONE;
  Params weight;
  Optional<Params> bias;
  Array<int64_t> dims;
  // kAttrs lists weight before bias, yet paramsAttrs returns them ordered by name.
  static constexpr auto kAttrs = std::make_tuple(
      Attr("groups", &ScaleNode::groups).lowerBound(1), Attr("keepdim", &ScaleNode::keepdim),
      Attr("divisor", &ScaleNode::divisor), Attr("mode", &ScaleNode::mode),
      Attr("weight", &ScaleNode::weight), Attr("bias", &ScaleNode::bias),
      Attr("dims", &ScaleNode::dims));
};
class Scale : public OpBase<Scale, ScaleNode> {
 public:
  using OpBase::OpBase;
};

// IsActivate marks Glow as an activation. With no kAttrs it has no attributes at all.
class GlowNode : public OpNodeBase<GlowNode, IsActivate> {};
class Glow : public OpBase<Glow, GlowNode> {
 public:
  using OpBase::OpBase;
};

// Type inference for ScaleNode gives one output type per input, copied in input order: inputs of
// shapes {2,3} and {4} give outputs of the same shapes. Glow has no inference registered, so
// inferring its results is an error.
ORVANE_REGISTER_TYPE_INFER(ScaleNode, [](const Operation& op) {
  Array<TensorType> types;
  for (Value v : op->inputs) types.push_back(v.tensorType());
  return types;
});

namespace {

using testing_support::f32;
using testing_support::messageOf;

}  // namespace

// A fresh operation has op_id -1, an empty name, and defined but empty inputs, outputs and tags.
// Its compile target is a host target.
TEST(Operation, DefaultNodeState) {
  Scale s = MakeHandle<Scale>();
  EXPECT_EQ(s->op_id, -1);
  EXPECT_TRUE(s->name.empty());
  EXPECT_TRUE(s->inputs.defined() && s->inputs.empty());
  EXPECT_TRUE(s->outputs.defined() && s->outputs.empty());
  EXPECT_TRUE(s->tags.defined() && s->tags.empty());
  EXPECT_EQ(s->compile_target.typeKey(), "orvane::zemi::HostTargetNode");
  EXPECT_EQ(s.typeKey(), "orvane::zemi::ScaleNode");
  Scale t = MakeHandle<Scale>();
  EXPECT_FALSE(s->compile_target.same_as(t->compile_target));  // one target per node
}

// The base fields op_id and name are not attributes, so hasAttr and getAttr find nothing, and
// setAttr on an unknown key fails its existence check.
TEST(Operation, ActivationTraitAndClassesWithoutAttributes) {
  Glow g = MakeHandle<Glow>();
  EXPECT_TRUE(g->isActivate());
  EXPECT_FALSE(MakeHandle<Scale>()->isActivate());
  for (const char* key : {"op_id", "name", "x"}) EXPECT_FALSE(g->hasAttr(key, Any()));
  EXPECT_FALSE(g->getAttr("op_id").has_value());
  EXPECT_TRUE(g->attrs().empty());
  EXPECT_TRUE(g->paramsAttrs(false).empty());
  // The empty answer is shared: a write to one copy reaches no other.
  Array<ObjectRef> written = g->paramsAttrs(true);
  written.push_back(MakeHandle<Params>());
  EXPECT_TRUE(g->paramsAttrs(true).empty());
  EXPECT_TRUE(MakeHandle<Glow>()->paramsAttrs(false).empty());
  EXPECT_EQ(messageOf([&] { g->setAttr("x", Any(int64_t{1})); }),
            "Check failed: (visitor._exist) is false\nattr key: x does not exist!");
}

// paramsAttrs(false) keeps undefined Params and paramsAttrs(true) drops them, so with only a null
// weight the counts are 1 and 0. After bias gets p, the false form gives [p, null].
TEST(Operation, ParamsAttrsFlattenInNameOrder) {
  Scale s = MakeHandle<Scale>();
  EXPECT_EQ(s->paramsAttrs(false).size(), 1u);  // the null weight; the empty bias adds nothing
  EXPECT_EQ(s->paramsAttrs(true).size(), 0u);
  Params p = MakeHandle<Params>();
  s->bias = p;
  Array<ObjectRef> all = s->paramsAttrs(false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].same_as(p));  // "bias" before "weight"
  EXPECT_FALSE(all[1].defined());
}

// Only a conversion that loses nothing is accepted: 1 becomes true but 2 does not, 3 becomes 3.0f,
// 2 becomes FLOOR but 7 matches no entry, and a Scale handle is not Params. The cases run in
// order, so groups ends at 5, the later of its two accepted values.
TEST(Operation, SetAttrConvertsLosslessly) {
  Scale s = MakeHandle<Scale>();
  Operation op = s;
  struct Case {
    const char* key;
    Any value;
    std::string error;  // empty: accepted
  };
  Params p = MakeHandle<Params>();
  std::vector<Case> cases = {
      {"groups", Any(int32_t{4}), ""},
      {"groups", Any(uint64_t{5}), ""},
      {"keepdim", Any(int64_t{1}), ""},
      {"keepdim", Any(int64_t{2}), "cast type mismatch, source type is longint, but target type is bool"},
      {"divisor", Any(int64_t{3}), ""},
      {"mode", Any(int64_t{2}), ""},
      {"mode", Any(int64_t{7}),
       "cast type mismatch, source type is longint, but target type is orvane::zemi::Mode"},
      {"weight", Any(ObjectRef(p)), ""},
      {"bias", Any(ObjectRef(p)), ""},
      {"weight", Any(ObjectRef(MakeHandle<Scale>())),
       "cast type mismatch, source type is orvane::zemi::ObjectRef, but target type is "
       "orvane::zemi::Params"},
      {"nope", Any(int64_t{1}), "Check failed: (visitor._exist) is false\nattr key: nope does not exist!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // An empty error field means the call must complete, which messageOf reports as "<no error>".
    EXPECT_EQ(messageOf([&] { op.setAttr(c.key, c.value); }), c.error.empty() ? "<no error>" : c.error);
  }
  EXPECT_EQ(s->groups, 5);
  EXPECT_TRUE(s->keepdim);
  EXPECT_EQ(s->divisor, 3.0f);
  EXPECT_EQ(s->mode, Mode::FLOOR);
  EXPECT_TRUE(s->weight.same_as(p));
  EXPECT_TRUE(s->bias.value().same_as(p));
}

// Assigning the field directly skips any check. checkBound is what finds groups 0 below its bound
// of 1, and it names the class and field in the message.
TEST(Operation, CheckBound) {
  Scale s = MakeHandle<Scale>();
  s->groups = 0;
  EXPECT_EQ(messageOf([&] { s->checkBound(); }),
            "Check failed: (begin <= _value) is false\n"
            "orvane::zemi::ScaleNode.groups: vaule 0 is smaller than the lower bound 1");
}

// An Input made from two types has one output per type, each linked back to the Input with its own
// index.
TEST(Operation, InferResultsAndProducerLinks) {
  Input in(Array<TensorType>({f32({2, 3}), f32({4})}));
  ASSERT_EQ(in->outputs.size(), 2u);
  Value a = in->outputs[0];
  EXPECT_TRUE(a.op().same_as(in));
  EXPECT_EQ(in->outputs[1].index(), 1u);

  Scale s = MakeHandle<Scale>();
  s.setInputs(Array<Value>({a, in->outputs[1]}));
  // Two inputs give two outputs, the first typed {2,3}, each with s as its producer.
  Array<Value> outs = s.inferResults();
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0].tensorType()->shape.toVector(), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(outs[1].op().same_as(s));
  EXPECT_TRUE(s.inferResults().same_as(outs));  // kept without override
  s->validate();

  // Retyping output 0 to {9} makes it disagree with what inference gives, so validate reports
  // output 0. After re-inference the value ids match and validate passes again.
  outs[0].setDType(f32({9}));
  EXPECT_NE(messageOf([&] { s->validate(); }).find("output 0"), std::string::npos);
  s.inferResults(true);  // override keeps the values, retypes them
  EXPECT_EQ(s->outputs[0]->v_id, outs[0]->v_id);
  s->validate();

  // getInputIndex gives every position the value occupies. An id matching no input is an error
  // that quotes the id.
  EXPECT_EQ(s.getInputIndex(a), (std::set<int64_t>{0}));
  EXPECT_NE(messageOf([&] { s.getInputIndex(int64_t{123456}); }).find("123456"), std::string::npos);

  Value kept = s->outputs[0];
  // Assigning an empty Scale drops the last handle to the node, and the outputs' link back to it
  // does not keep it alive.
  s = Scale();
  EXPECT_FALSE(kept.isBoundToOp());  // the producer went away
  EXPECT_NE(messageOf([&] { MakeHandle<Glow>().inferResults(); }).find("no type inference"),
            std::string::npos);
}

// Traced: [a,b], inserting c at 1 gives [a,c,b], replacing a by b gives [b,c,b], and removing c by
// id gives [b,b]. Each edit returns the Output, so the edits chain.
TEST(Operation, InputEditing) {
  Input in(Array<TensorType>({f32({1}), f32({1}), f32({1})}));
  Value a = in->outputs[0], b = in->outputs[1], c = in->outputs[2];
  Output out(Array<Value>({a, b}));
  out.insertInput(1, c).replaceInput(a, b).removeInputById(c->v_id);
  EXPECT_EQ(out->inputs.size(), 2u);
  EXPECT_TRUE(out->inputs[0].same_as(b) && out->inputs[1].same_as(b));
  EXPECT_EQ(out.getInputIndex(b), (std::set<int64_t>{0, 1}));
  // connectInput at 3 on a list of 2 grows it to 4 and leaves slot 2 null. producers counts each
  // producing operation once: every value here comes from in, so the answer is 1.
  out.connectInput(3, a);
  EXPECT_EQ(out->inputs.size(), 4u);
  EXPECT_FALSE(out->inputs[2].defined());
  EXPECT_EQ(out.producers().size(), 1u);
  // Position 9 is past the end of the four inputs, so the insert is rejected.
  EXPECT_NE(messageOf([&] { out.insertInput(9, a); }).find("out of range"), std::string::npos);
}

// removeTag reports whether a tag was there, so the second call gives false. clone carries
// attribute values such as groups into a distinct node.
TEST(Operation, TagsAndClone) {
  Scale s = MakeHandle<Scale>();
  s.setTag("k", String("v"));
  EXPECT_TRUE(s.getTag("k").has_value());
  EXPECT_TRUE(s.removeTag("k"));
  EXPECT_FALSE(s.removeTag("k"));
  EXPECT_FALSE(s.getTag("k").has_value());
  s->groups = 3;
  Scale copy = Downcast<Scale>(s.clone());
  ASSERT_TRUE(copy.defined());
  EXPECT_FALSE(copy.same_as(s));
  EXPECT_EQ(copy->groups, 3);
}

// Without a library, the unknown name is reported. A path that cannot be opened is reported
// together with the path. LoadProblems must still be empty before the library loads, since what it
// lists afterwards comes from that load.
TEST(Operation, CreateByNameFromAPluginLibrary) {
  EXPECT_NE(messageOf([] { Operation::Create("PluginDouble", ""); }).find("PluginDouble"),
            std::string::npos);
  EXPECT_NE(messageOf([] { Operation::Create("PluginDouble", "/nonexistent/lib.so"); })
                .find("the operator library: cannot open /nonexistent/lib.so"),
            std::string::npos);
  EXPECT_EQ(Operation::LoadProblems(), std::vector<std::string>());
  Operation op = Operation::Create("PluginDouble", testing_support::besideTests(ORVANE_TEST_PLUGIN));
  EXPECT_EQ(op.typeKey(), "plugin::DoubleNode");
  // The library registers both keys twice: the first registrations stay, the
  // later ones are listed.
  EXPECT_TRUE(op->hasAttr("factor", Any(int64_t{2})));
  EXPECT_EQ(Operation::LoadProblems(),
            std::vector<std::string>(
                {"PluginDouble: an operation is already registered under this name",
                 "plugin::DoubleNode: an operator node class is already registered under this type key",
                 "plugin::HalfNode: a type inference is already registered under this type key"}));
  // Each registry's "not found" error lists what it turned away.
  EXPECT_NE(messageOf([] { Operation::Create("PluginTriple", ""); })
                .find("turned away while libraries loaded: PluginDouble: an operation is already registered"),
            std::string::npos);
  // inferResults(true) on the plugin op fails because its class has no registered inference, and
  // the message lists the inference registration that was turned away.
  const std::string no_inference = messageOf([&] { op.inferResults(true); });
  EXPECT_NE(no_inference.find("no type inference function is registered for plugin::DoubleNode"), std::string::npos);
  EXPECT_NE(no_inference.find("turned away while libraries loaded: plugin::HalfNode: a type inference is already "
                              "registered"),
            std::string::npos)
      << no_inference;
  // MakeByTypeKey builds from a node type key rather than an operation name. An unknown key is an
  // error.
  EXPECT_TRUE(Operation::MakeByTypeKey("plugin::DoubleNode").defined());
  EXPECT_NE(messageOf([] { Operation::MakeByTypeKey("nope::Node"); }).find("unknown"),
            std::string::npos);
}

}  // namespace zemi
}  // namespace orvane

#include <cstring>

#include "orvane-zemi/core/structural_equal.h"
#include "orvane-zemi/ops/hard_op.h"

namespace orvane {
namespace zemi {

// make builds Scale nodes that differ only in groups, with dims, name and tag set alike. A
// difference in groups or dims, another class, or one null side makes them unequal, while two
// nulls are equal.
TEST(StructuralEqual, ComparesOperatorsFieldByField) {
  auto make = [](int64_t groups) {
    Scale s = MakeHandle<Scale>();
    s->groups = groups;
    s->dims = Array<int64_t>({1, 2});
    s->name = "s";
    s.setTag("k", String("v"));
    return s;
  };
  StructuralEqual equal;
  Scale a = make(2), b = make(2);
  EXPECT_TRUE(equal(a, b));  // separate nodes, separate targets and tags, equal content
  EXPECT_FALSE(equal(a, make(3)));
  b->dims = Array<int64_t>({1, 3});
  EXPECT_FALSE(equal(a, b));
  EXPECT_FALSE(equal(a, MakeHandle<Glow>()));  // another class
  EXPECT_TRUE(equal(ObjectRef(), ObjectRef()));
  EXPECT_FALSE(equal(a, ObjectRef()));

  // An override decides a class level in place of its fields.
  const auto always = [](const Node*, const Node*) { return true; };
  const auto never = [](const Node*, const Node*) { return false; };
  // The override registry is static and keyed by type key. The test removes its override at the
  // end so that later comparisons of Scale use the fields again.
  StructuralEqual::SetOverride(TypeKeyOf<ScaleNode>(), always);
  // a and b differ only in dims, so true here shows the override has replaced the Scale-level
  // field comparison.
  EXPECT_TRUE(equal(a, b));
  EXPECT_FALSE(equal(a, make(2).setName("other")));  // the OperationNode level still counts
  // A key holds one override: a second is an Error and the first stays.
  EXPECT_EQ(messageOf([&] { StructuralEqual::SetOverride(TypeKeyOf<ScaleNode>(), never); }),
            "a structural-equality override is already registered under the type key " +
                std::string(TypeKeyOf<ScaleNode>()));
  EXPECT_TRUE(equal(a, b));
  // Removed, the fields decide again, and the key takes another override.
  StructuralEqual::SetOverride(TypeKeyOf<ScaleNode>(), nullptr);
  EXPECT_FALSE(equal(a, b));
  EXPECT_TRUE(equal(a, make(2)));
  StructuralEqual::SetOverride(TypeKeyOf<ScaleNode>(), never);
  EXPECT_FALSE(equal(a, make(2)));
  StructuralEqual::SetOverride(TypeKeyOf<ScaleNode>(), nullptr);
}

namespace {

// HardOps, each listing the one below twice: 2^(levels-1) paths lead to the
// first, whose layer count is `layer_count`.
HardOp hardOpChain(int levels, int64_t layer_count) {
  // Each loop step wraps the previous result, so both list entries of a level are the same node,
  // not two equal ones.
  HardOp below(Array<Value>(), Array<Params>(), Array<Params>(), Array<int64_t>(), Map<String, IntImm>(),
               layer_count, Array<HardOp>());
  for (int k = 1; k < levels; ++k) {
    below = HardOp(Array<Value>(), Array<Params>(), Array<Params>(), Array<int64_t>(), Map<String, IntImm>(), 0,
                   Array<HardOp>{below, below});
  }
  return below;
}

}  // namespace

// Each pair of nodes is compared once, however many paths lead to it.
TEST(StructuralEqual, ComparesEachPairOfSharedNodesOnce) {
  StructuralEqual equal;
  // The override is asked once per pair of levels (each HardOp has a host
  // target of its own), not once per path.
  int asked = 0;
  StructuralEqual::SetOverride(TypeKeyOf<HostTargetNode>(), [&asked](const Node*, const Node*) {
    ++asked;
    return true;
  });
  EXPECT_TRUE(equal(hardOpChain(12, 0), hardOpChain(12, 0)));
  // Removed before the test ends, because the stored lambda refers to the local asked.
  StructuralEqual::SetOverride(TypeKeyOf<HostTargetNode>(), nullptr);
  EXPECT_EQ(asked, 12);

  // With 64 levels, comparing every path would mean 2^63 comparisons of the bottom. A bottom layer
  // count of 1 against 0 must still make the chains unequal.
  const HardOp top = hardOpChain(64, 0);
  EXPECT_TRUE(equal(top, hardOpChain(64, 0)));
  EXPECT_FALSE(equal(top, hardOpChain(64, 1)));
  // The level below listed with a separate copy of it, equal or not: the
  // result of one pair is not taken for another.
  const HardOp below = top->sub_hard_ops[0];
  auto over = [](const HardOp& first, const HardOp& second) {
    return HardOp(Array<Value>(), Array<Params>(), Array<Params>(), Array<int64_t>(), Map<String, IntImm>(), 0,
                  Array<HardOp>{first, second});
  };
  // below is level 62 of top itself, and the second slot is a separate equal chain, so each pair
  // must be compared on its own. A differing chain in either slot gives false.
  EXPECT_TRUE(equal(top, over(below, hardOpChain(63, 0))));
  EXPECT_FALSE(equal(top, over(below, hardOpChain(63, 1))));
  EXPECT_FALSE(equal(top, over(hardOpChain(63, 1), below)));
}

// Floats compare as numbers by default and by their bits when asked: in
// fields, in float arrays and in the nodes fields hold.
TEST(StructuralEqual, FloatsAsNumbersOrByTheirBits) {
  // memcpy copies the bytes unchanged, so the float holds exactly the given bit pattern.
  const auto bits = [](uint32_t word) {
    float f;
    std::memcpy(&f, &word, sizeof f);
    return f;
  };
  const float nan = bits(0x7fc00000u), minus_nan = bits(0xffc00000u), other_nan = bits(0x7fc00001u);
  // Compared as numbers, 0 and -0 match and no NaN matches anything, itself included. Compared by
  // bits, 0 and -0 differ, and a NaN matches only the identical pattern.
  const struct {
    float a, b;
    bool as_numbers, by_bits;
  } cases[] = {{1.5f, 1.5f, true, true},      {1.5f, 2.5f, false, false},    {0.0f, -0.0f, true, false},
               {nan, nan, false, true},        {nan, minus_nan, false, false}, {nan, other_nan, false, false},
               {-0.0f, -0.0f, true, true}};
  // numbers uses the default float mode, and exact is built with kByBits.
  const StructuralEqual numbers, exact(StructuralEqual::Floats::kByBits);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " against " + std::to_string(c.b));
    Scale x = MakeHandle<Scale>(), y = MakeHandle<Scale>();
    x->divisor = c.a;
    y->divisor = c.b;
    // Each case is checked on a float field, inside a float array and on a ScalarImm, so all three
    // comparison paths must follow the mode.
    const std::pair<ObjectRef, ObjectRef> pairs[] = {
        {x, y}, {Array<float>({2.0f, c.a}), Array<float>({2.0f, c.b})}, {ScalarImm(c.a), ScalarImm(c.b)}};
    for (const auto& [p, q] : pairs) {
      EXPECT_EQ(numbers(p, q), c.as_numbers);
      EXPECT_EQ(exact(p, q), c.by_bits);
    }
  }
}

// An operator's own fields are its attributes: what every operation has
// (id, name, inputs, tags) is left out.
TEST(StructuralEqual, OwnFieldsOfAnOperatorAreItsAttributes) {
  // A different name and a tag leave ownFields true while the full comparison turns false. A dims
  // difference or another class makes ownFields false.
  const StructuralEqual equal;
  Scale a = MakeHandle<Scale>(), b = MakeHandle<Scale>();
  a->dims = Array<int64_t>({1, 2});
  b->dims = Array<int64_t>({1, 2});
  b.setName("other");
  b.setTag("k", String("v"));
  EXPECT_TRUE(equal.ownFields(a, b));
  EXPECT_FALSE(equal(a, b));
  b->dims = Array<int64_t>({1, 3});
  EXPECT_FALSE(equal.ownFields(a, b));
  EXPECT_FALSE(equal.ownFields(a, MakeHandle<Glow>()));
}

// Strings compare by text, arrays by their elements and maps by their values under each key.
// Tensor types compare by shape with order counting, so {2,3} differs from {3,2}.
TEST(StructuralEqual, ContainersAndTypes) {
  StructuralEqual equal;
  EXPECT_TRUE(equal(String("ab"), String("ab")));
  EXPECT_FALSE(equal(String("ab"), String("ac")));
  EXPECT_TRUE(equal(Array<ObjectRef>({String("x")}), Array<ObjectRef>({String("x")})));
  Map<String, ObjectRef> m1, m2;
  m1.set(String("k"), String("v"));
  m2.set(String("k"), String("v"));
  EXPECT_TRUE(equal(m1, m2));
  m2.set(String("k"), String("w"));
  EXPECT_FALSE(equal(m1, m2));
  EXPECT_TRUE(equal(f32({2, 3}), f32({2, 3})));
  EXPECT_FALSE(equal(f32({2, 3}), f32({3, 2})));
}

}  // namespace zemi
}  // namespace orvane
