// Operator classes: type inference with broadcasting, the reflection of
// Unstack and HardOp through the visitors, and validation.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane-zemi/ops/activation.h"
#include "orvane-zemi/ops/comparison.h"
#include "orvane-zemi/ops/hard_op.h"
#include "orvane-zemi/ops/shape.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace {

using testing_support::fieldInfoTexts;
using testing_support::messageOf;
using testing_support::typed;

Value untyped() { return Value("", TensorType(), make_host_mem()); }

// Returns the shape as a plain vector, so that EXPECT_EQ can compare it with a brace list such as
// {4, 2, 3}.
std::vector<int64_t> shapeOf(const Value& v) { return v.tensorType()->shape.toVector(); }

// Records every visit in order.
class RecordingVisitor : public AttrVisitor {
 public:
  // Each entry is "name:kind". For strings and objects the kind is the type text the node passes.
  // The Operation's name field passes an empty one, which gives "name:" in kOperationPart.
  std::vector<std::string> seen;
  void visit(std::string_view name, float*) override { seen.push_back(std::string(name) + ":float"); }
  void visit(std::string_view name, int64_t*) override { seen.push_back(std::string(name) + ":int"); }
  void visit(std::string_view name, bool*) override { seen.push_back(std::string(name) + ":bool"); }
  void visit(std::string_view name, std::string*, std::string_view type) override {
    seen.push_back(std::string(name) + ":" + std::string(type));
  }
  void visit(std::string_view name, ObjectRef*, std::string_view type) override {
    seen.push_back(std::string(name) + ":" + std::string(type));
  }
};

// Compares pairwise and records which comparisons ran; `hook` answers for
// every pair when set.
class CountingReduce : public ReduceVisitor {
 public:
  // Counts every field comparison that reaches this visitor. The tests use it to see where a walk
  // stopped, and that a set hook keeps the node's own comparisons from running.
  int calls = 0;
  // When empty, overrideReduce returns false and the node compares its fields. When set, its value
  // becomes the node's answer and calls stays unchanged, as the Unstack and HardOp tests check.
  std::optional<bool> hook;
  // The comma operator counts first, then returns the equality. For floats, == makes NaN unequal
  // to everything and makes -0.0 equal to 0.0.
  bool reduce(const float* a, const float* b) override { return ++calls, *a == *b; }
  bool reduce(const int64_t* a, const int64_t* b) override { return ++calls, *a == *b; }
  bool reduceEnum(const int32_t* a, const int32_t* b) override { return ++calls, *a == *b; }
  bool reduce(const bool* a, const bool* b) override { return ++calls, *a == *b; }
  bool reduce(const std::string* a, const std::string* b) override { return ++calls, *a == *b; }
  bool reduce(const ObjectRef* a, const ObjectRef* b) override { return ++calls, *a == *b; }
  // The tests show that a true return makes reduceAccept give back result without comparing any
  // field.
  bool overrideReduce(const Node*, const Node*, std::string_view, bool& result) override {
    if (!hook) return false;
    result = *hook;
    return true;
  }
};

// The shared Operation fields that accept visits after a class's own attributes, in this order. A
// class with no attributes produces exactly this list.
const std::vector<std::string> kOperationPart = {
    "op_id:int",
    "name:",
    "inputs:orvane::zemi::Array<orvane::zemi::Value>",
    "outputs:orvane::zemi::Array<orvane::zemi::Value>",
    "compile_target:orvane::zemi::CompileTarget",
    "tags:orvane::zemi::Map<orvane::zemi::String,orvane::zemi::ObjectRef>"};

// Takes own by value and appends the shared part after it. For example, {"dim:int"} becomes seven
// entries with dim first.
std::vector<std::string> withOperationPart(std::vector<std::string> own) {
  own.insert(own.end(), kOperationPart.begin(), kOperationPart.end());
  return own;
}

// ---------------------------------------------------------------------------
// Broadcasting and type inference

