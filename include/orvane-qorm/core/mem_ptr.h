// Memory pointers: a host pointer, a device (physical) address, or both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "orvane-zemi/base/object.h"

namespace orvane {
namespace qorm {

using zemi::Handle;
using zemi::HandleBase;
using zemi::Node;
using zemi::NodeBase;
using zemi::ObjectRef;

enum class PtrType : int32_t {
  CPTR = 0,  // a host pointer only
  ADDR = 1,  // a physical address only
  BOTH = 2,  // both
};

const char* PtrTypeName(PtrType type);

// The host memory block a host pointer lies in (a buffer, a chunk): `cptr()`
// text never reads past it. A pointer keeps its block through arithmetic.
// A read-only block (a read-only Python buffer such as bytes) may be read but
// never written: no chunk is made over it.
struct MemBlock {
  uint64_t begin = 0;
  uint64_t size = 0;
  bool read_only = false;
};

class MemPtrNode : public NodeBase<MemPtrNode, Node> {
 public:
  uint64_t cptr = 0;  // host pointer
  uint64_t addr = 0;  // physical address
  PtrType ptype = PtrType::CPTR;
  // Where the host pointer may be read; unset: nowhere (it was made from a
  // bare integer or by arithmetic on a null pointer).
  std::optional<MemBlock> block;
  // Keeps the memory the pointer came from alive and in place (a Python
  // buffer export, for instance) while this node, or any node copied from it,
  // lives. Every pointer made from another is such a copy (arithmetic, a
  // clone, the begin of a chunk made at it), so whatever points into the
  // memory holds it; it goes with the last of them.
  std::shared_ptr<void> keeper;

  MemPtrNode() = default;
  MemPtrNode(const MemPtrNode& other) = default;
  ~MemPtrNode() override;

  // The keeper when no other node shares it; nullptr otherwise. For garbage
  // collectors that follow what a node holds.
  std::shared_ptr<void>* soleKeeper();
};

class MemPtr : public HandleBase<MemPtr, Handle, MemPtrNode> {
 public:
  using HandleBase::HandleBase;
  MemPtr() noexcept = default;
  // A CPTR pointer; with a block, `cptr()` text may be read inside it.
  explicit MemPtr(void* cptr);
  MemPtr(void* cptr, MemBlock block, std::shared_ptr<void> keeper = nullptr);
  // A BOTH pointer.
  MemPtr(void* cptr, uint64_t addr);
  MemPtr(void* cptr, uint64_t addr, MemBlock block, std::shared_ptr<void> keeper = nullptr);
  // An ADDR pointer.
  explicit MemPtr(uint64_t addr);

  // A null CPTR pointer.
  static MemPtr NullPtr();

  // Both words zero.
  bool isNull() const;
  PtrType ptype() const;
  // The host pointer; Error for an ADDR pointer.
  void* cptr() const;
  // The physical address; Error for a CPTR pointer.
  uint64_t addr() const;
  // The zero-terminated text at the host pointer, read inside its block:
  // nullopt for a null host pointer; Error for an ADDR pointer, a pointer
  // outside its block (or without one) and a block without a zero byte after it.
  std::optional<std::string_view> text() const;
  // The bytes from the host pointer to the end of its block; Error where the
  // pointer has no block or lies outside it.
  uint64_t bytesToBlockEnd() const;
};

// Arithmetic moves every word the kind carries; a result outside
// 0 ... 2^64 - 1 raises Error.
MemPtr operator+(const MemPtr& p, uint64_t n);
MemPtr operator+(uint64_t n, const MemPtr& p);
MemPtr operator-(const MemPtr& p, uint64_t n);
// The signed distance of two pointers of one kind: host pointers for CPTR and
// BOTH, addresses for ADDR. Pointers of different kinds raise Error.
int64_t operator-(const MemPtr& a, const MemPtr& b);
bool operator<(const MemPtr& a, const MemPtr& b);
bool operator<=(const MemPtr& a, const MemPtr& b);
bool operator>(const MemPtr& a, const MemPtr& b);
bool operator>=(const MemPtr& a, const MemPtr& b);

}  // namespace qorm
}  // namespace orvane
