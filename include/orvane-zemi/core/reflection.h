// Attribute reflection generated from one declaration per node class.
//
// A reflected node class lists its attributes once, in declaration order:
//
//   class UpsampleNode : public OpNodeBase<UpsampleNode> {
//    public:
//     int64_t height = 1;
//     Interpolation interpolation = Interpolation::NEAREST;
//     static constexpr auto kAttrs = std::make_tuple(
//         Attr("height", &UpsampleNode::height).lowerBound(1),
//         Attr("interpolation", &UpsampleNode::interpolation).withDefault(Interpolation::NEAREST));
//   };
//
// The field initialisers are the values of a default node; `withDefault` only
// declares the default text that field descriptions show. Every reflection
// operation (accept, the pairwise reduce, hasAttr, getAttr, attrs, paramsAttrs,
// setAttr, loadAttrs, listFieldInfo, checkBound) is a walk over that list.
// Attribute types: int64_t, uint64_t, bool, float, std::string, enumerations
// with an EnumTable, and handle classes (Array, Optional, ...). int64_t and
// float attributes may declare a lower bound (`lowerBound(0.0f)` for a float).
//
// An abstract class between Node and the reflected classes derives from
// ReflectedLevelBase: each such level is offered to the reduce hook under its
// own type key, from the root down, before its own attributes are compared.
// A reflected class visits the attributes of its bases before its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "orvane-zemi/base/any.h"
#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/object.h"
#include "orvane-zemi/base/visitor.h"

namespace orvane {
namespace zemi {

class AttrFieldInfo;  // attrs.h, which also defines Reflect<XNode>::listFieldInfo

// Raises "{type key}.{name}: vaule {} is smaller than the lower bound {}" when
// `_value` is below `begin`.
void checkLowerBound(std::string_view type_key, std::string_view name, int64_t _value,
                     int64_t begin);
// The same for a float (value and bound written in their shortest form); a
// NaN is below every bound.
void checkLowerBound(std::string_view type_key, std::string_view name, float _value, float begin);

// ---- enumerations reflected by member name --------------------------------

struct EnumEntry {
  int64_t value;
  std::string_view name;
};

// Specialise with `static constexpr EnumEntry kEntries[] = {{0, "A"}, ...};`
// in value order.
template <typename E>
struct EnumTable;

// The member name of `value`; empty when the table has no such value.
template <typename E>
std::string_view EnumName(E value) {
  for (const EnumEntry& entry : EnumTable<E>::kEntries) {
    if (entry.value == static_cast<int64_t>(value)) return entry.name;
  }
  return {};
}

// The first entry with exactly that name, or nullptr.
template <typename E>
const EnumEntry* findEnumEntry(std::string_view name) {
  for (const EnumEntry& entry : EnumTable<E>::kEntries) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

// The member named `name`; raises "can't cast {}" when there is none.
template <typename E>
E EnumFromName(std::string_view name) {
  const EnumEntry* entry = findEnumEntry<E>(name);
  std::optional<E> v;
  if (entry != nullptr) v = static_cast<E>(entry->value);
  ORVANE_CHECK_CODE(::orvane::detail::kCodeZemi, v.has_value(), "can't cast {}", name);
  return *v;
}

// ---- attribute declarations -----------------------------------------------

struct NoDefault {};

template <typename C, typename T, typename D = NoDefault>
struct Attr {
  using Class = C;
  using Type = T;
  using Default = D;

  // A lower bound has the field's type for floats, int64_t otherwise.
  using Bound = std::conditional_t<std::is_same_v<T, float>, float, int64_t>;

  std::string_view name;
  T C::*field;
  D default_value{};
  Bound lower_bound{};
  bool bounded = false;

  constexpr Attr(std::string_view attr_name, T C::*member, D def = {}, Bound bound = {},
                 bool has_bound = false)
      : name(attr_name), field(member), default_value(def), lower_bound(bound),
        bounded(has_bound) {}

  // Declares the default shown in the field description (for a handle
  // attribute, a function that makes the default handle).
  template <typename V>
  constexpr Attr<C, T, V> withDefault(V value) const {
    return Attr<C, T, V>(name, field, value, lower_bound, bounded);
  }
  // checkBound raises unless `bound <= value` (so a NaN float fails).
  constexpr Attr lowerBound(Bound bound) const {
    static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, float>,
                  "only integer and float attributes have bounds");
    return Attr(name, field, default_value, bound, true);
  }

  T& of(C& node) const { return node.*field; }
  const T& of(const C& node) const { return node.*field; }
};

template <typename C, typename T>
Attr(std::string_view, T C::*) -> Attr<C, T, NoDefault>;

// An attribute kept in a member struct of the node: `(node.*outer).*inner`.
template <typename C, typename S, typename T>
struct NestedAttr {
  using Class = C;
  using Type = T;
  using Default = NoDefault;
  using Bound = std::conditional_t<std::is_same_v<T, float>, float, int64_t>;

