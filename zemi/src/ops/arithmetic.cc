/*
 * Builds the arithmetic operations as nodes through MakeOp, storing each one's attributes (Add's
 * alpha and beta, Div's and DivideScalar's rounding mode, DivideScalar's divisor, Einsum's
 * equation). It also derives their result types and registers the node checks and type inference
 * for each class. Einsum equations are parsed into one subscript term per input plus an output
 * term, with the ellipsis held as the single character kEinsumEllipsis. EinsumShape then matches
 * those terms against the input shapes. The node check and the type inference both parse the
 * equation, so a bad equation is rejected even while the input types are still unknown.
 */
#include "orvane-zemi/ops/arithmetic.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "op_checks.h"

namespace orvane {
namespace zemi {

// Both alpha and beta default to one ScalarImm of 1.0f, passed on as one-element arrays.
Add::Add(Value lhs, Value rhs) : Add(lhs, rhs, ScalarImm(1.0f), ScalarImm(1.0f)) {}
Add::Add(Value lhs, Value rhs, ScalarImm alpha, ScalarImm beta)
    : Add(lhs, rhs, Array<ScalarImm>({alpha}), Array<ScalarImm>({beta})) {}
Add::Add(Value lhs, Value rhs, Array<ScalarImm> alpha, Array<ScalarImm> beta)
    : Add(MakeOp<Add>({lhs, rhs}, [&](AddNode& n) {
        n.alpha = std::move(alpha);
        n.beta = std::move(beta);
      })) {}

Multiply::Multiply(Value lhs, Value rhs) : Multiply(MakeOp<Multiply>({lhs, rhs})) {}

namespace {

// The bias is appended only when it is given, so a Matmul has 2 or 3 inputs, which both checkNode
// and InferMatmul accept.
Array<Value> MatmulInputs(Value x, Value k, const Optional<Value>& b) {
  Array<Value> inputs({std::move(x), std::move(k)});
  if (b.has_value()) inputs.push_back(b.value());
  return inputs;
}

}  // namespace

Matmul::Matmul(Value x, Value k, Optional<Value> b)
    : Matmul(MakeOp<Matmul>(MatmulInputs(std::move(x), std::move(k), b))) {}

Div::Div(Value lhs, Value rhs, DivNode::Mode rounding_mode)
    : Div(MakeOp<Div>({lhs, rhs}, [&](DivNode& n) { n.rounding_mode = rounding_mode; })) {}

DivideScalar::DivideScalar(Value input, float divisor, DivideScalarNode::RoundingMode rounding_mode)
    : DivideScalar(MakeOp<DivideScalar>({input}, [&](DivideScalarNode& n) {
        n.divisor = divisor;
        n.rounding_mode = rounding_mode;
      })) {}

Einsum::Einsum(Array<Value> inputs, std::string equation)
    : Einsum(MakeOp<Einsum>(std::move(inputs),
                            [&](EinsumNode& n) { n.equation = std::move(equation); })) {}

// ---- Einstein summation equations ------------------------------------------

namespace {

// Only ASCII letters count as subscripts; ParseTerm rejects digits and any other character except
// the dots of "...".
bool IsSubscript(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A term as written, with "..." for the ellipsis.
std::string TermText(const std::string& term) {
  std::string text;
  for (char c : term) text += c == kEinsumEllipsis ? std::string("...") : std::string(1, c);
  return text;
}

// The subscripts of one term of `text` (blanks already removed).
std::string ParseTerm(std::string_view text, std::string_view equation) {
  // Each letter is kept as it is, and "..." becomes one kEinsumEllipsis character, allowed once
  // per term. For example "b...ij" parses to 'b', the ellipsis character, 'i', 'j'.
  std::string term;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsSubscript(c)) {
      term += c;
      continue;
    }
    if (c != '.') ORVANE_THROW("Einsum equation \"{}\": invalid character '{}'", equation, c);
    // A trailing ".." or a lone '.' fails here, because substr returns fewer than three
    // characters.
    if (text.substr(i, 3) != "...")
      ORVANE_THROW("Einsum equation \"{}\": a '.' outside \"...\"", equation);
    if (term.find(kEinsumEllipsis) != std::string::npos)
      ORVANE_THROW("Einsum equation \"{}\": more than one \"...\" in the term \"{}\"", equation,
                   text);
    term += kEinsumEllipsis;
    // Together with the loop's ++i, this steps past all three dots.
    i += 2;
  }
  return term;
}

}  // namespace

EinsumEquation ParseEinsumEquation(std::string_view equation,
                                   std::optional<std::size_t> num_inputs) {
  // Spaces and tabs are stripped first, so "ij, jk -> ik" parses the same as "ij,jk->ik".
  std::string text;
  for (char c : equation) {
    if (c != ' ' && c != '\t') text += c;
  }
  const std::size_t arrow = text.find("->");
  if (arrow != std::string::npos && text.find("->", arrow + 2) != std::string::npos)
    ORVANE_THROW("Einsum equation \"{}\": more than one \"->\"", equation);
  const std::string_view all(text);
  // With no arrow, arrow is npos and substr keeps the whole text as the input side.
  const std::string_view lhs = all.substr(0, arrow);

  EinsumEquation eq;
  std::size_t start = 0;
  // Splitting on commas always yields at least one term. An empty side or a doubled comma yields
  // an empty term, which only fits a rank-0 input.
  while (true) {
    const std::size_t comma = lhs.find(',', start);
    // For the last term comma is npos, and substr clamps the length to the rest of the text.
    eq.inputs.push_back(ParseTerm(lhs.substr(start, comma - start), equation));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (num_inputs) {
    if (eq.inputs.size() != *num_inputs)
      ORVANE_THROW("Einsum equation \"{}\": {} terms for {} inputs", equation, eq.inputs.size(),
                   *num_inputs);
  }

  // Counts run over all input terms, and a letter repeated inside one term counts twice. So "ii"
  // with no arrow yields no 'i' in the output, and "ij,jk" gives i:1, j:2, k:1.
  std::map<char, int> occurrences;
  bool ellipsis = false;
  for (const std::string& term : eq.inputs) {
    for (char c : term) {
      if (c == kEinsumEllipsis) {
        ellipsis = true;
      } else {
        ++occurrences[c];
      }
    }
  }

  if (arrow != std::string::npos) {
    eq.explicit_output = true;
    eq.output = ParseTerm(all.substr(arrow + 2), equation);
    for (std::size_t i = 0; i < eq.output.size(); ++i) {
      const char c = eq.output[i];
      if (c == kEinsumEllipsis) continue;
      // Repeats of the ellipsis need no check here, since ParseTerm already allows only one per
      // term.
      if (eq.output.find(c, i + 1) != std::string::npos)
        ORVANE_THROW("Einsum equation \"{}\": output subscript '{}' occurs twice", equation, c);
      if (occurrences.count(c) == 0)
        ORVANE_THROW("Einsum equation \"{}\": output subscript '{}' is in no input term", equation,
                     c);
    }
  } else {
    // The implicit output puts the ellipsis first, then each letter that occurs exactly once. For
    // example "ij,jk" gives "ik", and "ba" gives "ab".
    if (ellipsis) eq.output += kEinsumEllipsis;
    // std::map orders by character code: upper case before lower case.
    for (const auto& [c, count] : occurrences) {
      if (count == 1) eq.output += c;
    }
  }
  return eq;
}

// Each letter takes one axis of its input, and the ellipsis takes whatever axes are left. For
// example "b...ij" over [2,3,4,5,6] has 3 letters, so the ellipsis covers 2 axes: b=2, ellipsis
// [3,4], i=5, j=6.
Array<int64_t> EinsumShape(const EinsumEquation& eq, const std::vector<Array<int64_t>>& shapes,
                           std::string_view equation) {
  if (eq.inputs.size() != shapes.size())
    ORVANE_THROW("Einsum equation \"{}\": {} terms for {} inputs", equation, eq.inputs.size(),
                 shapes.size());
  std::map<char, int64_t> extents;
  std::vector<Array<int64_t>> ellipsis_shapes;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const std::string& term = eq.inputs[i];
    const std::vector<int64_t> dims = shapes[i].toVector();
    const bool has_ellipsis = term.find(kEinsumEllipsis) != std::string::npos;
    const std::size_t letters = term.size() - (has_ellipsis ? 1 : 0);
    // With an ellipsis the rank may exceed the letter count (the ellipsis may also cover zero
    // axes); without one, the rank must equal it.
    if (has_ellipsis ? letters > dims.size() : letters != dims.size())
      ORVANE_THROW("Einsum equation \"{}\": the term \"{}\" does not fit input {} of shape {}",
                   equation, TermText(term), i, ShapeText(shapes[i]));
    const std::size_t covered = dims.size() - letters;
    std::size_t pos = 0;
    for (char c : term) {
      if (c == kEinsumEllipsis) {
        ellipsis_shapes.emplace_back(
            std::vector<int64_t>(dims.begin() + pos, dims.begin() + pos + covered));
        pos += covered;
        continue;
      }
      const int64_t extent = dims[pos++];
      auto [it, inserted] = extents.emplace(c, extent);
      // An unknown extent (< 0) never conflicts, and a known one replaces an unknown one. For
      // example j seen as -1 and then 4 becomes 4, and a later 3 throws.
      if (inserted || extent < 0) continue;
      if (it->second >= 0 && it->second != extent)
        ORVANE_THROW("Einsum equation \"{}\": subscript '{}' has the extents {} and {}", equation,
                     c, it->second, extent);
      it->second = extent;
    }
  }
  // All ellipsis parts must broadcast together into one batch shape, which fills the output's
  // ellipsis.
  const std::optional<Array<int64_t>> batch = TryBroadcastShapes(ellipsis_shapes);
  if (!batch) {
    std::vector<std::string> texts;
    for (const Array<int64_t>& shape : ellipsis_shapes) texts.push_back(ShapeText(shape));
    ORVANE_THROW("Einsum equation \"{}\": the \"...\" dimensions {} do not broadcast", equation,
                 fmt::join(texts, ", "));
  }
  std::vector<int64_t> result;
  for (char c : eq.output) {
    if (c == kEinsumEllipsis) {
      for (int64_t extent : *batch) result.push_back(extent);
    } else {
      // at() finds every output letter when eq comes from ParseEinsumEquation, which requires each
      // one to occur in an input term.
      result.push_back(extents.at(c));
    }
  }
  return Array<int64_t>(result);
}

// ---- type inference ---------------------------------------------------------

namespace {

// One untyped result, returned while some input type is not yet known.
Array<TensorType> Untyped() { return Array<TensorType>({TensorType()}); }

// Shapes are aligned at their last axes. Each bias extent must equal the result's, be 1, or be
// unknown. For example [4] fits [2,3,4], but [3] does not.
bool BiasFits(const std::vector<int64_t>& bias, const std::vector<int64_t>& result) {
  if (bias.size() > result.size()) return false;
  const std::size_t offset = result.size() - bias.size();
  for (std::size_t i = 0; i < bias.size(); ++i) {
    const int64_t b = bias[i], r = result[offset + i];
    if (!(b == r || b == 1 || b < 0 || r < 0)) return false;
  }
  return true;
}

// A rank-1 x is read as [1,n] and a rank-1 k as [n,1], and those added axes are left out of the
// result. For example x [5,2,3] with k [3]: k becomes [3,1], the inner extents are 3 and 3, the
// batch [5] and [] broadcasts to [5], and the result is [5,2].
Array<TensorType> InferMatmul(const Operation& op) {
  const std::string_view key = op->typeKey();
  const std::size_t count = op->inputs.size();
  if (count != 2 && count != 3) ORVANE_THROW("{} takes 2 or 3 inputs, but has {}", key, count);
  const std::vector<TensorType> types = InputTypes(op, count);
  if (!AllTyped(types)) return Untyped();
  std::vector<int64_t> x = types[0]->shape.toVector(), k = types[1]->shape.toVector();
  const std::string shapes =
      fmt::format("{} and {}", ShapeText(types[0]->shape), ShapeText(types[1]->shape));
  if (x.empty() || k.empty())
    ORVANE_THROW("{}: cannot multiply the shapes {} (rank 0)", key, shapes);
  const bool x_vector = x.size() == 1, k_vector = k.size() == 1;
  if (x_vector) x.insert(x.begin(), 1);
  if (k_vector) k.push_back(1);
  // An unknown inner extent on either side passes.
  const int64_t inner_x = x.back(), inner_k = k[k.size() - 2];
  if (inner_x != inner_k && inner_x >= 0 && inner_k >= 0)
    ORVANE_THROW("{}: cannot multiply the shapes {} (inner extents {} and {})", key, shapes,
                 inner_x, inner_k);
  // The batch dimensions are all but the last two axes of each operand.
  const std::optional<Array<int64_t>> batch =
      TryBroadcastShapes({Array<int64_t>(std::vector<int64_t>(x.begin(), x.end() - 2)),
                          Array<int64_t>(std::vector<int64_t>(k.begin(), k.end() - 2))});
  if (!batch.has_value())
    ORVANE_THROW("{}: cannot multiply the shapes {} (batch dimensions)", key, shapes);
  std::vector<int64_t> result = batch->toVector();
  if (!x_vector) result.push_back(x[x.size() - 2]);
  if (!k_vector) result.push_back(k.back());
  if (count == 3) {
    if (!BiasFits(types[2]->shape.toVector(), result))
      ORVANE_THROW("{}: the bias of shape {} does not broadcast to the result shape {}", key,
                   ShapeText(types[2]->shape), ShapeText(Array<int64_t>(result)));
  }
  // The element type is copied from x, and the layout is broadcast from x alone.
  return Array<TensorType>({TensorType(CopyElement(types[0]), Array<int64_t>(result),
                                       BroadcastLayout({types[0]}, result.size()))});
}

Array<TensorType> InferEinsum(const Operation& op) {
  // static_cast holds because this inference is registered only for EinsumNode.
  const auto* node = static_cast<const EinsumNode*>(op.get());
  const std::size_t count = node->inputs.size();
  if (count == 0) return Untyped();
  const std::vector<TensorType> types = InputTypes(op, count);
  // The equation is parsed before the types are checked, so a malformed equation or a wrong term
  // count throws even for untyped inputs.
  const EinsumEquation eq = ParseEinsumEquation(node->equation, count);
  if (!AllTyped(types)) return Untyped();
  std::vector<Array<int64_t>> shapes;
  for (const TensorType& t : types) shapes.push_back(t->shape);
  const Array<int64_t> shape = EinsumShape(eq, shapes, node->equation);
  // The element type comes from the first input; the layout is broadcast over all inputs to the
  // result rank.
  return Array<TensorType>(
      {TensorType(CopyElement(types[0]), shape, BroadcastLayout(types, shape.size()))});
}

}  // namespace

namespace detail {

void checkNode(const AddNode& node) { CheckOneOutput(node, 2); }
void checkNode(const MultiplyNode& node) { CheckOneOutput(node, 2); }
void checkNode(const DivNode& node) { CheckOneOutput(node, 2); }
void checkNode(const DivideScalarNode& node) { CheckOneOutput(node, 1); }
// x, k and perhaps a bias.
void checkNode(const MatmulNode& node) {
  CheckConnections(node, Arity::Between(2, 3), Arity::Exactly(1));
}
// Any number of inputs; with some, the equation has a term for each, as the
// constructor parses it whatever their types.
void checkNode(const EinsumNode& node) {
  CheckConnections(node, Arity::Any(), Arity::Exactly(1));
  if (node.inputs.size() != 0) ParseEinsumEquation(node.equation, node.inputs.size());
}

}  // namespace detail

namespace {

// Add, Multiply and Div infer elementwise over two inputs, while DivideScalar infers over its one
// input.
ORVANE_REGISTER_OP(AddNode, InferElementwise(2));
ORVANE_REGISTER_OP(MultiplyNode, InferElementwise(2));
ORVANE_REGISTER_OP(MatmulNode, InferMatmul);
ORVANE_REGISTER_OP(DivNode, InferElementwise(2));
ORVANE_REGISTER_OP(DivideScalarNode, InferElementwise(1));
ORVANE_REGISTER_OP(EinsumNode, InferEinsum);

}  // namespace

ORVANE_ARITHMETIC_OP_NODES(ORVANE_INSTANTIATE_OP_NODE)

}  // namespace zemi
}  // namespace orvane
