// The host device and its memory region: real process memory.
#include "orvane-qorm/core/host.h"

#include <sys/mman.h>

#include <cstdlib>

#include "orvane-zemi/version.h"

namespace orvane {
namespace qorm {

namespace {

// Below this size (and alignment) memory comes from calloc; above it from
// anonymous mappings, which the system hands out zero-filled without touching.
constexpr uint64_t kMapThreshold = 1 << 20;
constexpr uint64_t kCallocAlignment = alignof(std::max_align_t);

RegionAllocation allocateHost(uint64_t byte_size, uint64_t alignment) {
  if (byte_size < kMapThreshold && alignment <= kCallocAlignment) {
    void* p = std::calloc(1, byte_size);
    ORVANE_CHECK(p != nullptr, "cannot allocate {} bytes of host memory", byte_size);
    const MemBlock block{reinterpret_cast<uintptr_t>(p), byte_size};
    return {MemPtr(p, block), [p] { std::free(p); }};
  }
  uint64_t length = 0;
  const uint64_t slack = alignment > kCallocAlignment ? alignment : 0;
  ORVANE_CHECK(!__builtin_add_overflow(byte_size, slack, &length) && length < (1ULL << 62),
               "cannot allocate {} bytes of host memory aligned to {}", byte_size, alignment);
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ORVANE_CHECK(base != MAP_FAILED, "cannot allocate {} bytes of host memory aligned to {}",
               byte_size, alignment);
  const uintptr_t start = reinterpret_cast<uintptr_t>(base);
  const uintptr_t aligned = (start + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
  void* p = reinterpret_cast<void*>(aligned);
  const MemBlock block{aligned, byte_size};
  return {MemPtr(p, block), [base, length] { munmap(base, length); }};
}

}  // namespace

HostMemRegionNode::HostMemRegionNode() : NodeBase("host") {}
HostMemRegionNode::HostMemRegionNode(std::string name) : NodeBase(std::move(name)) {}
HostMemRegionNode::~HostMemRegionNode() = default;

RegionAllocation HostMemRegionNode::allocate(uint64_t byte_size, uint64_t alignment) {
  return allocateHost(byte_size, alignment);
}

HostDeviceNode::HostDeviceNode() : NodeBase("host") {}
HostDeviceNode::HostDeviceNode(std::string name) : NodeBase(std::move(name)) {}
HostDeviceNode::~HostDeviceNode() = default;

std::unordered_map<std::string, std::string> HostDeviceNode::version() {
  return {{"device", "host"}, {"runtime", std::string(zemi::FullVersion())}};
}

namespace {

// The host device and its region live until the process ends: they are never
// destroyed, so no chunk is released (and no deleter runs) during exit.
struct Host {
  HostDevice device;
  HostMemRegion region;
  Host() : device(zemi::MakeHandle<HostDevice>()), region(zemi::MakeHandle<HostMemRegion>()) {
    device->addMemRegion(region);
  }
};

const Host& host() {
  static const Host* instance = new Host();
  return *instance;
}

}  // namespace

const HostDevice& HostDevice::Default() { return host().device; }
const HostMemRegion& HostDevice::MemRegion() { return host().region; }

}  // namespace qorm
}  // namespace orvane
