// Memory managers, regions and chunks: allocation, bookkeeping, bounded copies
// and the one release of every chunk's memory.
#include "orvane-qorm/core/memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "orvane-qorm/core/device.h"
#include "orvane-zemi/base/string.h"
#include "orvane-zemi/core/data.h"

namespace orvane {
namespace qorm {
namespace detail {

// The memory of a chunk: given back when the last hold on it goes (the
// chunk's release, or the last view over it that outlived the release).
struct MemoryHold {
  // Goes after the destructor's body: what it holds (a Python buffer it
  // points into) outlives the deleter's run.
  MemPtr begin;
  std::function<void()> release_memory;  // allocated memory
  Deleter deleter;                       // caller memory

  ~MemoryHold() {
    try {
      if (release_memory) release_memory();
      if (deleter) deleter(begin);
    } catch (...) {
      // The memory counts as released; the deleter reports its own failure.
    }
  }
};

// What the clones of one chunk share: the memory, and the chunk's place in
// its manager.
struct ChunkShare {
  MemPtr begin;
  uint64_t byte_size = 0;
  bool auto_free = true;
  std::shared_ptr<MemoryHold> memory;  // read and reset atomically
  MemManagerNode* manager = nullptr;   // kept alive by the chunks' region
  uint64_t serial = 0;
  std::atomic<bool> released{false};
  // Under the manager's lock: the nodes over this memory, and the handle that
  // keeps a chunk without auto-free listed until free().
  std::vector<MemChunkNode*> nodes;
  ObjectRef pin;

  ~ChunkShare() { release(); }

  // Releases the chunk, once: the memory goes now, or with the last hold
  // still on it. Never throws.
  void release() noexcept {
    if (released.exchange(true)) return;
    ObjectRef pin_handle;
    if (manager != nullptr) pin_handle = manager->remove(this);
    std::atomic_store(&memory, std::shared_ptr<MemoryHold>());
  }

  std::shared_ptr<MemoryHold> hold() const { return std::atomic_load(&memory); }
};

}  // namespace detail

using detail::ChunkShare;
using detail::MemoryHold;

// ---------------------------------------------------------------------------
// DeviceLink

void DeviceLink::attach(DeviceNode* device) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_ = device;
}

void DeviceLink::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  device_ = nullptr;
}

Device DeviceLink::device(const std::string& what) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A device whose count already reached zero is being destroyed: it is gone.
  ORVANE_CHECK(device_ != nullptr && device_->tryIncRef(), "the device of {} is closed", what);
  Device result = zemi::UncheckedCast<Device>(ObjectRef(device_));
  device_->decRef();  // the count taken above; `result` holds its own
  return result;
}

// ---------------------------------------------------------------------------
// MemManager

MemManagerNode::MemManagerNode(std::string region_name) : region_name_(std::move(region_name)) {}
MemManagerNode::~MemManagerNode() = default;

void MemManagerNode::add(ChunkShare* share, const MemChunk& chunk) {
  std::lock_guard<std::mutex> lock(mutex_);
  share->manager = this;
  share->serial = next_serial_++;
  share->nodes.push_back(chunk.get());
  if (!share->auto_free) share->pin = chunk;
  chunks_.emplace(share->serial, share);
}

ObjectRef MemManagerNode::remove(ChunkShare* share) {
  std::lock_guard<std::mutex> lock(mutex_);
  chunks_.erase(share->serial);
  return std::move(share->pin);
}

namespace {

// A counted handle to one of the share's nodes that is not being destroyed;
// empty when all are. Call under the manager's lock.
MemChunk liveNode(const ChunkShare& share) {
  for (MemChunkNode* node : share.nodes) {
    if (node->tryIncRef()) {
      MemChunk chunk = zemi::UncheckedCast<MemChunk>(ObjectRef(node));
      node->decRef();
      return chunk;
    }
  }
  return MemChunk();
}

bool sameStart(const MemPtr& a, const MemPtr& b) {
  if (!a.defined() || !b.defined()) return a.defined() == b.defined();
  return a->ptype == b->ptype && a->cptr == b->cptr && a->addr == b->addr;
}

}  // namespace

std::vector<MemChunk> MemManagerNode::getAllMemChunk() const {
  std::vector<MemChunk> result;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : chunks_) {
    MemChunk chunk = liveNode(*entry.second);
    if (chunk.defined()) result.push_back(std::move(chunk));
  }
  return result;
}

MemChunk MemManagerNode::getMemChunk(const MemPtr& ptr, uint64_t byte_size) const {
  ptr.operator->();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : chunks_) {
    const ChunkShare& share = *entry.second;
    if (share.byte_size == byte_size && sameStart(share.begin, ptr)) {
      MemChunk chunk = liveNode(share);
      if (chunk.defined()) return chunk;
    }
  }
  return MemChunk();
}

