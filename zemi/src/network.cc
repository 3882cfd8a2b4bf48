// The network graph: lookups, queries, insertion, removal, replacement,
// connection and tags.
#include "orvane-zemi/core/network.h"

#include <algorithm>
#include <array>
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
  net->forEachValue([&](const Value& v) {
    const auto* p = dynamic_cast<const ParamsNode*>(v.get());
    if (p != nullptr && !p->allow_no_data) result.push_back(UncheckedCast<Params>(v));
  });
  std::sort(result.begin(), result.end(),
            [](const Params& a, const Params& b) { return a.get()->v_id < b.get()->v_id; });
  return result;
}

// ---------------------------------------------------------------------------
// NetworkBaseNode

NetworkBaseNode::NetworkBaseNode() : ai_target(MakeDefaultAiTarget()) {}

NetworkBaseNode::NetworkBaseNode(const NetworkBaseNode& other)
    : NodeBase(other), ops(this, other.ops), ai_target(other.ai_target) {
  follows_ = other.follows_;  // a copy of a view of a whole network follows it too
}

NetworkBaseNode::~NetworkBaseNode() = default;

void NetworkBaseNode::accept(AttrVisitor* visitor) {
  visitor->visit("ai_target", &ai_target, TypeName<CompileTarget>());
}

bool NetworkBaseNode::reduceFields(const NetworkBaseNode& other, ReduceVisitor* visitor) const {
  return detail::reduceField(visitor, aiTarget(), other.aiTarget()) &&
         detail::reduceField(visitor, ops.array(), other.ops.array());
}

bool NetworkBaseNode::reduceAccept(const Node* other, ReduceVisitor* visitor) const {
  return detail::reduceOwnLevel(this, other, visitor,
                                [&](const NetworkBaseNode& that) { return reduceFields(that, visitor); });
}

Array<Value> NetworkBaseNode::inputs() const {
  Array<Value> result;
  for (const Operation& op : ops) {
    if (!isInputOp(op.get())) continue;
    for (const Value& v : op->outputs) result.push_back(v);
  }
  return result;
}

Array<Value> NetworkBaseNode::outputs() const {
  Array<Value> result;
  for (const Operation& op : ops) {
    if (!isOutputOp(op.get())) continue;
    for (const Value& v : op->inputs) result.push_back(v);
  }
  return result;
}

namespace {

// Whether the operation still has the arrays and id its stamp recorded.
bool stampHolds(const detail::OpStamp& stamp, const OperationNode* op) {
  return op->inputs.get() == stamp.inputs.get() && op->outputs.get() == stamp.outputs.get() &&
         op->op_id == stamp.op_id;
}

// A stamp of the operation's arrays and id (a default one would make two
// empty arrays).
detail::OpStamp stampOf(const OperationNode* op) {
  return detail::OpStamp{op->inputs, op->outputs, op->op_id, {}};
}

// Up to this many inputs an operation's uses are added as they come.
constexpr std::size_t kFewInputs = 16;

// Notes every use of `entry` as in order (as far as `sorted` counts: more
// than it can hold are sorted again at each read).
void allSorted(detail::IndexedValue& entry) {
  entry.sorted = static_cast<uint32_t>(
      std::min<std::size_t>(entry.uses.size(), std::numeric_limits<uint32_t>::max()));
}

// The input position that marks the use of a removed consumer.
constexpr int64_t kGone = -1;

// The uses of `entry` in ascending order, the gone ones among them: those
// added out of order since they were last read are sorted and merged in.
ValueUses& sortedUses(detail::IndexedValue& entry) {
  ValueUses& uses = entry.uses;
  if (entry.sorted != uses.size()) {
    const auto added = uses.begin() + static_cast<std::ptrdiff_t>(entry.sorted);
    std::sort(added, uses.end());
    std::inplace_merge(uses.begin(), added, uses.end());
    allSorted(entry);
  }
  return uses;
}

// Takes the gone uses out.
void dropGoneUses(detail::IndexedValue& entry) {
  ValueUses& uses = entry.uses;
  uses.erase(std::remove_if(uses.begin(), uses.end(),
                            [](const std::pair<int64_t, int64_t>& use) { return use.second == kGone; }),
             uses.end());
  entry.dead = 0;
  allSorted(entry);
}

// The uses of `entry` in ascending order, as they are read: what the edits
// since the last read left (uses added out of order, gone uses) is put right
// here, for this value only, so that no other read waits for it.
ValueUses& orderedUses(detail::IndexedValue& entry) {
  sortedUses(entry);
  if (entry.dead != 0) dropGoneUses(entry);
  return entry.uses;
}

// Marks every use by operation `op_id` gone (those at the end go at once).
void dropUsesBy(detail::IndexedValue& entry, int64_t op_id) {
  constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  ValueUses& uses = sortedUses(entry);
  const auto first = std::lower_bound(uses.begin(), uses.end(), std::make_pair(op_id, kLeast));
  const auto last = std::upper_bound(first, uses.end(), std::make_pair(op_id, kMost));
  // Gone uses sort first among an operation's: none left after the last.
  if (first == last || std::prev(last)->second == kGone) return;
  if (last == uses.end()) {
    entry.dead -= static_cast<std::size_t>(std::count_if(
        first, last, [](const std::pair<int64_t, int64_t>& use) { return use.second == kGone; }));
    uses.erase(first, last);
    allSorted(entry);
    return;
  }
  for (auto it = first; it != last; ++it) {
    if (it->second != kGone) ++entry.dead;
    it->second = kGone;
  }
  if (entry.dead * 2 > uses.size()) dropGoneUses(entry);
}

// Adds a use; one that does not follow the last in order waits to be sorted
// in (an insertion in place would move every later use each time).
void addUse(detail::IndexedValue& entry, const std::pair<int64_t, int64_t>& use) {
  ValueUses& uses = entry.uses;
  if (uses.empty()) uses.reserve(2);  // a value read twice grows no further
  const bool in_order = entry.sorted == uses.size();
  uses.push_back(use);
  if (in_order && (uses.size() == 1 || uses[uses.size() - 2] < use)) allSorted(entry);
}

}  // namespace

