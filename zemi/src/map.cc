// The process's secret, the keyed hash of texts and the table of maps.
#include "orvane-zemi/base/map.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace orvane {
namespace zemi {

namespace {

// The process's secret: the key of the hash of texts and the seed ids are
// mixed with, drawn once (libsodium's generator; the system's random device
// should libsodium fail to start).
struct Secret {
  unsigned char text_key[crypto_shorthash_KEYBYTES];
  uint64_t id_seed;
};

const Secret& secret() {
  static const Secret drawn = [] {
    Secret s;
    if (sodium_init() >= 0) {
      randombytes_buf(&s, sizeof s);
    } else {
      std::random_device source;
      for (unsigned char& b : s.text_key) b = static_cast<unsigned char>(source());
      s.id_seed = (uint64_t{source()} << 32) ^ uint64_t{source()};
    }
    return s;
  }();
  return drawn;
}

}  // namespace

uint64_t IdTableSeed() noexcept { return secret().id_seed; }

uint64_t HashText(std::string_view text) noexcept {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                   secret().text_key);
  uint64_t hash;
  static_assert(sizeof hash == sizeof out, "SipHash gives 64 bits");
  std::memcpy(&hash, out, sizeof hash);
  return hash;
}

// ---------------------------------------------------------------------------
// MapTable

std::size_t MapTable::probe(const ObjectRef& key, std::size_t hash) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::size_t held = index_[i];
    if (held == 0) return i;
    const Slot& s = slots_[held - 1];
    if (s.hash == hash && ObjectPtrEqual()(s.entry.first, key)) return i;
  }
}

MapTable::const_iterator MapTable::find(const ObjectRef& key) const {
  if (live_ == 0) return end();
  const std::size_t held = index_[probe(key, ObjectPtrHash()(key))];
  if (held == 0) return end();
  return const_iterator(slots_.data() + held - 1, slots_.data() + slots_.size());
}

ObjectRef& MapTable::add(std::size_t at, const ObjectRef& key, std::size_t hash,
                         const ObjectRef& value) {
  // At most half the index is taken, counting the gaps: a probe always ends.
  if ((slots_.size() + 1) * 2 > index_.size()) {
    rehash(live_ + 1);
    at = probe(key, hash);
  }
  slots_.push_back(Slot{Entry(key, value), hash, true});
  index_[at] = slots_.size();
  ++live_;
  return slots_.back().entry.second;
}

ObjectRef& MapTable::operator[](const ObjectRef& key) {
  const std::size_t hash = ObjectPtrHash()(key);
  if (index_.empty()) rehash(1);
  const std::size_t at = probe(key, hash);
  if (index_[at] != 0) return slots_[index_[at] - 1].entry.second;
  return add(at, key, hash, ObjectRef());
}

bool MapTable::emplace(const ObjectRef& key, const ObjectRef& value) {
  const std::size_t hash = ObjectPtrHash()(key);
  if (index_.empty()) rehash(1);
  const std::size_t at = probe(key, hash);
  if (index_[at] != 0) return false;
  add(at, key, hash, value);
  return true;
}

std::size_t MapTable::erase(const ObjectRef& key) {
  if (live_ == 0) return 0;
  std::size_t hole = probe(key, ObjectPtrHash()(key));
  if (index_[hole] == 0) return 0;
  Slot& gone = slots_[index_[hole] - 1];
  gone.entry.second.reset();
  gone.entry.first.reset();
  gone.live = false;
  --live_;
  const std::size_t mask = index_.size() - 1;
  hole = ShiftBack(
      hole, mask, [&](std::size_t j) { return index_[j] != 0; },
      [&](std::size_t j) { return slots_[index_[j] - 1].hash & mask; },
      [&](std::size_t from, std::size_t to) { index_[to] = index_[from]; });
  index_[hole] = 0;
  if (slots_.size() - live_ > live_) rehash(live_);
  return 1;
}

void MapTable::clear() {
  slots_.clear();
  index_.clear();
  live_ = 0;
}

void MapTable::reserve(std::size_t entries) {
  // Room for none takes none: an empty table makes its index at its first
  // entry (a load makes many maps with no entries, each as reserved).
  if (entries == 0) return;
  if (entries <= slots_.capacity() && indexSize(entries) <= index_.size()) return;
  slots_.reserve(entries);
  if (indexSize(entries) > index_.size()) rehash(std::max(entries, live_));
}

void MapTable::rehash(std::size_t entries) {
  if (live_ != slots_.size()) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < slots_.size(); ++k) {
      if (!slots_[k].live) continue;
      if (k != kept) slots_[kept] = std::move(slots_[k]);
      ++kept;
    }
    slots_.resize(kept);
  }
  const std::size_t size = indexSize(entries);
  index_.assign(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t k = 0; k < slots_.size(); ++k) {
    std::size_t i = slots_[k].hash & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = k + 1;
  }
}

}  // namespace zemi
}  // namespace orvane
