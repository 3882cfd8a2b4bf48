// The host backend: runs operations on the CPU through the host kernels, and
// an emulated CUDA device whose memory is host memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "orvane-qorm/core/backend.h"
#include "orvane-qorm/core/host.h"

namespace orvane {
namespace ambra {
class Kernel;
struct KTensor;
}  // namespace ambra

namespace qorm {

class AmbraNode : public NodeBase<AmbraNode, BackendNode> {
 public:
  // With fakeQF, quantized results are neither rounded nor saturated: they
  // keep their scales and zero points, stored as FP32 codes.
  bool fakeQF = false;

  AmbraNode() = default;
  AmbraNode(const AmbraNode& other);
  ~AmbraNode() override;

  bool isOpSupported(const zemi::Operation& op) const override;
  // Makes the kernels of `op` (prepare) and keeps them for its runs.
  void initOp(const zemi::Operation& op) override;
  void forwardOp(const zemi::Operation& op, const std::vector<Tensor>& inputs,
                 const std::vector<Tensor>& outputs) override;
  // A convolution or matrix product with the activations and adds after it,
  // as one library primitive (kernels/fusion.h).
  size_t fuse(const std::vector<zemi::Operation>& chain) override;
  void forwardFused(const std::vector<zemi::Operation>& chain, const std::vector<Tensor>& inputs,
                    const std::vector<Tensor>& outputs) override;
  zemi::TensorType outputType(const zemi::Operation& op, size_t index) const override;
  // When the kernel prepared for the operation (or the fused chain) says so
  // and, for one operation, no value is quantized.
  bool writesWholeOutputs(const std::vector<zemi::Operation>& ran) override;
  bool acceptsInput(const zemi::TensorType& expected, const zemi::TensorType& given) const override;
  ObjectRef forkNode() const override;

  struct Prepared;
  struct Fused;

  // Everything initOp does before it keeps the kernels: the operation's
  // declared types, its requantization scales and the steps of its quantized
  // values checked, and its kernels made. Error when any refuses `op`: an
  // operation isOpSupported takes is served by the host backend exactly when
  // this passes (the adapter's served check asks it, and drops the kernels).
  // Binds nothing and keeps nothing.
  std::shared_ptr<Prepared> prepare(const zemi::Operation& op) const;

 private:
  // The kernels of `op` for the tensors viewed as `in` and `out`: made anew
  // when the operation's types changed since they were made; Error when no
  // kernel of its types takes them.
  std::shared_ptr<Prepared> preparedFor(const zemi::Operation& op, const std::vector<ambra::KTensor>& in,
                                        const std::vector<ambra::KTensor>& out);
  std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<Prepared>> ops_;  // by op id
  std::map<std::vector<int64_t>, std::shared_ptr<Fused>> fused_;  // by the op ids run as one
};

class Ambra : public HandleBase<Ambra, Backend, AmbraNode> {
 public:
  using HandleBase::HandleBase;
  Ambra() noexcept = default;

  void setFakeQf(bool fake_qf) const { (*this)->fakeQF = fake_qf; }
  bool getFakeQf() const { return (*this)->fakeQF; }
  // The threads the host kernels use (process-wide, default 4); n >= 1.
  static void setThreadsNum(int32_t num_threads);
  static int32_t getThreadsNum();
};

// The emulated CUDA device: process-wide, its one memory region "cuda" over
// host memory. Nothing here drives a GPU.
class CudaMemRegionNode : public NodeBase<CudaMemRegionNode, HostMemRegionNode> {
 public:
  CudaMemRegionNode();
};

class CudaMemRegion : public HandleBase<CudaMemRegion, MemRegion, CudaMemRegionNode> {
 public:
  using HandleBase::HandleBase;
  CudaMemRegion() noexcept = default;
};

class CudaDeviceNode : public NodeBase<CudaDeviceNode, HostDeviceNode> {
 public:
  CudaDeviceNode();
  bool check(int32_t level) override;
  std::unordered_map<std::string, std::string> version() override;
};

class CudaDevice : public HandleBase<CudaDevice, Device, CudaDeviceNode> {
 public:
  using HandleBase::HandleBase;
  CudaDevice() noexcept = default;
  static CudaDevice& Default();
  static CudaMemRegion& MemRegion();
};

}  // namespace qorm
}  // namespace orvane
