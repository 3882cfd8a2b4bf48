// Networks: operations in execution order with the values between them.
//
// A network starts with its one Input operation; every other operation reads
// values made by operations before it (or parameters). The network keeps
// lookups by operation id and value id and the uses of every value; they are
// derived from the operations and follow every edit: the network's own edits
// update them in place, and the editors of a bound operation (op.setInput,
// op.setAttr, ...) report it, so the next query takes the edit in. A changed
// operation or value id makes the next query build them again.
//
// A view (NetworkView) is a selection of a network's operations, queried like
// a network and turned into a network of its own by toNetwork.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/id_table.h"
#include "orvane-zemi/base/map.h"
#include "orvane-zemi/base/optional.h"
#include "orvane-zemi/base/order_tree.h"
#include "orvane-zemi/base/string.h"
#include "orvane-zemi/core/compile_target.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/operation.h"
#include "orvane-zemi/core/reflection.h"
#include "orvane-zemi/core/rewriter.h"

namespace orvane {

class ReadableFile;  // orvane-utils/files.h

namespace zemi {

// The front-end framework a network was made from.
enum class Framework : int32_t { PYTORCH = 0, CAFFE = 1, TENSORFLOW = 2, DARKNET = 3, ONNX = 4 };

template <>
struct EnumTable<Framework> {
  static constexpr EnumEntry kEntries[] = {
      {0, "PYTORCH"}, {1, "CAFFE"}, {2, "TENSORFLOW"}, {3, "DARKNET"}, {4, "ONNX"}};
};

// Decides whether an operation belongs to a selection.
using OpPredicate = std::function<bool(const Operation&)>;

// The uses of one value: each consumer with the input positions that read it.
using ValueUsesInfo = std::vector<std::pair<Operation, std::set<int64_t>>>;

// MD5 of no bytes: the parameter digest of a network without parameters.
inline constexpr std::string_view kEmptyParamsMd5 = "d41d8cd98f00b204e9800998ecf8427e";

class Network;
class NetworkView;

// Default nodes of the non-operation classes that network files can hold,
// by type key (operations come from Operation::MakeByTypeKey). `check`
// raises Error when a node read from a file breaks an invariant of its
// class: the check the class's constructors make (one that accepts every
// node for a class without invariants); a registration without one is
// refused. Registered while a library loads, where nothing may throw: the first
// registration of a key, here or among the operators' node classes, stays (the
// library's own classes come first); a later one here is refused (false) and
// listed by ObjectNodeTypeLoadProblems, a later operator node class under the
// key by Operation::LoadProblems.
bool RegisterObjectNodeType(std::string_view type_key, std::function<ObjectRef()> make,
                            std::function<void(const ObjectRef&)> check) noexcept;
// What RegisterObjectNodeType turned away, one line each, in order.
std::vector<std::string> ObjectNodeTypeLoadProblems();

namespace detail {
// What the lookups were built from, per operation: holding the operation's
// input and output arrays makes every later write to them copy the array, so
// a changed array (or id) shows what the lookups must take back.
struct OpStamp {
  Array<Value> inputs;
  Array<Value> outputs;
  int64_t op_id = -1;
  // The values the operation held as parameter attributes, in its
  // paramsAttrs order.
  std::vector<Value> params;
  // Removed from the network; its slot stays (empty) until the list is next
  // read whole (OpList).
  bool removed = false;
};

// One value of the lookups: how many places of the operations name it
// (outputs, inputs, parameter attributes) and its uses, (consumer operation
// id, input position). The first `sorted` uses are in ascending order; those
// added since come after them as they came, and are merged in at the next
// read of this value's uses, so adding operations in any order of ids costs
// no more than sorting once. Likewise the uses of a removed consumer stay in
// place, marked gone (`dead` of them: the input position -1), until the next
// read of this value's uses, or until they are as many as the others, so
// removing consumers in any order costs O(1) amortised each. No other query
// (sync(), a position, an id) waits for them: reading a position after
// removing or replacing one of many readers of a value walks none of its
// uses.
struct IndexedValue {
  int64_t id = -1;
  Value value;
  uint32_t refs = 0;
  uint32_t sorted = 0;
  std::vector<std::pair<int64_t, int64_t>> uses;
  std::size_t dead = 0;
};
}  // namespace detail

// The uses of a value in the lookups: (consumer operation id, input position),
// ascending.
using ValueUses = std::vector<std::pair<int64_t, int64_t>>;

class NetworkBaseNode;

// The operations of a network in execution order, read like the Array it
// holds. The network keeps each operation in a slot of that array (with its
// stamp in the lookups, and its id leading there) from the moment it joins
// until the list is next read whole; while operations are inserted before
// the end or removed, the slots stand in the order they came, and a counted
// tree of them (NetworkBaseNode::order_) gives the position of a slot and the
// slot at a position in O(log n). So reading a position (operator[], size(),
// NetworkBaseNode::positionOf) moves nothing, inserting or removing an
// operation anywhere costs O(log n), and a read of the whole list (array(),
// iteration, get()) puts the slots in order once, in one pass, for all the
// edits since. The list of a view of a whole network is read as the
// network's operations are at that read (NetworkBaseNode::settleOps).
class OpList {
 public:
  explicit OpList(const NetworkBaseNode* owner) : owner_(owner) {}
  OpList(const NetworkBaseNode* owner, const OpList& other) : array_(other.array()), owner_(owner) {}
  OpList(const OpList&) = delete;
  OpList& operator=(const OpList&) = delete;
  // Replaces the whole list (the lookups are then built again).
  inline OpList& operator=(Array<Operation> ops);

