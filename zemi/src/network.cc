// The network graph: lookups, queries, insertion, removal, replacement,
// connection and tags.
#include "orvane-zemi/core/network.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "network_internal.h"
#include "orvane-zemi/version.h"
#include "type_reduce.h"

namespace orvane {
namespace zemi {

using netdetail::isInputOp;
using netdetail::isOutputOp;
using netdetail::opAt;
using netdetail::synced;

// ---------------------------------------------------------------------------
// Copies of operations and values

Value netdetail::GraphCopy::copyOf(const Value& v) {
  if (!v.defined()) return v;
  auto it = values_.find(v.get());
  if (it != values_.end()) return it->second;
  Value copy = Downcast<Value>(v.clone(1));
  values_.emplace(v.get(), copy);
  return copy;
}

namespace {

// Replaces every value a node's fields hold (directly or in arrays of
// handles) by its copy.
class RemapValuesVisitor final : public AttrVisitor {
 public:
  explicit RemapValuesVisitor(netdetail::GraphCopy& graph) : graph_(graph) {}
  void visit(std::string_view, float*) override {}
  void visit(std::string_view, int64_t*) override {}
  void visit(std::string_view, bool*) override {}
  void visit(std::string_view, std::string*, std::string_view) override {}
  void visit(std::string_view, ObjectRef* value, std::string_view) override { *value = remap(*value); }

 private:
  ObjectRef remap(const ObjectRef& ref) {
    if (ref.isInstance<ValueNode>()) return graph_.copyOf(UncheckedCast<Value>(ref));
    if (auto* array = dynamic_cast<ArrayNode<ObjectRef>*>(ref.get())) {
      bool holds_values = false;
      for (const ObjectRef& item : array->data) holds_values |= item.isInstance<ValueNode>();
      if (!holds_values) return ref;
      auto* copy = new ArrayNode<ObjectRef>();
      ObjectRef result(copy);
      copy->data.reserve(array->data.size());
      for (const ObjectRef& item : array->data) copy->data.push_back(remap(item));
      return result;
    }
    return ref;
  }

  netdetail::GraphCopy& graph_;
};

}  // namespace

Operation netdetail::GraphCopy::copyOp(const Operation& op) {
  Operation copy = Downcast<Operation>(op.clone(1));
  ORVANE_INTERNAL_CHECK(copy.defined(), "{} could not be copied", op->toText());
  RemapValuesVisitor remap(*this);
  copy->accept(&remap);
  copy.setOutputs(copy->outputs);  // the copied outputs name the copy as producer
  return copy;
}

std::vector<Params> netdetail::storedParams(const NetworkBaseNode* net, bool lookups_current) {
  if (!lookups_current) net->syncParams();
  std::vector<Params> result;
  for (const auto& entry : net->values) {
    Params p = Downcast<Params>(entry.second);
    if (p.defined() && !p->allow_no_data) result.push_back(p);
  }
  return result;
}

// ---------------------------------------------------------------------------
// NetworkBaseNode

NetworkBaseNode::NetworkBaseNode() : ai_target(MakeDefaultAiTarget()) {}

NetworkBaseNode::NetworkBaseNode(const NetworkBaseNode& other)
    : NodeBase(other), ops(other.ops), ai_target(other.ai_target) {}

NetworkBaseNode::~NetworkBaseNode() = default;

void NetworkBaseNode::accept(AttrVisitor* visitor) {
  visitor->visit("ai_target", &ai_target, TypeName<CompileTarget>());
}

bool NetworkBaseNode::reduceFields(const NetworkBaseNode& other, ReduceVisitor* visitor) const {
  return detail::reduceField(visitor, ai_target, other.ai_target) &&
         detail::reduceField(visitor, ops, other.ops);
}

bool NetworkBaseNode::reduceAccept(const Node* other, ReduceVisitor* visitor) const {
  return detail::reduceOwnLevel(this, other, visitor,
                                [&](const NetworkBaseNode& that) { return reduceFields(that, visitor); });
}

Array<Value> NetworkBaseNode::inputs() const {
  Array<Value> result;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const OperationNode* op = opAt(this, i);
    if (!isInputOp(op)) continue;
    for (const Value& v : op->outputs) result.push_back(v);
  }
  return result;
}

Array<Value> NetworkBaseNode::outputs() const {
  Array<Value> result;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const OperationNode* op = opAt(this, i);
    if (!isOutputOp(op)) continue;
    for (const Value& v : op->inputs) result.push_back(v);
  }
  return result;
}