TEST(OpsInference, BroadcastShapes) {
  // One or more input shapes and the shape they broadcast to.
  struct Case {
    std::vector<std::vector<int64_t>> shapes;
    std::vector<int64_t> expected;
  };
  // Shapes are aligned from the right, and each axis takes the extent that is not 1. For example,
  // [5, 1, 4] with [3, 1] becomes [5, 1, 4] against [1, 3, 1], giving [5, 3, 4]. An empty shape
  // acts as a scalar, -1 with 1 stays -1, and 0 with 1 gives 0.
  const std::vector<Case> cases = {
      {{{2, 3}, {1, 3}}, {2, 3}},
      {{{3}, {2, 1}}, {2, 3}},
      {{{}, {4}}, {4}},
      {{{5, 1, 4}, {3, 1}}, {5, 3, 4}},
      {{{-1, 3}, {2, 1}}, {2, 3}},  // an unknown extent takes the known one
      {{{-1}, {-1}}, {-1}},
      {{{-1}, {1}}, {-1}},
      {{{2, 1}, {1, 3}, {1}}, {2, 3}},
      {{{0, 3}, {1, 3}}, {0, 3}},
  };
  for (const Case& c : cases) {
    // BroadcastShapes takes Array<int64_t> shapes, so each vector is converted first.
    std::vector<Array<int64_t>> shapes;
    for (const auto& s : c.shapes) shapes.emplace_back(s);
    EXPECT_EQ(BroadcastShapes(shapes).toVector(), c.expected);
  }
  // The extents 2 and 4 differ and neither is 1. With no name argument, the message has no prefix.
  EXPECT_EQ(messageOf([] { BroadcastShapes({Array<int64_t>({2, 3}), Array<int64_t>({4, 3})}); }),
            "cannot broadcast shapes [2, 3] and [4, 3]");
  // With a name argument, that name and ": " come first, and every shape is listed. [2, 1] and [1,
  // 3] meet as [2, 3], but the extent 0 then meets 3, and the broadcast fails.
  EXPECT_EQ(messageOf([] {
              BroadcastShapes({Array<int64_t>({2, 1}), Array<int64_t>({1, 3}), Array<int64_t>({0})},
                              "Where");
            }),
            "Where: cannot broadcast shapes [2, 1], [1, 3] and [0]");
}

