// A user operator library: loaded by Operation::Create, it registers one
// operator class by name when it loads (without type inference), and a type
// inference of a class it does not make.
#include "orvane-zemi/core/operation.h"

namespace plugin {

class DoubleNode : public orvane::zemi::OpNodeBase<DoubleNode> {
 public:
  double factor_unused = 0;  // not reflected
  int64_t factor = 2;
  static constexpr auto kAttrs = std::make_tuple(orvane::zemi::Attr("factor", &DoubleNode::factor));
};

class Double : public orvane::zemi::OpBase<Double, DoubleNode> {
 public:
  using OpBase::OpBase;
};

// The check of its nodes, which every registered class has: any factor and
// connections.
void checkNode(const DoubleNode&) {}

ORVANE_REGISTER_OP_NODE(DoubleNode);
ORVANE_REGISTER_OPERATION("PluginDouble", [] { return orvane::zemi::Operation(orvane::zemi::MakeHandle<Double>()); });

// Second registrations of both keys: refused while the library loads, the
// first ones stay.
ORVANE_REGISTER_OP_NODE(DoubleNode);
ORVANE_REGISTER_OPERATION("PluginDouble", [] {
  Double op = orvane::zemi::MakeHandle<Double>();
  op->factor = 3;
  return orvane::zemi::Operation(op);
});

// A class only inferred: its inference registered twice, the second refused.
class HalfNode : public orvane::zemi::OpNodeBase<HalfNode> {};

orvane::zemi::Array<orvane::zemi::TensorType> NoOutputs(const orvane::zemi::Operation&) { return {}; }

ORVANE_REGISTER_TYPE_INFER(HalfNode, NoOutputs);
ORVANE_REGISTER_TYPE_INFER(HalfNode, NoOutputs);

}  // namespace plugin