void NetworkBaseNode::sync() const {
  bool stale = dirty_ || stamps_.size() != ops.size();
  for (std::size_t i = 0; !stale && i < ops.size(); ++i) {
    const OperationNode* op = opAt(this, i);
    const detail::OpStamp& stamp = stamps_[i];
    stale = op->inputs.get() != stamp.inputs.get() || op->outputs.get() != stamp.outputs.get() ||
            op->op_id != stamp.op_id;
  }
  if (!stale) {
    for (const auto& entry : values) {
      if (entry.second.get()->v_id != entry.first) {
        stale = true;
        break;
      }
    }
  }
  if (stale) rebuild();
}

void NetworkBaseNode::syncParams() const {
  sync();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const detail::OpStamp& stamp = stamps_[i];
    std::size_t k = 0;
    for (const ObjectRef& item : opAt(this, i)->paramsAttrs(true)) {
      if (!item.isInstance<ValueNode>()) continue;
      if (k == stamp.params_count || stamp_params_[stamp.params_begin + k] != item.get()) {
        rebuild();
        return;
      }
      ++k;
    }
    if (k != stamp.params_count) {
      rebuild();
      return;
    }
  }
}

void NetworkBaseNode::rebuild() const {
  unbindValues();
  dirty_ = true;  // until the rebuild is through
  op_positions.clear();
  values.clear();
  uses.clear();
  stamps_.clear();
  stamps_.reserve(ops.size());
  stamp_params_.clear();
  auto addValue = [&](const Value& v) {
    auto inserted = values.emplace(v.get()->v_id, v);
    ORVANE_CHECK(inserted.first->second.same_as(v), "two values of the network have the id {}",
                 v.get()->v_id);
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const OperationNode* op = opAt(this, i);
    ORVANE_CHECK(op_positions.emplace(op->op_id, static_cast<int64_t>(i)).second,
                 "two operations of the network have the id {}", op->op_id);
    stamps_.push_back(detail::OpStamp{op->inputs, op->outputs, op->op_id});
    for (const Value& v : op->outputs) {
      if (v.defined()) addValue(v);
    }
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const OperationNode* op = opAt(this, i);
    for (std::size_t k = 0; k < op->inputs.size(); ++k) {
      const Value v = op->inputs[static_cast<int64_t>(k)];
      if (!v.defined()) continue;
      addValue(v);
      uses[v.get()->v_id].emplace(op->op_id, static_cast<int64_t>(k));
    }
    detail::OpStamp& stamp = stamps_[i];
    stamp.params_begin = stamp_params_.size();
    for (const ObjectRef& item : op->paramsAttrs(true)) {
      if (!item.isInstance<ValueNode>()) continue;
      const Value v = UncheckedCast<Value>(item);
      addValue(v);
      stamp_params_.push_back(v.get());
    }
    stamp.params_count = stamp_params_.size() - stamp.params_begin;
  }
  dirty_ = false;
  bindValues();
}

int64_t NetworkBaseNode::positionOf(const OperationNode* op) const {
  if (op == nullptr) return -1;
  auto it = op_positions.find(op->op_id);
  if (it == op_positions.end() || opAt(this, static_cast<std::size_t>(it->second)) != op) return -1;
  return it->second;
}

OperationNode* NetworkBaseNode::findOp(int64_t op_id) const {
  auto it = op_positions.find(op_id);
  if (it == op_positions.end()) return nullptr;
  return const_cast<OperationNode*>(opAt(this, static_cast<std::size_t>(it->second)));
}

// ---------------------------------------------------------------------------
// NetworkNode

