// A hash table from 64-bit ids to 64-bit numbers in one contiguous array:
// open addressing with linear probing, erase by shifting back the entries
// that follow. Ids may come from files: the capacity follows the number of
// entries, never an id, and an id is mixed with a secret of the process
// before it is hashed, so a file cannot hold ids chosen to share a home (one
// long run of probes, which would make reading it take time quadratic in
// its size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace orvane {
namespace zemi {

// The secret every IdTable of the process mixes its ids with; made once.
inline uint64_t IdTableSeed() {
  static const uint64_t seed = [] {
    std::random_device source;
    return (uint64_t{source()} << 32) ^ uint64_t{source()};
  }();
  return seed;
}

// `id` and `seed` mixed (splitmix64's finaliser): with the secret seed, a
// hash of ids that the ids' source cannot aim at one place.
inline uint64_t MixId(int64_t id, uint64_t seed = IdTableSeed()) {
  uint64_t x = static_cast<uint64_t>(id) + seed;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

class IdTable {
 public:
  // The number stored for `id`, nullptr when absent. Valid until the next
  // insertion or erasure.
  int64_t* find(int64_t id) { return const_cast<int64_t*>(static_cast<const IdTable*>(this)->find(id)); }
  const int64_t* find(int64_t id) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(id);; i = next(i)) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.id == id) return &s.number;
    }
  }
  bool contains(int64_t id) const { return find(id) != nullptr; }

  // Stores `number` for `id`; false (and nothing changed) when `id` is there.
  bool insert(int64_t id, int64_t number) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    std::size_t i = home(id);
    for (; slots_[i].used; i = next(i)) {
      if (slots_[i].id == id) return false;
    }
    slots_[i] = Slot{id, number, true};
    ++size_;
    return true;
  }

  // Removes `id`; false when absent.
  bool erase(int64_t id) {
    if (size_ == 0) return false;
    std::size_t i = home(id);
    for (; slots_[i].used; i = next(i)) {
      if (slots_[i].id == id) break;
    }
    if (!slots_[i].used) return false;
    // Backward shift: every later entry of the run whose home is not between
    // the hole and itself moves into the hole.
    std::size_t hole = i;
    for (std::size_t j = next(i); slots_[j].used; j = next(j)) {
      const std::size_t h = home(slots_[j].id);
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole].used = false;
    --size_;
    return true;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    slots_.clear();
    size_ = 0;
  }
  void reserve(std::size_t count) {
    while (count * 4 > slots_.size() * 3) grow();
  }

  // Calls f(id, number&) for every entry, in no particular order.
  template <typename F>
  void forEach(F&& f) {
    for (Slot& s : slots_) {
      if (s.used) f(s.id, s.number);
    }
  }
  template <typename F>
  void forEach(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.used) f(s.id, static_cast<const int64_t&>(s.number));
    }
  }

 private:
  struct Slot {
    int64_t id = 0;
    int64_t number = 0;
    bool used = false;
  };

  std::size_t home(int64_t id) const {
    return static_cast<std::size_t>(MixId(id, seed_)) & (slots_.size() - 1);
  }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    size_ = 0;
    for (const Slot& s : old) {
      if (s.used) insert(s.id, s.number);
    }
  }

  std::vector<Slot> slots_;  // a power of two long, at most 3/4 used
  std::size_t size_ = 0;
  uint64_t seed_ = IdTableSeed();
};

}  // namespace zemi
}  // namespace orvane
