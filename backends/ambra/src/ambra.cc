// The host backend over the host kernels. Quantized values are computed from
// their real values: inputs are dequantized to FP64, the float kernel runs in
// FP64, and the results are mapped back to codes exactly (quant.h: rounded
// half to even, saturated to the storage range; with fakeQF kept in FP32
// storage). An operation that carries truncation scales computes on the codes
// instead, as the hardware does (kernels/truncation.h), and so do activations
// and pools of values quantized per tensor and operations that only move
// elements (kernels/exact_codes.h), except under fakeQF.
#include "orvane-ambra/ambra.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "kernels/exact_codes.h"
#include "kernels/fusion.h"
#include "kernels/isa.h"
#include "kernels/kernel.h"
#include "kernels/truncation.h"
#include "quant.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/ops/hard_op.h"
#include "orvane-zemi/ops/requantization.h"
#include "orvane-zemi/version.h"

namespace orvane {
namespace qorm {

namespace {

using ambra::Elem;
using ambra::KTensor;
using ambra::QuantInfo;
using Clock = std::chrono::steady_clock;

}  // namespace

struct AmbraNode::Prepared : OpKernels {
  std::unique_ptr<ambra::Kernel> kernel;
  std::unique_ptr<ambra::Kernel> codes_kernel;  // on the codes, given truncation scales
  std::vector<QuantInfo> in_q, out_q;
  std::vector<bool> in_promoted, out_promoted;  // FP32 values the float kernel reads or writes in FP64
  bool any_quantized = false;
  // The types the kernels were made for: shapes, and storage elements.
  std::vector<std::vector<int64_t>> in_shapes, out_shapes;
  std::vector<std::optional<Elem>> in_storage, out_storage;