  std::string_view name;
  S C::*outer;
  T S::*inner;
  NoDefault default_value{};
  Bound lower_bound{};
  bool bounded = false;

  constexpr NestedAttr(std::string_view attr_name, S C::*part, T S::*member)
      : name(attr_name), outer(part), inner(member) {}

  T& of(C& node) const { return (node.*outer).*inner; }
  const T& of(const C& node) const { return (node.*outer).*inner; }
};

namespace detail {

template <typename T, typename = void>
struct IsParamsHandle : std::false_type {};
template <typename T>
struct IsParamsHandle<T, std::void_t<decltype(T::kIsParams)>> : std::bool_constant<T::kIsParams> {
};

template <typename T, typename = void>
struct IsOptionalParams : std::false_type {};
template <typename T>
struct IsOptionalParams<T, std::void_t<typename T::value_type, decltype(&T::has_value)>>
    : IsParamsHandle<typename T::value_type> {};

template <typename T>
constexpr bool kIsHandle = std::is_base_of_v<ObjectRef, T>;

template <typename T>
constexpr void checkAttrType() {
  static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                    std::is_same_v<T, bool> ||
                    std::is_same_v<T, float> || std::is_same_v<T, std::string> ||
                    std::is_enum_v<T> || kIsHandle<T>,
                "attribute types are int64_t, uint64_t, bool, float, std::string, enumerations "
                "and handles");
}

// The attribute list a class declares itself (not one inherited from a base).
template <typename XNode, typename = void>
struct OwnAttrs {
  static constexpr auto get() { return std::tuple<>(); }
};

template <typename Tuple, typename XNode>
struct AllOwnedBy;
template <typename XNode, typename... A>
struct AllOwnedBy<std::tuple<A...>, XNode>
    : std::bool_constant<(std::is_same_v<typename A::Class, XNode> && ...)> {};

template <typename XNode>
struct OwnAttrs<XNode, std::void_t<decltype(XNode::kAttrs)>> {
  static constexpr auto get() {
    using List = std::remove_cv_t<decltype(XNode::kAttrs)>;
    if constexpr (AllOwnedBy<List, XNode>::value) {
      return XNode::kAttrs;
    } else {
      return std::tuple<>();
    }
  }
};

template <typename XNode, typename F>
void forEachAttr(F&& f) {
  std::apply([&](const auto&... attr) { (f(attr), ...); }, OwnAttrs<XNode>::get());
}

// Stops at the first call that returns false; returns whether all returned true.
template <typename XNode, typename F>
bool allAttrs(F&& f) {
  return std::apply([&](const auto&... attr) { return (f(attr) && ...); },
                    OwnAttrs<XNode>::get());
}

template <typename T>
void writeDefault(std::ostream& os, const T& value) {
  if constexpr (std::is_invocable_v<const T&>) {
    writeDefault(os, value());  // a default made when the text is asked for
  } else if constexpr (kIsHandle<T>) {
    os << (value.defined() ? value->toText() : std::string("none"));
  } else if constexpr (std::is_enum_v<T>) {
    os << EnumName(value);
  } else if constexpr (std::is_same_v<T, float>) {
    os << static_cast<double>(value);
  } else {
    os << value;
  }
}

}  // namespace detail

// Stores `value` into a node's field. A handle field always owns its node: a
// borrowed handle is counted when stored, so the field later releases exactly
// the reference it took.
template <typename T>
void StoreField(T& field, T value) {
  if constexpr (std::is_base_of_v<ObjectRef, T>) {
    ObjectRef& handle = value;
    if (handle.borrowed()) handle.reset(handle.get(), false);
  }
  field = std::move(value);
}

// The reflection operations of node class XNode over its own attributes.
template <typename XNode>
struct Reflect {
  static constexpr bool kHasAttrs = std::tuple_size_v<decltype(detail::OwnAttrs<XNode>::get())> > 0;

  static void accept(XNode& node, AttrVisitor* visitor) {
    detail::forEachAttr<XNode>([&](const auto& attr) {
      using T = typename std::decay_t<decltype(attr)>::Type;
      detail::checkAttrType<T>();
      T& field = attr.of(node);
      if constexpr (std::is_enum_v<T>) {
        std::string text(EnumName(field));
        visitor->visit(attr.name, &text, TypeName<T>());
        field = EnumFromName<T>(text);
      } else if constexpr (std::is_same_v<T, std::string>) {
        visitor->visit(attr.name, &field, "");
      } else if constexpr (detail::kIsHandle<T>) {
        visitor->visit(attr.name, static_cast<ObjectRef*>(&field), TypeName<T>());
      } else {
        visitor->visit(attr.name, &field);
      }
    });
  }