NetworkNode::NetworkNode(const NetworkNode& other)
    : NodeBase(other),
      name(other.name),
      framework_kind(other.framework_kind),
      framework_version(other.framework_version),
      orvane_zemi_version(other.orvane_zemi_version),
      orvane_version(other.orvane_version),
      swap_mode(other.swap_mode),
      llm_mode(other.llm_mode),
      params_bytes(other.params_bytes),
      params_md5(other.params_md5),
      tags(other.tags) {
  // The operations and values of a network are its own: copy them.
  other.sync();
  netdetail::GraphCopy graph;
  std::vector<ObjectRef> copies;
  copies.reserve(other.ops.size());
  for (const Operation& op : other.ops) copies.push_back(graph.copyOp(op));
  ops = Array<Operation>();
  ops.copyOnWrite()->data = std::move(copies);
  for (const Operation& op : ops) op.get()->network = this;
  for (const auto& entry : other.lazy_sources) {
    auto it = graph.values().find(entry.first);
    if (it == graph.values().end()) continue;
    LazySource source = entry.second;
    source.params = Downcast<Params>(it->second);
    lazy_sources.emplace(source.params.get(), source);
  }
  dirty_ = true;
  rebuild();
}

NetworkNode::~NetworkNode() {
  if (ops.defined()) {
    for (const Operation& op : ops) {
      if (op.defined() && op.get()->network == this) op.get()->network = nullptr;
    }
  }
  unbindValues();
}

void NetworkNode::unbindValues() const {
  for (const auto& entry : values) {
    ValueNode* v = entry.second.get();
    if (v->network == this) v->network = nullptr;
  }
}

void NetworkNode::bindValues() const {
  for (const auto& entry : values) entry.second.get()->network = const_cast<NetworkNode*>(this);
}

void NetworkNode::accept(AttrVisitor* visitor) {
  NetworkBaseNode::accept(visitor);
  visitor->visit("name", &name, "");
  std::string kind(EnumName(framework_kind));
  visitor->visit("framework_kind", &kind, TypeName<Framework>());
  framework_kind = EnumFromName<Framework>(kind);
  visitor->visit("framework_version", &framework_version, "");
  visitor->visit("orvane_zemi_version", &orvane_zemi_version, "");
  visitor->visit("orvane_version", &orvane_version, "");
  visitor->visit("swap_mode", &swap_mode);
  visitor->visit("llm_mode", &llm_mode);
  visitor->visit("params_bytes", &params_bytes);
  visitor->visit("params_md5", &params_md5, "");
  visitor->visit("tags", &tags, TypeName<Map<String, ObjectRef>>());
}

bool NetworkNode::reduceAccept(const Node* other, ReduceVisitor* visitor) const {
  return detail::reduceOwnLevel(this, other, visitor, [&](const NetworkNode& that) {
    const int32_t kind = static_cast<int32_t>(framework_kind);
    const int32_t that_kind = static_cast<int32_t>(that.framework_kind);
    return detail::reduceField(visitor, name, that.name) &&
           (visitor == nullptr ? kind == that_kind : visitor->reduceEnum(&kind, &that_kind)) &&
           detail::reduceField(visitor, framework_version, that.framework_version) &&
           detail::reduceField(visitor, orvane_zemi_version, that.orvane_zemi_version) &&
           detail::reduceField(visitor, orvane_version, that.orvane_version) &&
           detail::reduceField(visitor, swap_mode, that.swap_mode) &&
           detail::reduceField(visitor, llm_mode, that.llm_mode) &&
           detail::reduceField(visitor, params_bytes, that.params_bytes) &&
           detail::reduceField(visitor, params_md5, that.params_md5) &&
           detail::reduceField(visitor, tags, that.tags);
  });
}

bool NetworkNode::reduceBase(const Node* other, ReduceVisitor* visitor) const {
  return netdetail::reduceNetworkBase(this, other, visitor);
}

std::string NetworkNode::toText() const {
  return fmt::format("Network(name=\"{}\", {} operations)", name, ops.size());
}

// ---------------------------------------------------------------------------
// NetworkBase queries

