// Map: a counted, copy-on-write hash table between handles. String keys
// compare and hash by content, every other key by node identity.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "orvane-zemi/base/object.h"
#include "orvane-zemi/base/optional.h"
#include "orvane-zemi/base/string.h"

namespace orvane {
namespace zemi {

struct ObjectPtrHash {
  std::size_t operator()(const ObjectRef& key) const noexcept {
    if (const auto* s = dynamic_cast<const StringNode*>(key.get())) {
      return std::hash<std::string_view>()(s->view());
    }
    return std::hash<const Object*>()(key.get());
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

class MapNode : public Object {
 public:
  using Table = std::unordered_map<ObjectRef, ObjectRef, ObjectPtrHash, ObjectPtrEqual>;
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
    copyOnWrite()->data.emplace(key, value);
    return true;
  }
  std::size_t erase(const K& key) { return count(key) == 0 ? 0 : copyOnWrite()->data.erase(key); }
  std::size_t count(const K& key) const { return data_ == nullptr ? 0 : get()->data.count(key); }
  Optional<V> find(const K& key) const {
    if (data_ == nullptr) return Optional<V>();
    auto it = get()->data.find(key);
    if (it == get()->data.end()) return Optional<V>();
    return Optional<V>(UncheckedCast<V>(it->second));
  }

  // Visits every entry in the table's own order.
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
