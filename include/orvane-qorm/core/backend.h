// Backends: the runtime's executors for one kind of hardware. A backend is
// bound to a network view and a device, initialises the operations it runs
// and runs them on tensors. Concrete backends derive their nodes from
// BackendNode and register a maker under their type key, so that scripts can
// create them from the Python class of a backend module.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane-qorm/core/device.h"
#include "orvane-qorm/core/tensor.h"
#include "orvane-zemi/core/network.h"

namespace orvane {
namespace qorm {

class Backend;

using OpInitFunc = std::function<void(const zemi::Operation&, Backend)>;
using OpForwardFunc = std::function<std::vector<Tensor>(
    const zemi::Operation&, const std::vector<Tensor>&, const std::vector<Tensor>&, Backend)>;
using BackendForwardFunc = std::function<std::vector<Tensor>(
    zemi::NetworkView, const std::vector<Tensor>&, const std::map<int64_t, Tensor>&, Backend,
    const Device&, uint8_t, uint64_t)>;

// What a backend made to run one operation, or a chain of operations as one:
// its kernels, with what they took of the operations' attributes, types and
// parameter data when they were made. Whoever holds it runs exactly that. A
// session's step holds what was made for it, so that what is made later for
// the same operations (by another session or a script on the same backend,
// or by the backend itself) never changes what the step computes; what was
// made from the same sources is shared (Backend::initForward).
class OpKernels {
 public:
  virtual ~OpKernels();
};

// The front of a chain that a backend runs as one (BackendNode::fuse).
struct Fusion {
  size_t length = 0;  // operations from the front; below 2 none
  std::shared_ptr<OpKernels> kernels;
  // What decided `length`: the operations from the front that fuse read
  // (0: the whole chain asked about), and whether it read the one after them
  // for its class alone. Every chain that starts with the same operations
  // (and goes on with one of that class) gets the same.
  size_t decided_by = 0;
  bool next_by_class = false;
};

// The parameter values `op` reads: its Params inputs, in order, then those it
// holds as attributes. Its kernels are made from their data.
std::vector<zemi::Params> ParamsReadBy(const zemi::Operation& op);

// What the kernels of an operation were made from: its id, a copy of its
// attributes, the parameter values it reads (inputs and parameter
// attributes) with the versions of their data, and copies of the types of its
// inputs, its outputs and those parameter values, all taken before the
// kernels were made.
struct OpSource {
  explicit OpSource(const zemi::Operation& op);
  // Whether `op` is still what the kernels were made from, the data of its
  // parameters aside (a session keeps its copy of that until an edit): the
  // very parameter values, and attributes and types equal to the copies as
  // values, exactly (zemi::StructuralEqual::Floats::kByBits: a NaN of
  // another sign or payload, or -0.0 for 0.0, is another value). Sharing
  // kernels between sessions and a session's refresh after an edit both ask
  // this.
  bool matches(const zemi::Operation& op) const;
  // Whether the data of every parameter read is still what it was: a version
  // known then, and the same now (zemi::Params::dataVersion).
  bool sameData() const;

  int64_t op_id = -1;
  // A copy of the operation whose attributes hold copies of all they held,
  // the values they name shared: what edits in place do not reach.
  zemi::Operation attrs;
  bool comparable = true;  // false: attributes that cannot be copied; never matches
  std::vector<zemi::DataType> types;  // of the inputs, the outputs, then the parameters read
  std::vector<zemi::Params> params;  // Params inputs in order, then parameter attributes
  std::vector<uint64_t> versions;  // of the data of each of `params`
};

namespace detail {
struct KernelCache;
}  // namespace detail

class BackendNode : public NodeBase<BackendNode, Node> {
 public:
  zemi::NetworkView network_view;
  Device device;
  bool time_profile = false;
  bool snapshot = false;

  BackendNode();
  // A copy has the settings and none of what the original made.
  BackendNode(const BackendNode& other);
  ~BackendNode() override;