TEST(OpsInference, ElementwiseAndComparisons) {
  // a is rank 2 with layout "NC" and b is rank 1 with layout "C", so only a has the output's rank.
  const Value a = typed({2, 3}, FloatType::FP32(), Layout("NC"));
  const Value b = typed({3}, FloatType::FP32(), Layout("C"));

  // Inference runs inside the constructor, so the outputs exist as soon as the handle does.
  Maximum max(a, b);
  ASSERT_EQ(max->outputs.size(), 1u);
  const TensorType out = max->outputs[0].tensorType();
  EXPECT_EQ(out->shape.toVector(), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(out->element_dtype.isFP32());
  EXPECT_EQ(out->layout.toString(), "NC");  // the layout of the input of the same rank
  // The output owns its type: nothing is shared with an input's.
  EXPECT_FALSE(out->element_dtype.same_as(a.tensorType()->element_dtype));
  EXPECT_FALSE(out->layout.same_as(a.tensorType()->layout));
  // Each output points back at the operation that made it.
  EXPECT_TRUE(max->outputs[0].op().same_as(max));
  EXPECT_EQ(max->inputs.size(), 2u);
  // The inputs hold the caller's own Value handles, not copies.
  EXPECT_TRUE(max->inputs[0].same_as(a));

  // Each comparison broadcasts [2, 3] with [3] the same way Maximum does, but gives Boolean
  // elements. typeKey in the failure message names the class that failed.
  for (const Operation& op : {Operation(Equal(a, b)), Operation(NotEqual(a, b)),
                              Operation(Greater(a, b)), Operation(GreaterEqual(a, b)),
                              Operation(Less(a, b)), Operation(LessEqual(a, b))}) {
    const TensorType t = op->outputs[0].tensorType();
    EXPECT_TRUE(t->element_dtype.isBool()) << op->typeKey();
    EXPECT_EQ(t->shape.toVector(), (std::vector<int64_t>{2, 3})) << op->typeKey();
  }

  // Where: lhs's element type, all three shapes broadcast.
  const Value cond = typed({4, 1, 1}, BoolType::Create());
  // The shapes [3], [2, 1] and [4, 1, 1] align from the right to [4, 2, 3]. The SInt8 element type
  // of the first input wins over cond's Boolean type.
  Where where(typed({3}, IntegerType::SInt8()), typed({2, 1}), cond);
  EXPECT_EQ(shapeOf(where->outputs[0]), (std::vector<int64_t>{4, 2, 3}));
  EXPECT_TRUE(where->outputs[0].tensorType()->element_dtype.isSInt8());
  EXPECT_TRUE(where->inputs[2].same_as(cond));

  // Tanhshrink keeps its input's type, as a copy.
  const Value q = typed({1, 8}, FloatType::FP16());
  Tanhshrink shrink(q);
  const TensorType kept = shrink->outputs[0].tensorType();
  EXPECT_EQ(kept->shape.toVector(), (std::vector<int64_t>{1, 8}));
  EXPECT_TRUE(kept->element_dtype.isFP16());
  // The output's TensorType is a different object from the input's, though its shape and element
  // type match.
  EXPECT_FALSE(kept.same_as(q.tensorType()));
}

TEST(OpsInference, MismatchNamesTheShapes) {
  const Value a = typed({2, 3}), c = typed({4, 3});
  // The node's type key prefixes the message, and the shapes are listed in argument order.
  EXPECT_EQ(messageOf([&] { (void)Maximum(a, c); }),
            "orvane::zemi::MaximumNode: cannot broadcast shapes [2, 3] and [4, 3]");
  // The arguments are swapped here, so [4, 3] is named first.
  EXPECT_EQ(messageOf([&] { (void)LessEqual(c, a); }),
            "orvane::zemi::LessEqualNode: cannot broadcast shapes [4, 3] and [2, 3]");
  // All three of Where's inputs are listed, even though only the first and third conflict.
  EXPECT_EQ(messageOf([&] { (void)Where(a, typed({3}), c); }),
            "orvane::zemi::WhereNode: cannot broadcast shapes [2, 3], [3] and [4, 3]");
}

TEST(OpsInference, UntypedAndEmptyInputs) {
  // An untyped first input still gives one output, but that output's dtype is left undefined
  // instead of being broadcast against [2].
  Minimum min(untyped(), typed({2}));
  ASSERT_EQ(min->outputs.size(), 1u);
  EXPECT_FALSE(min->outputs[0]->dtype.defined());
  Unstack unstack(untyped(), 0);  // the number of slices is not known
  EXPECT_EQ(unstack->outputs.size(), 0u);

  // A default-constructed Value is rejected before any shape work. The second line of the message
  // names the operator and the index of the input.
  EXPECT_EQ(messageOf([] { (void)Maximum(Value(), typed({2})); }),
            "Check failed: (v.defined()) is false\norvane::zemi::MaximumNode: input 0 is empty");
  // A default node has no inputs: its inference says how many it needs.
  EXPECT_EQ(messageOf([] { MakeHandle<Where>().inferResults(); }),
            "Check failed: (node->inputs.size() == count) is false\n"
            "orvane::zemi::WhereNode takes 3 inputs, but has 0");
}

TEST(OpsInference, Unstack) {
  // v has shape [2, 3, 4] and layout "NCH", so each dim picks a different extent.
  const Value v = typed({2, 3, 4}, FloatType::FP32(), Layout("NCH"));
  struct Case {
    int64_t dim;
    std::size_t outputs;
    std::vector<int64_t> shape;
    std::string layout;
  };
  // Unstack drops axis dim from both the shape and the layout, and it makes one output per unit of
  // that axis's extent. For example, dim -1 becomes 2, whose extent 4 gives four [2, 3] slices
  // with layout "NC". dim -3 becomes 0, which gives two slices.
  for (const Case& c : {Case{0, 2, {3, 4}, "CH"}, Case{1, 3, {2, 4}, "NH"},
                        Case{-1, 4, {2, 3}, "NC"}, Case{-3, 2, {3, 4}, "CH"}}) {
    Unstack op(v, c.dim);
    EXPECT_EQ(op->dim, c.dim);
    ASSERT_EQ(op->outputs.size(), c.outputs) << c.dim;
    for (std::size_t i = 0; i < c.outputs; ++i) {
      const Value out = op->outputs[static_cast<int64_t>(i)];
      EXPECT_EQ(shapeOf(out), c.shape);
      EXPECT_EQ(out.tensorType()->layout.toString(), c.layout);
      // index() gives each slice's position among the outputs, counted from 0.
      EXPECT_EQ(out.index(), i);
    }
    // Every slice has a type of its own.
    EXPECT_FALSE(op->outputs[0].tensorType().same_as(op->outputs[1].tensorType()));
  }
  EXPECT_EQ(v.tensorType()->layout.toString(), "NCH");  // the input's layout is untouched
  // For rank 3, dim must lie in [-3, 3), so 3 is rejected. The message repeats dim and the input
  // shape.
  EXPECT_EQ(messageOf([&] { (void)Unstack(v, 3); }),
            "orvane::zemi::UnstackNode with dim=3 on input shape [2, 3, 4]: "
            "dim 3 is out of range [-3, 3)");
  // A rank-0 input gives the empty range [0, 0), so every dim is rejected.
  EXPECT_EQ(messageOf([&] { (void)Unstack(typed({}), 0); }),
            "orvane::zemi::UnstackNode with dim=0 on input shape []: dim 0 is out of range [0, 0)");
  // An extent of -1 leaves the slice count unknown, so construction fails. An untyped input, by
  // contrast, gives zero outputs without an error.
  EXPECT_EQ(messageOf([&] { (void)Unstack(typed({2, -1}), 1); }),
            "orvane::zemi::UnstackNode with dim=1 on input shape [2, -1]: "
            "dim 1 has no known extent");
}

TEST(OpsInference, ValidateChecksTheSameRules) {
  Maximum max(typed({2, 3}), typed({1, 3}));
  // The inferred outputs pass validation unchanged.
  max->validate();
  // The inferred shape is [2, 3], so a stored [3, 3] makes validation report output 0.
  max->outputs[0].setDType(TensorType(FloatType::FP32(), Array<int64_t>({3, 3}), Layout::Default(2)));
  EXPECT_NE(messageOf([&] { max->validate(); }).find("output 0 is"), std::string::npos);

  Less less(typed({2}), typed({2}));
  less->validate();
  // The shape [2] matches, but the element type is FP32 where a comparison infers Boolean.
  less->outputs[0].setDType(TensorType(FloatType::FP32(), Array<int64_t>({2}), Layout::Default(1)));
  EXPECT_NE(messageOf([&] { less->validate(); }), "<no error>");  // not boolean

  // Unstacking [3, 2] on dim 0 gives three outputs.
  Unstack unstack(typed({3, 2}), 0);
  unstack->validate();
  unstack->dim = 1;  // now two slices are inferred, but there are three outputs
  EXPECT_NE(messageOf([&] { unstack->validate(); }).find("3 outputs, but 2 are inferred"),
            std::string::npos);
}

TEST(OpsInference, NodesByTypeKey) {
  // Every key builds a default node with a host compile target. Among these keys, only Tanhshrink
  // reports isActivate.
  for (const char* key :
       {"orvane::zemi::MaximumNode", "orvane::zemi::LessEqualNode", "orvane::zemi::WhereNode",
        "orvane::zemi::TanhshrinkNode", "orvane::zemi::UnstackNode", "orvane::zemi::HardOpNode"}) {
    Operation op = Operation::MakeByTypeKey(key);
    EXPECT_EQ(op->typeKey(), key);
    EXPECT_TRUE(op->compile_target.isInstance<HostTargetNode>()) << key;
    EXPECT_EQ(op->isActivate(), std::string(key) == "orvane::zemi::TanhshrinkNode");
  }
}

// ---------------------------------------------------------------------------
// Reflection

TEST(OpsReflection, ClassesWithoutAttributes) {
  // None of these ten classes declares an attribute of its own.
  const std::vector<Operation> ops = {
      MakeHandle<Maximum>(), MakeHandle<Minimum>(),      MakeHandle<Equal>(),
      MakeHandle<NotEqual>(), MakeHandle<Greater>(),     MakeHandle<GreaterEqual>(),
      MakeHandle<Less>(),    MakeHandle<LessEqual>(),    MakeHandle<Where>(),
      MakeHandle<Tanhshrink>()};
  for (const Operation& op : ops) {
    SCOPED_TRACE(std::string(op->typeKey()));
    RecordingVisitor v;
    // Only the shared Operation fields are visited.
    op->accept(&v);
    EXPECT_EQ(v.seen, kOperationPart);
    // Field info, attrs, hasAttr, getAttr and paramsAttrs see only a class's own attributes, so
    // shared fields such as op_id and name are not reachable through them.
    EXPECT_EQ(op->listFieldInfo().size(), 0u);
    EXPECT_TRUE(op->attrs().empty());
    EXPECT_FALSE(op->hasAttr("op_id", Any()));
    EXPECT_FALSE(op->getAttr("name").has_value());
    EXPECT_EQ(op->paramsAttrs(false).size(), 0u);
    // Setting an unknown key fails a check, and the message names the key.
    EXPECT_EQ(messageOf([&] { op->setAttr("dim", Any(int64_t{0})); }),
              "Check failed: (visitor._exist) is false\nattr key: dim does not exist!");
    // An empty map loads nothing and succeeds, because these classes have no attribute that could
    // be missing.
    op->loadAttrs({});
    op->checkBound();
    EXPECT_EQ(op->isActivate(), op->typeKey() == "orvane::zemi::TanhshrinkNode");
    CountingReduce r;
    // With no attributes to compare, a fresh node of the same class is equal and no comparison
    // reaches the visitor.
    EXPECT_TRUE(op->reduceAccept(Operation::MakeByTypeKey(op->typeKey()).get(), &r));
    EXPECT_EQ(r.calls, 0);
  }
}

TEST(OpsReflection, UnstackThroughTheVisitors) {
  // A default Unstack has dim 0, which matches the default in its field info.
  Unstack op = MakeHandle<Unstack>();
  RecordingVisitor v;
  op->accept(&v);
  EXPECT_EQ(v.seen, withOperationPart({"dim:int"}));
  // Each text has the form "name | type[, default=value] | ".
  EXPECT_EQ(fieldInfoTexts(op->listFieldInfo()), (std::vector<std::string>{"dim | longint, default=0 | "}));

  EXPECT_TRUE(op->hasAttr("dim", Any()));
  EXPECT_TRUE(op->hasAttr("dim", Any(int64_t{0})));
  // A value only matches if both its type and its value match, so an int32_t zero is refused for
  // the int64_t field.
  EXPECT_FALSE(op->hasAttr("dim", Any(int32_t{0})));  // exact type only
  // Attribute names are matched case-sensitively.
  EXPECT_FALSE(op->hasAttr("Dim", Any()));
  op->setAttr("dim", Any(int64_t{-2}));
  EXPECT_EQ(op->dim, -2);
  EXPECT_EQ(op->getAttr("dim").cast<int64_t>(), -2);
  // A float is refused rather than converted, and dim keeps -2.
  EXPECT_EQ(messageOf([&] { op->setAttr("dim", Any(1.5f)); }),
            "cast type mismatch, source type is float, but target type is longint");
  EXPECT_EQ(op->dim, -2);
  op->loadAttrs({{"dim", Any(int64_t{4})}});
  EXPECT_EQ(op->dim, 4);
  // attrs lists the one attribute. paramsAttrs stays empty because dim does not hold Params.
  EXPECT_EQ(op->attrs().size(), 1u);
  EXPECT_EQ(op->paramsAttrs(false).size(), 0u);
  op->checkBound();  // dim has no bound
  op->checkNull();

  // same matches op's dim of 4, while other keeps the default 0.
  Unstack same = MakeHandle<Unstack>(), other = MakeHandle<Unstack>();
  same->dim = 4;
  CountingReduce r;
  EXPECT_TRUE(op->reduceAccept(same.get(), &r));
  EXPECT_FALSE(op->reduceAccept(other.get(), &r));
  // One comparison per call, since dim is the only field.
  EXPECT_EQ(r.calls, 2);
  // Now overrideReduce decides the result, so dim is not compared again and calls stays at 2.
  r.hook = true;
  EXPECT_TRUE(op->reduceAccept(other.get(), &r));  // the hook answers
  EXPECT_EQ(r.calls, 2);
}

TEST(OpsReflection, HardOpThroughTheVisitors) {
  HardOp op = MakeHandle<HardOp>();
  RecordingVisitor v;
  op->accept(&v);
  // The six HardOp attributes come in declaration order, before the shared fields.
  EXPECT_EQ(v.seen, withOperationPart(
                        {"instr:orvane::zemi::Array<orvane::zemi::Params>",
                         "params:orvane::zemi::Array<orvane::zemi::Params>",
                         "origin_ops_id:orvane::zemi::Array<longint>",
                         "device_info:orvane::zemi::Map<orvane::zemi::String,orvane::zemi::IntImm>",
                         "layer_count:int", "sub_hard_ops:orvane::zemi::Array<orvane::zemi::HardOp>"}));
  // Only layer_count shows a default in its text.
  EXPECT_EQ(fieldInfoTexts(op->listFieldInfo()),
            (std::vector<std::string>{
                "instr | orvane::zemi::Array<orvane::zemi::Params> | ",
                "params | orvane::zemi::Array<orvane::zemi::Params> | ",
                "origin_ops_id | orvane::zemi::Array<longint> | ",
                "device_info | orvane::zemi::Map<orvane::zemi::String,orvane::zemi::IntImm> | ",
                "layer_count | longint, default=0 | ",
                "sub_hard_ops | orvane::zemi::Array<orvane::zemi::HardOp> | "}));

  // The names come back sorted alphabetically, unlike the declaration order that accept follows.
  std::vector<std::string> names;
  for (const auto& entry : op->attrs()) names.emplace_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"device_info", "instr", "layer_count",
                                             "origin_ops_id", "params", "sub_hard_ops"}));

  EXPECT_TRUE(op->hasAttr("layer_count", Any(int64_t{0})));
  EXPECT_FALSE(op->hasAttr("layer_count", Any(int32_t{0})));
  EXPECT_FALSE(op->hasAttr("layer", Any()));
  // Object attributes match by identity: the field's own array matches, but a new empty Array does
  // not.
  EXPECT_TRUE(op->hasAttr("instr", Any(op->instr)));  // the same array node
  EXPECT_FALSE(op->hasAttr("instr", Any(Array<Params>())));
  op->setAttr("layer_count", Any(int64_t{3}));
  EXPECT_EQ(op->layer_count, 3);
  EXPECT_EQ(messageOf([&] { op->setAttr("layer_count", Any(2.0f)); }),
            "cast type mismatch, source type is float, but target type is longint");
  // The key lacks the final "s", so no attribute matches it.
  EXPECT_EQ(messageOf([&] { op->setAttr("sub_hard_op", Any(int64_t{1})); }),
            "Check failed: (visitor._exist) is false\nattr key: sub_hard_op does not exist!");
  const Array<HardOp> subs({MakeHandle<HardOp>()});
  // setAttr stores the handle it is given, not a copy of the array.
  op->setAttr("sub_hard_ops", Any(subs));
  EXPECT_TRUE(op->sub_hard_ops.same_as(subs));

  // paramsAttrs: instr's elements, then params', nulls left out on request.
  const TensorType t(FloatType::FP32(), Array<int64_t>({1}), Layout::Default(1));
  // The three named Params of shape [1] let ids show their order.
  const Params a(nullptr, 0, "a", t, make_host_mem(), false), b(nullptr, 0, "b", t, make_host_mem(), false),
      c(nullptr, 0, "c", t, make_host_mem(), false);
  op->instr = Array<Params>({a, b});
  op->params = Array<Params>({Params(), c});
  // Maps each item to its Params name, or to "null" for an empty handle.
  auto ids = [](const Array<ObjectRef>& items) {
    std::vector<std::string> out;
    for (const ObjectRef& item : items) {
      out.push_back(item.defined() ? UncheckedCast<Params>(item)->name : "null");
    }
    return out;
  };
  // instr comes first, then params. With false the null entry stays, and with true it is dropped.
  EXPECT_EQ(ids(op->paramsAttrs(false)), (std::vector<std::string>{"a", "b", "null", "c"}));
  EXPECT_EQ(ids(op->paramsAttrs(true)), (std::vector<std::string>{"a", "b", "c"}));
  // A default HardOp has empty containers, so it yields nothing.
  EXPECT_EQ(MakeHandle<HardOp>()->paramsAttrs(false).size(), 0u);
}

