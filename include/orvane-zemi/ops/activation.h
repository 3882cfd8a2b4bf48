// Activation operators: elementwise operators over one input that keep its
// type. Their node classes carry the IsActivate trait.
#pragma once

#include "orvane-zemi/ops/op_common.h"

namespace orvane {
namespace zemi {

// x - tanh(x)
class TanhshrinkNode : public OpNodeBase<TanhshrinkNode, IsActivate> {};

class Tanhshrink : public OpBase<Tanhshrink, TanhshrinkNode> {
 public:
  using OpBase::OpBase;
  Tanhshrink() noexcept = default;
  explicit Tanhshrink(Value input);
};

}  // namespace zemi
}  // namespace orvane
