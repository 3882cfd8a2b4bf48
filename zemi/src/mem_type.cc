#include "orvane-zemi/core/mem_type.h"

#include <fmt/format.h>

#include "orvane-zemi/base/visitor.h"
#include "type_reduce.h"

namespace orvane {
namespace zemi {

bool MemTypeNode::reduceBase(const Node* other, ReduceVisitor* visitor) const {
  return detail::ReduceWalk(this, other, visitor).level<MemTypeNode>().result();
}

bool HostMemNode::reduceAccept(const Node* other, ReduceVisitor* visitor) const {
  return detail::reduceOwnLevel(this, other, visitor, [](const HostMemNode&) { return true; });
}

std::string HostMemNode::toText() const { return "HostMem"; }

void OnChipMemNode::accept(AttrVisitor* visitor) { visitor->visit("addr", &addr); }

bool OnChipMemNode::reduceAccept(const Node* other, ReduceVisitor* visitor) const {
  return detail::reduceOwnLevel(this, other, visitor, [&](const OnChipMemNode& that) {
    return detail::reduceField(visitor, addr, that.addr);
  });
}

std::string OnChipMemNode::toText() const { return fmt::format("OnChipMem(addr={:#x})", addr); }

void ExternalMemNode::accept(AttrVisitor* visitor) { visitor->visit("addr", &addr); }

bool ExternalMemNode::reduceAccept(const Node* other, ReduceVisitor* visitor) const {
  return detail::reduceOwnLevel(this, other, visitor, [&](const ExternalMemNode& that) {
    return detail::reduceField(visitor, addr, that.addr);
  });
}

std::string ExternalMemNode::toText() const {
  return fmt::format("ExternalMem(addr={:#x})", addr);
}

void ChunkMemNode::accept(AttrVisitor* visitor) {
  visitor->visit("chunk_id", &chunk_id);
  visitor->visit("offset", &offset);
}

bool ChunkMemNode::reduceAccept(const Node* other, ReduceVisitor* visitor) const {
  return detail::reduceOwnLevel(this, other, visitor, [&](const ChunkMemNode& that) {
    return detail::reduceField(visitor, chunk_id, that.chunk_id) &&
           detail::reduceField(visitor, offset, that.offset);
  });
}

std::string ChunkMemNode::toText() const {
  return fmt::format("ChunkMem(chunk_id={}, offset={})", chunk_id, offset);
}

HostMem HostMem::Create() { return MakeHandle<HostMem>(); }

OnChipMem::OnChipMem(uint64_t addr) : OnChipMem(MakeHandle<OnChipMem>()) { (*this)->addr = addr; }

OnChipMem& OnChipMem::setAddr(uint64_t addr) {
  (*this)->addr = addr;
  return *this;
}

ExternalMem::ExternalMem(uint64_t addr) : ExternalMem(MakeHandle<ExternalMem>()) {
  (*this)->addr = addr;
}

ExternalMem& ExternalMem::setAddr(uint64_t addr) {
  (*this)->addr = addr;
  return *this;
}

ChunkMem::ChunkMem(uint64_t chunk_id, uint64_t offset) : ChunkMem(MakeHandle<ChunkMem>()) {
  (*this)->chunk_id = chunk_id;
  (*this)->offset = offset;
}

ChunkMem& ChunkMem::setAddr(uint64_t chunk_id, uint64_t offset) {
  ChunkMemNode* node = operator->();
  node->chunk_id = chunk_id;
  node->offset = offset;
  return *this;
}

}  // namespace zemi
}  // namespace orvane