void NetworkBaseNode::sync() const {
  settleOps();  // a view of a whole network follows it
  const Array<Operation>& listed = listedOps();
  if (tracksEdits()) {
    // The operations report their edits: only a changed operation list (or
    // an id) calls for a rebuild.
    if (dirty_ || stamps_.size() != listed.size() || indexed_ops_ != listed.get()) {
      rebuild();
    } else if (!edited_.empty()) {
      applyEdits();
      if (dirty_) rebuild();
    }
    return;
  }
  if (dirty_ || stamps_.size() != listed.size()) {
    rebuild();
    return;
  }
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!stampHolds(stamps_[i], listedOp(i))) {
      rebuild();
      return;
    }
  }
  for (const detail::IndexedValue& entry : value_slots_) {
    if (entry.value.get()->v_id != entry.id) {
      rebuild();
      return;
    }
  }
}

void NetworkBaseNode::syncParams() const {
  sync();
  for (std::size_t i = 0; i < stamps_.size(); ++i) {
    const detail::OpStamp& stamp = stamps_[i];
    if (stamp.removed) continue;
    std::size_t k = 0;
    bool same = true;
    for (const ObjectRef& item : listedOp(i)->paramsAttrs(true)) {
      if (!item.isInstance<ValueNode>()) continue;
      same = k < stamp.params.size() && stamp.params[k].get() == item.get();
      if (!same) break;
      ++k;
    }
    if (same && k == stamp.params.size()) continue;
    reindexOp(i);
    if (dirty_) {
      rebuild();  // reports the clash
      return;
    }
  }
}

void NetworkBaseNode::noteEdited(const OperationNode* op, bool connections) const {
  edited_.push_back(op);
  if (connections) ++edits_;
}

void NetworkBaseNode::applyEdits() const {
  std::vector<const OperationNode*> edited;
  edited.swap(edited_);
  for (const OperationNode* op : edited) {
    const int64_t slot = slotOf(op);
    if (slot < 0) continue;  // removed meanwhile
    reindexOp(static_cast<std::size_t>(slot));
    if (dirty_) return;
  }
}

void NetworkBaseNode::clearLookups() const {
  for (const detail::IndexedValue& entry : value_slots_) unbindValue(entry.value.get());
  op_slots_.clear();
  value_slot_of_.clear();
  value_slots_.clear();
  stamps_.clear();
  edited_.clear();
  max_op_id_ = 0;
  max_op_id_known_ = true;
  indexed_ops_ = nullptr;
}

