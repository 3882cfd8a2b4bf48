#include "orvane-zemi/ops/hard_op.h"

namespace orvane {
namespace zemi {

namespace {

template <typename C>
C OrEmpty(C container) {
  return container.defined() ? std::move(container) : C();
}

}  // namespace

HardOp::HardOp(Array<Value> inputs, Array<Params> instr, Array<Params> params,
               Array<int64_t> origin_ops_id, Map<String, IntImm> device_info, int64_t layer_count,
               Array<HardOp> sub_hard_ops)
    : HardOp(MakeHandle<HardOp>()) {
  HardOpNode* node = get();
  node->instr = OrEmpty(std::move(instr));
  node->params = OrEmpty(std::move(params));
  node->origin_ops_id = OrEmpty(std::move(origin_ops_id));
  node->device_info = OrEmpty(std::move(device_info));
  node->layer_count = layer_count;
  node->sub_hard_ops = OrEmpty(std::move(sub_hard_ops));
  // Its outputs are those of the operations it replaces; whoever builds it sets them.
  setInputs(OrEmpty(std::move(inputs)));
  checkNode();
}

Array<ObjectRef> HardOpNode::paramsAttrs(bool is_defined) const {
  Array<ObjectRef> result;
  for (const Array<Params>* list : {&instr, &params}) {  // name order
    for (const Params& item : *list) {
      if (!is_defined || item.defined()) result.push_back(item);
    }
  }
  return result;
}

namespace detail {

// Any inputs (empty places too) and any outputs: whoever builds one sets
// them, and its fields take every value.
void checkNode(const HardOpNode&) {}

}  // namespace detail

namespace {

ORVANE_REGISTER_OP_NODE(HardOpNode);

}  // namespace

ORVANE_HARD_OP_OP_NODES(ORVANE_INSTANTIATE_OP_NODE)

}  // namespace zemi
}  // namespace orvane
