// Network views: selections of a network's operations.
#include <algorithm>
#include <unordered_set>

#include "network_internal.h"
#include "type_reduce.h"

namespace orvane {
namespace zemi {

using netdetail::isInputOp;
using netdetail::isOutputOp;
using netdetail::opAt;
using netdetail::synced;

// ---------------------------------------------------------------------------
// NetworkViewNode

void NetworkViewNode::accept(AttrVisitor* visitor) {
  settleOps();  // a view of a whole network: its fields as the network is
  NetworkBaseNode::accept(visitor);
  visitor->visit("view_inputs", &view_inputs, TypeName<Array<Value>>());
  visitor->visit("view_outputs", &view_outputs, TypeName<Array<Value>>());
}

bool NetworkViewNode::reduceAccept(const Node* other, ReduceVisitor* visitor) const {
  return detail::reduceOwnLevel(this, other, visitor, [&](const NetworkViewNode& that) {
    settleOps();  // views of whole networks: their fields as the networks are
    that.settleOps();
    return detail::reduceField(visitor, whole(), that.whole()) &&
           detail::reduceField(visitor, view_inputs, that.view_inputs) &&
           detail::reduceField(visitor, view_outputs, that.view_outputs) &&
           detail::reduceField(visitor, network, that.network);
  });
}

bool NetworkViewNode::reduceBase(const Node* other, ReduceVisitor* visitor) const {
  return netdetail::reduceNetworkBase(this, other, visitor);
}

std::string NetworkViewNode::toText() const {
  return fmt::format("NetworkView({} operations)", ops.size());
}

// ---------------------------------------------------------------------------
// View makers

namespace {

int64_t requirePositionOfId(const NetworkBaseNode* net, int64_t op_id) {
  const int64_t pos = net->positionOfId(op_id);
  ORVANE_CHECK(pos >= 0, "no operation of the network has the id {}", op_id);
  return pos;
}

int64_t normalizePosition(int64_t index, std::size_t size, const char* what) {
  const auto n = static_cast<int64_t>(size);
  ORVANE_CHECK(-n <= index && index <= n, "{} {} is out of range for {} operations", what, index, n);
  return index < 0 ? index + n : index;
}

std::vector<Operation> byPositions(const NetworkBaseNode* net, std::vector<int64_t> positions) {
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<Operation> result;
  result.reserve(positions.size());
  for (int64_t pos : positions) result.push_back(net->ops[pos]);
  return result;
}

std::vector<Operation> range(const NetworkBaseNode* net, int64_t start, int64_t end) {
  std::vector<Operation> result;
  for (int64_t pos = start; pos < end; ++pos) result.push_back(net->ops[pos]);
  return result;
}

}  // namespace

Network NetworkBase::rootNetwork() const {
  const NetworkBaseNode* node = operator->();
  if (const auto* view = dynamic_cast<const NetworkViewNode*>(node)) {
    return Downcast<Network>(view->network);
  }
  return Downcast<Network>(*this);
}

namespace {

// What a view of `selected` reads from outside (the outputs of its Input,
// then every value no operation of it makes, parameters aside) and what is
// read outside it (the inputs of its Output, then every value it makes that
// an operation outside it reads, by `uses_of`'s uses, which are current).
void boundaryOf(const std::vector<Operation>& selected, const NetworkBaseNode* uses_of,
                std::vector<Value>& inputs, std::vector<Value>& outputs) {
  std::unordered_set<const OperationNode*> inside;
  for (const Operation& op : selected) inside.insert(op.get());
  std::unordered_set<const ValueNode*> seen_inputs, seen_outputs;
  auto addTo = [](std::vector<Value>& list, std::unordered_set<const ValueNode*>& seen,
                  const Value& v) {
    if (v.defined() && seen.insert(v.get()).second) list.push_back(v);
  };
  for (const Operation& op : selected) {
    const OperationNode* node = op.get();
    if (isInputOp(node)) {
      for (const Value& v : node->outputs) addTo(inputs, seen_inputs, v);
    }
    for (const Value& v : node->inputs) {
      if (!v.defined() || v.isParams() || inside.count(v->producer) != 0) continue;
      addTo(inputs, seen_inputs, v);
    }
    if (isOutputOp(node)) {
      for (const Value& v : node->inputs) addTo(outputs, seen_outputs, v);
    }
    for (const Value& v : node->outputs) {
      if (!v.defined()) continue;
      for (const auto& use : uses_of->usesOf(v->v_id)) {
        if (inside.count(uses_of->findOp(use.first)) == 0) {
          addTo(outputs, seen_outputs, v);
          break;
        }
      }
    }
  }
}

// Whether views of `base` that select all its operations stand for the
// whole network: `base` is a network or such a view.
bool standsForNetwork(const NetworkBaseNode* base) {
  const auto* view = dynamic_cast<const NetworkViewNode*>(base);
  return view == nullptr || view->whole();
}

// The view of all of `root`'s operations, which follows it.
NetworkView wholeView(Network root) {
  NetworkView view = MakeHandle<NetworkView>();
  NetworkViewNode* node = view.get();
  node->network = std::move(root);
  node->setWhole(true);
  return view;
}

}  // namespace

NetworkView NetworkBase::makeView(std::vector<Operation> selected) const {
  const NetworkBaseNode* self = synced(*this);
  Network root = rootNetwork();
  // The uses that decide what is read outside the view are the network's.
  const NetworkBaseNode* uses_of = root.defined() ? root.get() : self;
  uses_of->sync();

  std::vector<Value> inputs, outputs;
  boundaryOf(selected, uses_of, inputs, outputs);

  NetworkView view = MakeHandle<NetworkView>();
  NetworkViewNode* node = view.get();
  node->ops = Array<Operation>(selected);
  node->ai_target = self->ai_target;
  node->view_inputs = Array<Value>(inputs);
  node->view_outputs = Array<Value>(outputs);
  node->network = root;
  return view;
}

// Called at every read of the view's list (settleOps) while whole(); it must
// not read the list itself.
void NetworkViewNode::follow() const {
  if (!network.defined()) return;
  // A view stands for a whole network only when made of one (rootNetwork).
  const auto* net = static_cast<const NetworkNode*>(network.get());
  auto* self = const_cast<NetworkViewNode*>(this);
  // The network's target when it changed; the view's own until then.
  if (!followed_target_.same_as(net->ai_target)) {
    self->ai_target = net->ai_target;
    followed_target_ = net->ai_target;
  }
  // Only the network's own edits of its operations or of what they read and
  // make change the view: an edit elsewhere writes nothing here.
  if (followed_edits_ == net->edits() && followed_ops_ == net->slotsNode()) return;
  net->sync();  // takes in an operation list written directly (an edit of the list)
  std::vector<Value> inputs, outputs;
  const std::vector<Operation> all = net->ops.toVector();
  boundaryOf(all, net, inputs, outputs);
  setListedOps(net->ops.array());  // shared until the network's next edit of the list copies it
  self->view_inputs = Array<Value>(inputs);
  self->view_outputs = Array<Value>(outputs);
  followed_edits_ = net->edits();
  followed_ops_ = net->slotsNode();
}

void netdetail::checkViewHolds(const NetworkViewNode* view) {
  const auto* net = dynamic_cast<const NetworkNode*>(view->network.get());
  if (net == nullptr) return;
  view->settleOps();  // a view of a whole network follows it
  net->sync();
  const char* again = "the network was edited since the view was made: make the view (and a session on it) again";
  std::unordered_set<const OperationNode*> inside;
  for (std::size_t i = 0; i < view->ops.size(); ++i) {
    const OperationNode* op = opAt(view, i);
    ORVANE_CHECK(op->network == net && net->positionOf(op) >= 0,
                 "{} of the view is no operation of its network any more; {}", op->toText(), again);
    inside.insert(op);
  }
  std::unordered_set<const ValueNode*> taken_in;
  for (const Value& v : view->view_inputs) taken_in.insert(v.get());
  for (std::size_t i = 0; i < view->ops.size(); ++i) {
    const OperationNode* op = opAt(view, i);
    for (std::size_t k = 0; k < op->inputs.size(); ++k) {
      const Value& v = op->inputs[static_cast<int64_t>(k)];
      if (!v.defined() || v.isParams() || inside.count(v->producer) != 0 || taken_in.count(v.get()) != 0) continue;
      ORVANE_THROW("input {} (value {}) of {} is made by no operation of the view and is none of its inputs; {}",
                   k, v->v_id, op->toText(), again);
    }
  }
  for (const Value& v : view->view_outputs) {
    if (v.isParams()) continue;  // a constant output: no operation makes it
    ORVANE_CHECK(inside.count(v->producer) != 0 || taken_in.count(v.get()) != 0,
                 "output value {} of the view is made by none of its operations; {}", v->v_id, again);
  }
}

NetworkView NetworkBase::view() const {
  const NetworkBaseNode* net = synced(*this);
  if (standsForNetwork(net)) return wholeView(rootNetwork());
  return makeView(range(net, 0, static_cast<int64_t>(net->ops.size())));
}

NetworkView NetworkBase::view(const Array<Operation>& ops) const {
  const NetworkBaseNode* net = synced(*this);
  std::vector<int64_t> positions;
  for (const Operation& op : ops) {
    ORVANE_CHECK(op.defined(), "an operation of the view is an empty handle");
    const int64_t pos = net->positionOf(op.get());
    ORVANE_CHECK(pos >= 0, "{} is not an operation of the network", op->toText());
    positions.push_back(pos);
  }
  return makeView(byPositions(net, positions));
}

NetworkView NetworkBase::view(const std::vector<int64_t>& op_ids) const {
  const NetworkBaseNode* net = synced(*this);
  std::vector<int64_t> positions;
  for (int64_t id : op_ids) positions.push_back(requirePositionOfId(net, id));
  return makeView(byPositions(net, positions));
}

NetworkView NetworkBase::viewExcept(const std::vector<int64_t>& op_ids) const {
  const NetworkBaseNode* net = synced(*this);
  std::vector<bool> left_out(net->ops.size(), false);
  for (int64_t id : op_ids) left_out[static_cast<std::size_t>(requirePositionOfId(net, id))] = true;
  std::vector<Operation> selected;
  for (std::size_t pos = 0; pos < net->ops.size(); ++pos) {
    if (!left_out[pos]) selected.push_back(net->ops[static_cast<int64_t>(pos)]);
  }
  return makeView(std::move(selected));
}

NetworkView NetworkBase::view(int64_t start_index, int64_t end_index) const {
  const NetworkBaseNode* net = synced(*this);
  const int64_t start = normalizePosition(start_index, net->ops.size(), "start index");
  const int64_t end = normalizePosition(end_index, net->ops.size(), "end index");
  ORVANE_CHECK(start <= end, "end index {} comes before start index {}", end_index, start_index);
  return makeView(range(net, start, end));
}

NetworkView NetworkBase::view(int64_t start_index) const {
  const NetworkBaseNode* net = synced(*this);
  const int64_t start = normalizePosition(start_index, net->ops.size(), "start index");
  if (start == 0 && standsForNetwork(net)) return wholeView(rootNetwork());
  return makeView(range(net, start, static_cast<int64_t>(net->ops.size())));
}

NetworkView NetworkBase::viewByOpId(int64_t start_op_id, int64_t end_op_id) const {
  const NetworkBaseNode* net = synced(*this);
  const int64_t start = requirePositionOfId(net, start_op_id);
  const int64_t end = requirePositionOfId(net, end_op_id);
  ORVANE_CHECK(start <= end, "operation {} comes after operation {} in the network", start_op_id,
               end_op_id);
  return makeView(range(net, start, end + 1));
}

NetworkView NetworkBase::view(const OpPredicate& judge) const {
  ORVANE_CHECK(static_cast<bool>(judge), "the predicate of the view is empty");
  const NetworkBaseNode* net = synced(*this);
  const std::vector<Operation> all = net->ops.toVector();  // the predicate may edit the network
  std::vector<Operation> selected;
  for (const Operation& op : all) {
    if (judge(op)) selected.push_back(op);
  }
  net->sync();
  std::vector<int64_t> positions;
  for (const Operation& op : selected) {
    const int64_t pos = net->positionOf(op.get());
    if (pos >= 0) positions.push_back(pos);
  }
  return makeView(byPositions(net, positions));
}

// ---------------------------------------------------------------------------
// NetworkView

Network NetworkView::network() const { return Downcast<Network>((*this)->network); }

NetworkView& NetworkView::setOutputsOrderByValueIds(const std::vector<int64_t>& value_ids) {
  NetworkViewNode* node = operator->();
  node->settleOps();  // a view of a whole network: its outputs as the network is
  std::vector<Value> current = node->view_outputs.toVector();
  std::vector<Value> ordered;
  std::vector<bool> taken(current.size(), false);
  for (int64_t id : value_ids) {
    std::size_t found = current.size();
    for (std::size_t i = 0; i < current.size(); ++i) {
      if (current[i]->v_id == id) {
        found = i;
        break;
      }
    }
    ORVANE_CHECK(found != current.size(), "value {} is not an output of the view", id);
    ORVANE_CHECK(!taken[found], "value {} is listed twice", id);
    taken[found] = true;
    ordered.push_back(current[found]);
  }
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (!taken[i]) ordered.push_back(current[i]);
  }
  node->view_outputs = Array<Value>(ordered);
  node->setWhole(false);  // its outputs are in an order of its own now
  CountEdit();
  return *this;
}

Network NetworkView::toNetwork() const {
  const NetworkViewNode* node = operator->();
  node->sync();
  Network base = network();
  Network result = base.defined()
                       ? Network(base->name, base->framework_kind, base->framework_version,
                                 base->swap_mode, base->llm_mode, node->aiTarget())
                       : Network("", Framework::PYTORCH, "", false, false, node->aiTarget());
  if (base.defined()) {
    NetworkNode* out = result.get();
    out->tags = base->tags;
  }

  std::unordered_set<const OperationNode*> inside;
  for (const Operation& op : node->ops) inside.insert(op.get());
  netdetail::GraphCopy graph;
  std::vector<Operation> copies;
  for (const Operation& op : node->ops) copies.push_back(graph.copyOp(op));

  // Inputs: the view's Input (if it has one) makes every value read from outside.
  std::vector<Value> extra_inputs;
  for (const Value& v : node->view_inputs) {
    if (inside.count(v->producer) == 0) extra_inputs.push_back(graph.copyOf(v));
  }
  Operation input;
  if (!copies.empty() && isInputOp(copies.front().get())) {
    input = copies.front();
    copies.erase(copies.begin());
    if (!extra_inputs.empty()) {
      std::vector<Value> outs = input->outputs.toVector();
      outs.insert(outs.end(), extra_inputs.begin(), extra_inputs.end());
      input.setOutputs(Array<Value>(outs));
    }
  } else {
    input = MakeHandle<Input>();
    input.setOutputs(Array<Value>(extra_inputs));
  }

  // Outputs: what is read outside the view and no Output of the view reads.
  std::unordered_set<const ValueNode*> read_by_outputs;
  for (const Operation& op : node->ops) {
    if (!isOutputOp(op.get())) continue;
    for (const Value& v : op->inputs) read_by_outputs.insert(v.get());
  }
  std::vector<Value> extra_outputs;
  for (const Value& v : node->view_outputs) {
    if (read_by_outputs.count(v.get()) == 0) extra_outputs.push_back(graph.copyOf(v));
  }

  result.addOp(input);
  for (const Operation& op : copies) result.addOp(op);
  if (!extra_outputs.empty()) result.addOp(Output(Array<Value>(extra_outputs)));
  return result;
}

}  // namespace zemi
}  // namespace orvane