  // The whole list, in order.
  const Array<Operation>& array() const {
    inOrder();
    return array_;
  }
  operator const Array<Operation>&() const { return array(); }  // NOLINT
  // How many operations, and the one at `index` (negative counts from the
  // end): reads of a position, which leave the slots as they stand.
  inline std::size_t size() const;
  bool empty() const { return size() == 0; }
  Operation operator[](int64_t index) const;
  bool defined() const { return array_.defined(); }
  Array<Operation>::iterator begin() const { return array().begin(); }
  Array<Operation>::iterator end() const { return array().end(); }
  std::vector<Operation> toVector() const { return array().toVector(); }
  ArrayNode<ObjectRef>* get() const { return array().get(); }
  ArrayNode<ObjectRef>* copyOnWrite() {
    inOrder();
    return array_.copyOnWrite();
  }

 private:
  friend class NetworkBaseNode;
  friend class NetworkNode;
  inline void inOrder() const;

  mutable Array<Operation> array_;  // the slots: in order unless the tree orders them
  const NetworkBaseNode* owner_;
};

class NetworkBaseNode : public NodeBase<NetworkBaseNode, Node> {
 public:
  OpList ops{this};
  CompileTarget ai_target;

  NetworkBaseNode();
  NetworkBaseNode(const NetworkBaseNode& other);
  ~NetworkBaseNode() override;

  // Visits ai_target (the operations are no attributes).
  void accept(AttrVisitor* visitor) override;
  bool reduceAccept(const Node* other, ReduceVisitor* visitor) const override;
  // ai_target and the operations pairwise.
  bool reduceFields(const NetworkBaseNode& other, ReduceVisitor* visitor) const;

  // Outputs of the Input operations (a view adds the values it reads from
  // outside).
  virtual Array<Value> inputs() const;
  // Inputs of the Output operations (a view adds the values read outside it).
  virtual Array<Value> outputs() const;

  // Lookups, derived from `ops`: operation ids to positions, value ids to the
  // values every operation makes, reads or holds as a parameter attribute,
  // and the uses of each value. A network keeps them up to date as it and
  // its operations are edited (sync() takes in the edits of operations since
  // the last query); a view checks its operations on every sync().