  // What a concrete backend does. The defaults support nothing.
  virtual bool isOpSupported(const zemi::Operation& op) const;
  // Why isOpSupported refuses `op`, in words (empty: nothing to say).
  virtual std::string refusal(const zemi::Operation& op) const { return {}; }
  // The backend's own preparation of `op` (checks, plans); the default does
  // nothing. Backend::initOp and Backend::initForward call it, then makeKernels.
  virtual void initOp(const zemi::Operation& op);
  // What runs `op`, made now from the operation, its types and its
  // parameters' data (Error when the backend cannot run it); null, the
  // default, when the backend makes nothing per operation: forwardOp runs it.
  virtual std::shared_ptr<OpKernels> makeKernels(const zemi::Operation& op) const;
  // What besides the operations its kernels are made from: process-wide
  // settings they read when made (the default: none). Kernels made under
  // other settings are never shared.
  virtual std::string kernelSettings() const { return {}; }
  // Whether `kernels` run on tensors of these types.
  virtual bool kernelsTake(const OpKernels& kernels, const std::vector<zemi::TensorType>& inputs,
                           const std::vector<zemi::TensorType>& outputs) const;
  // Computes `outputs` (allocated already) from `inputs` with `kernels`,
  // made by makeKernels for `op`; Error when they do not take these tensors.
  virtual void forwardKernels(const zemi::Operation& op, OpKernels& kernels, const std::vector<Tensor>& inputs,
                              const std::vector<Tensor>& outputs);
  // Computes `outputs` (allocated already) from `inputs` for an operation
  // that makeKernels makes nothing for.
  virtual void forwardOp(const zemi::Operation& op, const std::vector<Tensor>& inputs,
                         const std::vector<Tensor>& outputs);
  // Running operations as one, where nothing observes the values between
  // them. `chain`: operations each reading the one before's only output,
  // which nothing else reads. How many from the front the backend runs as
  // one, and what runs them, made now from the front's operations and their
  // parameters' data (the default: none); the operations after the front
  // read to decide are told in the result.
  virtual Fusion fuse(const std::vector<zemi::Operation>& chain) const;
  // Runs the front of `chain` that fuse took, with what it made: `inputs`
  // are the first operation's, then those of the later ones but the value
  // the one before wrote, in order; `outputs` (allocated) are the last one's.
  virtual void forwardFused(const std::vector<zemi::Operation>& chain, OpKernels* kernels,
                            const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs);
  // Whether the one operation of `ran` (or the chain `ran`, fused), run by
  // `kernels`, writes every element of the outputs of its last operation,
  // so that they are allocated uncleared.
  virtual bool writesWholeOutputs(const std::vector<zemi::Operation>& ran, const OpKernels* kernels) const {
    return false;
  }
  // The type an output tensor of `op` gets (the output value's by default).
  virtual zemi::TensorType outputType(const zemi::Operation& op, size_t index) const;
  // Whether a tensor of `given` type may stand for a value of `expected` type.
  virtual bool acceptsInput(const zemi::TensorType& expected, const zemi::TensorType& given) const;
  virtual void deinit() {}
  virtual void apply() {}
  // A backend of the same kind and settings for another thread, not yet bound.
  virtual ObjectRef forkNode() const;

  // Times recorded by setTimeElapses: op id -> (copy ms, compute ms).
  std::map<int64_t, std::pair<double, double>> timeElapses() const;
  void recordTimeElapses(int64_t op_id, double memcpy_ms, double hard_ms);

  // What the last Backend::initOp (or a Backend::forwardOp that had to
  // make them) made for `op`, that very operation; null when nothing.
  std::shared_ptr<OpKernels> keptKernels(const zemi::Operation& op) const;
  void keepKernels(const zemi::Operation& op, std::shared_ptr<OpKernels> kernels);

  // What runs `op` (makeKernels): what this backend made from the same
  // sources while anything still holds it, else made now. `source` (when
  // given) receives what it was made from.
  std::shared_ptr<OpKernels> sharedKernels(const zemi::Operation& op,
                                           std::shared_ptr<const OpSource>* source = nullptr) const;
  // What runs the front of `chain` as one (fuse), shared likewise: what was
  // made for the same chain of the same sources.
  Fusion sharedFusion(const std::vector<zemi::Operation>& chain) const;