  // Own attributes pairwise; `other` must be an XNode. Without a visitor,
  // plain equality (node identity for handles).
  static bool reduce(const XNode& node, const XNode& other, ReduceVisitor* visitor) {
    return detail::allAttrs<XNode>([&](const auto& attr) {
      using T = typename std::decay_t<decltype(attr)>::Type;
      const T& a = attr.of(node);
      const T& b = attr.of(other);
      if (visitor == nullptr) {
        if constexpr (detail::kIsHandle<T>) {
          return a.same_as(b);
        } else {
          return a == b;
        }
      }
      if constexpr (std::is_enum_v<T>) {
        static_assert(sizeof(T) == sizeof(int32_t), "reflected enumerations are 32-bit");
        const int32_t x = static_cast<int32_t>(a), y = static_cast<int32_t>(b);
        return visitor->reduceEnum(&x, &y);
      } else if constexpr (detail::kIsHandle<T>) {
        return visitor->reduce(static_cast<const ObjectRef*>(&a),
                               static_cast<const ObjectRef*>(&b));
      } else {
        return visitor->reduce(&a, &b);
      }
    });
  }

  static bool hasAttr(const XNode& node, std::string_view key, const Any& value) {
    std::optional<bool> answer;
    detail::allAttrs<XNode>([&](const auto& attr) {
      if (attr.name != key) return true;
      using T = typename std::decay_t<decltype(attr)>::Type;
      if (!value.defined() || !value.has_value()) {
        answer = true;
      } else if (std::optional<T> held = tryAnyCast<T>(value.getAnyNode())) {
        answer = attr.of(node) == *held;
      } else {
        answer = false;
      }
      return false;
    });
    return answer.value_or(false);
  }

  static Any getAttr(const XNode& node, std::string_view key) {
    Any result;
    detail::forEachAttr<XNode>([&](const auto& attr) {
      if (attr.name == key) result = Any(attr.of(node));
    });
    return result;
  }

  static std::map<std::string_view, Any> attrs(const XNode& node) {
    std::map<std::string_view, Any> result;
    detail::forEachAttr<XNode>(
        [&](const auto& attr) { result.emplace(attr.name, Any(attr.of(node))); });
    return result;
  }

  // Parameters held by the node, in attribute-name order.
  static Array<ObjectRef> paramsAttrs(const XNode& node, bool is_defined) {
    std::map<std::string_view, Array<ObjectRef>> by_name;
    detail::forEachAttr<XNode>([&](const auto& attr) {
      using T = typename std::decay_t<decltype(attr)>::Type;
      const T& field = attr.of(node);
      if constexpr (detail::IsParamsHandle<T>::value) {
        by_name.emplace(attr.name, Array<ObjectRef>({ObjectRef(field)}));
      } else if constexpr (detail::IsOptionalParams<T>::value) {
        if (field.has_value()) by_name.emplace(attr.name, Array<ObjectRef>({ObjectRef(field.value())}));
      }
    });
    Array<ObjectRef> result;
    for (const auto& entry : by_name) {
      for (const ObjectRef& item : entry.second) {
        if (!is_defined || item.defined()) result.push_back(item);
      }
    }
    return result;
  }

  static void setAttr(XNode& node, std::string_view key, const Any& value) {
    struct {
      bool _exist = false;
    } visitor;
    detail::forEachAttr<XNode>([&](const auto& attr) {
      using T = typename std::decay_t<decltype(attr)>::Type;
      if (attr.name != key) return;
      StoreField(attr.of(node), value.cast<T>());
      visitor._exist = true;
    });
    ORVANE_CHECK_CODE(::orvane::detail::kCodeZemi, visitor._exist, "attr key: {} does not exist!",
                      key);
  }

  // Assigns every attribute from `values` in declaration order; a missing
  // name (std::out_of_range) or a value of another type raises at that
  // attribute, the ones before it being assigned already.
  static void loadAttrs(XNode& node, const std::unordered_map<std::string_view, Any>& values) {
    detail::forEachAttr<XNode>([&](const auto& attr) {
      using T = typename std::decay_t<decltype(attr)>::Type;
      StoreField(attr.of(node), values.at(attr.name).template cast<T&>());
    });
  }

  // Defined in attrs.h, with the class of its results.
  static Array<AttrFieldInfo> listFieldInfo();

  static void checkBound(const XNode& node) {
    detail::forEachAttr<XNode>([&](const auto& attr) {
      using T = typename std::decay_t<decltype(attr)>::Type;
      if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, float>) {
        if (attr.bounded) checkLowerBound(node.typeKey(), attr.name, attr.of(node), attr.lower_bound);
      }
    });
  }
};