  // Brings a view of a whole network (NetworkViewNode::whole) to the network
  // as it is, which every read of the list does first (OpList). The view's
  // other fields follow with it; its members that read them call this first,
  // as aiTarget() does.
  void settleOps() const {
    if (follows_) follow();
  }
  // Puts the slots of the list in order (settleOps() first): what a read of
  // the whole list does.
  void orderOps() const {
    settleOps();
    if (order_.built() || removed_ != 0) compactOps();
    ordered_by_read_ = false;
  }
  // The array of the slots as it stands (no settleOps(), no ordering): it is
  // another one once the list is written anew.
  const Object* slotsNode() const { return ops.array_.get(); }
  // How many operations the list holds (without settleOps()).
  std::size_t opCount() const { return order_.built() ? order_.size() : listedOps().size() - removed_; }
  // The operation at `pos` (below opCount(); without settleOps()).
  const OperationNode* opAtPosition(std::size_t pos) const {
    readingPosition();
    if (removed_ != 0) needOrder();
    return listedOp(order_.built() ? order_.at(pos) : pos);
  }
  // ai_target, read after settleOps(): a view of a whole network takes its
  // network's target when the network's changed since the view last followed
  // it (the view's own setAITarget holds until then).
  const CompileTarget& aiTarget() const {
    settleOps();
    return ai_target;
  }
  // Brings the lookups up to date; Error when two operations share an id or
  // two values an id. The uses of a value are put in order when they are
  // read (usesOf), so that adding, removing or replacing many operations,
  // with reads of positions or ids between, costs no sorting or moving each
  // time.
  void sync() const;
  // sync(), and the parameters the operations hold as attributes checked
  // too (an attribute set on a bound operation directly leaves no other
  // trace); what the readers of parameters and validation rely on.
  void syncParams() const;
  // Rebuilds the lookups from `ops`.
  void rebuild() const;
  // Makes room in the list and the lookups for `ops` more operations and
  // `values` more values, so that adding them moves nothing (a reader that
  // knows how many come).
  void reserveLookups(std::size_t ops, std::size_t values) const;
  // Lookups are stale after an edit of the operation list.
  void markDirty() const { dirty_ = true; }
  // Called by the editors of a bound operation: its inputs or outputs
  // (`connections`) or its parameter attributes may have changed.
  void noteEdited(const OperationNode* op, bool connections = true) const;
  // How many edits of the operation list, or of an operation's inputs,
  // outputs or id, the network has seen: equal counts, no such edit between.
  uint64_t edits() const { return edits_; }
  // Whether the lookups equal those built from scratch (a check for tests).
  bool lookupsMatchOps() const;

  // Position of `op` (by node) in `ops`, -1 when absent; O(log n). Lookups
  // must be current.
  int64_t positionOf(const OperationNode* op) const;
  // Position of the operation with that id, -1 when absent; O(log n). Lookups
  // must be current.
  int64_t positionOfId(int64_t op_id) const;
  // The operation with that id; nullptr when absent. Lookups must be current.
  OperationNode* findOp(int64_t op_id) const;
  // The value with that id; nullptr when absent. Lookups must be current.
  const Value* findValue(int64_t v_id) const;
  std::size_t valueCount() const { return value_slots_.size(); }
  // Every value, by ascending id.
  std::vector<Value> valuesById() const;
  // The uses of the value with that id (empty when it has none); the first
  // read after edits of its readers puts them in order.
  const ValueUses& usesOf(int64_t v_id) const;
  // The largest operation id, -1 without operations.
  int64_t maxOpId() const;
  // Calls f(const Value&) for every value, in no particular order.
  template <typename F>
  void forEachValue(F&& f) const {
    for (const detail::IndexedValue& entry : value_slots_) f(entry.value);
  }

 protected:
  // Called as a value enters and leaves the lookups, so a network can move
  // its links.
  virtual void bindValue(ValueNode*) const {}
  virtual void unbindValue(ValueNode*) const {}
  // Whether the editors of the operations report to this node (a network
  // does; a view is checked on every sync()).
  virtual bool tracksEdits() const { return false; }
  // Takes in what its network changed (a view of a whole network), called
  // by settleOps() while follows_ holds.
  virtual void follow() const {}
  // Writes the list without settling it first (what follow() writes).
  void setListedOps(Array<Operation> list) const { ops.array_ = std::move(list); }

