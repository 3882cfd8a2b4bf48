// Maximum and minimum, the six comparisons and Where: operators over two (or
// three) inputs without attributes. The inputs broadcast (numpy rules);
// comparisons give boolean elements, the others keep the first input's.
#pragma once

#include "orvane-zemi/ops/op_common.h"

namespace orvane {
namespace zemi {

class MaximumNode : public OpNodeBase<MaximumNode> {};
class MinimumNode : public OpNodeBase<MinimumNode> {};
class EqualNode : public OpNodeBase<EqualNode> {};
class NotEqualNode : public OpNodeBase<NotEqualNode> {};
class GreaterNode : public OpNodeBase<GreaterNode> {};
class GreaterEqualNode : public OpNodeBase<GreaterEqualNode> {};
class LessNode : public OpNodeBase<LessNode> {};
class LessEqualNode : public OpNodeBase<LessEqualNode> {};
class WhereNode : public OpNodeBase<WhereNode> {};

class Maximum : public OpBase<Maximum, MaximumNode> {
 public:
  using OpBase::OpBase;
  Maximum() noexcept = default;
  Maximum(Value lhs, Value rhs);
};

class Minimum : public OpBase<Minimum, MinimumNode> {
 public:
  using OpBase::OpBase;
  Minimum() noexcept = default;
  Minimum(Value lhs, Value rhs);
};

class Equal : public OpBase<Equal, EqualNode> {
 public:
  using OpBase::OpBase;
  Equal() noexcept = default;
  Equal(Value lhs, Value rhs);
};

class NotEqual : public OpBase<NotEqual, NotEqualNode> {
 public:
  using OpBase::OpBase;
  NotEqual() noexcept = default;
  NotEqual(Value lhs, Value rhs);
};

class Greater : public OpBase<Greater, GreaterNode> {
 public:
  using OpBase::OpBase;
  Greater() noexcept = default;
  Greater(Value lhs, Value rhs);
};

class GreaterEqual : public OpBase<GreaterEqual, GreaterEqualNode> {
 public:
  using OpBase::OpBase;
  GreaterEqual() noexcept = default;
  GreaterEqual(Value lhs, Value rhs);
};

class Less : public OpBase<Less, LessNode> {
 public:
  using OpBase::OpBase;
  Less() noexcept = default;
  Less(Value lhs, Value rhs);
};

class LessEqual : public OpBase<LessEqual, LessEqualNode> {
 public:
  using OpBase::OpBase;
  LessEqual() noexcept = default;
  LessEqual(Value lhs, Value rhs);
};

// lhs where the condition holds, else rhs; the inputs are lhs, rhs, condition.
class Where : public OpBase<Where, WhereNode> {
 public:
  using OpBase::OpBase;
  Where() noexcept = default;
  Where(Value lhs, Value rhs, Value condition);
};

// The node classes of this family (see ORVANE_EXTERN_OP_NODE in op_common.h).
#define ORVANE_COMPARISON_OP_NODES(X) X(MaximumNode, void) X(MinimumNode, void) X(EqualNode, void) \
  X(NotEqualNode, void) X(GreaterNode, void) X(GreaterEqualNode, void) X(LessNode, void)           \
  X(LessEqualNode, void) X(WhereNode, void)
ORVANE_COMPARISON_OP_NODES(ORVANE_EXTERN_OP_NODE)

}  // namespace zemi
}  // namespace orvane
