// The hardware operator: what a group of operations becomes for an
// accelerator. Its attributes are reflected like those of every operator.
#pragma once

#include <cstdint>

#include "orvane-zemi/ops/op_common.h"

namespace orvane {
namespace zemi {

class HardOpNode;

class HardOp : public OpBase<HardOp, HardOpNode> {
 public:
  using OpBase::OpBase;
  HardOp() noexcept = default;
  // An empty handle among the containers stands for an empty container.
  HardOp(Array<Value> inputs, Array<Params> instr, Array<Params> params,
         Array<int64_t> origin_ops_id, Map<String, IntImm> device_info, int64_t layer_count,
         Array<HardOp> sub_hard_ops);
};

class HardOpNode : public OpNodeBase<HardOpNode> {
 public:
  Array<Params> instr;             // instruction data
  Array<Params> params;            // parameter data
  Array<int64_t> origin_ops_id;    // ids of the operations it was made from
  Map<String, IntImm> device_info;  // named device integers
  int64_t layer_count = 0;
  Array<HardOp> sub_hard_ops;

  static constexpr auto kAttrs = std::make_tuple(
      Attr("instr", &HardOpNode::instr), Attr("params", &HardOpNode::params),
      Attr("origin_ops_id", &HardOpNode::origin_ops_id),
      Attr("device_info", &HardOpNode::device_info),
      Attr("layer_count", &HardOpNode::layer_count).withDefault(0),
      Attr("sub_hard_ops", &HardOpNode::sub_hard_ops));

  // The elements of `instr`, then those of `params`.
  Array<ObjectRef> paramsAttrs(bool is_defined) const override;
};

// The node classes of this family (see ORVANE_EXTERN_OP_NODE in op_common.h).
#define ORVANE_HARD_OP_OP_NODES(X) X(HardOpNode, void)
ORVANE_HARD_OP_OP_NODES(ORVANE_EXTERN_OP_NODE)

}  // namespace zemi
}  // namespace orvane