  // The lookups.
  mutable IdTable op_slots_;  // operation id -> slot of `ops`
  mutable IdTable value_slot_of_;  // value id -> index in value_slots_
  mutable std::vector<detail::IndexedValue> value_slots_;
  mutable int64_t max_op_id_ = 0;
  mutable bool max_op_id_known_ = true;
  mutable std::vector<detail::OpStamp> stamps_;  // by slot of `ops`
  mutable const void* indexed_ops_ = nullptr;  // the `ops` array the lookups follow
  mutable std::vector<const OperationNode*> edited_;  // since the last sync()
  // The order of the slots, made at the first insertion before the end since
  // the list was last in order, or at the first read of a position after a
  // removal (until then a slot stands at its position, or past the removed
  // operations' empty slots before it), and dropped when the list is read
  // whole (compactOps). So removing operations without reading positions
  // between makes no tree.
  mutable OrderTree order_;
  // How many slots (and stamps) are of removed operations.
  mutable std::size_t removed_ = 0;
  // Reads of a position that counted in order_ (or past empty slots) since
  // the list was last edited (readingPosition).
  mutable std::size_t counted_reads_ = 0;
  // Whether a read of a position made the last pass that put the slots in
  // order, and the list was not read whole since (readingPosition).
  mutable bool ordered_by_read_ = false;
  mutable bool dirty_ = true;
  mutable uint64_t edits_ = 0;
  // The EditCount at which checkTypes last passed here (0: never).
  mutable std::atomic<uint64_t> types_checked_at_{0};
  // Whether every read of `ops` follows the network first (a view of a whole
  // network).
  bool follows_ = false;

  // The slots of `ops`, in the order they came while order_ is built (else in
  // order), the removed operations' slots empty.
  const Array<Operation>& listedOps() const { return ops.array_; }
  const OperationNode* listedOp(std::size_t slot) const {
    return static_cast<const OperationNode*>(ops.array_.get()->data[slot].get());
  }
  // Slot of `op`, -1 when absent.
  int64_t slotOf(const OperationNode* op) const;
  // The position of the operation in `slot`, O(log n).
  std::size_t positionOfSlot(std::size_t slot) const {
    if (removed_ != 0) needOrder();
    return order_.built() ? order_.rankOf(static_cast<uint32_t>(slot)) : slot;
  }
  // Called by every read of a position before it looks for a slot. While the
  // slots stand out of order, a read counts in order_, which costs a few
  // lookups more than reading the slot; reads without edits between, once
  // they are an eighth as many as the operations, have paid for the pass
  // that puts the slots in order (compactOps, about a lookup per
  // operation), and the read makes it: the reads after it, until the next
  // edit of the list, find each operation at its slot. The first read after
  // removals alone (no tree made) makes that pass at once, in place, which
  // costs less than making the tree; should removals and reads go on taking
  // turns, the next such read makes the tree (needOrder). So a read makes
  // that pass at most once for every pass over the whole list made since.
  void readingPosition() const {
    if (!order_.built() && removed_ == 0) return;
    if (!order_.built() && !ordered_by_read_) {
      compactOps();
      ordered_by_read_ = true;
      return;
    }
    if (++counted_reads_ > opCount() / 8 + 64) compactOps();
  }
  // Makes the order of the slots (order_) when it is not made yet: the slots
  // in order, but the removed operations' (empty).
  void needOrder() const {
    if (order_.built()) return;
    const std::vector<ObjectRef>& slots = ops.array_.get()->data;
    order_.build(slots.size(), [&](std::size_t slot) { return slots[slot].defined(); });
  }
  // Puts the slots in order, the removed operations' taken out, in one pass,
  // and drops order_.
  void compactOps() const;
  // Adds the operation in `slot` to the lookups (its stamp made anew); the
  // value that clashes with another of its id, nullptr when none does.
  const ValueNode* indexOp(std::size_t slot) const;
  // Takes back what the stamp in `slot` added.
  void unindexOp(std::size_t slot) const;
  // Adds `v` once more; false when another value has its id.
  bool holdValue(const Value& v) const;
  // Brings the lookups of the operation in `slot` up to date after an edit;
  // marks them dirty when a value clashes.
  void reindexOp(std::size_t slot) const;
  // Re-indexes the operations noted by noteEdited.
  void applyEdits() const;
  void releaseValue(int64_t v_id) const;
  void clearLookups() const;
  friend class Network;
  friend class NetworkBase;
  friend class OpList;
};

inline void OpList::inOrder() const { owner_->orderOps(); }

inline std::size_t OpList::size() const {
  owner_->settleOps();
  return owner_->opCount();
}

inline OpList& OpList::operator=(Array<Operation> ops) {
  // The slots are the new list's positions; the lookups are built again
  // from it at the next sync().
  owner_->order_.clear();
  owner_->removed_ = 0;
  owner_->counted_reads_ = 0;
  owner_->ordered_by_read_ = false;
  array_ = std::move(ops);
  return *this;
}

class NetworkNode : public NodeBase<NetworkNode, NetworkBaseNode> {
 public:
  std::string name;
  Framework framework_kind = Framework::PYTORCH;
  std::string framework_version;
  std::string orvane_zemi_version;
  std::string orvane_version;
  bool swap_mode = false;
  bool llm_mode = false;
  uint64_t params_bytes = 0;
  std::string params_md5{kEmptyParamsMd5};
  Map<String, ObjectRef> tags;
  // How a running rewrite is steered (its flags belong to this network only).
  mutable NetworkRewriter rewriter;

