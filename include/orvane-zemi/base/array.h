// Array: a counted, copy-on-write vector of numbers, booleans or handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <vector>

#include "orvane-zemi/base/object.h"

namespace orvane {
namespace zemi {

namespace detail {

// The element vector that every Array handle on this node reads; writes go through
// Array::copyOnWrite or assign, which change it in place only when this handle alone counts the
// node.
template <typename E>
class BaseArrayNode : public Object {
 public:
  std::vector<E> data;
};

// What an Array<T> stores: handles of every class are stored as ObjectRef.
template <typename T>
using ArrayStorage = std::conditional_t<std::is_base_of_v<ObjectRef, T>, ObjectRef, T>;

}  // namespace detail

template <typename E>
class ArrayNode : public detail::BaseArrayNode<E> {
 public:
  std::string_view typeKey() const override { return "ArrayNode"; }
  Object* copyNode() const override { return new ArrayNode(*this); }
};

template <typename T>
class Array : public ObjectRef {
 public:
  using value_type = T;
  using Elem = detail::ArrayStorage<T>;
  using ContainerType = ArrayNode<Elem>;
  // Elem is what is really stored: Array<int64_t> keeps int64_t, while an Array of any handle
  // class keeps plain ObjectRef, so element types other than the four listed fail to compile.
  static_assert(std::is_same_v<Elem, ObjectRef> || std::is_same_v<Elem, bool> ||
                    std::is_same_v<Elem, float> || std::is_same_v<Elem, int64_t>,
                "Array holds bool, float, int64_t or handles");

  // A new empty node with room for 4 elements.
  Array() : ObjectRef(newNode(4)) {}
  // Starts from the default node with room for 4, which assign keeps for up to 4 items and
  // replaces with an exactly sized node for more: 6 items give a node reserved for 6.
  Array(std::initializer_list<T> items) : Array() { assign(items.begin(), items.end()); }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<const U&, T>>>
  explicit Array(const std::vector<U>& items) : Array() {
    assign(items.begin(), items.end());
  }
  template <typename It>
  Array(It first, It last) : Array() {
    assign(first, last);
  }

  // Replaces the elements; keeps the node when this handle alone holds it and
  // it has room, otherwise puts in a node sized exactly.
  template <typename It>
  void assign(It first, It last) {
    // An iterator of this class could walk the very node that the reuse branch clears, so the
    // range is first copied into a vector and assigned from there.
    if constexpr (std::is_same_v<It, iterator>) {
      // The range may be this array's own node, which the reuse would clear.
      const std::vector<T> items(first, last);
      assign(items.begin(), items.end());
      return;
    }
    const int64_t cap = static_cast<int64_t>(std::distance(first, last));
    if (cap < 0) {
      ::orvane::detail::report(__FILE__, __LINE__, ::orvane::detail::kCodeZemi,
                               "Check failed: cap >= 0",
                               "ValueError: cannot construct an Array of negative size");
    }
    ContainerType* node = get();
    // A borrowed handle does not own a count, so even a count of 1 may belong to another handle;
    // only an owned, sole handle may clear the node in place.
    if (node != nullptr && node->refCount() == 1 && !borrowed_ &&
        static_cast<int64_t>(node->data.capacity()) >= cap) {
      node->data.clear();
    } else {
      ObjectRef fresh(newNode(static_cast<std::size_t>(cap)));
      static_cast<ObjectRef&>(*this) = std::move(fresh);
      node = get();
    }
    // Each item is first made a T (say an int to int64_t, or a derived handle to T), then stored
    // as Elem.
    for (; first != last; ++first) node->data.push_back(static_cast<Elem>(static_cast<T>(*first)));
  }

  ContainerType* get() const noexcept { return static_cast<ContainerType*>(data_); }
  // An empty handle reads as an array of zero elements.
  std::size_t size() const noexcept { return data_ == nullptr ? 0 : get()->data.size(); }
  bool empty() const noexcept { return size() == 0; }
  std::size_t capacity() const noexcept { return data_ == nullptr ? 0 : get()->data.capacity(); }

  // Element `index`; a negative index counts from the end.
  T operator[](int64_t index) const {
    const std::size_t pos = position(index);  // checked before the node is touched
    return fromElem(get()->data[pos]);
  }

  void set(int64_t index, const T& value) {
    // The index is checked against the current node, whose size the copy made by copyOnWrite
    // keeps.
    const std::size_t pos = position(index);
    copyOnWrite()->data[pos] = static_cast<Elem>(value);
  }
  void push_back(const T& value) { copyOnWrite()->data.push_back(static_cast<Elem>(value)); }
  void clear() {
    // Clearing an empty array writes nothing, so a shared empty node stays shared.
    if (!empty()) copyOnWrite()->data.clear();
  }

  std::vector<T> toVector() const {
    std::vector<T> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.push_back(fromElem(get()->data[i]));
    return out;
  }

  // Holds a raw pointer to the node, not a counted handle: it is usable only while some handle
  // keeps that node, and a later write that copies the node leaves it reading the old one.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = T;
    iterator(const ContainerType* node, std::size_t pos) : node_(node), pos_(pos) {}
    T operator*() const { return fromElem(node_->data[pos_]); }
    iterator& operator++() {
      ++pos_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++pos_;
      return old;
    }
    bool operator==(const iterator& o) const { return pos_ == o.pos_; }
    bool operator!=(const iterator& o) const { return pos_ != o.pos_; }

   private:
    const ContainerType* node_;
    std::size_t pos_;
  };
  iterator begin() const { return iterator(get(), 0); }
  iterator end() const { return iterator(get(), size()); }

  // Makes the node this handle's own before a write.
  ContainerType* copyOnWrite() {
    ContainerType* node = get();
    if (node == nullptr) {
      static_cast<ObjectRef&>(*this) = ObjectRef(newNode(4));
    } else if (node->refCount() != 1 || borrowed_) {
      auto* copy = newNode(node->data.size());
      copy->data = node->data;
      static_cast<ObjectRef&>(*this) = ObjectRef(copy);
    }
    return get();
  }

 private:
  static ContainerType* newNode(std::size_t room) {
    auto* node = new ContainerType();
    node->data.reserve(room);
    return node;
  }

  // Handle elements are re-typed without a class test; this relies on set, push_back and assign
  // storing only values made from T.
  static T fromElem(const Elem& elem) {
    if constexpr (std::is_same_v<Elem, ObjectRef> && !std::is_same_v<T, ObjectRef>) {
      return UncheckedCast<T>(elem);
    } else {
      return static_cast<T>(elem);
    }
  }

  // A negative index counts from the end: with 5 elements, -2 gives 3, while 5 or -6 raise.
  std::size_t position(int64_t index) const {
    ORVANE_CHECK_CODE(::orvane::detail::kCodeZemi,
                      -(int64_t)size() <= index && index < (int64_t)size(),
                      "Index {} out of bounds {}", index, static_cast<uint64_t>(size()));
    const ContainerType* p = get();
    ORVANE_CHECK_CODE(::orvane::detail::kCodeZemi, p != nullptr,
                      "ValueError: cannot index a null array");
    return static_cast<std::size_t>(index < 0 ? index + static_cast<int64_t>(size()) : index);
  }
};

}  // namespace zemi
}  // namespace orvane