namespace {

OperationNode* requireOp(const NetworkBaseNode* net, int64_t op_id) {
  OperationNode* op = net->findOp(op_id);
  ORVANE_CHECK(op != nullptr, "no operation of the network has the id {}", op_id);
  return op;
}

int64_t normalizeIndex(int64_t index, std::size_t size, const char* what) {
  const auto n = static_cast<int64_t>(size);
  ORVANE_CHECK(-n <= index && index <= n, "{} {} is out of range for {} operations", what, index, n);
  return index < 0 ? index + n : index;
}

// Sorts operations by position and drops repeats.
void sortByPosition(const NetworkBaseNode* net, std::vector<OperationNode*>& ops) {
  std::sort(ops.begin(), ops.end(), [&](const OperationNode* a, const OperationNode* b) {
    return net->positionOf(a) < net->positionOf(b);
  });
  ops.erase(std::unique(ops.begin(), ops.end()), ops.end());
}

Array<Operation> toArray(const std::vector<OperationNode*>& ops) {
  Array<Operation> result;
  for (OperationNode* op : ops) result.push_back(Operation(op));
  return result;
}

// Consumers of `v` among the network's operations, in execution order, each once.
std::vector<OperationNode*> consumersOf(const NetworkBaseNode* net, int64_t v_id) {
  std::vector<OperationNode*> result;
  auto it = net->uses.find(v_id);
  if (it == net->uses.end()) return result;
  for (const auto& use : it->second) result.push_back(net->findOp(use.first));
  sortByPosition(net, result);
  return result;
}

}  // namespace

Operation NetworkBase::operator[](int64_t index) const {
  const NetworkBaseNode* node = operator->();
  const auto n = static_cast<int64_t>(node->ops.size());
  ORVANE_CHECK(-n <= index && index < n, "Index {} out of bounds {}", index, n);
  return node->ops[index];
}

Array<Value> NetworkBase::inputs() const { return synced(*this)->inputs(); }

Array<Value> NetworkBase::outputs() const { return synced(*this)->outputs(); }

Operation NetworkBase::getOpById(int64_t op_id) const {
  return Operation(requireOp(synced(*this), op_id));
}

Array<Operation> NetworkBase::getOpsById(const Array<int64_t>& op_ids) const {
  const NetworkBaseNode* node = synced(*this);
  Array<Operation> result;
  for (int64_t id : op_ids) result.push_back(Operation(requireOp(node, id)));
  return result;
}

Value NetworkBase::getValueById(int64_t v_id) const {
  const NetworkBaseNode* node = synced(*this);
  auto it = node->values.find(v_id);
  ORVANE_CHECK(it != node->values.end(), "no value of the network has the id {}", v_id);
  return it->second;
}

Array<Value> NetworkBase::getValuesById(const Array<int64_t>& value_ids) const {
  Array<Value> result;
  for (int64_t id : value_ids) result.push_back(getValueById(id));
  return result;
}

bool NetworkBase::containsValueById(int64_t v_id) const {
  return synced(*this)->values.count(v_id) != 0;
}

Array<Operation> NetworkBase::getUsesOpByValueId(int64_t v_id) const {
  return toArray(consumersOf(synced(*this), v_id));
}

uint64_t NetworkBase::getUsesNumByValueId(int64_t v_id) const {
  return consumersOf(synced(*this), v_id).size();
}

ValueUsesInfo NetworkBase::getUsesInfoByValueId(int64_t v_id) const {
  const NetworkBaseNode* node = synced(*this);
  ValueUsesInfo result;
  auto it = node->uses.find(v_id);
  if (it == node->uses.end()) return result;
  std::map<int64_t, std::pair<Operation, std::set<int64_t>>> by_position;
  for (const auto& use : it->second) {
    OperationNode* op = node->findOp(use.first);
    auto& slot = by_position[node->positionOf(op)];
    slot.first = Operation(op);
    slot.second.insert(use.second);
  }
  for (auto& entry : by_position) result.push_back(std::move(entry.second));
  return result;
}

int64_t NetworkBase::getOpIndexById(int64_t op_id) const {
  const NetworkBaseNode* node = synced(*this);
  auto it = node->op_positions.find(op_id);
  return it == node->op_positions.end() ? -1 : it->second;
}

Operation NetworkBase::getPreOpById(int64_t op_id) const {
  const NetworkBaseNode* node = synced(*this);
  const int64_t pos = node->positionOf(requireOp(node, op_id));
  return pos == 0 ? Operation() : node->ops[pos - 1];
}

Operation NetworkBase::getNextOpById(int64_t op_id) const {
  const NetworkBaseNode* node = synced(*this);
  const int64_t pos = node->positionOf(requireOp(node, op_id));
  return pos + 1 == static_cast<int64_t>(node->ops.size()) ? Operation() : node->ops[pos + 1];
}

