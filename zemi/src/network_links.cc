// What values and operations know of the network they are bound to.
#include "network_internal.h"

namespace orvane {
namespace zemi {

namespace {

// The network `op` is bound to, with current lookups; nullptr when unbound.
const NetworkNode* boundNetwork(const OperationNode* op) {
  const NetworkNode* net = op->network;
  // Syncing first keeps positionOf, which each caller below uses, current with the operation list.
  if (net != nullptr) net->sync();
  return net;
}

}  // namespace

Network Value::network() const {
  NetworkNode* net = (*this)->network;
  return net == nullptr ? Network() : Network(net);
}

Array<Operation> Value::getUsesOp() const {
  const ValueNode* node = operator->();
  NetworkNode* net = node->network;
  if (net == nullptr) return Array<Operation>();
  net->sync();
  // Uses are looked up by id, so they count only when the network's value with that id is this
  // very node; otherwise the result is empty.
  const Value* held = net->findValue(node->v_id);
  if (held == nullptr || held->get() != node) return Array<Operation>();
  return Network(net).getUsesOpByValueId(node->v_id);
}

// Builds the whole use list just to count it.
uint64_t Value::getUsesNum() const { return getUsesOp().size(); }

Network Operation::network() const {
  NetworkNode* net = (*this)->network;
  return net == nullptr ? Network() : Network(net);
}

Operation Operation::preOp() const {
  const OperationNode* node = operator->();
  const NetworkNode* net = boundNetwork(node);
  const int64_t pos = net == nullptr ? -1 : net->positionOf(node);
  // An unknown position (-1) and the first operation (0) both give an empty handle; at position 3
  // the result is ops[2].
  return pos <= 0 ? Operation() : net->ops[pos - 1];
}

Operation Operation::nextOp() const {
  const OperationNode* node = operator->();
  const NetworkNode* net = boundNetwork(node);
  const int64_t pos = net == nullptr ? -1 : net->positionOf(node);
  // With 5 operations, position 4 is the last: 4 + 1 >= 5 gives an empty handle.
  if (pos < 0 || pos + 1 >= static_cast<int64_t>(net->ops.size())) return Operation();
  return net->ops[pos + 1];
}

Array<Operation> Operation::consumers(bool sorted) const {
  const OperationNode* node = operator->();
  const NetworkNode* net = boundNetwork(node);
  // An operation that still names a network which no longer lists it gets no consumers.
  if (net == nullptr || net->positionOf(node) < 0) return Array<Operation>();
  return Network(const_cast<NetworkNode*>(net)).getConsumersByOpId(node->op_id, sorted);
}

}  // namespace zemi
}  // namespace orvane
