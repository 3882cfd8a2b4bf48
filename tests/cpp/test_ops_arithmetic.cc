// Arithmetic and reduction operators: field descriptions, the rounding modes
// through the visitors by member name, the pairwise reduce, the constructors
// Python cannot reach, and the Einstein summation parser.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane-zemi/ops/arithmetic.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/ops/reduction.h"
#include "orvane-zemi/ops/requantization.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace {

using testing_support::FieldReduceVisitor;
using testing_support::expectError;
using testing_support::fieldInfoTexts;
using testing_support::messageOf;
using testing_support::typed;

// Each listed operator must report its fields as "name | type[, default=...] | " in declaration
// order. Each must also compile to the host target, hold no parameter attributes, not count as an
// activation, and be rebuilt by its type key into a node with the same key.
TEST(ArithmeticReflection, FieldDescriptions) {
  // Min, Max, Argmin and Argmax share this text; the type carries no default, so the line ends
  // right after the type.
  const std::string kDim = "dim | orvane::zemi::Optional<orvane::zemi::IntImm> | ";
  const std::string kKeepdim = "keepdim | bool, default=0 | ";
  const std::string kCutScale = "cut_scale | orvane::zemi::QuantizedScaleArray | ";
  struct Case {
    Operation op;
    std::vector<std::string> fields;
  };
  // Add alone has alpha and beta ahead of cut_scale, and Multiply and Matmul have only cut_scale.
  // Einsum's expected type is built from TypeName<std::string>() rather than written out, so the
  // row follows whatever name that returns.
  const std::vector<Case> cases = {
      {MakeHandle<Add>(),
       {"alpha | orvane::zemi::Array<orvane::zemi::ScalarImm> | ",
        "beta | orvane::zemi::Array<orvane::zemi::ScalarImm> | ", kCutScale}},
      {MakeHandle<Multiply>(), {kCutScale}},
      {MakeHandle<Matmul>(), {kCutScale}},
      {MakeHandle<Div>(), {"rounding_mode | orvane::zemi::DivNode::Mode, default=NONE | "}},
      {MakeHandle<DivideScalar>(),
       {"divisor | float | ",
        "rounding_mode | orvane::zemi::DivideScalarNode::RoundingMode, default=NONE | "}},
      {MakeHandle<Einsum>(), {"equation | " + std::string(TypeName<std::string>()) + " | "}},
      {MakeHandle<Sum>(), {"dim | orvane::zemi::Array<longint> | ", kKeepdim}},
      {MakeHandle<Mean>(), {"dim | orvane::zemi::Array<longint> | ", kKeepdim}},
      {MakeHandle<Min>(), {kDim, kKeepdim}},
      {MakeHandle<Max>(), {kDim, kKeepdim}},
      {MakeHandle<Argmin>(), {kDim, kKeepdim}},
      {MakeHandle<Argmax>(), {kDim, kKeepdim}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op->typeKey()));
    EXPECT_EQ(fieldInfoTexts(c.op), c.fields);
    EXPECT_TRUE(c.op->compile_target.isInstance<HostTargetNode>());
    // Passing false asks for parameter attributes, and none of these operators holds any, so every
    // row expects zero.
    EXPECT_EQ(c.op->paramsAttrs(false).size(), 0u);
    EXPECT_FALSE(c.op->isActivate());
    // Looks the type key up in the registry, so a typo in a registration shows as a mismatched or
    // failing lookup here.
    EXPECT_EQ(Operation::MakeByTypeKey(c.op->typeKey())->typeKey(), c.op->typeKey());
  }
}

