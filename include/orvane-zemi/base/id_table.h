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
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane {
namespace zemi {

// The process's secret that ids from outside are mixed with before they are
// hashed: drawn once, with the key of HashText (map.h), by liborvane_zemi, so
// every module of the process has the same.
uint64_t IdTableSeed() noexcept;

// `id` and `seed` mixed (splitmix64's finaliser): with the secret seed, a
// hash of ids that the ids' source cannot aim at one place; with 0, a hash of
// addresses, which no one chooses.
inline uint64_t MixId(int64_t id, uint64_t seed) {
  uint64_t x = static_cast<uint64_t>(id) + seed;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The hash of the standard tables keyed by ids that may come from files.
// std::hash (the id itself) would let a file choose ids that share a bucket
// and make reading it take quadratic time; mixing every id would scatter the
// usual ids, which count up, over the table. So ids keep their order within
// runs of 4096, and each run is moved by a secret amount of its own (MixId
// of its number): a file can put only the ids of one run in a bucket of its
// choice.
struct IdHash {
  std::size_t operator()(int64_t id) const noexcept {
    return static_cast<std::size_t>(static_cast<uint64_t>(id) + MixId(id >> 12, seed));
  }
  uint64_t seed = IdTableSeed();
};

// A standard table keyed by ids that may come from files.
template <typename V>
using IdMap = std::unordered_map<int64_t, V, IdHash>;

// Backward-shift erasure from an open-addressing table of linear probing
// whose places are `mask` + 1 (a power of two): `hole` is the place just
// emptied; every later entry of its run whose home is not between the hole
// and itself moves into the hole (`move(from, to)`), which moves on to where
// it came from. `used(i)` tells whether place i holds an entry, `home(i)` the
// home of that entry. Returns the place left empty.
template <typename Used, typename Home, typename Move>
std::size_t ShiftBack(std::size_t hole, std::size_t mask, Used&& used, Home&& home, Move&& move) {
  for (std::size_t j = (hole + 1) & mask; used(j); j = (j + 1) & mask) {
    const std::size_t h = home(j);
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    move(j, hole);
    hole = j;
  }
  return hole;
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
    const std::size_t hole = ShiftBack(
        i, slots_.size() - 1, [&](std::size_t j) { return slots_[j].used; },
        [&](std::size_t j) { return home(slots_[j].id); },
        [&](std::size_t from, std::size_t to) { slots_[to] = slots_[from]; });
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
    while (slots_.size() < placesFor(count)) grow();
  }
  // The places a table of `count` entries takes at least: a power of two,
  // at least 16, at most 3/4 used (from 4/3 to 8/3 places per entry, twice
  // that while it grows).
  static std::size_t placesFor(std::size_t count) {
    std::size_t places = 16;
    while (count * 4 > places * 3) places *= 2;
    return places;
  }
  // The bytes of one place of the table.
  static constexpr std::size_t placeBytes() { return sizeof(Slot); }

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