bool NetworkBaseNode::holdValue(const Value& v) const {
  ValueNode* node = v.get();
  if (const int64_t* slot = value_slot_of_.find(node->v_id)) {
    detail::IndexedValue& entry = value_slots_[static_cast<std::size_t>(*slot)];
    if (entry.value.get() != node) return false;
    ++entry.refs;
    return true;
  }
  value_slot_of_.insert(node->v_id, static_cast<int64_t>(value_slots_.size()));
  value_slots_.push_back(detail::IndexedValue{node->v_id, v, 1, 0, {}});
  bindValue(node);
  return true;
}

void NetworkBaseNode::releaseValue(int64_t v_id) const {
  const int64_t* slot = value_slot_of_.find(v_id);
  if (slot == nullptr) return;
  const auto at = static_cast<std::size_t>(*slot);
  if (--value_slots_[at].refs != 0) return;
  unbindValue(value_slots_[at].value.get());
  value_slot_of_.erase(v_id);
  const std::size_t last = value_slots_.size() - 1;
  if (at != last) {
    value_slots_[at] = std::move(value_slots_[last]);
    *value_slot_of_.find(value_slots_[at].id) = static_cast<int64_t>(at);
  }
  value_slots_.pop_back();
}

const ValueNode* NetworkBaseNode::indexOp(std::size_t slot) const {
  const OperationNode* op = listedOp(slot);
  detail::OpStamp& stamp = stamps_[slot];
  stamp.inputs = op->inputs;
  stamp.outputs = op->outputs;
  stamp.op_id = op->op_id;
  stamp.params.clear();
  const ValueNode* clash = nullptr;
  for (const Value& v : op->outputs) {
    if (v.defined() && !holdValue(v) && clash == nullptr) clash = v.get();
  }
  // An operation with many inputs counts its reads of each value first (by
  // slot), so that a value it reads many times takes room for them at once.
  const std::size_t count = op->inputs.size();
  const bool many = count > kFewInputs;
  IdTable reads;
  for (std::size_t k = 0; k < count; ++k) {
    const Value v = op->inputs[static_cast<int64_t>(k)];
    if (!v.defined()) continue;
    if (!holdValue(v)) {
      if (clash == nullptr) clash = v.get();
      continue;
    }
    const int64_t slot = *value_slot_of_.find(v.get()->v_id);
    if (!many) {
      addUse(value_slots_[static_cast<std::size_t>(slot)],
             std::make_pair(op->op_id, static_cast<int64_t>(k)));
    } else if (int64_t* n = reads.find(slot)) {
      ++*n;
    } else {
      reads.insert(slot, 1);
    }
  }
  for (std::size_t k = 0; many && k < count; ++k) {
    const Value v = op->inputs[static_cast<int64_t>(k)];
    if (!v.defined()) continue;
    const int64_t slot = *value_slot_of_.find(v.get()->v_id);
    detail::IndexedValue& entry = value_slots_[static_cast<std::size_t>(slot)];
    if (entry.value.get() != v.get()) continue;  // the clash found above
    int64_t& pending = *reads.find(slot);
    if (pending != 0) {
      ValueUses& uses = entry.uses;
      const std::size_t need = uses.size() + static_cast<std::size_t>(pending);
      if (need > uses.capacity()) uses.reserve(std::max(need, 2 * uses.capacity()));
      pending = 0;
    }
    addUse(entry, std::make_pair(op->op_id, static_cast<int64_t>(k)));
  }
  for (const ObjectRef& item : op->paramsAttrs(true)) {
    if (!item.isInstance<ValueNode>()) continue;
    const Value v = UncheckedCast<Value>(item);
    if (!holdValue(v)) {
      if (clash == nullptr) clash = v.get();
      continue;
    }
    stamp.params.push_back(v);
  }
  if (clash != nullptr) dirty_ = true;
  return clash;
}

void NetworkBaseNode::unindexOp(std::size_t slot) const {
  detail::OpStamp& stamp = stamps_[slot];
  for (const Value& v : stamp.outputs) {
    if (v.defined()) releaseValue(v.get()->v_id);
  }
  // While the lookups are current no two operations share an id: the uses
  // with the operation's id are all its own, and go at once for each value
  // it reads (one at a time, a value read many times would move the rest
  // of its uses as often). They are marked gone where later uses follow
  // (taking them out would move those).
  for (std::size_t k = 0; k < stamp.inputs.size(); ++k) {
    const Value v = stamp.inputs[static_cast<int64_t>(k)];
    if (!v.defined()) continue;
    if (const int64_t* slot = value_slot_of_.find(v.get()->v_id)) {
      dropUsesBy(value_slots_[static_cast<std::size_t>(*slot)], stamp.op_id);
    }
    releaseValue(v.get()->v_id);
  }
  for (const Value& v : stamp.params) releaseValue(v.get()->v_id);
  stamp.params.clear();
}

