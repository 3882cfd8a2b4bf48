// Map: a counted, copy-on-write hash table between handles. String keys
// compare and hash by content, every other key by node identity.
//
// A map keeps its entries in the order their keys first came (setting a key
// again keeps its place; an erased key set again comes last), so iterating a
// map, and everything made from that (files, dicts), never depends on the
// hashes. Texts are hashed under a key the process draws at random, so texts
// from a file cannot be chosen to share a place in a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane-zemi/base/id_table.h"
#include "orvane-zemi/base/object.h"
#include "orvane-zemi/base/optional.h"
#include "orvane-zemi/base/string.h"

namespace orvane {
namespace zemi {

// SipHash-2-4 of `text` under the process's secret key, drawn at random on
// first use: the hash of every table whose text keys may come from outside.
uint64_t HashText(std::string_view text) noexcept;

// HashText for the standard tables keyed by texts.
struct TextHash {
  std::size_t operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(HashText(text));
  }
};

struct ObjectPtrHash {
  std::size_t operator()(const ObjectRef& key) const noexcept {
    if (const auto* s = dynamic_cast<const StringNode*>(key.get())) {
      return static_cast<std::size_t>(HashText(s->view()));
    }
    // Addresses are no one's choice; mixed, their low bits vary too.
    return static_cast<std::size_t>(MixId(reinterpret_cast<intptr_t>(key.get()), 0));
  }
};

struct ObjectPtrEqual {
  bool operator()(const ObjectRef& a, const ObjectRef& b) const noexcept {
    if (a.same_as(b)) return true;
    const auto* sa = dynamic_cast<const StringNode*>(a.get());
    const auto* sb = dynamic_cast<const StringNode*>(b.get());
    return sa != nullptr && sb != nullptr && sa->view() == sb->view();
  }
};

// The table of a map: its entries in order of arrival in one array, found
// through an open-addressing index of positions in it. An erased entry
// leaves a gap, closed once the gaps outnumber the entries (or the index
// grows), so erasing costs O(1) amortised wherever the entry is.
class MapTable {
  struct Slot;

 public:
  using Entry = std::pair<ObjectRef, ObjectRef>;  // key, value

  // Visits the entries in order, over the gaps.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;
    const_iterator() = default;
    const Entry& operator*() const;
    const Entry* operator->() const { return &**this; }
    const_iterator& operator++() {
      ++slot_;
      skipGaps();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return slot_ == o.slot_; }
    bool operator!=(const const_iterator& o) const { return slot_ != o.slot_; }

   private:
    friend class MapTable;
    const_iterator(const Slot* slot, const Slot* end) : slot_(slot), end_(end) { skipGaps(); }
    void skipGaps();
    const Slot* slot_ = nullptr;
    const Slot* end_ = nullptr;
  };

  std::size_t size() const noexcept { return live_; }
  bool empty() const noexcept { return live_ == 0; }
  const_iterator begin() const;
  const_iterator end() const;

  const_iterator find(const ObjectRef& key) const;
  std::size_t count(const ObjectRef& key) const { return find(key) != end() ? 1 : 0; }
  // The value of `key`; an entry with an empty value is added when absent.
  ObjectRef& operator[](const ObjectRef& key);
  // Adds the pair unless an equal key is present; whether it was added.
  bool emplace(const ObjectRef& key, const ObjectRef& value);
  // Removes the entry of `key`; how many were removed (0 or 1).
  std::size_t erase(const ObjectRef& key);
  void clear();
  // Makes room for `entries` entries in all: adding up to that many then
  // allocates nothing (for a reader that knows how many come).
  void reserve(std::size_t entries);
  // What a table that reserved room for `entries` entries holds: the bytes
  // of its array of entries and those of its index (one block each).
  static std::size_t entryBytes(std::size_t entries) { return entries * sizeof(Slot); }
  static std::size_t indexBytes(std::size_t entries) { return indexSize(entries) * sizeof(std::size_t); }

 private:
  struct Slot {
    Entry entry;  // released value first, then key
    std::size_t hash = 0;
    bool live = false;
  };

  // The index position that holds the entry of `key` (hash `hash`), or the
  // empty one where it would go.
  std::size_t probe(const ObjectRef& key, std::size_t hash) const;
  // Adds an entry known to be absent at index position `at`.
  ObjectRef& add(std::size_t at, const ObjectRef& key, std::size_t hash, const ObjectRef& value);
  // Closes the gaps and sizes the index for `entries` entries.
  void rehash(std::size_t entries);
  // The places of the index for `entries` entries: at most half taken.
  static std::size_t indexSize(std::size_t entries) {
    std::size_t size = 8;
    while (size < entries * 2) size *= 2;
    return size;
  }

  std::vector<Slot> slots_;  // in order of arrival; gaps where erased
  std::vector<std::size_t> index_;  // a power of two long: 0 empty, else slot + 1
  std::size_t live_ = 0;
};

inline const MapTable::Entry& MapTable::const_iterator::operator*() const { return slot_->entry; }

inline void MapTable::const_iterator::skipGaps() {
  while (slot_ != end_ && !slot_->live) ++slot_;
}

inline MapTable::const_iterator MapTable::begin() const {
  return const_iterator(slots_.data(), slots_.data() + slots_.size());
}

inline MapTable::const_iterator MapTable::end() const {
  return const_iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size());
}

class MapNode : public Object {
 public:
  using Table = MapTable;
  Table data;
  Object* copyNode() const override { return new MapNode(*this); }
};

template <typename K, typename V>
class Map : public ObjectRef {
 public:
  using ContainerType = MapNode;

  Map() : ObjectRef(new MapNode()) {}

  MapNode* get() const noexcept { return static_cast<MapNode*>(data_); }
  std::size_t size() const noexcept { return data_ == nullptr ? 0 : get()->data.size(); }
  bool empty() const noexcept { return size() == 0; }

  // Replaces the value of an equal key, or adds the pair.
  void set(const K& key, const V& value) { copyOnWrite()->data[key] = value; }
  // Adds the pair unless an equal key is present; returns whether it was added.
  bool insert(const K& key, const V& value) {
    if (count(key) != 0) return false;
    return copyOnWrite()->data.emplace(key, value);
  }
  std::size_t erase(const K& key) { return count(key) == 0 ? 0 : copyOnWrite()->data.erase(key); }
  std::size_t count(const K& key) const { return data_ == nullptr ? 0 : get()->data.count(key); }
  Optional<V> find(const K& key) const {
    if (data_ == nullptr) return Optional<V>();
    auto it = get()->data.find(key);
    if (it == get()->data.end()) return Optional<V>();
    return Optional<V>(UncheckedCast<V>(it->second));
  }

  // Visits every entry in the order the keys came.
  template <typename F>
  void forEach(F&& visit) const {
    if (data_ == nullptr) return;
    for (const auto& kv : get()->data) visit(UncheckedCast<K>(kv.first), UncheckedCast<V>(kv.second));
  }

  MapNode* copyOnWrite() {
    if (data_ == nullptr) {
      static_cast<ObjectRef&>(*this) = ObjectRef(new MapNode());
    } else if (data_->refCount() != 1 || borrowed_) {
      static_cast<ObjectRef&>(*this) = ObjectRef(get()->copyNode());
    }
    return get();
  }
};

}  // namespace zemi
}  // namespace orvane
