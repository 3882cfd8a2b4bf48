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
  // A value of a type the host does not compute in (FP16 and the other
  // narrow floats), or no kernel of the class for its element types.
  std::string refusal(const zemi::Operation& op) const override;
  // The kernels of `op` (prepare).
  std::shared_ptr<OpKernels> makeKernels(const zemi::Operation& op) const override;
  // What the kernels read of the process when they are made: the thread
  // count, whether the kernel library is used, the widest instruction set.
  std::string kernelSettings() const override;
  // Whether they were made for these shapes and storage elements.
  bool kernelsTake(const OpKernels& kernels, const std::vector<zemi::TensorType>& inputs,
                   const std::vector<zemi::TensorType>& outputs) const override;
  void forwardKernels(const zemi::Operation& op, OpKernels& kernels, const std::vector<Tensor>& inputs,
                      const std::vector<Tensor>& outputs) override;
  // A convolution or matrix product with the activations and adds after it,
  // as one library primitive (kernels/fusion.h).
  Fusion fuse(const std::vector<zemi::Operation>& chain) const override;
  void forwardFused(const std::vector<zemi::Operation>& chain, OpKernels* kernels, const std::vector<Tensor>& inputs,
                    const std::vector<Tensor>& outputs) override;
  zemi::TensorType outputType(const zemi::Operation& op, size_t index) const override;
  // When the kernels (of the operation, or of the fused chain) say so and,
  // for one operation, no value is quantized.
  bool writesWholeOutputs(const std::vector<zemi::Operation>& ran, const OpKernels* kernels) const override;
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