void NetworkBaseNode::reindexOp(std::size_t slot) const {
  unindexOp(slot);
  indexOp(slot);
}

void NetworkBaseNode::reserveLookups(std::size_t more_ops, std::size_t more_values) const {
  const std::size_t op_count = stamps_.size() + more_ops;
  const std::size_t value_count = value_slots_.size() + more_values;
  const void* listed = ops.array_.get();
  ops.array_.copyOnWrite()->data.reserve(ops.array_.size() + more_ops);
  if (indexed_ops_ == listed) indexed_ops_ = ops.array_.get();  // the same list, with room
  stamps_.reserve(op_count);
  op_slots_.reserve(op_count);
  value_slots_.reserve(value_count);
  value_slot_of_.reserve(value_count);
}

void NetworkBaseNode::rebuild() const {
  orderOps();
  dirty_ = true;  // until the rebuild is through
  if (tracksEdits() && (indexed_ops_ != ops.get() || stamps_.size() != ops.size())) {  // a new operation list
    ++edits_;
    CountEdit();
  }
  clearLookups();
  stamps_.reserve(ops.size());
  op_slots_.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const OperationNode* op = opAt(this, i);
    stamps_.push_back(stampOf(op));
    ORVANE_CHECK(op_slots_.insert(op->op_id, static_cast<int64_t>(i)),
                 "two operations of the network have the id {}", op->op_id);
    max_op_id_ = i == 0 ? op->op_id : std::max(max_op_id_, op->op_id);
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const ValueNode* clash = indexOp(i);
    ORVANE_CHECK(clash == nullptr, "two values of the network have the id {}", clash->v_id);
  }
  indexed_ops_ = ops.get();
  dirty_ = false;
}

bool NetworkBaseNode::lookupsMatchOps() const {
  settleOps();
  // A copy of the lookups, built again from scratch (from the list in order)
  // and compared: each id with the position its slot stands for, each value
  // with its counts and uses.
  std::vector<std::pair<int64_t, int64_t>> positions;
  bool slots_hold = opCount() + removed_ == listedOps().size();
  op_slots_.forEach([&](int64_t id, int64_t slot) {
    const auto at = static_cast<std::size_t>(slot);
    slots_hold = slots_hold && at < stamps_.size() && !stamps_[at].removed && listedOp(at)->op_id == id;
    if (slots_hold) positions.emplace_back(id, static_cast<int64_t>(positionOfSlot(at)));
  });
  std::vector<std::tuple<int64_t, const ValueNode*, uint32_t, ValueUses>> values;
  for (detail::IndexedValue& entry : value_slots_) {
    ORVANE_CHECK(*value_slot_of_.find(entry.id) == &entry - value_slots_.data(),
                 "value {} is not found in its slot", entry.id);
    values.emplace_back(entry.id, entry.value.get(), entry.refs, orderedUses(entry));
  }
  const int64_t max_id = maxOpId();
  rebuild();
  std::vector<std::pair<int64_t, int64_t>> fresh_positions;
  op_slots_.forEach([&](int64_t id, int64_t slot) { fresh_positions.emplace_back(id, slot); });
  std::vector<std::tuple<int64_t, const ValueNode*, uint32_t, ValueUses>> fresh_values;
  for (detail::IndexedValue& entry : value_slots_) {
    fresh_values.emplace_back(entry.id, entry.value.get(), entry.refs, orderedUses(entry));
  }
  std::sort(positions.begin(), positions.end());
  std::sort(fresh_positions.begin(), fresh_positions.end());
  std::sort(values.begin(), values.end());
  std::sort(fresh_values.begin(), fresh_values.end());
  return slots_hold && positions == fresh_positions && values == fresh_values && max_id == maxOpId();
}

int64_t NetworkBaseNode::slotOf(const OperationNode* op) const {
  if (op == nullptr) return -1;
  const int64_t* slot = op_slots_.find(op->op_id);
  if (slot == nullptr || listedOp(static_cast<std::size_t>(*slot)) != op) return -1;
  return *slot;
}

