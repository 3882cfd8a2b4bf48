#include "orvane-qorm/core/backend.h"

#include <optional>

#include "orvane-qorm/core/host.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "orvane-utils/logging.h"
#include "orvane-utils/registry.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/core/structural_equal.h"

namespace orvane {
namespace qorm {

// ---------------------------------------------------------------------------
// What kernels are made from

OpKernels::~OpKernels() = default;

std::vector<zemi::Params> ParamsReadBy(const zemi::Operation& op) {
  std::vector<zemi::Params> read;
  for (const zemi::Value& v : op->inputs) {
    if (v.defined() && v.isParams()) read.push_back(zemi::Downcast<zemi::Params>(v));
  }
  for (const ObjectRef& item : op->paramsAttrs(true)) {
    const zemi::Params p = zemi::Downcast<zemi::Params>(item);
    if (p.defined()) read.push_back(p);
  }
  return read;
}

namespace {

// Deep enough for every type: a tensor type, its element, shape and layout,
// and what those hold.
constexpr int64_t kTypeCopyDepth = 16;

zemi::DataType typeOf(const zemi::Value& v) { return v.defined() ? v->dtype : zemi::DataType(); }

bool isValue(const zemi::Object& node) { return dynamic_cast<const zemi::ValueNode*>(&node) != nullptr; }

// A copy of `op` whose attributes hold copies of all they held, however deep,
// but the values they name (parameters among them), which they share: what
// an edit in place of an object an attribute holds does not reach.
zemi::Operation attrsCopy(const zemi::Operation& op) {
  zemi::Operation copy = zemi::Downcast<zemi::Operation>(op.clone(1));
  class Deep final : public zemi::AttrVisitor {
   public:
    explicit Deep(const zemi::Operation& op) : own_(op->attrs()) {}
    void visit(std::string_view, float*) override {}
    void visit(std::string_view, int64_t*) override {}
    void visit(std::string_view, bool*) override {}
    void visit(std::string_view, std::string*, std::string_view) override {}
    void visit(std::string_view name, ObjectRef* value, std::string_view) override {
      if (!value->defined() || isValue(*value->get()) || own_.count(name) == 0) return;
      *value = value->clone(std::numeric_limits<int64_t>::max(), isValue);
    }

   private:
    std::map<std::string_view, zemi::Any> own_;  // the operator's attributes, not every operation's fields
  } deep(op);
  copy->accept(&deep);
  return copy;
}

}  // namespace

OpSource::OpSource(const zemi::Operation& op) : op_id(op->op_id), params(ParamsReadBy(op)) {
  for (const zemi::Params& p : params) versions.push_back(p.dataVersion());
  try {
    attrs = attrsCopy(op);
    const auto keep = [&](const zemi::Value& v) {
      types.push_back(zemi::Downcast<zemi::DataType>(typeOf(v).clone(kTypeCopyDepth)));
    };
    for (const zemi::Array<zemi::Value>* values : {&op->inputs, &op->outputs}) {
      for (const zemi::Value& v : *values) keep(v);
    }
    for (const zemi::Params& p : params) keep(p);
  } catch (const Error&) {
    comparable = false;
  }
}

bool OpSource::matches(const zemi::Operation& op) const {
  if (!comparable || op->op_id != op_id) return false;
  const std::vector<zemi::Params> read = ParamsReadBy(op);
  if (read.size() != params.size() || op->inputs.size() + op->outputs.size() + read.size() != types.size()) {
    return false;
  }
  for (size_t i = 0; i < read.size(); ++i) {
    if (!read[i].same_as(params[i])) return false;
  }
  const zemi::StructuralEqual equal(zemi::StructuralEqual::Floats::kByBits);
  size_t i = 0;
  for (const zemi::Array<zemi::Value>* values : {&op->inputs, &op->outputs}) {
    for (const zemi::Value& v : *values) {
      if (!equal(typeOf(v), types[i++])) return false;
    }
  }
  for (const zemi::Params& p : read) {
    if (!equal(typeOf(p), types[i++])) return false;
  }
  return equal.ownFields(attrs, op);
}

bool OpSource::sameData() const {
  for (size_t i = 0; i < params.size(); ++i) {
    if (versions[i] == 0 || params[i].dataVersion() != versions[i]) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// What a backend made, shared

namespace detail {

// What a backend made for an operation, or for a chain of them run as one,
// and what it was made from. Whoever runs it holds it (through the OpKernels
// it hands out); the backend's cache only points at it, and it leaves the
// cache when its last holder lets go.
struct Made {
  // Made for these, held (the cache finds it by the first): one operation,
  // or the operations of a chain that fuse read (the whole chain asked when
  // `whole`), the one after them of class `next_class` when it read that.
  std::vector<zemi::Operation> ops;
  std::vector<std::shared_ptr<const OpSource>> sources;  // of each
  // Of each operation of a chain after the first: its input the one before writes.
  std::vector<size_t> joined;
  std::string next_class;
  bool whole = false;
  std::string settings;  // BackendNode::kernelSettings
  std::shared_ptr<OpKernels> kernels;
  size_t length = 0;  // a chain's front run as one; 0: one operation
  std::weak_ptr<KernelCache> cache;

  ~Made();
  // What runs it, holding it.
  std::shared_ptr<OpKernels> share(const std::shared_ptr<Made>& self) const {
    return std::shared_ptr<OpKernels>(self, kernels.get());
  }
  // Whether the first ops.size() operations of `now` are still what this was
  // made from: the operations read, the parameters' data of those it was
  // made for (a chain's front; the others only decided).
  bool madeFrom(const std::vector<zemi::Operation>& now) const {
    for (size_t i = 0; i < ops.size(); ++i) {
      if (!ops[i].same_as(now[i]) || !sources[i]->matches(now[i])) return false;
      if (i < std::max<size_t>(length, 1) && !sources[i]->sameData()) return false;
    }
    return true;
  }
};

struct KernelCache {
  std::mutex mutex;
  // By the first operation: what was made and is still held.
  std::unordered_map<const zemi::OperationNode*, std::vector<std::pair<const Made*, std::weak_ptr<Made>>>> made;
};

Made::~Made() {
  const std::shared_ptr<KernelCache> held = cache.lock();
  if (held == nullptr || ops.empty()) return;
  std::lock_guard<std::mutex> lock(held->mutex);
  const auto found = held->made.find(ops.front().get());
  if (found == held->made.end()) return;
  auto& list = found->second;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == this; }),
             list.end());
  if (list.empty()) held->made.erase(found);
}

}  // namespace detail

namespace {

// What `cache` has made for chains (or operations) starting with `first`,
// held for the caller: the lock is let go before any of it may be (letting
// go of the last holder takes the lock).
std::vector<std::shared_ptr<detail::Made>> madeFor(detail::KernelCache& cache, const zemi::Operation& first) {
  std::vector<std::shared_ptr<detail::Made>> held;
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto found = cache.made.find(first.get());
  if (found == cache.made.end()) return held;
  for (const auto& entry : found->second) {
    if (std::shared_ptr<detail::Made> made = entry.second.lock()) held.push_back(std::move(made));
  }
  return held;
}

void keep(const std::shared_ptr<detail::KernelCache>& cache, const std::shared_ptr<detail::Made>& made) {
  made->cache = cache;
  std::lock_guard<std::mutex> lock(cache->mutex);
  cache->made[made->ops.front().get()].emplace_back(made.get(), made);
}

// Of each operation of `chain` after the first: its input that the one before writes.
std::vector<size_t> joinedInputs(const std::vector<zemi::Operation>& chain, size_t count) {
  std::vector<size_t> joined;
  for (size_t j = 1; j < count; ++j) {
    const zemi::Value& written = chain[j - 1]->outputs[0];
    size_t at = 0;
    while (at < static_cast<size_t>(chain[j]->inputs.size()) && !chain[j]->inputs[static_cast<int64_t>(at)].same_as(written)) {
      ++at;
    }
    joined.push_back(at);
  }
  return joined;
}

}  // namespace

// ---------------------------------------------------------------------------
// BackendNode

BackendNode::BackendNode() : cache_(std::make_shared<detail::KernelCache>()) {}

BackendNode::BackendNode(const BackendNode& other)
    : NodeBase(other),
      network_view(other.network_view),
      device(other.device),
      time_profile(other.time_profile),
      snapshot(other.snapshot),
      time_elapses_(other.timeElapses()),
      cache_(std::make_shared<detail::KernelCache>()) {}

BackendNode::~BackendNode() = default;

bool BackendNode::isOpSupported(const zemi::Operation&) const { return false; }

void BackendNode::initOp(const zemi::Operation&) {}

std::shared_ptr<OpKernels> BackendNode::makeKernels(const zemi::Operation&) const { return nullptr; }

bool BackendNode::kernelsTake(const OpKernels&, const std::vector<zemi::TensorType>&,
                              const std::vector<zemi::TensorType>&) const {
  return true;
}

void BackendNode::forwardKernels(const zemi::Operation& op, OpKernels&, const std::vector<Tensor>& inputs,
                                 const std::vector<Tensor>& outputs) {
  forwardOp(op, inputs, outputs);
}

void BackendNode::forwardOp(const zemi::Operation& op, const std::vector<Tensor>&,
                            const std::vector<Tensor>&) {
  ORVANE_THROW("backend {} cannot run operation {} ({})", typeKey(), op->op_id, op->typeKey());
}

Fusion BackendNode::fuse(const std::vector<zemi::Operation>&) const { return {}; }

void BackendNode::forwardFused(const std::vector<zemi::Operation>& chain, OpKernels*, const std::vector<Tensor>&,
                               const std::vector<Tensor>&) {
  ORVANE_THROW("backend {} runs no operations as one", typeKey());
}

std::shared_ptr<OpKernels> BackendNode::keptKernels(const zemi::Operation& op) const {
  std::lock_guard<std::mutex> lock(kept_mutex_);
  const auto found = kept_.find(op->op_id);
  return found != kept_.end() && found->second.first.same_as(op) ? found->second.second : nullptr;
}

void BackendNode::keepKernels(const zemi::Operation& op, std::shared_ptr<OpKernels> kernels) {
  std::lock_guard<std::mutex> lock(kept_mutex_);
  if (kernels) {
    kept_[op->op_id] = {op, std::move(kernels)};
  } else {
    kept_.erase(op->op_id);
  }
}

std::shared_ptr<OpKernels> BackendNode::sharedKernels(const zemi::Operation& op,
                                                    std::shared_ptr<const OpSource>* source) const {
  // What the kernels are made from is read before they are made: a write meanwhile moves a version.
  std::string settings = kernelSettings();
  for (const std::shared_ptr<detail::Made>& made : madeFor(*cache_, op)) {
    if (made->length != 0 || made->settings != settings || !made->madeFrom({op})) continue;
    if (source != nullptr) *source = made->sources.front();
    return made->share(made);
  }
  auto from = std::make_shared<const OpSource>(op);
  std::shared_ptr<OpKernels> kernels = makeKernels(op);
  if (source != nullptr) *source = from;
  if (kernels == nullptr) return nullptr;  // nothing made per operation
  auto made = std::make_shared<detail::Made>();
  made->ops = {op};
  made->sources = {std::move(from)};
  made->settings = std::move(settings);
  made->kernels = std::move(kernels);
  keep(cache_, made);
  return made->share(made);
}

Fusion BackendNode::sharedFusion(const std::vector<zemi::Operation>& chain) const {
  if (chain.size() < 2) return {};
  std::string settings = kernelSettings();
  for (const std::shared_ptr<detail::Made>& made : madeFor(*cache_, chain.front())) {
    const size_t n = made->ops.size();
    if (made->length == 0 || made->settings != settings || chain.size() < n || (made->whole && chain.size() != n)) {
      continue;
    }
    if (!made->next_class.empty() && (chain.size() == n || chain[n]->typeKey() != made->next_class)) continue;
    if (made->joined != joinedInputs(chain, n) || !made->madeFrom(chain)) continue;
    return Fusion{made->length, made->share(made), made->whole ? 0 : n, !made->next_class.empty()};
  }
  // The versions of the data are read after fuse, for the operations it read: a write meanwhile
  // moves DataWrites, and then no version stands for what it made.
  const uint64_t writes = zemi::DataWrites();
  Fusion fusion = fuse(chain);
  if (fusion.length < 2 || fusion.length > chain.size() || fusion.kernels == nullptr) return fusion;
  auto made = std::make_shared<detail::Made>();
  const size_t n = fusion.decided_by == 0 ? chain.size() : std::min(std::max(fusion.decided_by, fusion.length),
                                                                    chain.size());
  made->whole = fusion.decided_by == 0;
  if (fusion.next_by_class && n < chain.size()) made->next_class = std::string(chain[n]->typeKey());
  for (size_t j = 0; j < n; ++j) {
    auto source = std::make_shared<OpSource>(chain[j]);
    if (zemi::DataWrites() != writes) source->versions.assign(source->versions.size(), 0);
    made->ops.push_back(chain[j]);
    made->sources.push_back(std::move(source));
  }
  made->joined = joinedInputs(chain, n);
  made->settings = std::move(settings);
  made->kernels = std::move(fusion.kernels);
  made->length = fusion.length;
  keep(cache_, made);
  return Fusion{made->length, made->share(made), made->whole ? 0 : n, !made->next_class.empty()};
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

std::string ConversionHint(const zemi::TensorType& expected, const zemi::TensorType& given) {
  if (!expected.defined() || !given.defined() || !(expected->shape.toVector() == given->shape.toVector())) return {};
  const auto quantized = [](const zemi::TensorType& t) {
    return zemi::Downcast<zemi::BaseQuantizedType>(t->element_dtype).defined();
  };
  if (quantized(expected) == quantized(given)) return {};
  return quantized(expected) ? " (quantize it first: ambra.Cast converts a tensor to the expected type)"
                             : " (dequantize it first: ambra.Cast converts a tensor to the expected type)";
}

std::optional<OpInitFunc> Backend::getInitFunc(const zemi::Operation& op) const {
  if (!isOpSupported(op)) return std::nullopt;
  return OpInitFunc([](const zemi::Operation& o, Backend b) { b.initOp(o); });
}

namespace {

// The function that runs `op` with `kernels`, made for it by `made_by`; given
// another operation or backend, that backend's forwardOp runs it.
OpForwardFunc forwardFuncOf(const Backend& made_by, const zemi::Operation& made_for,
                            std::shared_ptr<OpKernels> kernels) {
  return [made_by, made_for, kernels](const zemi::Operation& o, const std::vector<Tensor>& ins,
                                      const std::vector<Tensor>& outs, Backend b) {
    if (kernels && b.same_as(made_by) && o.same_as(made_for)) return b.forwardKernels(o, kernels.get(), ins, outs);
    return b.forwardOp(o, ins, outs);
  };
}

}  // namespace

std::optional<OpForwardFunc> Backend::getForwardFunc(const zemi::Operation& op) const {
  if (!isOpSupported(op)) return std::nullopt;
  return forwardFuncOf(*this, op, (*this)->keptKernels(op));
}

std::optional<BackendForwardFunc> Backend::getForwardFunc() const {
  operator->();
  return std::nullopt;  // backends here run operation by operation
}

bool Backend::isOpSupported(const zemi::Operation& op) const {
  return (*this)->isOpSupported(op);
}

void Backend::initOp(const zemi::Operation& op) const {
  BackendNode* node = operator->();
  node->initOp(op);
  node->keepKernels(op, node->sharedKernels(op));
}

OpForwardFunc Backend::initForward(const zemi::Operation& op, std::shared_ptr<const OpSource>* source) const {
  BackendNode* node = operator->();
  node->initOp(op);
  return forwardFuncOf(*this, op, node->sharedKernels(op, source));
}

namespace {

// Whether output `i` is given, with its data, in `outputs`.
bool given(const std::vector<Tensor>& outputs, size_t i) {
  return i < outputs.size() && outputs[i].defined() && outputs[i].hasData();
}

// Allocates on the backend's device the outputs not given in `results` of the
// last operation of `ran` (one operation, or a chain run fused by `kernels`).
void allocateOutputs(BackendNode& node, const std::vector<zemi::Operation>& ran, const OpKernels* kernels,
                     std::vector<Tensor>& results) {
  const zemi::Operation& op = ran.back();
  std::optional<UnclearedHostMemory> uncleared;
  if (node.writesWholeOutputs(ran, kernels)) uncleared.emplace();
  for (size_t i = 0; i < static_cast<size_t>(op->outputs.size()); ++i) {
    if (given(results, i)) continue;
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

void checkArguments(const BackendNode& node, const zemi::Operation& op, const std::vector<Tensor>& inputs,
                    const std::vector<Tensor>& outputs) {
  const int64_t op_id = op->op_id;
  ORVANE_CHECK(inputs.size() == static_cast<size_t>(op->inputs.size()),
               "operation {} ({}) takes {} inputs, got {}", op_id, op->typeKey(), op->inputs.size(),
               inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const zemi::Value& v = op->inputs[static_cast<int64_t>(i)];
    const zemi::TensorType expected = v.defined() ? v.tensorType() : zemi::TensorType();
    ORVANE_CHECK(inputs[i].defined() && inputs[i].hasData(),
                 "input {} of operation {} ({}) has no data", i, op_id, op->typeKey());
    ORVANE_CHECK(node.acceptsInput(expected, inputs[i].dtype()),
                 "input {} of operation {} ({}) has type {}, expected {}{}", i, op_id, op->typeKey(),
                 inputs[i].dtype().defined() ? inputs[i].dtype()->toText() : std::string("none"),
                 expected.defined() ? expected->toText() : std::string("none"),
                 ConversionHint(expected, inputs[i].dtype()));
  }
  ORVANE_CHECK(outputs.size() <= static_cast<size_t>(op->outputs.size()),
               "operation {} ({}) has {} outputs, got {} tensors for them", op_id, op->typeKey(),
               op->outputs.size(), outputs.size());
}

// Runs `op` on checked arguments with `kernels` (null: BackendNode::forwardOp).
std::vector<Tensor> runChecked(BackendNode& node, const zemi::Operation& op, OpKernels* kernels,
                               const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs) {
  std::vector<Tensor> results = outputs;
  allocateOutputs(node, {op}, kernels, results);
  if (kernels) {
    node.forwardKernels(op, *kernels, inputs, results);
  } else {
    node.forwardOp(op, inputs, results);
  }
  return results;
}

}  // namespace

std::vector<Tensor> Backend::forwardOp(const zemi::Operation& op, const std::vector<Tensor>& inputs,
                                       const std::vector<Tensor>& outputs) const {
  BackendNode* node = operator->();
  checkArguments(*node, op, inputs, outputs);
  // What initOp made, unless it does not take tensors of these types.
  std::shared_ptr<OpKernels> kernels = node->keptKernels(op);
  if (kernels) {
    std::vector<zemi::TensorType> in_types, out_types;
    for (const Tensor& t : inputs) in_types.push_back(t.dtype());
    for (size_t i = 0; i < static_cast<size_t>(op->outputs.size()); ++i) {
      out_types.push_back(given(outputs, i) ? outputs[i].dtype() : node->outputType(op, i));
    }
    if (!node->kernelsTake(*kernels, in_types, out_types)) kernels = nullptr;
  }
  if (!kernels) {  // first use, or the operation's types changed since
    kernels = node->sharedKernels(op);
    node->keepKernels(op, kernels);
  }
  return runChecked(*node, op, kernels.get(), inputs, outputs);
}

std::vector<Tensor> Backend::forwardKernels(const zemi::Operation& op, OpKernels* kernels,
                                            const std::vector<Tensor>& inputs,
                                            const std::vector<Tensor>& outputs) const {
  BackendNode* node = operator->();
  checkArguments(*node, op, inputs, outputs);
  return runChecked(*node, op, kernels, inputs, outputs);
}

Fusion Backend::fuse(const std::vector<zemi::Operation>& chain) const { return (*this)->sharedFusion(chain); }

std::vector<Tensor> Backend::forwardFused(const std::vector<zemi::Operation>& chain, OpKernels* kernels,
                                          const std::vector<Tensor>& inputs) const {
  BackendNode* node = operator->();
  ORVANE_CHECK(!chain.empty(), "no operations to run");
  std::vector<Tensor> results;
  allocateOutputs(*node, chain, kernels, results);
  node->forwardFused(chain, kernels, inputs, results);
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