TEST(OpsReflection, HardOpReduceChecksTheOtherClassFirst) {
  HardOp op = MakeHandle<HardOp>(), same = MakeHandle<HardOp>();
  // same shares every container handle with op, and both keep layer_count 0.
  same->instr = op->instr;
  same->params = op->params;
  same->origin_ops_id = op->origin_ops_id;
  same->device_info = op->device_info;
  same->sub_hard_ops = op->sub_hard_ops;
  CountingReduce r;
  EXPECT_TRUE(op->reduceAccept(same.get(), &r));
  // Each of the six attributes is compared once.
  EXPECT_EQ(r.calls, 6);
  same->layer_count = 1;
  r.calls = 0;
  EXPECT_FALSE(op->reduceAccept(same.get(), &r));
  // layer_count is fifth in declaration order and now differs, so the walk ends before
  // sub_hard_ops.
  EXPECT_EQ(r.calls, 5);  // stops at layer_count
  // Another operator class is never equal, and none of its memory is read as a HardOp's.
  r.calls = 0;
  Unstack other = MakeHandle<Unstack>();
  // The other class is rejected before any field is compared.
  EXPECT_FALSE(op->reduceAccept(other.get(), &r));
  EXPECT_EQ(r.calls, 0);
  // With the hook set, reduceAccept and reduceBase both return the hook's answer, even across
  // classes.
  r.hook = true;
  EXPECT_TRUE(op->reduceAccept(other.get(), &r));
  EXPECT_TRUE(op->reduceBase(other.get(), &r));
}