int64_t NetworkBaseNode::positionOf(const OperationNode* op) const {
  settleOps();
  readingPosition();
  const int64_t slot = slotOf(op);
  return slot < 0 ? -1 : static_cast<int64_t>(positionOfSlot(static_cast<std::size_t>(slot)));
}

int64_t NetworkBaseNode::positionOfId(int64_t op_id) const {
  settleOps();
  readingPosition();
  const int64_t* slot = op_slots_.find(op_id);
  return slot == nullptr ? -1 : static_cast<int64_t>(positionOfSlot(static_cast<std::size_t>(*slot)));
}

OperationNode* NetworkBaseNode::findOp(int64_t op_id) const {
  const int64_t* slot = op_slots_.find(op_id);
  if (slot == nullptr) return nullptr;
  return const_cast<OperationNode*>(listedOp(static_cast<std::size_t>(*slot)));
}

void NetworkBaseNode::compactOps() const {
  auto& data = ops.array_.copyOnWrite()->data;
  // Every slot the lookups hold follows its operation.
  auto move = [&](std::size_t from, std::size_t to) {
    int64_t* at = op_slots_.find(stamps_[from].op_id);
    if (at != nullptr && *at == static_cast<int64_t>(from)) *at = static_cast<int64_t>(to);
  };
  // Removed, or inserted at the end, since the tree was made: the slots stand in order.
  bool ascending = true;
  int64_t before = -1;
  order_.forEach([&](uint32_t slot) {
    ascending = ascending && slot > before;
    before = slot;
  });
  if (ascending) {
    // One pass in place: the operations that stay move up over the removed ones.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (stamps_[i].removed) continue;
      if (kept != i) {
        move(i, kept);
        data[kept] = std::move(data[i]);
        stamps_[kept] = std::move(stamps_[i]);
      }
      ++kept;
    }
    data.resize(kept);
    stamps_.resize(kept);
  } else {
    // One pass: the operations in order, the removed ones' slots left out.
    std::vector<ObjectRef> ordered;
    std::vector<detail::OpStamp> ordered_stamps;
    ordered.reserve(order_.size());
    ordered_stamps.reserve(order_.size());
    order_.forEach([&](uint32_t slot) {
      move(slot, ordered.size());
      ordered.push_back(std::move(data[slot]));
      ordered_stamps.push_back(std::move(stamps_[slot]));
    });
    data = std::move(ordered);
    stamps_ = std::move(ordered_stamps);
  }
  order_.clear();
  removed_ = 0;
  counted_reads_ = 0;
  ordered_by_read_ = false;
  indexed_ops_ = ops.array_.get();
}

const Value* NetworkBaseNode::findValue(int64_t v_id) const {
  const int64_t* slot = value_slot_of_.find(v_id);
  return slot == nullptr ? nullptr : &value_slots_[static_cast<std::size_t>(*slot)].value;
}

std::vector<Value> NetworkBaseNode::valuesById() const {
  std::vector<const detail::IndexedValue*> sorted;
  sorted.reserve(value_slots_.size());
  for (const detail::IndexedValue& entry : value_slots_) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const detail::IndexedValue* a, const detail::IndexedValue* b) { return a->id < b->id; });
  std::vector<Value> result;
  result.reserve(sorted.size());
  for (const detail::IndexedValue* entry : sorted) result.push_back(entry->value);
  return result;
}

const ValueUses& NetworkBaseNode::usesOf(int64_t v_id) const {
  static const ValueUses kNone;
  const int64_t* slot = value_slot_of_.find(v_id);
  return slot == nullptr ? kNone : orderedUses(value_slots_[static_cast<std::size_t>(*slot)]);
}

int64_t NetworkBaseNode::maxOpId() const {
  if (op_slots_.empty()) return -1;
  if (!max_op_id_known_) {
    bool first = true;
    op_slots_.forEach([&](int64_t id, int64_t) {
      max_op_id_ = first ? id : std::max(max_op_id_, id);
      first = false;
    });
    max_op_id_known_ = true;
  }
  return max_op_id_;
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
  if (ops.defined()) {  // the removed operations' slots are empty
    for (const ObjectRef& op : listedOps().get()->data) {
      auto* node = static_cast<OperationNode*>(op.get());
      if (node != nullptr && node->network == this) node->network = nullptr;
    }
  }
  for (const detail::IndexedValue& entry : value_slots_) unbindValue(entry.value.get());
}

void NetworkNode::unbindValue(ValueNode* v) const {
  if (v->network == this) v->network = nullptr;
}

