// The host: one device and one memory region of real process memory, both
// living as long as the process.
#pragma once

#include "orvane-qorm/core/device.h"

namespace orvane {
namespace qorm {

class HostMemRegionNode : public NodeBase<HostMemRegionNode, MemRegionNode> {
 public:
  HostMemRegionNode();
  // A region of host memory under another name (emulated devices).
  explicit HostMemRegionNode(std::string name);
  ~HostMemRegionNode() override;
  RegionAllocation allocate(uint64_t byte_size, uint64_t alignment) override;
};

// While one lives, host memory the calling thread allocates is handed out as
// it is, not cleared first: for outputs a kernel writes whole before anything
// reads them (clearing them would cost a pass over memory of its own).
class UnclearedHostMemory {
 public:
  UnclearedHostMemory();
  ~UnclearedHostMemory();
  UnclearedHostMemory(const UnclearedHostMemory&) = delete;
  UnclearedHostMemory& operator=(const UnclearedHostMemory&) = delete;

 private:
  bool before_;
};

class HostMemRegion : public HandleBase<HostMemRegion, MemRegion, HostMemRegionNode> {
 public:
  using HandleBase::HandleBase;
  HostMemRegion() noexcept = default;
};

class HostDeviceNode : public NodeBase<HostDeviceNode, DeviceNode> {
 public:
  HostDeviceNode();
  explicit HostDeviceNode(std::string name);
  ~HostDeviceNode() override;
  void reset(int32_t level) override {}
  bool check(int32_t level) override { return true; }
  std::unordered_map<std::string, std::string> version() override;
};

class HostDevice : public HandleBase<HostDevice, Device, HostDeviceNode> {
 public:
  using HandleBase::HandleBase;
  HostDevice() noexcept = default;

  // The process's host device and its memory region ("host").
  static const HostDevice& Default();
  static const HostMemRegion& MemRegion();
};

}  // namespace qorm
}  // namespace orvane