  // Whether the kernels may run on tensors viewed as `in` and `out` (in
  // their storage elements): the shapes they were made for, and the storage
  // elements where a kernel reads or writes the storage itself (every value
  // on the codes, a plain value otherwise; quantized codes are converted
  // whatever their storage).
  bool takes(const std::vector<KTensor>& in, const std::vector<KTensor>& out, bool on_codes) const {
    auto fit = [on_codes](const std::vector<KTensor>& tensors, const std::vector<std::vector<int64_t>>& shapes,
                          const std::vector<std::optional<Elem>>& storage, const std::vector<QuantInfo>& q) {
      if (tensors.size() != shapes.size()) return false;
      for (size_t i = 0; i < tensors.size(); ++i) {
        if (tensors[i].shape != shapes[i]) return false;
        if ((on_codes || !q[i].quantized) && storage[i] != tensors[i].elem) return false;
      }
      return true;
    };
    return fit(in, in_shapes, in_storage, in_q) && fit(out, out_shapes, out_storage, out_q);
  }
};

// A fused chain's kernel and the shapes it was made for (every value FP32).
struct AmbraNode::Fused : OpKernels {
  std::unique_ptr<ambra::Kernel> kernel;
  std::vector<std::vector<int64_t>> in_shapes, out_shapes;
};

namespace {

// The kernel setup of `op` with quantized types taken as FP64, and FP32 ones
// too where a value of the operation is quantized (the float kernel then
// computes in FP64); nullopt when a value has a type the kernels do not
// compute in. `promoted` (when given) receives, per input and output, whether
// its values are taken as FP64.
std::optional<ambra::KernelSetup> floatSetup(const zemi::Operation& op, std::vector<QuantInfo>* in_q,
                                             std::vector<QuantInfo>* out_q, std::vector<bool>* in_promoted = nullptr,
                                             std::vector<bool>* out_promoted = nullptr) {
  ambra::KernelSetup setup{op, {}, {}, {}, {}};
  bool any_quantized = false;
  for (const zemi::Array<zemi::Value>* values : {&op->inputs, &op->outputs}) {
    for (const zemi::Value& v : *values) {
      if (v.defined() && v.tensorType().defined()) any_quantized |= ambra::QuantOf(v.tensorType()).quantized;
    }
  }
  auto add = [any_quantized](const zemi::Array<zemi::Value>& values, std::vector<zemi::TensorType>& types,
                             std::vector<Elem>& elems, std::vector<QuantInfo>* infos, std::vector<bool>* promoted) {
    for (const zemi::Value& v : values) {
      const zemi::TensorType type = v.defined() ? v.tensorType() : zemi::TensorType();
      if (!type.defined()) return false;
      const QuantInfo q = ambra::QuantOf(type);
      if (infos != nullptr) infos->push_back(q);
      const std::optional<Elem> elem = q.quantized ? std::nullopt : ambra::ElemOf(type->element_dtype);
      if (!q.quantized && !elem) return false;
      const bool wide = q.quantized || (any_quantized && *elem == Elem::F32);
      if (promoted != nullptr) promoted->push_back(wide && !q.quantized);
      types.push_back(wide ? ambra::WithElement(type, zemi::FloatType::FP64()) : type);
      elems.push_back(wide ? Elem::F64 : *elem);
    }
    return true;
  };
  if (!add(op->inputs, setup.inputs, setup.in_elems, in_q, in_promoted) ||
      !add(op->outputs, setup.outputs, setup.out_elems, out_q, out_promoted)) {
    return std::nullopt;
  }
  return setup;
}

bool neverRun(const zemi::Operation& op) {
  return zemi::Downcast<zemi::Input>(op).defined() || zemi::Downcast<zemi::Output>(op).defined() ||
         zemi::Downcast<zemi::HardOp>(op).defined();
}


}  // namespace

AmbraNode::AmbraNode(const AmbraNode& other) : NodeBase(other), fakeQF(other.fakeQF) {}

AmbraNode::~AmbraNode() = default;

bool AmbraNode::isOpSupported(const zemi::Operation& op) const {
  if (!op.defined() || neverRun(op)) return false;
  const auto setup = floatSetup(op, nullptr, nullptr);
  return setup && ambra::KernelSupportsSetup(*setup);
}

std::string AmbraNode::refusal(const zemi::Operation& op) const {
  if (!op.defined() || isOpSupported(op)) return {};
  if (neverRun(op)) return fmt::format("the host backend does not run {}", op->typeKey());
  for (const auto& [values, what] : {std::pair{&op->inputs, "input"}, std::pair{&op->outputs, "output"}}) {
    for (size_t i = 0; i < static_cast<size_t>(values->size()); ++i) {
      const zemi::Value& v = (*values)[static_cast<int64_t>(i)];
      const zemi::TensorType type = v.defined() ? v.tensorType() : zemi::TensorType();
      if (!type.defined()) return fmt::format("its {} {} has no tensor type", what, i);
      if (ambra::QuantOf(type).quantized || ambra::ElemOf(type->element_dtype)) continue;
      return fmt::format("its {} {} (value {}) is {}, and the host backend computes no {} values", what, i, v->v_id,
                         type->toText(), type->element_dtype.defined() ? type->element_dtype->toText() : "untyped");
    }
  }
  return "the host kernels take no operation of its class and element types";
}

std::shared_ptr<AmbraNode::Prepared> AmbraNode::prepare(const zemi::Operation& op) const {
  ORVANE_CHECK(!neverRun(op), "the host backend does not run operation {} ({})", op->op_id, op->typeKey());
  // The one check of an operation that every consumer asks: the declared types (the kernels
  // index memory by them), the requantization scales, the values computed on codes, Add's
  // coefficients, and the steps of every quantized value.
  zemi::CheckComputable(op);
  auto prepared = std::make_shared<Prepared>();
  const auto setup =
      floatSetup(op, &prepared->in_q, &prepared->out_q, &prepared->in_promoted, &prepared->out_promoted);
  ORVANE_CHECK(setup.has_value(), "operation {} ({}) has a value of a type the host backend does not compute in",
               op->op_id, op->typeKey());
  for (const zemi::Value& v : op->inputs) {
    prepared->in_shapes.push_back(v.tensorType()->shape.toVector());
    prepared->in_storage.push_back(ambra::StorageElem(v.tensorType()));
  }
  for (const zemi::Value& v : op->outputs) {
    prepared->out_shapes.push_back(v.tensorType()->shape.toVector());
    prepared->out_storage.push_back(ambra::StorageElem(v.tensorType()));
  }
  prepared->kernel = ambra::MakeKernel(*setup);
  prepared->codes_kernel = ambra::MakeTruncatingKernel(op);
  if (!prepared->codes_kernel) prepared->codes_kernel = ambra::MakeExactCodesKernel(op);
  for (const QuantInfo& q : prepared->in_q) prepared->any_quantized |= q.quantized;
  for (const QuantInfo& q : prepared->out_q) prepared->any_quantized |= q.quantized;
  return prepared;
}

std::shared_ptr<OpKernels> AmbraNode::makeKernels(const zemi::Operation& op) const { return prepare(op); }

std::string AmbraNode::kernelSettings() const {
  return fmt::format("threads {}, library kernels {}, instruction set {}", ambra::ThreadCount(),
                     ambra::LibraryKernels(), static_cast<int>(ambra::WidestIsa()));
}

namespace {

// How the kernels see a tensor: its memory, storage element and shape.
KTensor hostView(const Tensor& t) {
  const zemi::TensorType& type = t.dtype();
  const std::optional<Elem> elem = ambra::StorageElem(type);
  ORVANE_CHECK(elem.has_value(), "a tensor of type {} cannot be computed on the host", type->toText());
  return KTensor{t.hostRange(0, t.byteSize()), *elem, type->shape.toVector()};
}

// The kernels made for `op` (by makeKernels), on tensors viewed as `in` and
// `out`: Error when they were made for others.
const AmbraNode::Prepared& preparedFor(const zemi::Operation& op, const OpKernels& kernels, bool fake_qf,
                                       const std::vector<KTensor>& in, const std::vector<KTensor>& out) {
  const auto* prepared = dynamic_cast<const AmbraNode::Prepared*>(&kernels);
  ORVANE_CHECK(prepared != nullptr, "operation {} ({}) was handed kernels the host backend did not make for it",
               op->op_id, op->typeKey());
  if (prepared->takes(in, out, prepared->codes_kernel && !fake_qf)) return *prepared;
  auto text = [](const std::vector<KTensor>& tensors) {
    std::string listed;
    for (const KTensor& t : tensors) {
      listed += listed.empty() ? "" : ", ";
      listed += fmt::format("{} [{}]", ambra::ElemName(t.elem), fmt::join(t.shape, ", "));
    }
    return listed;
  };
  ORVANE_THROW("operation {} ({}) cannot run on tensors of other types than its values': inputs {}, outputs {}",
               op->op_id, op->typeKey(), text(in), text(out));
}

std::vector<int64_t> shapeOf(const zemi::Value& v) { return v.tensorType()->shape.toVector(); }

}  // namespace

bool AmbraNode::kernelsTake(const OpKernels& kernels, const std::vector<zemi::TensorType>& inputs,
                            const std::vector<zemi::TensorType>& outputs) const {
  const auto* prepared = dynamic_cast<const Prepared*>(&kernels);
  if (prepared == nullptr) return false;
  auto views = [](const std::vector<zemi::TensorType>& types, std::vector<KTensor>& to) {
    for (const zemi::TensorType& type : types) {
      const std::optional<Elem> elem = type.defined() ? ambra::StorageElem(type) : std::nullopt;
      if (!elem) return false;
      to.push_back(KTensor{nullptr, *elem, type->shape.toVector()});
    }
    return true;
  };
  std::vector<KTensor> in, out;
  return views(inputs, in) && views(outputs, out) && prepared->takes(in, out, prepared->codes_kernel && !fakeQF);
}

Fusion AmbraNode::fuse(const std::vector<zemi::Operation>& chain) const {
  ambra::FusedKernel made = ambra::FuseChain(chain);
  if (!made.kernel) return {};
  auto fused = std::make_shared<Fused>();
  fused->kernel = std::move(made.kernel);
  // The inputs of the front taken but the values it joins, in order, as the caller gives them.
  for (size_t j = 0; j < made.length; ++j) {
    for (const zemi::Value& v : chain[j]->inputs) {
      if (j == 0 || !v.same_as(chain[j - 1]->outputs[0])) fused->in_shapes.push_back(shapeOf(v));
    }
  }
  for (const zemi::Value& v : chain[made.length - 1]->outputs) fused->out_shapes.push_back(shapeOf(v));
  return Fusion{made.length, std::move(fused), made.decided_by, made.next_by_class};
}

void AmbraNode::forwardFused(const std::vector<zemi::Operation>& chain, OpKernels* kernels,
                             const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs) {
  // Every value of a fused chain is FP32 (FuseChain); anything else is no tensor it was made for.
  auto view = [](const Tensor& t) {
    const zemi::TensorType& type = t.dtype();
    const std::optional<Elem> elem = ambra::ElemOf(type->element_dtype);
    return KTensor{t.hostRange(0, t.byteSize()), elem.value_or(Elem::Bool), type->shape.toVector()};
  };
  std::vector<KTensor> in, out;
  for (const Tensor& t : inputs) in.push_back(view(t));
  for (const Tensor& t : outputs) out.push_back(view(t));
  auto fit = [](const std::vector<KTensor>& tensors, const std::vector<std::vector<int64_t>>& shapes) {
    if (tensors.size() != shapes.size()) return false;
    for (size_t i = 0; i < tensors.size(); ++i) {
      if (tensors[i].elem != Elem::F32 || tensors[i].shape != shapes[i]) return false;
    }
    return true;
  };
  auto* fused = dynamic_cast<Fused*>(kernels);
  ORVANE_CHECK(fused != nullptr, "operations {} to {} were not prepared to run as one", chain.front()->op_id,
               chain.back()->op_id);
  ORVANE_CHECK(fit(in, fused->in_shapes) && fit(out, fused->out_shapes),
               "operations {} to {} no longer run as one on tensors of their types: their types changed "
               "since they were prepared",
               chain.front()->op_id, chain.back()->op_id);
  fused->kernel->run(in, out);
}

bool AmbraNode::writesWholeOutputs(const std::vector<zemi::Operation>& ran, const OpKernels* kernels) const {
  if (ran.size() > 1) {  // every value of a fused chain is FP32
    const auto* fused = dynamic_cast<const Fused*>(kernels);
    return fused != nullptr && fused->kernel->writesWholeOutputs();
  }
  const auto* found = dynamic_cast<const Prepared*>(kernels);
  if (found == nullptr) return false;
  const Prepared& prepared = *found;
  if (prepared.codes_kernel && !fakeQF) return prepared.codes_kernel->writesWholeOutputs();
  // Quantized and widened outputs are written whole from their scratch (forwardKernels).
  bool stored = true;
  for (size_t i = 0; i < prepared.out_q.size(); ++i) {
    stored = stored && (prepared.out_q[i].quantized || prepared.out_promoted[i]);
  }
  return stored || prepared.kernel->writesWholeOutputs();
}

zemi::TensorType AmbraNode::outputType(const zemi::Operation& op, size_t index) const {
  const zemi::TensorType type = BackendNode::outputType(op, index);
  if (!fakeQF || !type.defined()) return type;
  return ambra::WithFakeStorage(type);
}

bool AmbraNode::acceptsInput(const zemi::TensorType& expected, const zemi::TensorType& given) const {
  if (SameTensorType(expected, given)) return true;
  // A quantized value may come with another storage (FP32 codes under fakeQF).
  return expected.defined() && given.defined() && expected->shape.toVector() == given->shape.toVector() &&
         zemi::Downcast<zemi::QuantizedType>(expected->element_dtype).defined() &&
         zemi::Downcast<zemi::QuantizedType>(given->element_dtype).defined();
}

void AmbraNode::forwardKernels(const zemi::Operation& op, OpKernels& kernels, const std::vector<Tensor>& inputs,
                               const std::vector<Tensor>& outputs) {
  std::vector<KTensor> in_views, out_views;
  in_views.reserve(inputs.size());
  out_views.reserve(outputs.size());
  for (const Tensor& t : inputs) in_views.push_back(hostView(t));
  for (const Tensor& t : outputs) out_views.push_back(hostView(t));
  const Prepared* prepared = &preparedFor(op, kernels, fakeQF, in_views, out_views);
  if (prepared->codes_kernel && !fakeQF) {
    const auto start = Clock::now();
    prepared->codes_kernel->run(in_views, out_views);
    if (time_profile) {
      recordTimeElapses(op->op_id, 0, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return;
  }
  // The float kernel reads and writes the plain values in place, the
  // quantized ones (and the FP32 ones beside them) in FP64 scratch: real
  // values rounded once to FP64, and the results mapped back exactly.
  double copy_ms = 0;
  const auto copy_start = Clock::now();
  std::vector<ambra::Scratch> scratch;
  scratch.reserve(inputs.size() + outputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const bool quantized = prepared->in_q[i].quantized;
    if (!quantized && !prepared->in_promoted[i]) continue;
    KTensor& t = in_views[i];
    double* values = static_cast<double*>(scratch.emplace_back(t.numel() * sizeof(double)).data());
    if (quantized) {
      ambra::Dequantize(t, prepared->in_q[i], values);
    } else {
      ambra::ConvertParallel(t.data, t.elem, values, Elem::F64, t.numel());
    }
    t.data = values;
    t.elem = Elem::F64;
  }
  std::vector<KTensor> stored;  // the quantized and FP32 outputs as stored, in order
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (!prepared->out_q[i].quantized && !prepared->out_promoted[i]) continue;
    KTensor& t = out_views[i];
    stored.push_back(t);
    // Written whole by the kernel only where it says so; cleared as outputs are otherwise.
    ambra::Scratch& values = scratch.emplace_back(t.numel() * sizeof(double));
    if (!prepared->kernel->writesWholeOutputs()) std::memset(values.data(), 0, t.numel() * sizeof(double));
    t.data = values.data();
    t.elem = Elem::F64;
  }
  copy_ms += std::chrono::duration<double, std::milli>(Clock::now() - copy_start).count();
  const auto compute_start = Clock::now();
  prepared->kernel->run(in_views, out_views);
  const double compute_ms = std::chrono::duration<double, std::milli>(Clock::now() - compute_start).count();
  const auto back_start = Clock::now();
  for (size_t i = 0, k = 0; i < outputs.size(); ++i) {
    const double* values = static_cast<const double*>(out_views[i].data);
    if (prepared->out_q[i].quantized) {
      ambra::Quantize(values, prepared->out_q[i], stored[k++], fakeQF);
    } else if (prepared->out_promoted[i]) {
      const KTensor& t = stored[k++];
      ambra::ConvertParallel(values, Elem::F64, t.data, t.elem, t.numel());
    }
  }
  copy_ms += std::chrono::duration<double, std::milli>(Clock::now() - back_start).count();
  if (time_profile) recordTimeElapses(op->op_id, copy_ms, compute_ms);
}

ObjectRef AmbraNode::forkNode() const {
  Ambra copy = zemi::MakeHandle<Ambra>();
  copy->fakeQF = fakeQF;
  copy->time_profile = time_profile;
  return copy;
}

void Ambra::setThreadsNum(int32_t num_threads) { ambra::SetThreadCount(num_threads); }

int32_t Ambra::getThreadsNum() { return ambra::ThreadCount(); }

namespace {
const bool kAmbraRegistered = Backend::RegisterType(std::string(zemi::TypeKeyOf<AmbraNode>()),
                                                    [] { return Backend(zemi::MakeHandle<Ambra>()); });
}  // namespace

// ---------------------------------------------------------------------------
// The emulated CUDA device

CudaMemRegionNode::CudaMemRegionNode() : NodeBase("cuda") {}

CudaDeviceNode::CudaDeviceNode() : NodeBase("cuda") {}

bool CudaDeviceNode::check(int32_t) { return false; }

std::unordered_map<std::string, std::string> CudaDeviceNode::version() {
  return {{"device", "cuda"}, {"emulated", "true"}, {"runtime", std::string(zemi::FullVersion())}};
}

namespace {

struct Cuda {
  CudaDevice device;
  CudaMemRegion region;
  Cuda() : device(zemi::MakeHandle<CudaDevice>()), region(zemi::MakeHandle<CudaMemRegion>()) {
    device->addMemRegion(region);
  }
};

Cuda& cuda() {
  static Cuda* instance = new Cuda();  // process-wide, never destroyed
  return *instance;
}

}  // namespace

CudaDevice& CudaDevice::Default() { return cuda().device; }
CudaMemRegion& CudaDevice::MemRegion() { return cuda().region; }

}  // namespace qorm
}  // namespace orvane