  // Where the data of lazily loaded parameters is read from: the file that
  // was checked (`path` names it in messages), and the CRC-32 of the data
  // where the load read it (its MD5 asked), which every read is compared with.
  struct LazySource {
    Params params;
    std::string path;
    uint64_t offset = 0;
    uint64_t bytes = 0;
    std::shared_ptr<const ReadableFile> file;
    std::optional<uint32_t> crc;
  };
  std::map<const ParamsNode*, LazySource> lazy_sources;

  NetworkNode() = default;
  // A copy is a separate network: its operations and values are copies.
  NetworkNode(const NetworkNode& other);
  // Lets go of the operations and values it bound.
  ~NetworkNode() override;

  void accept(AttrVisitor* visitor) override;
  bool reduceAccept(const Node* other, ReduceVisitor* visitor) const override;
  bool reduceBase(const Node* other, ReduceVisitor* visitor) const override;
  std::string toText() const override;

  // Puts `op` (checked by the caller) at position `pos`, in a new slot, and
  // adds it to the lookups.
  void insertIndexed(int64_t pos, const Operation& op);
  // Takes `leaving`, an operation of the network, out of the order and the
  // lookups; its slot stays empty until the list is next read whole (or the
  // empty slots outnumber the others).
  void eraseIndexed(const OperationNode* leaving);
  // Puts `op` (checked by the caller) in the slot of `leaving`, an operation
  // of the network; the operations `rewire` calls for are edited (and
  // re-indexed) after the leaving one left the lookups, before `op` enters
  // them.
  void replaceIndexed(const OperationNode* leaving, const Operation& op,
                      const std::function<void()>& rewire);

 protected:
  void bindValue(ValueNode* v) const override;
  void unbindValue(ValueNode* v) const override;
  bool tracksEdits() const override { return true; }
};

class NetworkViewNode : public NodeBase<NetworkViewNode, NetworkBaseNode> {
 public:
  // The values the view reads from outside and those read outside it, fixed
  // when the view is made.
  Array<Value> view_inputs;
  Array<Value> view_outputs;
  // The network the operations belong to (a Network handle).
  ObjectRef network;

  // Whether the view stands for all its network's operations (made by
  // view() or view(0) of a network, which is also the view a network gives
  // where a view is expected): it follows the network's edits, its
  // operations, inputs and outputs being at each read of them (settleOps)
  // those a view of all the operations made then would have, and its
  // ai_target the network's whenever that changed. Any other view keeps the
  // operations it was made with; checkTypes refuses it once one of them has
  // left the network or reads a value the view neither makes nor takes in.
  bool whole() const { return follows_; }
  // Makes the view one of its whole network (`network` set), or one that
  // keeps what it holds now.
  void setWhole(bool whole) { follows_ = whole; }

  void accept(AttrVisitor* visitor) override;
  bool reduceAccept(const Node* other, ReduceVisitor* visitor) const override;
  bool reduceBase(const Node* other, ReduceVisitor* visitor) const override;
  std::string toText() const override;

  Array<Value> inputs() const override {
    settleOps();
    return view_inputs;
  }
  Array<Value> outputs() const override {
    settleOps();
    return view_outputs;
  }

 protected:
  void follow() const override;

 private:
  // The network's edits(), operation list and ai_target when it last followed.
  mutable uint64_t followed_edits_ = 0;
  mutable const Object* followed_ops_ = nullptr;
  mutable CompileTarget followed_target_;
};

class NetworkBase : public VirtualBase<NetworkBase, Handle, NetworkBaseNode> {
 public:
  using VirtualBase::VirtualBase;
  NetworkBase() noexcept = default;

  // Operation `index` in execution order (negative counts from the end).
  Operation operator[](int64_t index) const;
  Array<Value> inputs() const;
  Array<Value> outputs() const;