uint64_t MemManagerNode::chunkCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chunks_.size();
}

uint64_t MemManagerNode::chunkBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t total = 0;
  for (const auto& entry : chunks_) total += entry.second->byte_size;
  return total;
}

std::map<std::string, ObjectRef> MemManagerNode::getMemRegionInfo() const {
  return {
      {"chunk_bytes", zemi::IntImm(static_cast<int64_t>(chunkBytes()), zemi::make_host_mem())},
      {"chunk_count", zemi::IntImm(static_cast<int64_t>(chunkCount()), zemi::make_host_mem())},
      {"name", zemi::String(region_name_)},
  };
}

std::vector<MemChunk> MemManager::getAllMemChunk() const { return (*this)->getAllMemChunk(); }

MemChunk MemManager::getMemChunk(const MemPtr& ptr, uint64_t byte_size) const {
  return (*this)->getMemChunk(ptr, byte_size);
}

std::map<std::string, ObjectRef> MemManager::getMemRegionInfo() const {
  return (*this)->getMemRegionInfo();
}

// ---------------------------------------------------------------------------
// MemRegion

MemRegionNode::MemRegionNode(std::string region_name)
    : name(std::move(region_name)), manager(zemi::MakeHandle<MemManager>(name)) {}

MemRegionNode::~MemRegionNode() = default;

