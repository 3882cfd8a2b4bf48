#include "orvane-zemi/core/structural_equal.h"

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "orvane-utils/registry.h"
#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/map.h"
#include "orvane-zemi/base/string.h"

namespace orvane {
namespace zemi {

namespace {

Registry<StructuralEqual::Override>& overrides() {
  static auto* table =
      new Registry<StructuralEqual::Override>("a structural-equality override", "type key");
  return *table;
}

// One comparison of two objects. Each pair of nodes that hold handles is
// compared once: a pair met again answers with its result (taken as equal
// while it is being compared), so objects that share nodes compare in time
// linear in their distinct pairs, however many paths lead to each.
class Comparison final : public ReduceVisitor {
 public:
  explicit Comparison(StructuralEqual::Floats floats) : by_bits_(floats == StructuralEqual::Floats::kByBits) {}

  bool equal(const ObjectRef& lhs, const ObjectRef& rhs);
  // The fields the class of `lhs` declares itself.
  bool equalOwnFields(const ObjectRef& lhs, const ObjectRef& rhs);

  bool reduce(const double* lhs, const double* rhs) override { return sameFloat(*lhs, *rhs); }
  bool reduce(const float* lhs, const float* rhs) override { return sameFloat(*lhs, *rhs); }
  bool reduce(const int64_t* lhs, const int64_t* rhs) override { return *lhs == *rhs; }
  bool reduceEnum(const int32_t* lhs, const int32_t* rhs) override { return *lhs == *rhs; }
  bool reduce(const bool* lhs, const bool* rhs) override { return *lhs == *rhs; }
  bool reduce(const std::string* lhs, const std::string* rhs) override { return *lhs == *rhs; }
  bool reduce(const ObjectRef* lhs, const ObjectRef* rhs) override { return equal(*lhs, *rhs); }
  bool overrideReduce(const Node* self, const Node* other, std::string_view type_key,
                      bool& result) override {
    // A copy: the override may be removed while it runs.
    const StructuralEqual::Override found = overrides().get(type_key);
    if (!found) return false;
    result = found(self, other);
    return true;
  }

 private:
  template <typename F>
  bool sameFloat(F a, F b) const {
    return by_bits_ ? std::memcmp(&a, &b, sizeof(F)) == 0 : a == b;
  }
  template <typename E>
  bool equalArrays(const Object* lhs, const Object* rhs, bool& handled);
  bool equalMaps(const MapNode* a, const MapNode* b);
  // Two objects of one class that may hold handles: arrays of handles
  // (`objects`), maps, reflected nodes.
  bool equalHolders(const Object* a, const Object* b, bool objects);

