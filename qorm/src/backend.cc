#include "orvane-qorm/core/backend.h"

#include <optional>

#include "orvane-qorm/core/host.h"

#include <map>

#include "orvane-utils/logging.h"
#include "orvane-utils/registry.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/core/structural_equal.h"

namespace orvane {
namespace qorm {

// ---------------------------------------------------------------------------
// BackendNode

BackendNode::BackendNode(const BackendNode& other)
    : NodeBase(other),
      network_view(other.network_view),
      device(other.device),
      time_profile(other.time_profile),
      snapshot(other.snapshot),
      time_elapses_(other.timeElapses()) {}

BackendNode::~BackendNode() = default;

bool BackendNode::isOpSupported(const zemi::Operation&) const { return false; }

void BackendNode::initOp(const zemi::Operation&) {}

void BackendNode::forwardOp(const zemi::Operation& op, const std::vector<Tensor>&,
                            const std::vector<Tensor>&) {
  ORVANE_THROW("backend {} cannot run operation {} ({})", typeKey(), op->op_id, op->typeKey());
}

size_t BackendNode::fuse(const std::vector<zemi::Operation>&) { return 0; }

void BackendNode::forwardFused(const std::vector<zemi::Operation>& chain, const std::vector<Tensor>&,
                               const std::vector<Tensor>&) {
  ORVANE_THROW("backend {} runs no operations as one", typeKey());
}

zemi::TensorType BackendNode::outputType(const zemi::Operation& op, size_t index) const {
  const zemi::Value& v = op->outputs[static_cast<int64_t>(index)];
  return v.defined() ? v.tensorType() : zemi::TensorType();
}

bool BackendNode::acceptsInput(const zemi::TensorType& expected, const zemi::TensorType& given) const {
  return SameTensorType(expected, given);
}

ObjectRef BackendNode::forkNode() const {
  ObjectRef copy(copyNode());
  auto* node = static_cast<BackendNode*>(copy.get());
  node->network_view = zemi::NetworkView();
  node->device = Device();
  return copy;
}

std::map<int64_t, std::pair<double, double>> BackendNode::timeElapses() const {
  std::lock_guard<std::mutex> lock(time_mutex_);
  return time_elapses_;
}

void BackendNode::recordTimeElapses(int64_t op_id, double memcpy_ms, double hard_ms) {
  std::lock_guard<std::mutex> lock(time_mutex_);
  time_elapses_[op_id] = {memcpy_ms, hard_ms};
}

// ---------------------------------------------------------------------------
// Backend

bool SameTensorType(const zemi::TensorType& a, const zemi::TensorType& b) {
  if (!a.defined() || !b.defined()) return a.defined() == b.defined();
  if (!(a->shape.toVector() == b->shape.toVector())) return false;
  const zemi::ScalarType& x = a->element_dtype;
  const zemi::ScalarType& y = b->element_dtype;
  if (!x.defined() || !y.defined()) return x.defined() == y.defined();
  if (x.sameType(y)) return true;
  // Quantized types are the same when their storage, scales and zero points
  // are (a network read from a file has nodes of its own).
  return zemi::Downcast<zemi::BaseQuantizedType>(x).defined() && zemi::StructuralEqual()(x, y);
}

std::optional<OpInitFunc> Backend::getInitFunc(const zemi::Operation& op) const {
  if (!isOpSupported(op)) return std::nullopt;
  return OpInitFunc([](const zemi::Operation& o, Backend b) { b.initOp(o); });
}

std::optional<OpForwardFunc> Backend::getForwardFunc(const zemi::Operation& op) const {
  if (!isOpSupported(op)) return std::nullopt;
  return OpForwardFunc([](const zemi::Operation& o, const std::vector<Tensor>& ins,
                          const std::vector<Tensor>& outs, Backend b) { return b.forwardOp(o, ins, outs); });
}

std::optional<BackendForwardFunc> Backend::getForwardFunc() const {
  operator->();
  return std::nullopt;  // backends here run operation by operation
}

bool Backend::isOpSupported(const zemi::Operation& op) const {
  return (*this)->isOpSupported(op);
}

void Backend::initOp(const zemi::Operation& op) const { (*this)->initOp(op); }

namespace {

// Allocates on the backend's device the outputs not given in `results` of the
// last operation of `ran` (one operation, or a chain run fused).
void allocateOutputs(BackendNode& node, const std::vector<zemi::Operation>& ran, std::vector<Tensor>& results) {
  const zemi::Operation& op = ran.back();
  std::optional<UnclearedHostMemory> uncleared;
  if (node.writesWholeOutputs(ran)) uncleared.emplace();
  for (size_t i = 0; i < static_cast<size_t>(op->outputs.size()); ++i) {
    if (i < results.size() && results[i].defined() && results[i].hasData()) continue;
    const zemi::TensorType type = node.outputType(op, i);
    ORVANE_CHECK(type.defined(), "output {} of operation {} ({}) has no type", i, op->op_id, op->typeKey());
    ORVANE_CHECK(node.device.defined(), "backend {} is not bound to a device", node.typeKey());
    Tensor t(type);
    t.mallocOn(node.device.defaultMemRegion());
    if (i < results.size()) {
      results[i] = t;
    } else {
      results.push_back(t);
    }
  }
}

}  // namespace

std::vector<Tensor> Backend::forwardOp(const zemi::Operation& op, const std::vector<Tensor>& inputs,
                                       const std::vector<Tensor>& outputs) const {
  BackendNode* node = operator->();
  const int64_t op_id = op->op_id;
  ORVANE_CHECK(inputs.size() == static_cast<size_t>(op->inputs.size()),
               "operation {} ({}) takes {} inputs, got {}", op_id, op->typeKey(), op->inputs.size(),
               inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const zemi::Value& v = op->inputs[static_cast<int64_t>(i)];
    const zemi::TensorType expected = v.defined() ? v.tensorType() : zemi::TensorType();
    ORVANE_CHECK(inputs[i].defined() && inputs[i].hasData(),
                 "input {} of operation {} ({}) has no data", i, op_id, op->typeKey());
    ORVANE_CHECK(node->acceptsInput(expected, inputs[i].dtype()),
                 "input {} of operation {} ({}) has type {}, expected {}", i, op_id, op->typeKey(),
                 inputs[i].dtype().defined() ? inputs[i].dtype()->toText() : std::string("none"),
                 expected.defined() ? expected->toText() : std::string("none"));
  }
  ORVANE_CHECK(outputs.size() <= static_cast<size_t>(op->outputs.size()),
               "operation {} ({}) has {} outputs, got {} tensors for them", op_id, op->typeKey(),
               op->outputs.size(), outputs.size());
  std::vector<Tensor> results = outputs;
  allocateOutputs(*node, {op}, results);
  node->forwardOp(op, inputs, results);
  return results;
}

size_t Backend::fuse(const std::vector<zemi::Operation>& chain) const { return (*this)->fuse(chain); }

std::vector<Tensor> Backend::forwardFused(const std::vector<zemi::Operation>& chain,
                                          const std::vector<Tensor>& inputs) const {
  BackendNode* node = operator->();
  ORVANE_CHECK(!chain.empty(), "no operations to run");
  std::vector<Tensor> results;
  allocateOutputs(*node, chain, results);
  node->forwardFused(chain, inputs, results);
  return results;
}

void Backend::bind(const zemi::NetworkView& network_view, const Device& device) const {
  BackendNode* node = operator->();
  node->network_view = network_view;
  node->device = device;
}

void Backend::init(const zemi::NetworkView& network_view, const Device& device) const {
  bind(network_view, device);
  if (!network_view.defined()) return;
  const zemi::Array<zemi::Operation> ops = network_view->ops;  // held: a whole view may follow its network
  for (const zemi::Operation& op : ops) {
    if (isOpSupported(op)) initOp(op);
  }
}

void Backend::deinit() const { (*this)->deinit(); }

void Backend::apply() const { (*this)->apply(); }

void Backend::enableTimeProfile(bool enable) const { (*this)->time_profile = enable; }

void Backend::setTimeElapses(int64_t op_id, double memcpy_time, double hard_time) const {
  (*this)->recordTimeElapses(op_id, memcpy_time, hard_time);
}

Backend Backend::fork() const {
  const BackendNode* node = operator->();
  Backend copy = zemi::Downcast<Backend>(node->forkNode());
  ORVANE_CHECK(copy.defined(), "backend {} cannot be forked", node->typeKey());
  if (node->network_view.defined() && node->device.defined()) {
    copy.init(node->network_view, node->device);
  }
  return copy;
}

Backend& Backend::setDevice(Device device) {
  (*this)->device = std::move(device);
  return *this;
}

namespace {

Registry<std::function<Backend()>>& backendTypes() {
  static auto* types = new Registry<std::function<Backend()>>("a backend", "type key",
                                                       ORVANE_REPORT_CODE);  // never destroyed
  return *types;
}

}  // namespace

bool Backend::RegisterType(const std::string& type_key, std::function<Backend()> make) noexcept {
  return backendTypes().addAtLoad(type_key, std::move(make));
}

std::vector<std::string> Backend::LoadProblems() { return backendTypes().problems(); }

Backend Backend::MakeByTypeKey(const std::string& type_key) {
  const std::function<Backend()>* make = backendTypes().find(type_key);
  Backend made = make != nullptr ? (*make)() : Backend();
  ORVANE_CHECK_LINE(made.defined(), "Check failed: (ptr->isInstance<BackendNode>()) is false",
                    "type_key: {} is NOT a Backend Type", type_key);
  return made;
}

}  // namespace qorm
}  // namespace orvane