namespace {

MemChunk makeChunk(const MemRegion& region, std::shared_ptr<ChunkShare> share) {
  MemChunk chunk = zemi::MakeHandle<MemChunk>();
  MemChunkNode* node = chunk.get();
  node->begin = share->begin;
  node->byte_size = share->byte_size;
  node->region = region;
  node->share = share;
  region->manager->add(share.get(), chunk);
  return chunk;
}

bool isPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

MemChunk MemRegion::malloc(uint64_t byte_size, bool auto_free, uint64_t alignment) const {
  MemRegionNode* node = (*this).operator->();
  ORVANE_CHECK(isPowerOfTwo(alignment), "the alignment {} is not a power of two", alignment);
  auto share = std::make_shared<ChunkShare>();
  share->byte_size = byte_size;
  share->auto_free = auto_free;
  auto memory = std::make_shared<MemoryHold>();
  if (byte_size == 0) {
    share->begin = MemPtr::NullPtr();
  } else {
    RegionAllocation allocation = node->allocate(byte_size, alignment);
    share->begin = std::move(allocation.begin);
    memory->release_memory = std::move(allocation.release);
  }
  memory->begin = share->begin;
  share->memory = std::move(memory);
  return makeChunk(*this, std::move(share));
}

MemChunk MemRegion::malloc(const MemPtr& begin, uint64_t byte_size, Deleter deleter,
                           bool auto_free) const {
  (*this).operator->();
  const MemPtrNode* ptr = begin.operator->();
  std::optional<MemBlock> block;
  if (ptr->ptype != PtrType::ADDR && ptr->cptr != 0) {
    if (ptr->block.has_value()) {
      ORVANE_CHECK(!ptr->block->read_only,
                   "the memory at {:#x} is read-only (a read-only buffer): no chunk is made over it",
                   ptr->cptr);
      const uint64_t room = begin.bytesToBlockEnd();
      ORVANE_CHECK(byte_size <= room,
                   "a chunk of {} bytes passes the end of the memory at its begin ({} bytes)",
                   byte_size, room);
    }
    block = MemBlock{ptr->cptr, byte_size};
  }
  auto share = std::make_shared<ChunkShare>();
  // A copy of `begin` (it holds the memory as `begin` does: while a node of
  // the chunk, a pointer taken from it or the hold of its memory lives, that
  // is past the deleter's run), with the chunk's own block.
  MemPtr chunk_begin = zemi::MakeHandle<MemPtr>(*ptr);
  chunk_begin->block = block;
  share->begin = std::move(chunk_begin);
  share->byte_size = byte_size;
  share->auto_free = auto_free;
  auto memory = std::make_shared<MemoryHold>();
  memory->begin = share->begin;
  memory->deleter = std::move(deleter);
  share->memory = std::move(memory);
  return makeChunk(*this, std::move(share));
}

Device MemRegion::device() const { return (*this)->device_link.device("region " + name()); }

MemManager MemRegion::memManager() const { return (*this)->manager; }

// ---------------------------------------------------------------------------
// MemChunk

MemChunkNode::MemChunkNode(const MemChunkNode& other)
    : NodeBase(other),
      begin(other.begin),
      byte_size(other.byte_size),
      region(other.region),
      share(other.share) {
  if (share != nullptr && share->manager != nullptr) {
    std::lock_guard<std::mutex> lock(share->manager->mutex_);
    share->nodes.push_back(this);
  }
}

MemChunkNode::~MemChunkNode() {
  if (share != nullptr && share->manager != nullptr) {
    std::lock_guard<std::mutex> lock(share->manager->mutex_);
    auto& nodes = share->nodes;
    nodes.erase(std::remove(nodes.begin(), nodes.end(), this), nodes.end());
  }
  share.reset();  // the last node over auto-free memory releases it here
}

namespace {

// Whether `node` alone holds its chunk and the chunk's memory: no clone shares
// them, the manager does not keep the chunk, and nothing holds the memory but
// the chunk and `own_hold` (when it was not released; `memory` is set to it).
// Call under the manager's lock.
bool holdsAlone(const MemChunkNode& node, std::shared_ptr<detail::MemoryHold>* memory,
                const void* own_hold = nullptr) {
  const ChunkShare& share = *node.share;
  if (node.share.use_count() != 1 || share.pin.defined()) return false;
  *memory = share.hold();
  // use_count 2: the share's hold and `memory` (3 with `own_hold`); more are
  // views over it.
  return *memory == nullptr || memory->use_count() == (memory->get() == own_hold ? 3 : 2);
}

}  // namespace

Deleter* MemChunkNode::soleDeleter() {
  if (share == nullptr || share->manager == nullptr || share->released.load()) return nullptr;
  std::lock_guard<std::mutex> lock(share->manager->mutex_);
  std::shared_ptr<detail::MemoryHold> memory;
  if (!holdsAlone(*this, &memory) || memory == nullptr || !memory->deleter) return nullptr;
  return &memory->deleter;
}

std::shared_ptr<void>* MemChunkNode::soleKeeper(const void* own_hold) {
  if (share == nullptr || share->manager == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(share->manager->mutex_);
  std::shared_ptr<detail::MemoryHold> memory;
  if (!holdsAlone(*this, &memory, own_hold)) return nullptr;
  // One begin for the node, the share and the memory hold (until the release);
  // a further count is a pointer taken from the chunk.
  if (begin.get()->refCount() != (memory == nullptr ? 2 : 3)) return nullptr;
  return begin.get()->soleKeeper();
}

std::shared_ptr<void> MemChunk::holdMemory() const {
  const MemChunkNode* node = (*this).operator->();
  std::shared_ptr<detail::MemoryHold> memory =
      node->share == nullptr ? nullptr : node->share->hold();
  ORVANE_CHECK(memory != nullptr && !node->share->released.load(), "the chunk was freed");
  return memory;
}

bool MemChunk::isReleased() const {
  const MemChunkNode* node = (*this).operator->();
  return node->share == nullptr || node->share->released.load();
}

bool MemChunk::autoFree() const {
  const MemChunkNode* node = (*this).operator->();
  return node->share == nullptr || node->share->auto_free;
}

uint8_t* MemChunk::hostRange(uint64_t offset, uint64_t byte_size) const {
  const MemChunkNode* node = (*this).operator->();
  uint64_t end = 0;
  ORVANE_CHECK(!__builtin_add_overflow(offset, byte_size, &end) && end <= node->byte_size,
               "{} bytes at offset {} pass the end of a chunk of {} bytes", byte_size, offset,
               node->byte_size);
  if (byte_size == 0) return nullptr;
  ORVANE_CHECK(!isReleased(), "the chunk was freed");
  ORVANE_CHECK(node->begin.ptype() != PtrType::ADDR,
               "the chunk lies at a physical address without a host pointer");
  return static_cast<uint8_t*>(node->begin.cptr()) + offset;
}

void MemChunk::read(void* dest, uint64_t src_offset, uint64_t byte_size) const {
  uint8_t* src = hostRange(src_offset, byte_size);
  if (byte_size != 0) std::memmove(dest, src, byte_size);
}

void MemChunk::write(uint64_t dest_offset, const void* src, uint64_t byte_size) const {
  uint8_t* dest = hostRange(dest_offset, byte_size);
  if (byte_size != 0) std::memmove(dest, src, byte_size);
}

void MemChunk::copyFrom(uint64_t dest_offset, const MemChunk& src_chunk, uint64_t src_offset,
                        uint64_t byte_size) const {
  uint8_t* dest = hostRange(dest_offset, byte_size);
  uint8_t* src = src_chunk.hostRange(src_offset, byte_size);
  if (byte_size != 0) std::memmove(dest, src, byte_size);
}

void MemChunk::free() const {
  const MemChunkNode* node = (*this).operator->();
  if (node->share != nullptr) node->share->release();
}

bool MemChunk::isOn(const MemRegion& region) const {
  const MemChunkNode* node = (*this).operator->();
  region.operator->();
  return node->region.same_as(region);
}

}  // namespace qorm
}  // namespace orvane
