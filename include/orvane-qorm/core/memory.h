// Memory managers, regions and chunks.
//
// A region hands out chunks: real memory it allocates itself, or memory the
// caller provides together with a deleter. Its manager lists the live chunks in
// allocation order. A chunk's memory is released once: by `free()`, or, for an
// auto-free chunk, when the last handle to it (or to a clone of it) goes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvane-qorm/core/mem_ptr.h"

namespace orvane {
namespace qorm {

using zemi::VirtualBase;

class Device;
class DeviceNode;
class MemChunk;
class MemChunkNode;
class MemRegion;
class MemRegionNode;

// Releases caller-provided memory; called with the chunk's begin.
using Deleter = std::function<void(const MemPtr&)>;

namespace detail {
struct ChunkShare;
}  // namespace detail

// Where a node is attached to the device that owns it. The device outlives
// neither its regions' handles nor their users, so the link is not counted:
// the device cuts it when it goes.
class DeviceLink {
 public:
  void attach(DeviceNode* device);
  void detach();
  // The device; Error naming `what` when the device is gone.
  Device device(const std::string& what) const;

 private:
  mutable std::mutex mutex_;
  DeviceNode* device_ = nullptr;
};

class MemManagerNode : public NodeBase<MemManagerNode, Node> {
 public:
  explicit MemManagerNode(std::string region_name);
  ~MemManagerNode() override;

  // Every live chunk once, in allocation order.
  std::vector<MemChunk> getAllMemChunk() const;
  // The live chunk that starts exactly at `ptr` and has exactly `byte_size` bytes.
  MemChunk getMemChunk(const MemPtr& ptr, uint64_t byte_size) const;
  // Facts about the region: "chunk_bytes", "chunk_count" (IntImm) and "name" (String).
  virtual std::map<std::string, ObjectRef> getMemRegionInfo() const;
  // Number and total size of the live chunks.
  uint64_t chunkCount() const;
  uint64_t chunkBytes() const;

  const std::string& regionName() const { return region_name_; }

  // Lists a new chunk (by its region's malloc).
  void add(detail::ChunkShare* share, const MemChunk& chunk);
  // Unlists a released chunk; returns the handle that kept it listed (if any)
  // for the caller to drop outside the lock.
  ObjectRef remove(detail::ChunkShare* share);

 private:
  friend class MemChunkNode;

  std::string region_name_;
  mutable std::mutex mutex_;
  uint64_t next_serial_ = 0;
  std::map<uint64_t, detail::ChunkShare*> chunks_;  // by allocation serial
};

class MemManager : public VirtualBase<MemManager, Handle, MemManagerNode> {
 public:
  using VirtualBase::VirtualBase;
  MemManager() noexcept = default;

  std::vector<MemChunk> getAllMemChunk() const;
  MemChunk getMemChunk(const MemPtr& ptr, uint64_t byte_size) const;
  std::map<std::string, ObjectRef> getMemRegionInfo() const;
};

// Memory that a region allocated: where it begins and how to give it back.
struct RegionAllocation {
  MemPtr begin;
  std::function<void()> release;  // may be empty
};

class MemRegionNode : public NodeBase<MemRegionNode, Node> {
 public:
  explicit MemRegionNode(std::string name);
  ~MemRegionNode() override;

  // `byte_size` zero-filled bytes at a multiple of `alignment` (a power of
  // two); Error when the memory cannot be had. Never called for 0 bytes.
  virtual RegionAllocation allocate(uint64_t byte_size, uint64_t alignment) = 0;

  std::string name;
  MemManager manager;
  DeviceLink device_link;
};

class MemRegion : public VirtualBase<MemRegion, Handle, MemRegionNode> {
 public:
  using VirtualBase::VirtualBase;
  MemRegion() noexcept = default;

  // A chunk of new memory. 0 bytes give a chunk without memory.
  MemChunk malloc(uint64_t byte_size, bool auto_free = true, uint64_t alignment = 1) const;
  // A chunk over caller memory at `begin`; `deleter` (may be empty) runs once
  // with the chunk's begin when the chunk is released.
  MemChunk malloc(const MemPtr& begin, uint64_t byte_size, Deleter deleter,
                  bool auto_free = true) const;
  Device device() const;
  MemManager memManager() const;
  const std::string& name() const { return (*this)->name; }
};

class MemChunkNode : public NodeBase<MemChunkNode, Node> {
 public:
  MemChunkNode() = default;
  // A clone shares the memory and its release.
  MemChunkNode(const MemChunkNode& other);
  ~MemChunkNode() override;

  MemPtr begin;
  uint64_t byte_size = 0;
  MemRegion region;
  std::shared_ptr<detail::ChunkShare> share;  // empty for a node made by Init

  // For garbage collectors that follow what a node holds: what this node
  // alone holds, or nullptr when anything else holds it too (a clone sharing
  // the memory, a view holding it, the manager keeping the chunk until
  // free()). The deleter of the chunk's memory, while it has not run; the
  // keeper of the memory at the begin (MemPtrNode::keeper), which neither a
  // pointer taken from the chunk nor one made from the same pointer shares;
  // the memory counts as held alone too when its only other holder is
  // `own_hold` (the address of a MemChunk::holdMemory() result whose holders
  // keep the chunk's owner alive: the exports of a tensor holding the chunk).
  Deleter* soleDeleter();
  std::shared_ptr<void>* soleKeeper(const void* own_hold = nullptr);
};

class MemChunk : public HandleBase<MemChunk, Handle, MemChunkNode> {
 public:
  using HandleBase::HandleBase;
  MemChunk() noexcept = default;

  // Copies `byte_size` bytes at `src_offset` of the chunk to `dest`.
  void read(void* dest, uint64_t src_offset, uint64_t byte_size) const;
  // Copies `byte_size` bytes from `src` to `dest_offset` of the chunk.
  void write(uint64_t dest_offset, const void* src, uint64_t byte_size) const;
  // Copies between chunks (the two ranges may overlap).
  void copyFrom(uint64_t dest_offset, const MemChunk& src_chunk, uint64_t src_offset,
                uint64_t byte_size) const;
  // Releases the memory; a second call does nothing.
  void free() const;
  bool isOn(const MemRegion& region) const;
  // Released (by free()) or never holding memory (Init).
  bool isReleased() const;
  // Keeps the memory from being given back (by free() or the last handle)
  // while the result lives; Error when it is released already.
  std::shared_ptr<void> holdMemory() const;
  bool autoFree() const;

  const MemPtr& begin() const { return (*this)->begin; }
  uint64_t byteSize() const { return (*this)->byte_size; }
  const MemRegion& region() const { return (*this)->region; }

  // The host address of `byte_size` bytes at `offset`: Error when the range
  // passes the chunk, the chunk was released or has no host pointer.
  uint8_t* hostRange(uint64_t offset, uint64_t byte_size) const;
};

}  // namespace qorm
}  // namespace orvane