  using Pair = std::pair<const Object*, const Object*>;
  struct PairHash {
    std::size_t operator()(const Pair& p) const noexcept {
      // Addresses, which no one chooses: mixed without a secret.
      return static_cast<std::size_t>(MixId(reinterpret_cast<intptr_t>(p.first),
                                            MixId(reinterpret_cast<intptr_t>(p.second), 0)));
    }
  };
  // The result of a pair met before (true while it is being compared), or
  // nullptr; `record` makes the place of a new pair's result, which stays
  // put. The first few pairs (two types, say) are kept in place and found by
  // a scan, without an allocation; the rest in a table.
  bool* met(const Pair& pair);
  bool& record(const Pair& pair);
  static constexpr std::size_t kFew = 16;
  std::array<std::pair<Pair, bool>, kFew> few_;
  std::size_t few_count_ = 0;
  std::unordered_map<Pair, bool, PairHash> more_;
  bool by_bits_;
};

template <typename E>
bool Comparison::equalArrays(const Object* lhs, const Object* rhs, bool& handled) {
  const auto* a = dynamic_cast<const ArrayNode<E>*>(lhs);
  if (a == nullptr) return false;
  handled = true;
  const auto* b = dynamic_cast<const ArrayNode<E>*>(rhs);
  if (b == nullptr || a->data.size() != b->data.size()) return false;
  if constexpr (std::is_same_v<E, ObjectRef>) {
    for (std::size_t i = 0; i < a->data.size(); ++i) {
      if (!equal(a->data[i], b->data[i])) return false;
    }
    return true;
  } else if constexpr (std::is_same_v<E, float>) {
    if (!by_bits_) return a->data == b->data;
    return a->data.empty() || std::memcmp(a->data.data(), b->data.data(), a->data.size() * sizeof(float)) == 0;
  } else {
    return a->data == b->data;
  }
}

bool Comparison::equalMaps(const MapNode* a, const MapNode* b) {
  if (b == nullptr || a->data.size() != b->data.size()) return false;
  for (const auto& entry : a->data) {
    auto it = b->data.find(entry.first);
    if (it == b->data.end() || !equal(entry.second, it->second)) return false;
  }
  return true;
}

bool Comparison::equal(const ObjectRef& lhs, const ObjectRef& rhs) {
  if (lhs.same_as(rhs)) return true;
  if (!lhs.defined() || !rhs.defined()) return false;
  const Object* a = lhs.get();
  const Object* b = rhs.get();
  if (a->typeKey() != b->typeKey()) return false;
  if (const auto* s = dynamic_cast<const StringNode*>(a)) {
    const auto* t = dynamic_cast<const StringNode*>(b);
    return t != nullptr && s->view() == t->view();
  }
  const bool objects = dynamic_cast<const ArrayNode<ObjectRef>*>(a) != nullptr;
  if (!objects) {
    bool handled = false;
    bool same = equalArrays<int64_t>(a, b, handled);
    if (!handled) same = equalArrays<float>(a, b, handled);
    if (!handled) same = equalArrays<bool>(a, b, handled);
    if (handled) return same;
  }
  const Pair pair(a, b);
  if (const bool* known = met(pair)) return *known;
  bool& result = record(pair);
  result = true;
  result = equalHolders(a, b, objects);
  return result;
}

bool Comparison::equalOwnFields(const ObjectRef& lhs, const ObjectRef& rhs) {
  if (lhs.same_as(rhs)) return true;
  const auto* a = dynamic_cast<const Node*>(lhs.get());
  const auto* b = dynamic_cast<const Node*>(rhs.get());
  return a != nullptr && b != nullptr && a->typeKey() == b->typeKey() && a->reduceAccept(b, this);
}

bool* Comparison::met(const Pair& pair) {
  for (std::size_t k = 0; k < few_count_; ++k) {
    if (few_[k].first == pair) return &few_[k].second;
  }
  if (more_.empty()) return nullptr;
  auto found = more_.find(pair);
  return found == more_.end() ? nullptr : &found->second;
}

bool& Comparison::record(const Pair& pair) {
  if (few_count_ < kFew) {
    few_[few_count_] = {pair, false};
    return few_[few_count_++].second;
  }
  return more_[pair];
}

bool Comparison::equalHolders(const Object* a, const Object* b, bool objects) {
  if (objects) {
    bool handled = false;
    return equalArrays<ObjectRef>(a, b, handled);
  }
  if (const auto* m = dynamic_cast<const MapNode*>(a)) {
    return equalMaps(m, dynamic_cast<const MapNode*>(b));
  }
  const auto* x = dynamic_cast<const Node*>(a);
  const auto* y = dynamic_cast<const Node*>(b);
  if (x == nullptr || y == nullptr) return false;  // no fields to compare: identity only
  return x->reduceAccept(y, this) && x->reduceBase(y, this);
}

}  // namespace

bool StructuralEqual::operator()(const ObjectRef& lhs, const ObjectRef& rhs) const {
  Comparison comparison(floats_);
  return comparison.equal(lhs, rhs);
}

bool StructuralEqual::ownFields(const ObjectRef& lhs, const ObjectRef& rhs) const {
  Comparison comparison(floats_);
  return comparison.equalOwnFields(lhs, rhs);
}

void StructuralEqual::SetOverride(std::string_view type_key, Override override) {
  if (override) {
    overrides().add(type_key, std::move(override));
  } else {
    overrides().take(type_key);  // the removed override goes after the registry's lock
  }
}

}  // namespace zemi
}  // namespace orvane
