// Nodes, handles and reference counts: the object model of the IR.
//
// A node is a heap object with a table of virtual operations and an atomic
// count. A handle (ObjectRef and every class derived from it) is two fields:
// the node pointer and a borrowed flag. Handles have no virtual operations and
// no fields of their own, so every handle class is passed and stored by value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvane-utils/logging.h"
#include "orvane-zemi/base/type_name.h"

namespace orvane {
namespace zemi {

class AttrVisitor;
class ReduceVisitor;

class Object {
 public:
  virtual std::string_view typeKey() const { return "Object"; }
  virtual ~Object();

  // Shallow copy of this node with a fresh count; nullptr for classes that
  // cannot be copied. Used by ObjectRef::clone.
  virtual Object* copyNode() const { return nullptr; }
  // Text for ObjectRef::toString.
  virtual std::string toText() const;

  int32_t refCount() const noexcept { return ref_count_.load(); }
  void incRef() noexcept { ref_count_.fetch_add(1); }
  // Counts the node up unless its count already reached zero, that is unless
  // it is being destroyed. For registries that list nodes without owning them.
  bool tryIncRef() noexcept {
    int32_t count = ref_count_.load();
    while (count > 0) {
      if (ref_count_.compare_exchange_weak(count, count + 1)) return true;
    }
    return false;
  }
  void decRef() noexcept {
    if (ref_count_.fetch_sub(1) == 1) delete this;
  }

 protected:
  Object() = default;
  // A copy is a new node: it starts uncounted.
  Object(const Object&) : ref_count_(0) {}
  Object& operator=(const Object&) { return *this; }

 private:
  std::atomic<int32_t> ref_count_{0};
};

// Base of every IR node class that takes part in reflection.
class Node : public Object {
 public:
  // The bytes of the node itself: the size of its class.
  virtual std::size_t nodeBytes() const { return sizeof(Node); }
  // Hands every attribute of the node to the visitor.
  virtual void accept(AttrVisitor* visitor);
  // Compares (or combines) this class's own fields with those of `other`.
  virtual bool reduceAccept(const Node* other, ReduceVisitor* visitor) const;
  // The same for the fields of the base classes.
  virtual bool reduceBase(const Node* other, ReduceVisitor* visitor) const;
};

class ObjectRef {
 public:
  using ContainerType = Object;

  ObjectRef() noexcept = default;
  // Takes a node and counts it (nullptr gives an empty handle).
  explicit ObjectRef(Object* node, bool borrowed = false) noexcept
      : data_(node), borrowed_(borrowed) {
    if (data_ != nullptr && !borrowed_) data_->incRef();
  }
  ObjectRef(const ObjectRef& other) noexcept : ObjectRef(other.data_, other.borrowed_) {}
  ObjectRef(ObjectRef&& other) noexcept : data_(other.data_), borrowed_(other.borrowed_) {
    other.data_ = nullptr;
    other.borrowed_ = false;
  }
  ObjectRef& operator=(const ObjectRef& other) noexcept {
    reset(other.data_, other.borrowed_);
    return *this;
  }
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    if (this != &other) {
      release();
      data_ = other.data_;
      borrowed_ = other.borrowed_;
      other.data_ = nullptr;
      other.borrowed_ = false;
    }
    return *this;
  }
  ~ObjectRef() { release(); }

  // Puts `node` into the handle: counts it up first, then releases the old one.
  void reset(Object* node = nullptr, bool borrowed = false) noexcept {
    if (node != nullptr && !borrowed) node->incRef();
    Object* old = data_;
    const bool old_borrowed = borrowed_;
    data_ = node;
    borrowed_ = borrowed;
    if (old != nullptr && !old_borrowed) old->decRef();
  }

  bool defined() const noexcept { return data_ != nullptr; }
  bool same_as(const ObjectRef& other) const noexcept { return data_ == other.data_; }
  bool borrowed() const noexcept { return borrowed_; }
  Object* get() const noexcept { return data_; }
  // The node; raises Error on an empty handle.
  Object* operator->() const {
    checkDefined("ObjectRef");
    return data_;
  }
  int32_t use_count() const;
  bool unique() const;

  bool operator==(const ObjectRef& other) const noexcept { return data_ == other.data_; }
  bool operator!=(const ObjectRef& other) const noexcept { return data_ != other.data_; }
  bool operator<(const ObjectRef& other) const noexcept {
    return std::less<const Object*>()(data_, other.data_);
  }

