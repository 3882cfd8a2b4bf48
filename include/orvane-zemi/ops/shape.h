// Shape and layout operators.
#pragma once

#include <cstdint>

#include "orvane-zemi/ops/op_common.h"

namespace orvane {
namespace zemi {

// Splits its input along `dim` into one output per slice, each without that
// dimension.
class UnstackNode : public OpNodeBase<UnstackNode> {
 public:
  int64_t dim = 0;  // negative counts from the back

  static constexpr auto kAttrs = std::make_tuple(Attr("dim", &UnstackNode::dim).withDefault(0));
};

class Unstack : public OpBase<Unstack, UnstackNode> {
 public:
  using OpBase::OpBase;
  Unstack() noexcept = default;
  explicit Unstack(Value input, int64_t dim = 0);
};

}  // namespace zemi
}  // namespace orvane