Array<Operation> NetworkBase::getProducersByOpId(int64_t op_id, bool sorted) const {
  const NetworkBaseNode* node = synced(*this);
  const OperationNode* op = requireOp(node, op_id);
  std::vector<OperationNode*> result;
  for (const Value& v : op->inputs) {
    if (!v.defined()) continue;
    OperationNode* producer = v.get()->producer;
    if (node->positionOf(producer) < 0) continue;
    if (std::find(result.begin(), result.end(), producer) == result.end()) result.push_back(producer);
  }
  if (sorted) sortByPosition(node, result);
  return toArray(result);
}

Array<Operation> NetworkBase::getConsumersByOpId(int64_t op_id, bool sorted) const {
  const NetworkBaseNode* node = synced(*this);
  const OperationNode* op = requireOp(node, op_id);
  std::vector<OperationNode*> result;
  for (const Value& v : op->outputs) {
    if (!v.defined()) continue;
    for (OperationNode* consumer : consumersOf(node, v.get()->v_id)) {
      if (std::find(result.begin(), result.end(), consumer) == result.end()) result.push_back(consumer);
    }
  }
  if (sorted) sortByPosition(node, result);
  return toArray(result);
}

NetworkBase& NetworkBase::setAITarget(CompileTarget ai_target) {
  ORVANE_CHECK(ai_target.defined(), "the ai_target of a network cannot be an empty CompileTarget");
  (*this)->ai_target = std::move(ai_target);
  return *this;
}

// ---------------------------------------------------------------------------
// Network: construction and tags

Network::Network(std::string name, Framework framework_kind, std::string framework_version,
                 bool swap_mode, bool llm_mode, CompileTarget ai_target)
    : Network(MakeHandle<Network>()) {
  ORVANE_CHECK(ai_target.defined(), "the ai_target of a network cannot be an empty CompileTarget");
  NetworkNode* node = get();
  node->name = std::move(name);
  node->framework_kind = framework_kind;
  node->framework_version = std::move(framework_version);
  node->orvane_zemi_version = std::string(MainVersion());
  node->orvane_version = std::string(FullVersion());
  node->swap_mode = swap_mode;
  node->llm_mode = llm_mode;
  node->ai_target = std::move(ai_target);
}

Network& Network::setName(std::string name) {
  (*this)->name = std::move(name);
  return *this;
}

Network& Network::setLLMMode(bool llm_mode) {
  (*this)->llm_mode = llm_mode;
  return *this;
}

Network& Network::setTag(const std::string& key, ObjectRef value) {
  (*this)->tags.set(String(key), std::move(value));
  return *this;
}

Optional<ObjectRef> Network::getTag(const std::string& key) const {
  return (*this)->tags.find(String(key));
}

bool Network::removeTag(const std::string& key) { return (*this)->tags.erase(String(key)) != 0; }

// ---------------------------------------------------------------------------
// Network: insertion, removal, replacement

