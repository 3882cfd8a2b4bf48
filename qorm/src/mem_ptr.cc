// Memory pointers: construction, arithmetic, comparison and bounded text.
#include "orvane-qorm/core/mem_ptr.h"

#include <cstring>
#include <limits>

namespace orvane {
namespace qorm {

// The final return covers values outside the three enumerators.
const char* PtrTypeName(PtrType type) {
  switch (type) {
    case PtrType::CPTR:
      return "CPTR";
    case PtrType::ADDR:
      return "ADDR";
    case PtrType::BOTH:
      return "BOTH";
  }
  return "unknown";
}

MemPtrNode::~MemPtrNode() = default;

// Gives access to the keeper only while this node is its sole owner. The result is nullptr when
// the keeper is empty or shared.
std::shared_ptr<void>* MemPtrNode::soleKeeper() {
  return keeper != nullptr && keeper.use_count() == 1 ? &keeper : nullptr;
}

namespace {

// Every constructor and NullPtr build their node through this one function.
MemPtr makePtr(uint64_t cptr, uint64_t addr, PtrType type, std::optional<MemBlock> block,
               std::shared_ptr<void> keeper) {
  MemPtr ptr = zemi::MakeHandle<MemPtr>();
  MemPtrNode* node = ptr.get();
  node->cptr = cptr;
  node->addr = addr;
  node->ptype = type;
  node->block = block;
  node->keeper = std::move(keeper);
  return ptr;
}

uint64_t bits(void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// A BOTH pointer counts as having both a host pointer and an address.
bool hasHost(PtrType type) { return type != PtrType::ADDR; }
bool hasAddr(PtrType type) { return type != PtrType::CPTR; }

// `value` moved by `n` up (or down); Error when it leaves 0 ... 2^64 - 1.
uint64_t moved(uint64_t value, uint64_t n, bool up, const char* word) {
  uint64_t result = 0;
  const bool overflow =
      up ? __builtin_add_overflow(value, n, &result) : __builtin_sub_overflow(value, n, &result);
  ORVANE_CHECK(!overflow, "moving the {} {:#x} by {}{} leaves 0 ... 2^64 - 1", word, value,
               up ? "+" : "-", n);
  return result;
}

// Only the fields the pointer's type carries are moved. A BOTH pointer at cptr 0x1000, addr 0x8000
// plus 0x10 gives 0x1010 and 0x8010. The block and keeper are copied, so bytesToBlockEnd still
// measures against the same block.
MemPtr offsetBy(const MemPtr& p, uint64_t n, bool up) {
  const MemPtrNode* node = p.operator->();
  const uint64_t cptr = hasHost(node->ptype) ? moved(node->cptr, n, up, "host pointer") : node->cptr;
  const uint64_t addr = hasAddr(node->ptype) ? moved(node->addr, n, up, "address") : node->addr;
  // A copy: it points into what `p` points into, and holds it alike.
  MemPtr result = zemi::MakeHandle<MemPtr>(*node);
  result->cptr = cptr;
  result->addr = addr;
  return result;
}

// The word two pointers of one kind are compared by.
std::pair<uint64_t, uint64_t> comparable(const MemPtr& a, const MemPtr& b) {
  const MemPtrNode* x = a.operator->();
  const MemPtrNode* y = b.operator->();
  ORVANE_CHECK(x->ptype == y->ptype, "cannot compare a {} pointer with a {} pointer",
               PtrTypeName(x->ptype), PtrTypeName(y->ptype));
  if (x->ptype == PtrType::ADDR) return {x->addr, y->addr};
  return {x->cptr, y->cptr};
}

}  // namespace

MemPtr::MemPtr(void* cptr) : MemPtr(makePtr(bits(cptr), 0, PtrType::CPTR, std::nullopt, nullptr)) {}

MemPtr::MemPtr(void* cptr, MemBlock block, std::shared_ptr<void> keeper)
    : MemPtr(makePtr(bits(cptr), 0, PtrType::CPTR, block, std::move(keeper))) {}

MemPtr::MemPtr(void* cptr, uint64_t addr)
    : MemPtr(makePtr(bits(cptr), addr, PtrType::BOTH, std::nullopt, nullptr)) {}

MemPtr::MemPtr(void* cptr, uint64_t addr, MemBlock block, std::shared_ptr<void> keeper)
    : MemPtr(makePtr(bits(cptr), addr, PtrType::BOTH, block, std::move(keeper))) {}

MemPtr::MemPtr(uint64_t addr) : MemPtr(makePtr(0, addr, PtrType::ADDR, std::nullopt, nullptr)) {}

MemPtr MemPtr::NullPtr() { return makePtr(0, 0, PtrType::CPTR, std::nullopt, nullptr); }

// Both fields must be zero, so an ADDR pointer at address 0 also counts as null.
bool MemPtr::isNull() const {
  const MemPtrNode* node = (*this).operator->();
  return node->cptr == 0 && node->addr == 0;
}

PtrType MemPtr::ptype() const { return (*this)->ptype; }

void* MemPtr::cptr() const {
  const MemPtrNode* node = (*this).operator->();
  ORVANE_CHECK(node->ptype != PtrType::ADDR, "an ADDR pointer has no host pointer");
  return reinterpret_cast<void*>(static_cast<uintptr_t>(node->cptr));
}

uint64_t MemPtr::addr() const {
  const MemPtrNode* node = (*this).operator->();
  ORVANE_CHECK(node->ptype != PtrType::CPTR, "a CPTR pointer has no physical address");
  return node->addr;
}

// `cptr` may equal the block's end, giving 0 bytes. For a block at 0x1000 of size 0x40, a cptr of
// 0x1030 leaves 0x10 bytes.
uint64_t MemPtr::bytesToBlockEnd() const {
  const MemPtrNode* node = (*this).operator->();
  ORVANE_CHECK(node->ptype != PtrType::ADDR, "an ADDR pointer has no host pointer");
  ORVANE_CHECK(node->block.has_value(),
               "the host pointer {:#x} lies in no known memory block, so it cannot be read",
               node->cptr);
  const MemBlock& block = *node->block;
  ORVANE_CHECK(node->cptr >= block.begin && node->cptr - block.begin <= block.size,
               "the host pointer {:#x} lies outside its memory block [{:#x}, +{})", node->cptr,
               block.begin, block.size);
  return block.size - (node->cptr - block.begin);
}

// A null host pointer gives nullopt. Otherwise the search for the terminating zero stays within
// the block, so it never reads past it. An empty remainder, or one without a zero byte, raises an
// error.
std::optional<std::string_view> MemPtr::text() const {
  const MemPtrNode* node = (*this).operator->();
  ORVANE_CHECK(node->ptype != PtrType::ADDR, "an ADDR pointer has no host pointer");
  if (node->cptr == 0) return std::nullopt;
  const uint64_t room = bytesToBlockEnd();
  const char* start = static_cast<const char*>(cptr());
  const void* zero = room == 0 ? nullptr : std::memchr(start, 0, room);
  ORVANE_CHECK(zero != nullptr, "no zero byte between the host pointer and the end of its block");
  return std::string_view(start, static_cast<const char*>(zero) - start);
}

MemPtr operator+(const MemPtr& p, uint64_t n) { return offsetBy(p, n, true); }
MemPtr operator+(uint64_t n, const MemPtr& p) { return offsetBy(p, n, true); }
MemPtr operator-(const MemPtr& p, uint64_t n) { return offsetBy(p, n, false); }

// Returns x minus y as a signed value. A negative distance of 2^63 still fits: x = 0, y = 2^63
// gives magnitude limit + 1, which maps to INT64_MIN directly because negating it as int64_t would
// overflow.
int64_t operator-(const MemPtr& a, const MemPtr& b) {
  const auto [x, y] = comparable(a, b);
  const uint64_t magnitude = x >= y ? x - y : y - x;
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  ORVANE_CHECK(x >= y ? magnitude <= limit : magnitude <= limit + 1,
               "the distance of {:#x} and {:#x} does not fit a signed 64-bit integer", x, y);
  return x >= y ? static_cast<int64_t>(magnitude)
                : (magnitude == limit + 1 ? std::numeric_limits<int64_t>::min()
                                          : -static_cast<int64_t>(magnitude));
}

// The ordering uses only the word chosen by `comparable`. Block and keeper do not affect it.
bool operator<(const MemPtr& a, const MemPtr& b) {
  const auto [x, y] = comparable(a, b);
  return x < y;
}
bool operator<=(const MemPtr& a, const MemPtr& b) {
  const auto [x, y] = comparable(a, b);
  return x <= y;
}
bool operator>(const MemPtr& a, const MemPtr& b) {
  const auto [x, y] = comparable(a, b);
  return x > y;
}
bool operator>=(const MemPtr& a, const MemPtr& b) {
  const auto [x, y] = comparable(a, b);
  return x >= y;
}

}  // namespace qorm
}  // namespace orvane
