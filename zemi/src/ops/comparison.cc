/*
 * Builds the two-operand comparison and extremum operators and the three-operand Where, each
 * constructor wrapping its operands in a new node through MakeOp. Every node class gets a check
 * that wants exactly one output and two inputs, or three for Where, with no empty input place.
 * Registration pairs each node with its type inference. Maximum, Minimum and Where keep the first
 * input's element type over the broadcast shape of all inputs, while the six comparisons give a
 * boolean tensor of that shape.
 */
#include "orvane-zemi/ops/comparison.h"

#include "op_checks.h"

namespace orvane {
namespace zemi {

Maximum::Maximum(Value lhs, Value rhs) : Maximum(MakeOp<Maximum>({lhs, rhs})) {}
Minimum::Minimum(Value lhs, Value rhs) : Minimum(MakeOp<Minimum>({lhs, rhs})) {}
Equal::Equal(Value lhs, Value rhs) : Equal(MakeOp<Equal>({lhs, rhs})) {}
NotEqual::NotEqual(Value lhs, Value rhs) : NotEqual(MakeOp<NotEqual>({lhs, rhs})) {}
Greater::Greater(Value lhs, Value rhs) : Greater(MakeOp<Greater>({lhs, rhs})) {}
GreaterEqual::GreaterEqual(Value lhs, Value rhs)
    : GreaterEqual(MakeOp<GreaterEqual>({lhs, rhs})) {}
Less::Less(Value lhs, Value rhs) : Less(MakeOp<Less>({lhs, rhs})) {}
LessEqual::LessEqual(Value lhs, Value rhs) : LessEqual(MakeOp<LessEqual>({lhs, rhs})) {}
Where::Where(Value lhs, Value rhs, Value condition)
    : Where(MakeOp<Where>({lhs, rhs, condition})) {}

namespace detail {

// Two values compared, or chosen from by a third (Where); one result.
#define ORVANE_COMPARISON_CHECK(XNode, Trait) \
  void checkNode(const XNode& node) { CheckOneOutput(node, std::is_same_v<XNode, WhereNode> ? 3 : 2); }
// The node list expands this once per class, and only WhereNode is treated as ternary; any other
// class in the list is held to two inputs.
ORVANE_COMPARISON_OP_NODES(ORVANE_COMPARISON_CHECK)
#undef ORVANE_COMPARISON_CHECK

}  // namespace detail

namespace {

ORVANE_REGISTER_OP(MaximumNode, InferElementwise(2));
ORVANE_REGISTER_OP(MinimumNode, InferElementwise(2));
ORVANE_REGISTER_OP(EqualNode, InferComparison(2));
ORVANE_REGISTER_OP(NotEqualNode, InferComparison(2));
ORVANE_REGISTER_OP(GreaterNode, InferComparison(2));
ORVANE_REGISTER_OP(GreaterEqualNode, InferComparison(2));
ORVANE_REGISTER_OP(LessNode, InferComparison(2));
ORVANE_REGISTER_OP(LessEqualNode, InferComparison(2));
// The element type is that of lhs; the condition only broadcasts.
ORVANE_REGISTER_OP(WhereNode, InferElementwise(3));

}  // namespace

ORVANE_COMPARISON_OP_NODES(ORVANE_INSTANTIATE_OP_NODE)

}  // namespace zemi
}  // namespace orvane
