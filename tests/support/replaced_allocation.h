// For programs that watch their own heap (a test of what a load takes, the
// bench's allocation count): every replaceable allocation and deallocation
// function, each passing through the three functions the including file
// defines before it includes this header, once per program:
//   void* take(std::size_t n);                               // null when out of memory
//   void* takeAligned(std::size_t n, std::align_val_t align); // null likewise
//   void given(void* p);                                      // p may be null
#pragma once

#include <cstddef>
#include <new>

void* operator new(std::size_t n) {
  if (void* p = take(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = takeAligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return takeAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return takeAligned(n, a);
}
void operator delete(void* p) noexcept { given(p); }
void operator delete[](void* p) noexcept { given(p); }
void operator delete(void* p, std::size_t) noexcept { given(p); }
void operator delete[](void* p, std::size_t) noexcept { given(p); }
void operator delete(void* p, std::align_val_t) noexcept { given(p); }
void operator delete[](void* p, std::align_val_t) noexcept { given(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { given(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { given(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { given(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { given(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { given(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { given(p); }
