#include "orvane-zemi/ops/activation.h"

namespace orvane {
namespace zemi {

Tanhshrink::Tanhshrink(Value input) : Tanhshrink(MakeOp<Tanhshrink>({input})) {}

namespace {

ORVANE_REGISTER_OP_NODE(TanhshrinkNode);
ORVANE_REGISTER_TYPE_INFER(TanhshrinkNode, InferElementwise(1));

}  // namespace

}  // namespace zemi
}  // namespace orvane