// Default nodes must not share mutable parts. Add's alpha and beta are distinct one-element arrays
// with distinct elements, and each MakeHandle gives a fresh cut_scale, so editing one node's
// defaults cannot leak into another.
TEST(ArithmeticReflection, DefaultNodes) {
  Add add = MakeHandle<Add>();
  ASSERT_EQ(add->alpha.size(), 1u);
  ASSERT_EQ(add->beta.size(), 1u);
  EXPECT_EQ(static_cast<float>(Downcast<FloatImm>(add->alpha[0])), 1.0f);
  EXPECT_FALSE(add->alpha.same_as(add->beta));
  EXPECT_FALSE(add->alpha[0].same_as(add->beta[0]));
  EXPECT_TRUE(add->cut_scale.defined());
  EXPECT_FALSE(add->cut_scale.same_as(MakeHandle<Add>()->cut_scale));

  Sum sum = MakeHandle<Sum>();
  EXPECT_TRUE(sum->dim.defined());
  EXPECT_EQ(sum->dim.size(), 0u);
  // Sum's default dim is a defined but empty array, while Argmax's is an empty optional; the two
  // reductions keep "all axes" in different forms.
  EXPECT_FALSE(MakeHandle<Argmax>()->dim.has_value());
  EXPECT_EQ(MakeHandle<DivideScalar>()->divisor, 0.0f);
}

// Hands every text through, recording it; replaces the rounding mode's name
// with `replacement` and writes `divisor` into float fields when set.
class NameVisitor : public AttrVisitor {
 public:
  // One "value | type" entry per visit of rounding_mode; other string fields are not recorded.
  std::vector<std::string> seen;
  std::optional<std::string> replacement;
  std::optional<float> divisor;

  // Overwrites every float field the node visits when divisor is set; in DivideScalar that is the
  // divisor, which the visit reaches before the mode.
  void visit(std::string_view, float* value) override {
    if (divisor) *value = *divisor;
  }
  void visit(std::string_view, int64_t*) override {}
  void visit(std::string_view, bool*) override {}
  // The enum arrives as the text of its member name, and whatever is left in *value on return is
  // read back into the field, so writing a replacement is how a by-name assignment is tested.
  void visit(std::string_view name, std::string* value, std::string_view type) override {
    if (name != "rounding_mode") return;
    seen.push_back(*value + " | " + std::string(type));
    if (replacement) *value = *replacement;
  }
  void visit(std::string_view, ObjectRef*, std::string_view) override {}
};