namespace {

std::string netName(const NetworkNode* net) { return fmt::format("network \"{}\"", net->name); }

// Checks that `op` may take position `pos`; `leaving` is the operation it
// replaces there (nullptr for an insertion), `keep_uses` whether the uses of
// the leaving outputs move to the new ones.
void checkPlacement(const NetworkNode* net, const Operation& op, int64_t pos,
                    const OperationNode* leaving, bool keep_uses) {
  ORVANE_CHECK(op.defined(), "cannot add an empty operation to {}", netName(net));
  const OperationNode* node = op.get();
  ORVANE_CHECK(node->network != net, "{} is already in {}", node->toText(), netName(net));
  ORVANE_CHECK(node->network == nullptr, "{} belongs to another network (\"{}\")", node->toText(),
               node->network != nullptr ? node->network->name : std::string());
  const bool is_input = isInputOp(node);
  if (leaving == nullptr) {
    ORVANE_CHECK(!is_input || net->ops.size() == 0,
                 "an Input must be the first operation: {} already has {} operations", netName(net),
                 net->ops.size());
    ORVANE_CHECK(is_input || net->ops.size() != 0,
                 "the first operation of a network must be an Input, not {}", node->toText());
    ORVANE_CHECK(is_input || pos != 0 || !isInputOp(opAt(net, 0)),
                 "{} cannot be inserted before the Input of {}", node->toText(), netName(net));
  } else {
    ORVANE_CHECK(!is_input || pos == 0, "an Input can only take the place of the first operation");
    ORVANE_CHECK(is_input || !isInputOp(leaving), "the Input of {} can only be replaced by an Input",
                 netName(net));
  }
  ORVANE_CHECK(is_input || node->inputs.size() != 0, "{} has no inputs; only an Input may have none",
               node->toText());
  if (node->op_id != -1) {
    const OperationNode* holder = net->findOp(node->op_id);
    ORVANE_CHECK(holder == nullptr || holder == leaving, "the operation id {} is already taken in {}",
                 node->op_id, netName(net));
  }
  std::set<int64_t> own_ids;
  for (std::size_t k = 0; k < node->outputs.size(); ++k) {
    const Value v = node->outputs[static_cast<int64_t>(k)];
    ORVANE_CHECK(v.defined(), "output {} of {} is empty", k, node->toText());
    const ValueNode* vn = v.get();
    ORVANE_CHECK(vn->producer == node, "output {} of {} is bound to another operation", k,
                 node->toText());
    ORVANE_CHECK(own_ids.insert(vn->v_id).second, "two outputs of {} have the value id {}",
                 node->toText(), vn->v_id);
    ORVANE_CHECK(vn->network == nullptr || vn->network == net,
                 "output {} of {} belongs to another network", k, node->toText());
    auto it = net->values.find(vn->v_id);
    if (it == net->values.end() || it->second.same_as(v)) continue;
    const bool leaves = leaving != nullptr && it->second.get()->producer == leaving &&
                        (keep_uses || net->uses.count(vn->v_id) == 0);
    ORVANE_CHECK(leaves, "the value id {} of output {} of {} is already taken in {}", vn->v_id, k,
                 node->toText(), netName(net));
  }
  for (std::size_t k = 0; k < node->inputs.size(); ++k) {
    const Value v = node->inputs[static_cast<int64_t>(k)];
    if (!v.defined()) continue;
    const ValueNode* vn = v.get();
    ORVANE_CHECK(vn->network == nullptr || vn->network == net,
                 "input {} of {} belongs to another network", k, node->toText());
    auto it = net->values.find(vn->v_id);
    ORVANE_CHECK(it == net->values.end() || it->second.same_as(v) || own_ids.count(vn->v_id) != 0,
                 "input {} of {} has the value id {}, which another value of {} has", k,
                 node->toText(), vn->v_id, netName(net));
  }
}

// A new id for an operation without one.
int64_t nextOpId(const NetworkNode* net) {
  if (net->op_positions.empty()) return 0;
  const int64_t last = net->op_positions.rbegin()->first;
  ORVANE_CHECK(last < std::numeric_limits<int64_t>::max(), "no operation id is left in {}",
               netName(net));
  return std::max<int64_t>(last + 1, 0);
}

int64_t requirePosition(const NetworkNode* net, const Operation& op) {
  ORVANE_CHECK(op.defined(), "the operation is an empty handle");
  const int64_t pos = op.get()->network == net ? net->positionOf(op.get()) : -1;
  ORVANE_CHECK(pos >= 0, "{} is not in {}", op->toText(), netName(net));
  return pos;
}

}  // namespace

namespace {

// Inserts at `pos` after the placement checks. The lookups follow the
// insertion step by step, so building a network op by op costs no rebuild.
void insertAt(NetworkNode* net, int64_t pos, const Operation& op) {
  checkPlacement(net, op, pos, nullptr, false);
  OperationNode* node = op.get();
  if (node->op_id == -1) node->op_id = nextOpId(net);
  net->insertIndexed(pos, op);
}

}  // namespace