TEST(OpsReflection, HardOpConstructor) {
  const Value in = typed({1});
  // origin_ops_id keeps its values as given, including -1.
  HardOp op(Array<Value>({in}), Array<Params>(), Array<Params>(), Array<int64_t>({-1, 7}),
            Map<String, IntImm>(), 2, Array<HardOp>());
  EXPECT_TRUE(op->inputs[0].same_as(in));
  EXPECT_EQ(op->origin_ops_id.toVector(), (std::vector<int64_t>{-1, 7}));
  EXPECT_EQ(op->layer_count, 2);
  EXPECT_TRUE(op->compile_target.isInstance<HostTargetNode>());
  // Empty handles among the containers become empty containers.
  HardOp bare(UncheckedCast<Array<Value>>(ObjectRef()), UncheckedCast<Array<Params>>(ObjectRef()),
              UncheckedCast<Array<Params>>(ObjectRef()), UncheckedCast<Array<int64_t>>(ObjectRef()),
              UncheckedCast<Map<String, IntImm>>(ObjectRef()), 0,
              UncheckedCast<Array<HardOp>>(ObjectRef()));
  for (const ObjectRef& field : {ObjectRef(bare->inputs), ObjectRef(bare->instr), ObjectRef(bare->params),
                                 ObjectRef(bare->origin_ops_id), ObjectRef(bare->device_info),
                                 ObjectRef(bare->sub_hard_ops)}) {
    EXPECT_TRUE(field.defined());
  }
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
