// Memory types: where the data of a value lives (host memory, on-chip memory
// at an address, external memory at an address, or a memory chunk at an offset).
#pragma once

#include <cstdint>
#include <string>

#include "orvane-zemi/base/object.h"
#include "orvane-zemi/core/reflection.h"

namespace orvane {
namespace zemi {

// Abstract root of the memory-type nodes.
class MemTypeNode : public ReflectedLevelBase<MemTypeNode> {
 public:
  // The key function: the vtable and type information live in this library.
  ~MemTypeNode() override;

 protected:
  MemTypeNode() = default;
  MemTypeNode(const MemTypeNode&) = default;
};

class HostMemNode : public ReflectedNodeBase<HostMemNode, MemTypeNode> {
 public:
  std::string toText() const override;
};

class OnChipMemNode : public ReflectedNodeBase<OnChipMemNode, MemTypeNode> {
 public:
  uint64_t addr = 0;  // address in on-chip memory

  static constexpr auto kAttrs = std::make_tuple(Attr("addr", &OnChipMemNode::addr));

  std::string toText() const override;
};

class ExternalMemNode : public ReflectedNodeBase<ExternalMemNode, MemTypeNode> {
 public:
  uint64_t addr = 0;  // address in external memory

  static constexpr auto kAttrs = std::make_tuple(Attr("addr", &ExternalMemNode::addr));

  std::string toText() const override;
};

class ChunkMemNode : public ReflectedNodeBase<ChunkMemNode, MemTypeNode> {
 public:
  uint64_t chunk_id = 0;
  uint64_t offset = 0;  // offset inside the chunk

  static constexpr auto kAttrs = std::make_tuple(Attr("chunk_id", &ChunkMemNode::chunk_id),
                                                 Attr("offset", &ChunkMemNode::offset));

  std::string toText() const override;
};

class MemType : public VirtualBase<MemType, Handle, MemTypeNode> {
 public:
  using VirtualBase::VirtualBase;
  MemType() noexcept = default;
};

class HostMem : public HandleBase<HostMem, MemType, HostMemNode> {
 public:
  using HandleBase::HandleBase;
  HostMem() noexcept = default;
  // A new host-memory node (the default constructor gives an empty handle).
  static HostMem Create();
};

class OnChipMem : public HandleBase<OnChipMem, MemType, OnChipMemNode> {
 public:
  using HandleBase::HandleBase;
  OnChipMem() noexcept = default;
  explicit OnChipMem(uint64_t addr);

  // Returns this handle, so calls chain.
  OnChipMem& setAddr(uint64_t addr);
  uint64_t addr() const { return (*this)->addr; }
};

class ExternalMem : public HandleBase<ExternalMem, MemType, ExternalMemNode> {
 public:
  using HandleBase::HandleBase;
  ExternalMem() noexcept = default;
  explicit ExternalMem(uint64_t addr);

  ExternalMem& setAddr(uint64_t addr);
  uint64_t addr() const { return (*this)->addr; }
};

class ChunkMem : public HandleBase<ChunkMem, MemType, ChunkMemNode> {
 public:
  using HandleBase::HandleBase;
  ChunkMem() noexcept = default;
  ChunkMem(uint64_t chunk_id, uint64_t offset);

  ChunkMem& setAddr(uint64_t chunk_id, uint64_t offset);
  uint64_t chunkId() const { return (*this)->chunk_id; }
  uint64_t offset() const { return (*this)->offset; }
};

}  // namespace zemi
}  // namespace orvane