void NetworkNode::insertIndexed(int64_t pos, const Operation& op) {
  OperationNode* node = op.get();
  auto& data = ops.copyOnWrite()->data;
  const bool at_end = pos == static_cast<int64_t>(data.size());
  data.insert(data.begin() + pos, op);
  detail::OpStamp& stamp = *stamps_.insert(
      stamps_.begin() + pos, detail::OpStamp{node->inputs, node->outputs, node->op_id});
  stamp.params_begin = stamp_params_.size();
  if (!at_end) {
    for (auto& entry : op_positions) {
      if (entry.second >= pos) ++entry.second;
    }
  }
  op_positions[node->op_id] = pos;
  auto addValue = [&](const Value& v) {
    values.emplace(v.get()->v_id, v);
    v.get()->network = this;
  };
  for (const Value& v : node->outputs) addValue(v);
  for (std::size_t k = 0; k < node->inputs.size(); ++k) {
    const Value v = node->inputs[static_cast<int64_t>(k)];
    if (!v.defined()) continue;
    addValue(v);
    uses[v.get()->v_id].emplace(node->op_id, static_cast<int64_t>(k));
  }
  for (const ObjectRef& item : node->paramsAttrs(true)) {
    if (!item.isInstance<ValueNode>()) continue;
    const Value v = UncheckedCast<Value>(item);
    auto it = values.find(v.get()->v_id);
    if (it != values.end() && !it->second.same_as(v)) {
      markDirty();  // the next query reports the clash
      continue;
    }
    addValue(v);
    stamp_params_.push_back(v.get());
  }
  stamp.params_count = stamp_params_.size() - stamp.params_begin;
  node->network = this;
}

Network& Network::insertOp(int64_t op_index, Operation op) {
  NetworkNode* net = operator->();
  net->sync();
  insertAt(net, normalizeIndex(op_index, net->ops.size(), "insert position"), op);
  return *this;
}

Network& Network::insertOpById(int64_t op_id, Operation op) {
  NetworkNode* net = operator->();
  net->sync();
  return insertOp(net->positionOf(requireOp(net, op_id)), std::move(op));
}

Network& Network::addOp(Operation op) {
  NetworkNode* net = operator->();
  // No staleness scan here: appending stays cheap for long networks, and a
  // clash with an operation edited directly is reported by the next query.
  if (net->dirty_) net->rebuild();
  insertAt(net, static_cast<int64_t>(net->ops.size()), op);
  return *this;
}

Network& Network::removeOpById(int64_t op_id) {
  NetworkNode* net = operator->();
  net->sync();
  OperationNode* node = requireOp(net, op_id);
  const int64_t pos = net->positionOf(node);
  Operation keep(node);  // alive until the lookups no longer name it
  auto& data = net->ops.copyOnWrite()->data;
  data.erase(data.begin() + pos);
  node->network = nullptr;
  net->rebuild();
  return *this;
}

namespace {

void replaceAt(Network& self, const Operation& src, Operation dest, bool keep_uses) {
  NetworkNode* net = self.operator->();
  net->sync();
  const int64_t pos = requirePosition(net, src);
  OperationNode* leaving = src.get();
  checkPlacement(net, dest, pos, leaving, keep_uses);
  OperationNode* node = dest.get();

  // Every check is done before the network changes.
  struct Rewire {
    OperationNode* consumer;
    int64_t index;
    Value value;
  };
  std::vector<Rewire> rewires;
  if (keep_uses) {
    for (std::size_t i = 0; i < leaving->outputs.size(); ++i) {
      const Value old = leaving->outputs[static_cast<int64_t>(i)];
      if (!old.defined()) continue;
      auto it = net->uses.find(old.get()->v_id);
      if (it == net->uses.end()) continue;
      ORVANE_CHECK(i < node->outputs.size(), "output {} of {} is read by {} operation(s), but {} has {} outputs",
                   i, leaving->toText(), it->second.size(), node->toText(), node->outputs.size());
      for (const auto& use : it->second) {
        rewires.push_back(Rewire{net->findOp(use.first), use.second, node->outputs[static_cast<int64_t>(i)]});
      }
    }
  }
  if (node->op_id == -1) node->op_id = nextOpId(net);

  Operation keep(leaving);
  net->ops.copyOnWrite()->data[static_cast<std::size_t>(pos)] = dest;
  leaving->network = nullptr;
  node->network = net;
  for (const Rewire& r : rewires) Operation(r.consumer).setInput(r.index, r.value);
  net->rebuild();
}

}  // namespace