void NetworkNode::bindValue(ValueNode* v) const { v->network = const_cast<NetworkNode*>(this); }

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
  for (const auto& use : net->usesOf(v_id)) result.push_back(net->findOp(use.first));
  sortByPosition(net, result);
  return result;
}

}  // namespace

Operation OpList::operator[](int64_t index) const {
  const auto n = static_cast<int64_t>(size());
  ORVANE_CHECK(-n <= index && index < n, "Index {} out of bounds {}", index, n);
  const std::size_t pos = static_cast<std::size_t>(index < 0 ? index + n : index);
  return Operation(const_cast<OperationNode*>(owner_->opAtPosition(pos)));
}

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
  const Value* v = synced(*this)->findValue(v_id);
  ORVANE_CHECK(v != nullptr, "no value of the network has the id {}", v_id);
  return *v;
}

Array<Value> NetworkBase::getValuesById(const Array<int64_t>& value_ids) const {
  Array<Value> result;
  for (int64_t id : value_ids) result.push_back(getValueById(id));
  return result;
}

bool NetworkBase::containsValueById(int64_t v_id) const {
  return synced(*this)->findValue(v_id) != nullptr;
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
  std::map<int64_t, std::pair<Operation, std::set<int64_t>>> by_position;
  for (const auto& use : node->usesOf(v_id)) {
    OperationNode* op = node->findOp(use.first);
    auto& slot = by_position[node->positionOf(op)];
    slot.first = Operation(op);
    slot.second.insert(use.second);
  }
  for (auto& entry : by_position) result.push_back(std::move(entry.second));
  return result;
}

int64_t NetworkBase::getOpIndexById(int64_t op_id) const {
  return synced(*this)->positionOfId(op_id);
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
  // A view of a whole network takes in its network's target first: this one
  // then holds until the network's changes again.
  (*this)->settleOps();
  (*this)->ai_target = std::move(ai_target);
  CountEdit();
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
  CountEdit();
  return *this;
}

Network& Network::setLLMMode(bool llm_mode) {
  (*this)->llm_mode = llm_mode;
  CountEdit();
  return *this;
}

Network& Network::setTag(const std::string& key, ObjectRef value) {
  (*this)->tags.set(String(key), std::move(value));
  CountEdit();
  return *this;
}

Optional<ObjectRef> Network::getTag(const std::string& key) const {
  return (*this)->tags.find(String(key));
}

bool Network::removeTag(const std::string& key) {
  if ((*this)->tags.erase(String(key)) == 0) return false;
  CountEdit();
  return true;
}

// ---------------------------------------------------------------------------
// Network: insertion, removal, replacement

namespace {

std::string netName(const NetworkNode* net) { return fmt::format("network \"{}\"", net->name); }

// The value ids of an operation's outputs; the few most operations have
// take no allocation.
class OwnIds {
 public:
  // False when the id is there already.
  bool insert(int64_t id) {
    if (contains(id)) return false;
    if (count_ < few_.size()) {
      few_[count_++] = id;
    } else {
      more_.insert(id, 0);
    }
    return true;
  }
  bool contains(int64_t id) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (few_[i] == id) return true;
    }
    return more_.contains(id);
  }

 private:
  std::array<int64_t, 8> few_{};
  std::size_t count_ = 0;
  IdTable more_;
};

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
    // The operations counted without settling the list: inserting many
    // moves none of them until it is read.
    const std::size_t count = net->opCount();
    ORVANE_CHECK(!is_input || count == 0,
                 "an Input must be the first operation: {} already has {} operations", netName(net),
                 count);
    ORVANE_CHECK(is_input || count != 0,
                 "the first operation of a network must be an Input, not {}", node->toText());
    ORVANE_CHECK(is_input || pos != 0 || !isInputOp(net->opAtPosition(0)),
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
  OwnIds own_ids;
  for (std::size_t k = 0; k < node->outputs.size(); ++k) {
    const Value v = node->outputs[static_cast<int64_t>(k)];
    ORVANE_CHECK(v.defined(), "output {} of {} is empty", k, node->toText());
    const ValueNode* vn = v.get();
    ORVANE_CHECK(vn->producer == node, "output {} of {} is bound to another operation", k,
                 node->toText());
    ORVANE_CHECK(own_ids.insert(vn->v_id), "two outputs of {} have the value id {}",
                 node->toText(), vn->v_id);
    ORVANE_CHECK(vn->network == nullptr || vn->network == net,
                 "output {} of {} belongs to another network", k, node->toText());
    const Value* held = net->findValue(vn->v_id);
    if (held == nullptr || held->same_as(v)) continue;
    const bool leaves = leaving != nullptr && held->get()->producer == leaving &&
                        (keep_uses || net->usesOf(vn->v_id).empty());
    ORVANE_CHECK(leaves, "the value id {} of output {} of {} is already taken in {}", vn->v_id, k,
                 node->toText(), netName(net));
  }
  for (std::size_t k = 0; k < node->inputs.size(); ++k) {
    const Value v = node->inputs[static_cast<int64_t>(k)];
    if (!v.defined()) continue;
    const ValueNode* vn = v.get();
    ORVANE_CHECK(vn->network == nullptr || vn->network == net,
                 "input {} of {} belongs to another network", k, node->toText());
    const Value* held = net->findValue(vn->v_id);
    ORVANE_CHECK(held == nullptr || held->same_as(v) || own_ids.contains(vn->v_id),
                 "input {} of {} has the value id {}, which another value of {} has", k,
                 node->toText(), vn->v_id, netName(net));
  }
}