 private:
  mutable std::mutex time_mutex_;
  std::map<int64_t, std::pair<double, double>> time_elapses_;
  // By op id: the operation and what was made for it. Sessions keep their
  // own, in their steps.
  mutable std::mutex kept_mutex_;
  std::map<int64_t, std::pair<zemi::Operation, std::shared_ptr<OpKernels>>> kept_;
  // What was made and is still held somewhere (never by the cache itself).
  std::shared_ptr<detail::KernelCache> cache_;
};

class Backend : public VirtualBase<Backend, Handle, BackendNode> {
 public:
  using VirtualBase::VirtualBase;
  Backend() noexcept = default;

  std::optional<OpInitFunc> getInitFunc(const zemi::Operation& op) const;
  // The function that runs `op` with what the last initOp made for it (by
  // forwardOp when nothing was).
  std::optional<OpForwardFunc> getForwardFunc(const zemi::Operation& op) const;
  std::optional<BackendForwardFunc> getForwardFunc() const;
  bool isOpSupported(const zemi::Operation& op) const;
  // Prepares `op` (BackendNode::initOp) and makes what runs it, which the
  // backend keeps for a later forwardOp of that operation.
  void initOp(const zemi::Operation& op) const;
  // Prepares `op` as initOp does and returns the function that runs exactly
  // what it has for it (BackendNode::sharedKernels), which the backend does
  // not keep (a session's step holds it); `source` (when given) receives
  // what that was made from.
  OpForwardFunc initForward(const zemi::Operation& op, std::shared_ptr<const OpSource>* source = nullptr) const;
  // Checks the inputs against the operation's values (Error naming the op
  // id, the input index and both types), allocates the outputs not given on
  // the device's default region, runs the operation with what initOp made
  // for it (made first when nothing was, or when that does not take tensors
  // of these types: the operation's types changed since) and returns the
  // outputs.
  std::vector<Tensor> forwardOp(const zemi::Operation& op, const std::vector<Tensor>& inputs,
                                const std::vector<Tensor>& outputs = {}) const;
  // forwardOp with `kernels`, made for `op` by this backend (null: what
  // makes nothing per operation, BackendNode::forwardOp).
  std::vector<Tensor> forwardKernels(const zemi::Operation& op, OpKernels* kernels,
                                     const std::vector<Tensor>& inputs,
                                     const std::vector<Tensor>& outputs = {}) const;
  // What runs a front of `chain` as one (BackendNode::sharedFusion).
  Fusion fuse(const std::vector<zemi::Operation>& chain) const;
  // Allocates the last operation's outputs and runs the chain as fuse took
  // it, with what fuse made.
  std::vector<Tensor> forwardFused(const std::vector<zemi::Operation>& chain, OpKernels* kernels,
                                   const std::vector<Tensor>& inputs) const;
  // Binds the view and the device and initialises every operation of the
  // view the backend supports.
  void init(const zemi::NetworkView& network_view, const Device& device) const;
  // Binds only; the caller initialises the operations it assigns.
  void bind(const zemi::NetworkView& network_view, const Device& device) const;
  void deinit() const;
  void apply() const;
  void enableTimeProfile(bool enable) const;
  void setTimeElapses(int64_t op_id, double memcpy_time, double hard_time) const;
  Backend fork() const;
  Backend& setDevice(Device device);

  // Concrete backends register a maker under their node's type key while
  // their library loads, where nothing may throw: the first maker of a key
  // stays, a later one is refused (false) and listed by LoadProblems.
  static bool RegisterType(const std::string& type_key, std::function<Backend()> make) noexcept;
  static std::vector<std::string> LoadProblems();
  // A new backend of that type; Error (code 11010) "type_key: {} is NOT a
  // Backend Type" when the key names no backend.
  static Backend MakeByTypeKey(const std::string& type_key);
};

// Whether two tensor types describe the same data: equal shapes and the same
// element type (both empty counts as the same; quantized types of equal
// fields are the same).
bool SameTensorType(const zemi::TensorType& a, const zemi::TensorType& b);

// How a tensor of type `given` becomes one for a value of type `expected`, in
// words to add to the refusal (empty: no conversion helps).
std::string ConversionHint(const zemi::TensorType& expected, const zemi::TensorType& given);

}  // namespace qorm
}  // namespace orvane