// A constructed DivideScalar with FLOOR must show "FLOOR" together with its enum's full type name.
TEST(ArithmeticReflection, RoundingModesTravelByName) {
  DivideScalar scalar(typed({2}), 2.0f, DivideScalarNode::RoundingMode::FLOOR);
  NameVisitor reader;
  scalar->accept(&reader);
  EXPECT_EQ(reader.seen,
            (std::vector<std::string>{"FLOOR | orvane::zemi::DivideScalarNode::RoundingMode"}));

  struct Case {
    std::string name;
    std::string error;  // empty: taken
    int32_t value;
  };
  // Names must match a member exactly: lowercase, a trailing space and the empty text are all
  // refused. The node is shared across rows, so a refused row keeps the value left by the last
  // accepted one. TRUNC gives 1, NONE gives 0, the three refusals stay at 0, and FLOOR then gives
  // 2.
  const std::vector<Case> cases = {
      {"TRUNC", "", 1},
      {"NONE", "", 0},
      {"floor", "can't cast floor", 0},
      {"FLOOR ", "can't cast FLOOR ", 0},
      {"", "can't cast ", 0},
      {"FLOOR", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NameVisitor writer;
    writer.replacement = c.name;
    writer.divisor = 3.0f;
    // The text "<no error>" marks a visit that threw nothing; any other text is the thrown
    // message.
    const std::string message = messageOf([&] { scalar->accept(&writer); });
    if (c.error.empty()) {
      EXPECT_EQ(message, "<no error>");
    } else {
      // A refusal reports the failed check followed by "can't cast " and the exact rejected text.
      EXPECT_EQ(message, "Check failed: (v.has_value()) is false\n" + c.error);
    }
    EXPECT_EQ(static_cast<int32_t>(scalar->rounding_mode), c.value);
    EXPECT_EQ(scalar->divisor, 3.0f);  // visited before the mode: kept even when it fails
  }

  // A value that names no member shows as the empty name, so every visit fails.
  scalar->rounding_mode = static_cast<DivideScalarNode::RoundingMode>(5);
  // With no replacement the visitor writes back the same empty name it was given. That name is
  // still refused, so a stray value breaks every visit, and the field keeps 5 after the failure.
  NameVisitor plain;
  EXPECT_EQ(messageOf([&] { scalar->accept(&plain); }),
            "Check failed: (v.has_value()) is false\ncan't cast ");
  EXPECT_EQ(plain.seen,
            (std::vector<std::string>{" | orvane::zemi::DivideScalarNode::RoundingMode"}));
  EXPECT_EQ(static_cast<int32_t>(scalar->rounding_mode), 5);

  // Div has its own enumeration, DivNode::Mode, defaulting to NONE; the same by-name path sets it
  // to TRUNC.
  Div div = MakeHandle<Div>();
  NameVisitor to_trunc;
  to_trunc.replacement = "TRUNC";
  div->accept(&to_trunc);
  EXPECT_EQ(to_trunc.seen, (std::vector<std::string>{"NONE | orvane::zemi::DivNode::Mode"}));
  EXPECT_EQ(div->rounding_mode, DivNode::Mode::TRUNC);
}

// Attributes set or compared through Any must carry the field's exact type. An int64 is not turned
// into the enum, and hasAttr is false for a plain integer or for the other operator's enumeration
// even where the values might line up.
TEST(ArithmeticReflection, RoundingModeAttributes) {
  DivideScalar op = MakeHandle<DivideScalar>();
  EXPECT_EQ(messageOf([&] { op->setAttr("rounding_mode", Any(int64_t{1})); }),
            "cast type mismatch, source type is longint, but target type is "
            "orvane::zemi::DivideScalarNode::RoundingMode");
  EXPECT_FALSE(op->hasAttr("rounding_mode", Any(int64_t{0})));
  EXPECT_FALSE(op->hasAttr("rounding_mode", Any(DivNode::Mode::NONE)));  // the other enumeration
  EXPECT_TRUE(op->hasAttr("rounding_mode", Any(DivideScalarNode::RoundingMode::NONE)));
  op->setAttr("rounding_mode", Any(DivideScalarNode::RoundingMode::TRUNC));
  EXPECT_EQ(op->getAttr("rounding_mode").cast<DivideScalarNode::RoundingMode>(),
            DivideScalarNode::RoundingMode::TRUNC);
  // A double is not narrowed to float; only an Any holding a float is taken for divisor.
  EXPECT_EQ(messageOf([&] { op->setAttr("divisor", Any(1.0)); }),
            "cast type mismatch, source type is double, but target type is float");
  EXPECT_TRUE(op->hasAttr("divisor", Any(0.0f)));

  // Dividing {2, 3} by {3} yields the broadcast shape {2, 3}.
  Div div(typed({2, 3}), typed({3}), DivNode::Mode::FLOOR);
  EXPECT_EQ(div->rounding_mode, DivNode::Mode::FLOOR);
  EXPECT_EQ(div->outputs[0].tensorType()->shape.toVector(), (std::vector<int64_t>{2, 3}));
  // A mismatched enum type is refused before the field is touched, so FLOOR survives.
  EXPECT_EQ(messageOf([&] { div->setAttr("rounding_mode", Any(DivideScalarNode::RoundingMode::NONE)); }),
            "cast type mismatch, source type is orvane::zemi::DivideScalarNode::RoundingMode, "
            "but target type is orvane::zemi::DivNode::Mode");
  EXPECT_EQ(div->rounding_mode, DivNode::Mode::FLOOR);
}

// Records the kind of every comparison, in order.
class KindReduce : public FieldReduceVisitor {
 public:
  // Kinds in the order the pairwise walk compares fields.
  std::vector<std::string> kinds;
  // Each override only logs and then defers to the base class, so equality and stopping are
  // decided exactly as in FieldReduceVisitor.
  bool reduce(const float* a, const float* b) override {
    kinds.push_back("float");
    return FieldReduceVisitor::reduce(a, b);
  }
  bool reduce(const int64_t* a, const int64_t* b) override {
    kinds.push_back("int");
    return FieldReduceVisitor::reduce(a, b);
  }
  // Enum fields come through reduceEnum as int32 pointers, separate from the int64 path.
  bool reduceEnum(const int32_t* a, const int32_t* b) override {
    kinds.push_back("enum");
    return FieldReduceVisitor::reduceEnum(a, b);
  }
  bool reduce(const bool* a, const bool* b) override {
    kinds.push_back("bool");
    return FieldReduceVisitor::reduce(a, b);
  }
  bool reduce(const std::string* a, const std::string* b) override {
    kinds.push_back("string");
    return FieldReduceVisitor::reduce(a, b);
  }
  bool reduce(const ObjectRef* a, const ObjectRef* b) override {
    kinds.push_back("handle");
    return FieldReduceVisitor::reduce(a, b);
  }
};

// reduceAccept compares fields in declaration order and stops at the first unequal one, so the
// logged kinds show how far each pair got.
TEST(ArithmeticReflection, ReduceStopsAtTheFirstDifference) {
  struct Case {
    Operation lhs, rhs;
    bool equal;
    std::vector<std::string> kinds;
  };
  Sum sum = MakeHandle<Sum>();
  // Two fresh Sums hold different empty dim arrays. Handles compare by identity, so the walk ends
  // at the first field with just "handle" logged.
  Sum sum_other = MakeHandle<Sum>();  // another dim array
  Sum sum_shared = MakeHandle<Sum>();
  // Sharing the same dim array makes the handle equal, so the walk reaches keepdim and stops
  // there.
  sum_shared->dim = sum->dim;
  sum_shared->keepdim = true;
  Argmax argmax = MakeHandle<Argmax>(), argmax_other = MakeHandle<Argmax>();
  // A set dim against an empty optional differs at the first field.
  argmax_other->dim = IntImm(1, make_host_mem());
  DivideScalar scalar = MakeHandle<DivideScalar>(), scalar_other = MakeHandle<DivideScalar>();
  // A different divisor stops the walk at the first float, before the mode is reached.
  scalar_other->divisor = 2.0f;
  DivideScalar scalar_mode = MakeHandle<DivideScalar>();
  // The divisors match, so the walk goes on to the enum, which differs.
  scalar_mode->rounding_mode = DivideScalarNode::RoundingMode::FLOOR;
  Add add = MakeHandle<Add>(), add_other = MakeHandle<Add>();
  Einsum einsum = MakeHandle<Einsum>(), einsum_other = MakeHandle<Einsum>();
  einsum_other->equation = "ij";
  const std::vector<Case> cases = {
      {sum, sum_other, false, {"handle"}},
      {sum, sum_shared, false, {"handle", "bool"}},
      {argmax, argmax_other, false, {"handle"}},
      {argmax, MakeHandle<Argmax>(), true, {"handle", "bool"}},  // two empty dims
      {scalar, scalar_other, false, {"float"}},
      {scalar, scalar_mode, false, {"float", "enum"}},
      {add, add_other, false, {"handle"}},
      {einsum, einsum_other, false, {"string"}},
      {MakeHandle<Div>(), MakeHandle<Div>(), true, {"enum"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lhs->typeKey()));
    KindReduce r;
    EXPECT_EQ(c.lhs->reduceAccept(c.rhs.get(), &r), c.equal);
    EXPECT_EQ(r.kinds, c.kinds);
    // The base visitor's asked list holds the left side's type key exactly once per reduceAccept
    // call.
    EXPECT_EQ(r.asked, (std::vector<std::string>{std::string(c.lhs->typeKey())}));
  }
}

TEST(ArithmeticOps, ConstructorsStoreTheirArguments) {
  const Value a = typed({2, 3}), b = typed({3});
  Add plain(a, b);
  // Even without explicit alpha, the two-input constructor fills alpha[0] with the float 1.0.
  EXPECT_EQ(static_cast<float>(Downcast<FloatImm>(plain->alpha[0])), 1.0f);
  // A scalar given as an integer stays an IntImm; it is not turned into a float.
  Add scalar(a, b, ScalarImm(int64_t{2}), ScalarImm(0.5f));
  EXPECT_EQ(static_cast<int64_t>(Downcast<IntImm>(scalar->alpha[0])), 2);
  const Array<ScalarImm> alpha({ScalarImm(1.0f), ScalarImm(2.0f)});
  // A caller's array is stored as the same handle, and an empty beta stays empty rather than
  // taking the default.
  Add list(a, b, alpha, Array<ScalarImm>());
  EXPECT_TRUE(list->alpha.same_as(alpha));
  EXPECT_EQ(list->beta.size(), 0u);

  // The bias becomes a third input; passing nullptr leaves only the two matrices.
  Matmul with_bias(a, typed({3, 4}), typed({4}));
  EXPECT_EQ(with_bias->inputs.size(), 3u);
  EXPECT_EQ(Matmul(a, typed({3, 4}), nullptr)->inputs.size(), 2u);

  // Sum without dim gets an empty array. Sum(a, -1, true) stores the single axis -1 with keepdim
  // set. Max without dim leaves the optional empty.
  EXPECT_EQ(Sum(a)->dim.size(), 0u);
  EXPECT_EQ(Sum(a, -1, true)->dim.toVector(), (std::vector<int64_t>{-1}));
  EXPECT_TRUE(Sum(a, -1, true)->keepdim);
  EXPECT_FALSE(Max(a)->dim.has_value());
  EXPECT_EQ(static_cast<int64_t>(Argmin(a, IntImm(-1, make_host_mem()))->dim.value()), -1);
}

// Output shapes and layouts follow each rule. Summing axes 0 and 2 of NCH {2,3,4} leaves {3} with
// layout "C", or {1,3,1} still "NCH" when keepdim is set. Argmax over axis 1 drops C, giving {2,4}
// "NH". A vector on the left of Matmul, or an Einsum that drops an axis, gives "**".
TEST(ArithmeticOps, OutputLayouts) {
  const Value nch = typed({2, 3, 4}, FloatType::FP32(), Layout("NCH"));
  struct Case {
    Operation op;
    std::vector<int64_t> shape;
    std::string layout;
  };
  const std::vector<Case> cases = {
      {Sum(nch, Array<int64_t>({0, 2}), false), {3}, "C"},
      {Sum(nch, Array<int64_t>({0, 2}), true), {1, 3, 1}, "NCH"},
      {Argmax(nch, IntImm(1, make_host_mem())), {2, 4}, "NH"},
      {Matmul(nch, typed({4, 5}), nullptr), {2, 3, 5}, "NCH"},
      {Matmul(typed({3}), nch, nullptr), {2, 4}, "**"},
      {Einsum(Array<Value>({nch}), "nch->cn"), {3, 2}, "**"},
      {Einsum(Array<Value>({nch}), "nch->nhc"), {2, 4, 3}, "NCH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op->typeKey()));
    const TensorType t = c.op->outputs[0].tensorType();
    EXPECT_EQ(t->shape.toVector(), c.shape);
    EXPECT_EQ(t->layout.toString(), c.layout);
    // Every output gets its own element dtype handle, never the input's object.
    EXPECT_FALSE(t->element_dtype.same_as(nch.tensorType()->element_dtype));
  }
  // Inferring outputs leaves the input's layout as it was.
  EXPECT_EQ(nch.tensorType()->layout.toString(), "NCH");
  // Validation checks the outputs against the same rules.
  Sum sum(nch, Array<int64_t>({1}), false);
  // The outputs were inferred with keepdim false ({2,4}). Flipping keepdim without rebuilding
  // makes the rule expect {2,1,4}, so validate now fails.
  sum->validate();
  sum->keepdim = true;
  EXPECT_NE(messageOf([&] { sum->validate(); }), "<no error>");
}

// Parses the equation into one term per input, an output term, and whether "->" gave the output.
// Implicit outputs keep labels seen once, in character order: "bB,Ba" sums B and yields "ab", and
// "zA,a" yields "Aaz" with uppercase first. "..." shrinks to ".", which leads the output. Spaces
// are dropped, and empty terms are kept.
TEST(ArithmeticOps, EinsumEquations) {
  struct Case {
    std::string equation;
    std::vector<std::string> inputs;
    std::string output;
    bool explicit_output;
  };
  const std::vector<Case> cases = {
      {"ij,jk->ik", {"ij", "jk"}, "ik", true},
      {"ij,jk", {"ij", "jk"}, "ik", false},
      {"ba", {"ba"}, "ab", false},
      {"bB,Ba", {"bB", "Ba"}, "ab", false},
      {"zA,a", {"zA", "a"}, "Aaz", false},
      {"...ij,jk", {".ij", "jk"}, ".ik", false},
      {"i...j->j...", {"i.j"}, "j.", true},
      {" a b , b c -> a c ", {"ab", "bc"}, "ac", true},
      {"", {""}, "", false},
      {"ij,", {"ij", ""}, "ij", false},
      {"ii->", {"ii"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.equation);
    const EinsumEquation eq = ParseEinsumEquation(c.equation);
    EXPECT_EQ(eq.inputs, c.inputs);
    EXPECT_EQ(eq.output, c.output);
    EXPECT_EQ(eq.explicit_output, c.explicit_output);
  }
  // With an input count given, a term count that differs is refused with both numbers in the
  // message.
  EXPECT_EQ(messageOf([] { ParseEinsumEquation("ij,jk", 3); }),
            "Einsum equation \"ij,jk\": 2 terms for 3 inputs");
  // The ellipsis axes broadcast, so {7,1} with {4} gives {7,4}; then i=2 and k=5 follow, giving
  // {7,4,2,5}.
  EXPECT_EQ(EinsumShape(ParseEinsumEquation("...ij,...jk"),
                        {Array<int64_t>({7, 1, 2, 3}), Array<int64_t>({4, 3, 5})}, "")
                .toVector(),
            (std::vector<int64_t>{7, 4, 2, 5}));
}

// A scale array made node by node passes no constructor (and no file makes
// one): an exponent without its m is refused with the array's own check's
// message, never read as m = 1.
TEST(Requantization, AnExponentWithoutItsMIsRefused) {
  // Both inputs share this int8 type with the single scale 0.5.
  const QuantizedType s8(QuantizedScaleArray(Array<float>{0.5f}), IntegerType::SInt8());
  for (bool add : {false, true}) {
    SCOPED_TRACE(add ? "Add" : "Multiply");
    const Value a = typed({1, 4}, s8), b = typed({1, 4}, s8);
    Operation op = add ? Operation(Add(a, b)) : Operation(Multiply(a, b));
    ExpQuantizedScaleArray cut = MakeHandle<ExpQuantizedScaleArray>();
    // Add needs two requantization entries and Multiply one.
    const int64_t count = add ? 2 : 1;
    // exp and origin_scale get count entries but m only count - 1, so Multiply's m stays empty.
    for (int64_t i = 0; i < count; ++i) {
      cut->exp.push_back(2);
      cut->origin_scale.push_back(0.25f);
      if (i + 1 < count) cut->m.push_back(1);
    }
    *const_cast<QuantizedScaleArray*>(RequantizationScalesOf(op)) = cut;
    // For Add the message holds "(1, 2, 2)" and for Multiply "(0, 1, 1)", the lengths of m, exp
    // and origin_scale.
    const std::optional<std::string> problem = RequantizationScaleProblem(op);
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find(fmt::format("ExpQuantizedScaleArray: m, exp and origin_scale differ in length ({}, {}, {})",
                                        count - 1, count, count)),
              std::string::npos)
        << *problem;
    // With the missing m added the three lengths match, and no problem remains.
    cut->m.push_back(1);
    EXPECT_EQ(RequantizationScaleProblem(op), std::nullopt);
  }
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