  // Error when no operation has the id.
  Operation getOpById(int64_t op_id) const;
  Array<Operation> getOpsById(const Array<int64_t>& op_ids) const;
  // Error when no value has the id.
  Value getValueById(int64_t v_id) const;
  Array<Value> getValuesById(const Array<int64_t>& value_ids) const;
  bool containsValueById(int64_t v_id) const;
  // The operations that read the value, in execution order, each once.
  Array<Operation> getUsesOpByValueId(int64_t v_id) const;
  uint64_t getUsesNumByValueId(int64_t v_id) const;
  // Every use of the value: consumer and input positions, in execution order.
  ValueUsesInfo getUsesInfoByValueId(int64_t v_id) const;
  // -1 when no operation has the id.
  int64_t getOpIndexById(int64_t op_id) const;
  // The neighbours in execution order; an empty handle before the first and
  // after the last. Error when no operation has the id.
  Operation getPreOpById(int64_t op_id) const;
  Operation getNextOpById(int64_t op_id) const;
  // Operations making the inputs of the operation (each once, in input order;
  // in execution order when `sorted`).
  Array<Operation> getProducersByOpId(int64_t op_id, bool sorted) const;
  // Operations reading its outputs (each once, output by output; in execution
  // order when `sorted`).
  Array<Operation> getConsumersByOpId(int64_t op_id, bool sorted) const;

  // Views. Every maker returns a new view of the receiver's operations, in
  // execution order, on the receiver's network.
  NetworkView view() const;  // all operations
  NetworkView view(const Array<Operation>& ops) const;
  NetworkView view(const std::vector<int64_t>& op_ids) const;
  NetworkView viewExcept(const std::vector<int64_t>& op_ids) const;
  // Positions [start_index, end_index); negative positions count from the end.
  NetworkView view(int64_t start_index, int64_t end_index) const;
  // From start_index to the end.
  NetworkView view(int64_t start_index) const;
  // The operations with ids start_op_id to end_op_id, both included.
  NetworkView viewByOpId(int64_t start_op_id, int64_t end_op_id) const;
  NetworkView view(const OpPredicate& judge) const;

  NetworkBase& setAITarget(CompileTarget ai_target);

  // Error (Operation::checkTypes) for the first operation, in execution order,
  // whose declared outputs disagree with what type inference derives from its
  // inputs' declared types. What computes from declared types (sessions,
  // backends, the code generator, the quantizer) calls it before it sizes
  // memory or runs a kernel; loading a file does not. A view is checked
  // first to be one of its network as it is: Error, asking to make the view
  // again, for an operation that has left the network, or one reading a
  // value that no operation of the view makes and the view does not take in
  // (an operation inserted before it), or an output no operation of the
  // view makes any more.
  void checkTypes() const;
  // checkTypes(), skipped while nothing was edited in place (EditCount)
  // since it last passed on this network or view.
  void checkTypesIfEdited() const;

 protected:
  // The network the operations belong to.
  Network rootNetwork() const;
  NetworkView makeView(std::vector<Operation> selected) const;
};

class Network : public HandleBase<Network, NetworkBase, NetworkNode> {
 public:
  using HandleBase::HandleBase;
  Network() noexcept = default;
  Network(std::string name, Framework framework_kind, std::string framework_version,
          bool swap_mode, bool llm_mode, CompileTarget ai_target);

  Network& setName(std::string name);
  Network& setLLMMode(bool llm_mode);
  Network& setTag(const std::string& key, ObjectRef value);
  Optional<ObjectRef> getTag(const std::string& key) const;
  bool removeTag(const std::string& key);

  // Insertion. The operation gets a new id when its op_id is -1. Error for an
  // Input into a non-empty network, another operation into an empty one, an
  // empty operation, one bound to a network, an id or output value id taken,
  // an operation without inputs that is no Input.
  // `op_index` is a position in [-size, size] (negative counts from the end).
  Network& insertOp(int64_t op_index, Operation op);
  // Before the operation with that id.
  Network& insertOpById(int64_t op_id, Operation op);
  Network& addOp(Operation op);
  // Error when no operation has the id.
  Network& removeOpById(int64_t op_id);
  // `op` takes the place of the operation; values still read from the old
  // operation's outputs stay as they are.
  Network& replaceOpById(int64_t op_id, Operation op);
  // The same, and every use of output i of the old operation reads output i
  // of the new one.
  Network& replaceOpByIdKeepUses(int64_t op_id, Operation op);
  Network& replaceOp(Operation src, Operation dest);
  Network& replaceOpKeepUses(Operation src, Operation dest);

