// Arithmetic operators: addition with coefficients, products, matrix
// products, divisions and Einstein summation.
//
// Add, Multiply and Div take [lhs, rhs] and broadcast them (numpy rules);
// the result has lhs's element type. Matmul takes [x, k] or [x, k, b].
// DivideScalar takes [input]. Einsum takes its inputs in the equation's
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/ops/op_common.h"

namespace orvane {
namespace zemi {

// y = alpha * lhs + beta * rhs.
// One coefficient scales the whole operand; a longer list holds one
// coefficient per channel, along axis 1 of the result. An empty list means
// the coefficient 1. Elements may be IntImm, FloatImm or Bool; their numeric
// value counts. The lists are not checked against the shapes when made or
// edited; every consumer (the host backend, the code generator, the adapter's
// served check) refuses a list of another length than 1 or the channel count
// (RequantizationScaleProblem, ops/requantization.h).
class AddNode : public OpNodeBase<AddNode> {
 public:
  Array<ScalarImm> alpha{ScalarImm(1.0f)};
  Array<ScalarImm> beta{ScalarImm(1.0f)};
  // Scales for the hardware's truncation of the result.
  QuantizedScaleArray cut_scale;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("alpha", &AddNode::alpha), Attr("beta", &AddNode::beta),
                      Attr("cut_scale", &AddNode::cut_scale));
};

class Add : public OpBase<Add, AddNode> {
 public:
  using OpBase::OpBase;
  Add() noexcept = default;
  // Coefficients 1 and 1.
  Add(Value lhs, Value rhs);
  // One-element lists [alpha] and [beta].
  Add(Value lhs, Value rhs, ScalarImm alpha, ScalarImm beta);
  Add(Value lhs, Value rhs, Array<ScalarImm> alpha, Array<ScalarImm> beta);
};

// y = lhs * rhs, element-wise.
class MultiplyNode : public OpNodeBase<MultiplyNode> {
 public:
  QuantizedScaleArray cut_scale;

  static constexpr auto kAttrs = std::make_tuple(Attr("cut_scale", &MultiplyNode::cut_scale));
};

class Multiply : public OpBase<Multiply, MultiplyNode> {
 public:
  using OpBase::OpBase;
  Multiply() noexcept = default;
  Multiply(Value lhs, Value rhs);
};

// y = x * k + b with numpy matmul semantics: x [..., M, K] and k [..., K, N]
// give [..., M, N], the batch dimensions broadcast; a one-dimensional x is
// taken as [1, K] and a one-dimensional k as [K, 1], and the added dimension
// is dropped from the result. The optional bias b broadcasts to the result.
class MatmulNode : public OpNodeBase<MatmulNode> {
 public:
  QuantizedScaleArray cut_scale;

  static constexpr auto kAttrs = std::make_tuple(Attr("cut_scale", &MatmulNode::cut_scale));
};

class Matmul : public OpBase<Matmul, MatmulNode> {
 public:
  using OpBase::OpBase;
  Matmul() noexcept = default;
  // Inputs [x, k], plus b when it holds a value.
  Matmul(Value x, Value k, Optional<Value> b);
};

// y = lhs / rhs, element-wise, rounded as `rounding_mode` says.
class DivNode : public OpNodeBase<DivNode> {
 public:
  // NONE: true division; TRUNC: the quotient truncated toward zero; FLOOR:
  // rounded toward negative infinity (Python's "//").
  enum class Mode : int32_t { NONE = 0, TRUNC = 1, FLOOR = 2 };

  Mode rounding_mode = Mode::NONE;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("rounding_mode", &DivNode::rounding_mode).withDefault(Mode::NONE));
};

class Div : public OpBase<Div, DivNode> {
 public:
  using OpBase::OpBase;
  Div() noexcept = default;
  Div(Value lhs, Value rhs, DivNode::Mode rounding_mode);
};

// y = input / divisor, element-wise, rounded as `rounding_mode` says (the
// modes of Div). Any divisor is accepted, 0 included.
class DivideScalarNode : public OpNodeBase<DivideScalarNode> {
 public:
  enum class RoundingMode : int32_t { NONE = 0, TRUNC = 1, FLOOR = 2 };

  float divisor = 0.0f;
  RoundingMode rounding_mode = RoundingMode::NONE;

  static constexpr auto kAttrs = std::make_tuple(
      Attr("divisor", &DivideScalarNode::divisor),
      Attr("rounding_mode", &DivideScalarNode::rounding_mode).withDefault(RoundingMode::NONE));
};

class DivideScalar : public OpBase<DivideScalar, DivideScalarNode> {
 public:
  using OpBase::OpBase;
  DivideScalar() noexcept = default;
  DivideScalar(Value input, float divisor,
               DivideScalarNode::RoundingMode rounding_mode = DivideScalarNode::RoundingMode::NONE);
};

template <>
struct EnumTable<DivNode::Mode> {
  static constexpr EnumEntry kEntries[] = {{0, "NONE"}, {1, "TRUNC"}, {2, "FLOOR"}};
};

template <>
struct EnumTable<DivideScalarNode::RoundingMode> {
  static constexpr EnumEntry kEntries[] = {{0, "NONE"}, {1, "TRUNC"}, {2, "FLOOR"}};
};

// Einstein summation over the inputs, written as "terms->output" or "terms"
// alone (see ParseEinsumEquation).
class EinsumNode : public OpNodeBase<EinsumNode> {
 public:
  std::string equation;

  static constexpr auto kAttrs = std::make_tuple(Attr("equation", &EinsumNode::equation));
};

class Einsum : public OpBase<Einsum, EinsumNode> {
 public:
  using OpBase::OpBase;
  Einsum() noexcept = default;
  Einsum(Array<Value> inputs, std::string equation);
};

// An Einstein summation equation taken apart. Each subscript text holds the
// letters of one term in order, with kEinsumEllipsis where "..." stood (at
// most once per term).
inline constexpr char kEinsumEllipsis = '.';

struct EinsumEquation {
  std::vector<std::string> inputs;
  // The output's subscripts: as written after "->", or, without "->", the
  // letters that occur exactly once in all terms, sorted (upper case first),
  // preceded by kEinsumEllipsis when any term has "...". Letters missing
  // from the output are summed over; ellipsis dimensions missing from it are
  // summed over too.
  std::string output;
  bool explicit_output = false;
};

// Parses "ab,bc->ac" (blanks ignored; subscripts a-z and A-Z; at most one
// "..." per term and one "->"; output letters unique and present in the
// terms). Error naming the equation when it is malformed or, with
// `num_inputs` given, when its number of terms differs.
EinsumEquation ParseEinsumEquation(std::string_view equation,
                                   std::optional<std::size_t> num_inputs = std::nullopt);

// The output shape of `eq` for inputs of `shapes`: each term covers its
// input's dimensions (what "..." stands for included), one letter has one
// extent everywhere (an unknown extent, -1, fits any), and the "..." parts
// broadcast. Error naming `equation` otherwise.
Array<int64_t> EinsumShape(const EinsumEquation& eq, const std::vector<Array<int64_t>>& shapes,
                           std::string_view equation);

// The node classes of this family (see ORVANE_EXTERN_OP_NODE in op_common.h).
#define ORVANE_ARITHMETIC_OP_NODES(X) X(AddNode, void) X(MultiplyNode, void) X(MatmulNode, void) \
  X(DivNode, void) X(DivideScalarNode, void) X(EinsumNode, void)
ORVANE_ARITHMETIC_OP_NODES(ORVANE_EXTERN_OP_NODE)

}  // namespace zemi
}  // namespace orvane
