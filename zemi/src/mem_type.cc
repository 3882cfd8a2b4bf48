/*
 * Gives each memory-location node kind (host, on-chip, external, chunk) its text form, builds each
 * through a new handle whose fields are then written, and lets the setters change those fields in
 * place, each counting an edit and returning the handle so calls can chain.
 */
#include "orvane-zemi/core/mem_type.h"

#include <fmt/format.h>

#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/data_type.h"

namespace orvane {
namespace zemi {

MemTypeNode::~MemTypeNode() = default;

std::string HostMemNode::toText() const { return "HostMem"; }

// {:#x} prints hex with a 0x prefix: addr 4096 gives "OnChipMem(addr=0x1000)".
std::string OnChipMemNode::toText() const { return fmt::format("OnChipMem(addr={:#x})", addr); }

std::string ExternalMemNode::toText() const {
  return fmt::format("ExternalMem(addr={:#x})", addr);
}

std::string ChunkMemNode::toText() const {
  return fmt::format("ChunkMem(chunk_id={}, offset={})", chunk_id, offset);
}

HostMem HostMem::Create() { return MakeHandle<HostMem>(); }

// Construction writes the field without CountEdit; only the setters count.
OnChipMem::OnChipMem(uint64_t addr) : OnChipMem(MakeHandle<OnChipMem>()) { (*this)->addr = addr; }

OnChipMem& OnChipMem::setAddr(uint64_t addr) {
  (*this)->addr = addr;
  CountEdit();
  return *this;
}

ExternalMem::ExternalMem(uint64_t addr) : ExternalMem(MakeHandle<ExternalMem>()) {
  (*this)->addr = addr;
}

ExternalMem& ExternalMem::setAddr(uint64_t addr) {
  (*this)->addr = addr;
  CountEdit();
  return *this;
}

ChunkMem::ChunkMem(uint64_t chunk_id, uint64_t offset) : ChunkMem(MakeHandle<ChunkMem>()) {
  (*this)->chunk_id = chunk_id;
  (*this)->offset = offset;
}

// Both fields change before the single CountEdit.
ChunkMem& ChunkMem::setAddr(uint64_t chunk_id, uint64_t offset) {
  ChunkMemNode* node = operator->();
  node->chunk_id = chunk_id;
  node->offset = offset;
  CountEdit();
  return *this;
}

}  // namespace zemi
}  // namespace orvane
