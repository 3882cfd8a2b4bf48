// The host device and its memory region: real process memory.
#include "orvane-qorm/core/host.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane-zemi/version.h"

namespace orvane {
namespace qorm {

namespace {

// Whether the calling thread's allocations are left uncleared.
thread_local bool t_uncleared = false;

// Below this size (and alignment) memory comes from calloc; above it from
// anonymous mappings, which the system hands out zero-filled without touching.
constexpr uint64_t kMapThreshold = 1 << 20;
constexpr uint64_t kCallocAlignment = alignof(std::max_align_t);

// Released mappings are kept for the next allocation of the same length
// (a session allocates the same outputs on every forward): the first write to
// a fresh mapping faults in every page, which costs far more than clearing
// pages already mapped, above all in a virtual machine. At most kKeptBytes
// are kept, none longer than kKeptLength; when a new one does not fit, those
// kept longest are unmapped first (the mappings of a session that ended must
// not keep the next one from reusing its own). A reused mapping is cleared,
// so every allocation reads as zeros.
constexpr uint64_t kKeptBytes = uint64_t{256} << 20;
constexpr uint64_t kKeptLength = uint64_t{64} << 20;

class KeptMappings {
 public:
  // A kept mapping of `length` bytes, cleared (unless the thread's
  // allocations are left uncleared); nullptr when none is kept.
  void* take(uint64_t length) {
    void* base = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The most recently kept of that length.
      for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->first != length) continue;
        base = it->second;
        kept_.erase(std::next(it).base());
        bytes_ -= length;
        break;
      }
    }
    if (base != nullptr && !t_uncleared) std::memset(base, 0, length);
    return base;
  }

  // Keeps the mapping, unmapping the oldest kept ones it needs room from.
  void give(void* base, uint64_t length) {
    if (length > kKeptLength) {
      munmap(base, length);
      return;
    }
    std::vector<std::pair<uint64_t, void*>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (bytes_ + length > kKeptBytes && !kept_.empty()) {
        dropped.push_back(kept_.front());
        bytes_ -= kept_.front().first;
        kept_.pop_front();
      }
      kept_.emplace_back(length, base);
      bytes_ += length;
    }
    for (const auto& [old_length, old_base] : dropped) munmap(old_base, old_length);
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<uint64_t, void*>> kept_;  // oldest first
  uint64_t bytes_ = 0;
};

// Lives until the process ends (chunks may be released during exit).
KeptMappings& keptMappings() {
  static auto* instance = new KeptMappings();
  return *instance;
}

RegionAllocation allocateHost(uint64_t byte_size, uint64_t alignment) {
  if (byte_size < kMapThreshold && alignment <= kCallocAlignment) {
    void* p = t_uncleared ? std::malloc(std::max<uint64_t>(byte_size, 1)) : std::calloc(1, byte_size);
    ORVANE_CHECK(p != nullptr, "cannot allocate {} bytes of host memory", byte_size);
    const MemBlock block{reinterpret_cast<uintptr_t>(p), byte_size};
    return {MemPtr(p, block), [p] { std::free(p); }};
  }
  uint64_t length = 0;
  const uint64_t slack = alignment > kCallocAlignment ? alignment : 0;
  ORVANE_CHECK(!__builtin_add_overflow(byte_size, slack, &length) && length < (1ULL << 62),
               "cannot allocate {} bytes of host memory aligned to {}", byte_size, alignment);
  void* base = keptMappings().take(length);
  if (base == nullptr) {
    base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ORVANE_CHECK(base != MAP_FAILED, "cannot allocate {} bytes of host memory aligned to {}",
                 byte_size, alignment);
  }
  const uintptr_t start = reinterpret_cast<uintptr_t>(base);
  const uintptr_t aligned = (start + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
  void* p = reinterpret_cast<void*>(aligned);
  const MemBlock block{aligned, byte_size};
  return {MemPtr(p, block), [base, length] { keptMappings().give(base, length); }};
}

}  // namespace

UnclearedHostMemory::UnclearedHostMemory() : before_(t_uncleared) { t_uncleared = true; }
UnclearedHostMemory::~UnclearedHostMemory() { t_uncleared = before_; }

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
