#include "orvane-zemi/ops/comparison.h"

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

namespace {

ORVANE_REGISTER_OP_NODE(MaximumNode);
ORVANE_REGISTER_OP_NODE(MinimumNode);
ORVANE_REGISTER_OP_NODE(EqualNode);
ORVANE_REGISTER_OP_NODE(NotEqualNode);
ORVANE_REGISTER_OP_NODE(GreaterNode);
ORVANE_REGISTER_OP_NODE(GreaterEqualNode);
ORVANE_REGISTER_OP_NODE(LessNode);
ORVANE_REGISTER_OP_NODE(LessEqualNode);
ORVANE_REGISTER_OP_NODE(WhereNode);

ORVANE_REGISTER_TYPE_INFER(MaximumNode, InferElementwise(2));
ORVANE_REGISTER_TYPE_INFER(MinimumNode, InferElementwise(2));
ORVANE_REGISTER_TYPE_INFER(EqualNode, InferComparison(2));
ORVANE_REGISTER_TYPE_INFER(NotEqualNode, InferComparison(2));
ORVANE_REGISTER_TYPE_INFER(GreaterNode, InferComparison(2));
ORVANE_REGISTER_TYPE_INFER(GreaterEqualNode, InferComparison(2));
ORVANE_REGISTER_TYPE_INFER(LessNode, InferComparison(2));
ORVANE_REGISTER_TYPE_INFER(LessEqualNode, InferComparison(2));
// The element type is that of lhs; the condition only broadcasts.
ORVANE_REGISTER_TYPE_INFER(WhereNode, InferElementwise(3));

}  // namespace

}  // namespace zemi
}  // namespace orvane