namespace detail {

template <typename T, typename = void>
struct IsReduceLevel : std::false_type {};
template <typename T>
struct IsReduceLevel<T, std::void_t<typename T::ReduceLevel>>
    : std::is_same<typename T::ReduceLevel, T> {};

// Whether a class's reduce levels come from attribute lists (it derives from
// ReflectedLevelBase or ReflectedNodeBase).
template <typename T, typename = void>
struct HasReduceThrough : std::false_type {};
template <typename T>
struct HasReduceThrough<T, std::void_t<decltype(&T::reduceThrough)>> : std::true_type {};

// The reduce levels from the root down to Base, for a node built on Base. A
// base that is not reflected provides `reduceFields` for itself and the
// classes above it.
template <typename Base>
bool reduceLevels(const Base* self, const Node* other, ReduceVisitor* visitor) {
  if constexpr (std::is_same_v<Base, Node>) {
    return true;
  } else if constexpr (HasReduceThrough<Base>::value) {
    return self->reduceThrough(other, visitor);
  } else {
    bool result = true;
    if (ExecOverriveFunc(self, other, visitor, TypeKeyOf<Base>(), result)) return result;
    return self->reduceFields(other, visitor);
  }
}

// The levels from the root down to XNode: each level is first offered to the
// hook under its key (the hook's answer replaces the result so far); a
// level's attributes are compared only while the result is still true.
template <typename XNode, typename Base>
bool reduceThrough(const XNode& self, const Node* other, ReduceVisitor* visitor) {
  const bool result = reduceLevels<Base>(&self, other, visitor);
  bool verdict = true;
  if (ExecOverriveFunc(&self, other, visitor, TypeKeyOf<XNode>(), verdict)) return verdict;
  if (!result) return false;
  const auto* that = dynamic_cast<const XNode*>(other);
  return that != nullptr && Reflect<XNode>::reduce(self, *that, visitor);
}

}  // namespace detail

// Both bases below visit the attributes of the classes above first, from the
// root down, then the class's own, so a derived class's fields follow those
// of its bases in every visit (and in files).

// An abstract node class (possibly with attributes of its own) that the
// reflected classes below it build on. Its reduceBase is that of a direct
// child: the levels from the root down to this one.
template <typename XNode, typename Base = Node>
class ReflectedLevelBase : public NodeBase<XNode, Base> {
  static_assert(std::is_same_v<Base, Node> || detail::IsReduceLevel<Base>::value,
                "a reduce level builds on Node or on another level");

 public:
  using ReduceLevel = XNode;
  using NodeBase<XNode, Base>::NodeBase;

  void accept(AttrVisitor* visitor) override {
    Base::accept(visitor);
    Reflect<XNode>::accept(static_cast<XNode&>(*this), visitor);
  }

  bool reduceBase(const Node* other, ReduceVisitor* visitor) const override {
    return reduceThrough(other, visitor);
  }

  // The levels from the root down to this one.
  bool reduceThrough(const Node* other, ReduceVisitor* visitor) const {
    return detail::reduceThrough<XNode, Base>(static_cast<const XNode&>(*this), other, visitor);
  }
};

// A node class whose accept and pairwise reduce come from its attribute list.
// Base is Node, a reflected class (level or node), or a node class that
// provides `reduceFields` for its own part. reduceAccept compares the class's
// own attributes, reduceBase the levels of its bases from the root down.
template <typename XNode, typename Base = Node>
class ReflectedNodeBase : public NodeBase<XNode, Base> {
 public:
  using NodeBase<XNode, Base>::NodeBase;

  void accept(AttrVisitor* visitor) override {
    Base::accept(visitor);
    Reflect<XNode>::accept(static_cast<XNode&>(*this), visitor);
  }

  bool reduceAccept(const Node* other, ReduceVisitor* visitor) const override {
    bool result = true;
    if (ExecOverriveFunc(this, other, visitor, TypeKeyOf<XNode>(), result)) return result;
    const auto* that = dynamic_cast<const XNode*>(other);
    if (that == nullptr) return false;  // another class: never equal
    return Reflect<XNode>::reduce(static_cast<const XNode&>(*this), *that, visitor);
  }

  bool reduceBase(const Node* other, ReduceVisitor* visitor) const override {
    return detail::reduceLevels<Base>(this, other, visitor);
  }

  // The levels from the root down to this class, for deeper classes.
  bool reduceThrough(const Node* other, ReduceVisitor* visitor) const {
    return detail::reduceThrough<XNode, Base>(static_cast<const XNode&>(*this), other, visitor);
  }
};

}  // namespace zemi
}  // namespace orvane