// A new id for an operation without one.
int64_t nextOpId(const NetworkNode* net) {
  if (net->opCount() == 0) return 0;
  const int64_t last = net->maxOpId();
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
  const std::size_t count = opCount();
  max_op_id_ = count == 0 ? node->op_id : std::max(max_op_id_, node->op_id);
  node->network = this;
  ++edits_;
  CountEdit();
  // Before the end, the slots leave the order of the list: the order tree
  // puts the new slot in its place, and no operation moves.
  if (static_cast<std::size_t>(pos) != count) needOrder();
  counted_reads_ = 0;
  auto& data = ops.array_.copyOnWrite()->data;
  const std::size_t slot = data.size();
  data.push_back(op);
  stamps_.push_back(stampOf(node));
  op_slots_.insert(node->op_id, static_cast<int64_t>(slot));
  indexed_ops_ = ops.array_.get();
  if (order_.built()) order_.insert(static_cast<std::size_t>(pos), static_cast<uint32_t>(slot));
  indexOp(slot);  // a clash marks the lookups dirty: the next query reports it
}

void NetworkNode::eraseIndexed(const OperationNode* leaving) {
  const auto at = static_cast<std::size_t>(slotOf(leaving));
  if (order_.built()) order_.erase(static_cast<uint32_t>(at));
  counted_reads_ = 0;
  detail::OpStamp& stamp = stamps_[at];
  const int64_t op_id = stamp.op_id;
  unindexOp(at);
  op_slots_.erase(op_id);
  if (op_id == max_op_id_) max_op_id_known_ = false;
  // Its slot is left empty until the list is next read whole (compactOps),
  // which takes out every removed operation's: no other operation moves now.
  ops.array_.copyOnWrite()->data[at].reset();
  indexed_ops_ = ops.array_.get();
  stamp.inputs.reset();
  stamp.outputs.reset();
  stamp.removed = true;
  ++removed_;
  ++edits_;
  CountEdit();
  // Empty slots never outnumber the operations: the pass that takes them
  // out costs O(1) for each removal.
  if (removed_ > 64 && removed_ > opCount()) compactOps();
}

void NetworkNode::replaceIndexed(const OperationNode* leaving, const Operation& op,
                                 const std::function<void()>& rewire) {
  const auto at = static_cast<std::size_t>(slotOf(leaving));
  const int64_t old_id = stamps_[at].op_id;
  dirty_ = true;  // until the lookups hold the new operation: a failure leaves them to a rebuild
  unindexOp(at);
  op_slots_.erase(old_id);
  if (old_id == max_op_id_) max_op_id_known_ = false;
  ops.array_.copyOnWrite()->data[at] = op;
  OperationNode* node = op.get();
  node->network = this;
  indexed_ops_ = ops.array_.get();
  ++edits_;
  CountEdit();
  rewire();
  dirty_ = false;
  applyEdits();  // the rewired operations leave the old outputs
  if (!op_slots_.insert(node->op_id, static_cast<int64_t>(at))) dirty_ = true;
  if (max_op_id_known_) max_op_id_ = std::max(max_op_id_, node->op_id);
  indexOp(at);
}

Network& Network::insertOp(int64_t op_index, Operation op) {
  NetworkNode* net = operator->();
  net->sync();
  insertAt(net, normalizeIndex(op_index, net->opCount(), "insert position"), op);
  return *this;
}

