// Shared by the network sources: graph copies, operation kinds, file helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/network.h"

namespace orvane {
namespace zemi {
namespace netdetail {

// The node of `net`, its lookups brought up to date.
inline const NetworkBaseNode* synced(const NetworkBase& net) {
  const NetworkBaseNode* node = net.operator->();
  node->sync();
  return node;
}

inline bool isInputOp(const OperationNode* op) {
  return dynamic_cast<const InputNode*>(op) != nullptr;
}
inline bool isOutputOp(const OperationNode* op) {
  return dynamic_cast<const OutputNode*>(op) != nullptr;
}

inline const OperationNode* opAt(const NetworkBaseNode* net, std::size_t pos) {
  return static_cast<const OperationNode*>(net->ops.get()->data[pos].get());
}

// reduceBase of a network and of a view: the NetworkBaseNode level, offered to
// the hook first.
inline bool reduceNetworkBase(const NetworkBaseNode* self, const Node* other,
                              ReduceVisitor* visitor) {
  bool result = true;
  if (ExecOverriveFunc(self, other, visitor, TypeKeyOf<NetworkBaseNode>(), result)) return result;
  const auto* that = dynamic_cast<const NetworkBaseNode*>(other);
  return that != nullptr && self->reduceFields(*that, visitor);
}

// Copies of operations whose values (inputs, outputs, parameter attributes)
// are copies too, each value copied once; the copies belong to no network.
class GraphCopy {
 public:
  Operation copyOp(const Operation& op);
  Value copyOf(const Value& v);
  const std::unordered_map<const ValueNode*, Value>& values() const { return values_; }

 private:
  std::unordered_map<const ValueNode*, Value> values_;
};

// Error, asking to make the view again, unless every operation of the view is
// still one of its network's, reads only values the view makes or takes in
// (or parameters), and every output of the view is made in it.
void checkViewHolds(const NetworkViewNode* view);

// The parameters whose data a parameter file holds, in value-id order. The
// lookups are brought up to date first, parameter attributes included
// (syncParams), unless the caller knows them current: a network just built
// operation by operation, or just validated.
std::vector<Params> storedParams(const NetworkBaseNode* net, bool lookups_current = false);

// Runs `add` (an operator node class's registration) under the lock of the
// table of classes network files may name, unless a class of that table holds
// `type_key`: false then, and `add` is not run. That table's registrations
// take the same lock, so a key goes to one of the two tables, whichever
// registers it first.
bool whileNoFileClassHolds(std::string_view type_key, const std::function<void()>& add);

}  // namespace netdetail
}  // namespace zemi
}  // namespace orvane