Network& Network::replaceOpById(int64_t op_id, Operation op) {
  NetworkNode* net = operator->();
  net->sync();
  replaceAt(*this, Operation(requireOp(net, op_id)), std::move(op), false);
  return *this;
}

Network& Network::replaceOpByIdKeepUses(int64_t op_id, Operation op) {
  NetworkNode* net = operator->();
  net->sync();
  replaceAt(*this, Operation(requireOp(net, op_id)), std::move(op), true);
  return *this;
}

Network& Network::replaceOp(Operation src, Operation dest) {
  replaceAt(*this, src, std::move(dest), false);
  return *this;
}

Network& Network::replaceOpKeepUses(Operation src, Operation dest) {
  replaceAt(*this, src, std::move(dest), true);
  return *this;
}

// ---------------------------------------------------------------------------
// Network: connections

namespace {

void checkSource(const NetworkNode* net, const Value& from) {
  ORVANE_CHECK(from.defined(), "cannot connect an empty Value");
  const ValueNode* vn = from.get();
  ORVANE_CHECK(vn->network == nullptr || vn->network == net,
               "value {} belongs to another network", vn->v_id);
  auto it = net->values.find(vn->v_id);
  ORVANE_CHECK(it == net->values.end() || it->second.same_as(from),
               "the value id {} is taken by another value of {}", vn->v_id, netName(net));
}

}  // namespace

Network& Network::connect(const Value& from, Operation to, uint64_t index) {
  NetworkNode* net = operator->();
  net->sync();
  checkSource(net, from);
  requirePosition(net, to);
  const uint64_t count = to->inputs.size();
  ORVANE_CHECK(index <= count, "input index {} of {} is out of range [0, {}]", index, to->toText(),
               count);
  if (index == count) {
    to.addInput(from);
  } else {
    to.setInput(static_cast<int64_t>(index), from);
  }
  net->rebuild();
  return *this;
}

Network& Network::connect(const Value& from, Operation to) {
  NetworkNode* net = operator->();
  net->sync();
  requirePosition(net, to);
  return connect(from, to, to->inputs.size());
}

Network& Network::connect(const Value& from, const ValueUsesInfo& to) {
  NetworkNode* net = operator->();
  net->sync();
  checkSource(net, from);
  for (const auto& use : to) {
    requirePosition(net, use.first);
    const auto count = static_cast<int64_t>(use.first->inputs.size());
    for (int64_t index : use.second) {
      ORVANE_CHECK(0 <= index && index < count, "input index {} of {} is out of range [0, {})", index,
                   use.first->toText(), count);
    }
  }
  for (const auto& use : to) {
    Operation op = use.first;
    for (int64_t index : use.second) op.setInput(index, from);
  }
  net->rebuild();
  return *this;
}

ValueUsesInfo Network::getUsesInfo(const Value& v) const {
  const NetworkNode* net = operator->();
  net->sync();
  ORVANE_CHECK(v.defined(), "the value is an empty handle");
  auto it = net->values.find(v->v_id);
  if (it == net->values.end() || !it->second.same_as(v)) return {};
  return getUsesInfoByValueId(v->v_id);
}

// ---------------------------------------------------------------------------
// Network: validation

void Network::validate() const {
  const NetworkNode* net = operator->();
  net->syncParams();
  const std::size_t n = net->ops.size();
  if (n == 0) return;
  ORVANE_CHECK(isInputOp(opAt(net, 0)), "{} does not start with an Input but with {}",
               netName(net), opAt(net, 0)->toText());
  for (std::size_t pos = 0; pos < n; ++pos) {
    const OperationNode* op = opAt(net, pos);
    ORVANE_CHECK(pos == 0 || !isInputOp(op), "{} has a second Input at position {}", netName(net),
                 pos);
    op->validate();
    for (std::size_t k = 0; k < op->inputs.size(); ++k) {
      const Value v = op->inputs[static_cast<int64_t>(k)];
      if (v.isParams()) continue;
      const int64_t made_at = net->positionOf(v->producer);
      ORVANE_CHECK(0 <= made_at && made_at < static_cast<int64_t>(pos),
                   "input {} (value {}) of {} is not made by an earlier operation of {}", k,
                   v->v_id, op->toText(), netName(net));
    }
  }
}

}  // namespace zemi
}  // namespace orvane