Network& Network::insertOpById(int64_t op_id, Operation op) {
  NetworkNode* net = operator->();
  net->sync();
  insertAt(net, net->positionOf(requireOp(net, op_id)), op);
  return *this;
}

Network& Network::addOp(Operation op) {
  NetworkNode* net = operator->();
  // The lookups follow the edits, so appending stays cheap for long networks
  // (uses added out of order are sorted in when they are next read, once).
  net->sync();
  insertAt(net, static_cast<int64_t>(net->opCount()), op);
  return *this;
}

Network& Network::removeOpById(int64_t op_id) {
  NetworkNode* net = operator->();
  // Neither the slots nor the uses are put in order: removing many
  // operations one after the other does that once, at the next read of the
  // whole list or of the uses of a value.
  net->sync();
  OperationNode* node = requireOp(net, op_id);
  Operation keep(node);  // alive until the lookups no longer name it
  net->eraseIndexed(node);
  node->network = nullptr;
  return *this;
}

namespace {

// The replacements, like removeOpById, leave the uses of the leaving
// operation marked gone until the uses of the value are next read:
// replacing many readers of one value one by one takes them out once.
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
      const ValueUses& uses = net->usesOf(old.get()->v_id);
      if (uses.empty()) continue;
      ORVANE_CHECK(i < node->outputs.size(), "output {} of {} is read by {} operation(s), but {} has {} outputs",
                   i, leaving->toText(), uses.size(), node->toText(), node->outputs.size());
      for (const auto& use : uses) {
        rewires.push_back(Rewire{net->findOp(use.first), use.second, node->outputs[static_cast<int64_t>(i)]});
      }
    }
  }
  if (node->op_id == -1) node->op_id = nextOpId(net);

  Operation keep(leaving);
  leaving->network = nullptr;
  net->replaceIndexed(leaving, dest, [&] {
    for (const Rewire& r : rewires) Operation(r.consumer).setInput(r.index, r.value);
  });
  net->sync();  // reports a clash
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
  const Value* held = net->findValue(vn->v_id);
  ORVANE_CHECK(held == nullptr || held->same_as(from),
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
  net->sync();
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
  net->sync();
  return *this;
}

ValueUsesInfo Network::getUsesInfo(const Value& v) const {
  const NetworkNode* net = operator->();
  net->sync();
  ORVANE_CHECK(v.defined(), "the value is an empty handle");
  const Value* held = net->findValue(v->v_id);
  if (held == nullptr || !held->same_as(v)) return {};
  return getUsesInfoByValueId(v->v_id);
}

// ---------------------------------------------------------------------------
// Network: validation

void NetworkBase::checkTypes() const {
  const NetworkBaseNode* net = operator->();
  // Read first: an edit while the check runs leaves the stamp behind it.
  const uint64_t count = EditCount();
  if (const auto* view = dynamic_cast<const NetworkViewNode*>(net)) netdetail::checkViewHolds(view);
  for (const Operation& op : net->ops) {
    ORVANE_CHECK(op.defined(), "{} holds an empty operation handle", net->toText());
    op.checkTypes();
  }
  net->types_checked_at_.store(count, std::memory_order_release);
}

void NetworkBase::checkTypesIfEdited() const {
  const NetworkBaseNode* net = operator->();
  // A network's operation list written directly is taken in by sync(); a
  // view of a whole network follows it (which takes in its network's).
  if (net->tracksEdits()) {
    net->sync();
  } else {
    net->settleOps();
  }
  if (net->types_checked_at_.load(std::memory_order_acquire) == EditCount()) return;
  checkTypes();
}

void Network::validate() const { validateOps(false); }

void Network::validateForFile() const { validateOps(true); }

void Network::validateOps(bool as_file) const {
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
    // What a reader refuses is not written: first the checks a file's
    // operation passes, in the reader's order (the lower bounds, which
    // constructors and setters leave out, first). The rules of its type
    // inference the inference of validate() below meets.
    if (as_file) {
      try {
        Operation(const_cast<OperationNode*>(op), /*borrowed=*/true)
            .checkLoadable(Operation::NodeTypeCheck(op->typeKey()), /*rules=*/false);
      } catch (const InternalError&) {
        throw;
      } catch (const Error& e) {
        ORVANE_THROW("{} of {} would not load from a file: {}", op->toText(), netName(net),
                     e.message());
      }
    }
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