  // Makes `from` input `index` of `to` (index <= input count; at the count it
  // is appended).
  Network& connect(const Value& from, Operation to, uint64_t index);
  // Appends `from` to the inputs of `to`.
  Network& connect(const Value& from, Operation to);
  // Makes `from` the input at every listed position.
  Network& connect(const Value& from, const ValueUsesInfo& to);
  ValueUsesInfo getUsesInfo(const Value& v) const;

  // Raises Error when the network breaks a rule of a well-formed network:
  // the Input first and alone, every operation valid, every value read made
  // by an earlier operation (or a parameter).
  void validate() const;
  // validate, and every operation as a file may hold it
  // (Operation::checkLoadable): what the writers ask before they write, so
  // that what is saved loads back; as they write they check every other
  // object they write likewise (its class's check, as a reader's).
  void validateForFile() const;

  // ---- files (see docs/network-json.md) -----------------------------------
  // `validate`: validateForFile first, and every object written must be one
  // a reader takes (as the writers to files do with `validate`).
  void dumpJson(std::ostream& stream, bool calc_md5 = true, bool validate = false) const;
  void dumpJsonToFile(const std::string& file_path, bool calc_md5 = true,
                      bool validate = true) const;
  void dumpFlatToFile(const std::string& file_path, bool calc_md5 = true,
                      bool validate = true) const;
  static Network CreateFromJson(std::istream& stream);
  static Network CreateFromJsonFile(const std::string& file_path);
  static Network CreateFromFlatFile(const std::string& file_path);
  static Network CreateFromFlat(const void* data, uint64_t size);

  // Parameter data: the bytes of every parameter that does not allow missing
  // data, in value-id order, each its tensor type's size.
  void dumpParams(std::ostream& stream) const;
  void dumpParamsToFile(const std::string& file_path) const;
  // One file per parameter, named by its value id. `move` hands the data
  // over to the files: the network keeps none.
  void dumpSwapParamsToDir(const std::string& dest_path, bool move = false) const;
  // Parameters into `raw_path` (a directory in swap mode), then the JSON.
  void dumpJsonAndParams(const std::string& json_path, const std::string& raw_path,
                         bool move = false, bool calc_md5 = true, bool validate = true) const;
  // Reads exactly params_bytes bytes; with calc_md5 their MD5 must be the
  // recorded one. Nothing changes when it fails.
  void loadParams(std::istream& stream, bool calc_md5 = true);
  void loadParamsFromFile(const std::string& file_path, bool calc_md5 = true);
  // Checks the file (size, MD5) and notes where each parameter's data is;
  // the data is read when needed (loadLazyParams, dumps).
  void lazyLoadParamsFromFile(const std::string& file_path, bool calc_md5 = true);
  void lazyLoadParamsFromDir(const std::string& dir_path);
  // A directory loads lazily; a file lazily in large-model mode, else at once.
  void autoLoadParams(const std::string& path, bool calc_md5 = true);
  // Reads the data of every lazily loaded parameter now.
  void loadLazyParams();
  // Size of the parameter data and its MD5 (32 lower-case hex digits); the
  // MD5 needs the data of every stored parameter.
  uint64_t computeParamsBytes() const;
  std::string computeParamsMd5() const;

 private:
  void validateOps(bool as_file) const;
};

class NetworkView : public HandleBase<NetworkView, NetworkBase, NetworkViewNode> {
 public:
  using HandleBase::HandleBase;
  NetworkView() noexcept = default;

  Network network() const;
  // A separate network of copies of the view's operations, with an Input for
  // the values the view reads from outside and an Output for the values read
  // outside it, where the view lacks them.
  Network toNetwork() const;
  // The listed outputs first, in that order; the others keep theirs after
  // them. Error for an id that is no output of the view or comes twice.
  NetworkView& setOutputsOrderByValueIds(const std::vector<int64_t>& value_ids);
};

}  // namespace zemi
}  // namespace orvane