  // A copy of the node: depth 1 copies the node's own fields (handles in them
  // are shared); each further level also copies the nodes those handles hold
  // (a reflected node's handle fields, an array's handles). A node is copied
  // when its shortest path of handles from this one is shorter than `depth`,
  // and once however many paths reach it: every copy holds the copy of each
  // node it held that was copied, the original of the others, so the copies
  // share nodes as the originals did, and a clone takes time linear in the
  // distinct nodes it copies.
  ObjectRef clone(int64_t depth = 1) const;
  // The same, except that no node `keep` holds true for is copied below this
  // one: the copies hold it as it is (and what it holds is not reached
  // through it).
  ObjectRef clone(int64_t depth, bool (*keep)(const Object& node)) const;
  std::string toString() const;
  std::string_view typeKey() const { return operator->()->typeKey(); }

  // Whether the node is an instance of T (or of a class derived from it).
  template <typename T>
  bool isInstance() const noexcept {
    if constexpr (std::is_same_v<T, Object>) {
      return data_ != nullptr;
    } else {
      return data_ != nullptr && dynamic_cast<const T*>(data_) != nullptr;
    }
  }

  // Raises Error naming the handle class when the handle is empty.
  void checkDefined(std::string_view class_name) const {
    ORVANE_CHECK_CODE(::orvane::detail::kCodeZemi, data_ != nullptr, "empty {} handle", class_name);
  }

 protected:
  void release() noexcept {
    if (data_ != nullptr && !borrowed_) data_->decRef();
    data_ = nullptr;
    borrowed_ = false;
  }

  Object* data_ = nullptr;
  bool borrowed_ = false;

};

static_assert(sizeof(ObjectRef) == 2 * sizeof(void*), "a handle is two words");

// Narrows a handle to X: the node is kept when it is an X::ContainerType (or
// derived), otherwise the result is empty. Never fails.
template <typename X>
X Downcast(ObjectRef ref) {
  X result;
  ObjectRef& slot = result;
  if (ref.template isInstance<typename X::ContainerType>()) {
    slot = std::move(ref);
  } else {
    slot.reset();
  }
  return result;
}

// Re-types a handle without a class test (for containers that know their
// elements' class).
template <typename X>
X UncheckedCast(ObjectRef ref) {
  X result;
  static_cast<ObjectRef&>(result) = std::move(ref);
  return result;
}

// Typed access for a handle class X over the (possibly abstract) node XNode.
template <typename X, typename Base, typename XNode>
class VirtualBase : public Base {
 public:
  using ContainerType = XNode;
  using Base::Base;
  VirtualBase() noexcept = default;

  XNode* get() const noexcept { return static_cast<XNode*>(this->data_); }
  // The node; raises Error "empty X handle" on an empty handle.
  XNode* operator->() const {
    // The name is worked out only for the report: this runs on every access.
    if (this->data_ == nullptr) this->checkDefined(ShortTypeName<X>());
    return get();
  }
  XNode& operator*() const { return *operator->(); }
};

// The common base of the handle classes whose node is a reflective Node.
class Handle : public VirtualBase<Handle, ObjectRef, Node> {
 public:
  using VirtualBase<Handle, ObjectRef, Node>::VirtualBase;
  Handle() noexcept = default;
};

// Typed access for a handle class X over a concrete node class XNode.
template <typename X, typename Base, typename XNode>
class HandleBase : public VirtualBase<X, Base, XNode> {
 public:
  using VirtualBase<X, Base, XNode>::VirtualBase;
  HandleBase() noexcept = default;
};

// Allocates a node (value-initialised) and returns the handle owning it.
template <typename X, typename... Args>
X MakeHandle(Args&&... args) {
  using XNode = typename X::ContainerType;
  return UncheckedCast<X>(ObjectRef(new XNode(std::forward<Args>(args)...)));
}

// Node class template: gives XNode its type key and its copy.
template <typename XNode, typename Base = Node>
class NodeBase : public Base {
 public:
  using Base::Base;
  std::string_view typeKey() const override { return TypeKeyOf<XNode>(); }
  std::size_t nodeBytes() const override { return sizeof(XNode); }
  Object* copyNode() const override {
    if constexpr (std::is_copy_constructible_v<XNode>) {
      return new XNode(static_cast<const XNode&>(*this));
    } else {
      return nullptr;
    }
  }
};

}  // namespace zemi
}  // namespace orvane
