#include "orvane-zemi/core/structural_equal.h"

#include <string>
#include <vector>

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

bool equalHandles(const ObjectRef& lhs, const ObjectRef& rhs);

class EqualVisitor final : public ReduceVisitor {
 public:
  bool reduce(const float* lhs, const float* rhs) override { return *lhs == *rhs; }
  bool reduce(const int64_t* lhs, const int64_t* rhs) override { return *lhs == *rhs; }
  bool reduceEnum(const int32_t* lhs, const int32_t* rhs) override { return *lhs == *rhs; }
  bool reduce(const bool* lhs, const bool* rhs) override { return *lhs == *rhs; }
  bool reduce(const std::string* lhs, const std::string* rhs) override { return *lhs == *rhs; }
  bool reduce(const ObjectRef* lhs, const ObjectRef* rhs) override {
    return equalHandles(*lhs, *rhs);
  }
  bool overrideReduce(const Node* self, const Node* other, std::string_view type_key,
                      bool& result) override {
    // A copy: the override may be removed while it runs.
    const StructuralEqual::Override found = overrides().get(type_key);
    if (!found) return false;
    result = found(self, other);
    return true;
  }
};

template <typename E>
bool equalArrays(const Object* lhs, const Object* rhs, bool& handled) {
  const auto* a = dynamic_cast<const ArrayNode<E>*>(lhs);
  if (a == nullptr) return false;
  handled = true;
  const auto* b = dynamic_cast<const ArrayNode<E>*>(rhs);
  if (b == nullptr || a->data.size() != b->data.size()) return false;
  if constexpr (std::is_same_v<E, ObjectRef>) {
    for (std::size_t i = 0; i < a->data.size(); ++i) {
      if (!equalHandles(a->data[i], b->data[i])) return false;
    }
    return true;
  } else {
    return a->data == b->data;
  }
}

bool equalMaps(const MapNode* a, const MapNode* b) {
  if (b == nullptr || a->data.size() != b->data.size()) return false;
  for (const auto& entry : a->data) {
    auto it = b->data.find(entry.first);
    if (it == b->data.end() || !equalHandles(entry.second, it->second)) return false;
  }
  return true;
}

bool equalHandles(const ObjectRef& lhs, const ObjectRef& rhs) {
  if (lhs.same_as(rhs)) return true;
  if (!lhs.defined() || !rhs.defined()) return false;
  const Object* a = lhs.get();
  const Object* b = rhs.get();
  if (a->typeKey() != b->typeKey()) return false;
  if (const auto* s = dynamic_cast<const StringNode*>(a)) {
    const auto* t = dynamic_cast<const StringNode*>(b);
    return t != nullptr && s->view() == t->view();
  }
  bool handled = false;
  bool equal = equalArrays<ObjectRef>(a, b, handled);
  if (!handled) equal = equalArrays<int64_t>(a, b, handled);
  if (!handled) equal = equalArrays<float>(a, b, handled);
  if (!handled) equal = equalArrays<bool>(a, b, handled);
  if (handled) return equal;
  if (const auto* m = dynamic_cast<const MapNode*>(a)) {
    return equalMaps(m, dynamic_cast<const MapNode*>(b));
  }
  const auto* x = dynamic_cast<const Node*>(a);
  const auto* y = dynamic_cast<const Node*>(b);
  if (x == nullptr || y == nullptr) return false;  // no fields to compare: identity only
  EqualVisitor visitor;
  return x->reduceAccept(y, &visitor) && x->reduceBase(y, &visitor);
}

}  // namespace

bool StructuralEqual::operator()(const ObjectRef& lhs, const ObjectRef& rhs) const {
  return equalHandles(lhs, rhs);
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
