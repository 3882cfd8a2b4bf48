// Python objects inside library nodes: the reference that holds a callable,
// the native callable made from one, the argument conversion that makes it,
// the buffer export that keeps a pointer's memory in place, and the cyclic
// garbage collection of the Python classes whose nodes hold them.
//
//   // binding: take the callable as a CallableArg, store the std::function
//   .def(py::init([](CallableArg<PassFunction> body, PassInfo info) {
//     return NetworkPass(std::move(body).function("pass function"), std::move(info));
//   }))
//   // class: let the collector see the callables its node holds
//   void passCallables(NetworkPassNode& node, CallableVisitor& visit) { visit(node.pass_func); }
//   py::class_<NetworkPass, Pass> cls(m, "NetworkPass", doc,
//                                     collectsCallables<NetworkPassNode, &passCallables>());
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "orvane-zemi/base/object.h"

namespace orvane {
namespace py {

// One strong reference to a Python object, held by native code. Copying and
// releasing take the interpreter lock (a thread without a thread state gets
// one), so the holder may do either on any thread; once the interpreter has
// gone the reference is dropped without touching it.
class PyObjectRef {
 public:
  PyObjectRef() noexcept = default;
  explicit PyObjectRef(pybind11::object obj) noexcept : obj_(std::move(obj)) {}
  PyObjectRef(const PyObjectRef& other) {
    if (!other.obj_) return;
    pybind11::gil_scoped_acquire gil;
    obj_ = other.obj_;
  }
  PyObjectRef(PyObjectRef&& other) noexcept = default;
  PyObjectRef& operator=(const PyObjectRef& other) {
    if (this != &other) {
      PyObjectRef copy(other);
      reset();
      obj_ = std::move(copy.obj_);
    }
    return *this;
  }
  PyObjectRef& operator=(PyObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::move(other.obj_);
    }
    return *this;
  }
  ~PyObjectRef() { reset(); }

  // Drops the reference. The holder is empty before the object is released,
  // so code that the release runs never sees it half-cleared.
  void reset() noexcept {
    if (!obj_) return;
    pybind11::object dropped = std::move(obj_);
    if (Py_IsInitialized() == 0) {
      dropped.release();  // the interpreter is gone: nothing left to release into
      return;
    }
    pybind11::gil_scoped_acquire gil;
    dropped = pybind11::object();
  }

  // Use with the interpreter lock held.
  const pybind11::object& get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return static_cast<bool>(obj_); }

  // tp_traverse: reports the reference to the collector.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(obj_.ptr());
    return 0;
  }

 private:
  pybind11::object obj_;
};

// A buffer export held by native code: the keeper of a pointer into the
// buffer (MemPtrNode::keeper), shared by every pointer and chunk made from
// it. While it is held the exporter stays alive and keeps its memory in place
// (a bytearray cannot be resized). The last holder may go on any thread: the
// export is given back under the interpreter lock, unless the interpreter has
// gone.
class HeldBuffer {
 public:
  // An export of `obj` with `flags`; error_already_set when `obj` refuses it.
  static std::shared_ptr<HeldBuffer> Take(PyObject* obj, int flags) {
    std::unique_ptr<HeldBuffer> held(new HeldBuffer());
    if (PyObject_GetBuffer(obj, &held->view_, flags) != 0) throw pybind11::error_already_set();
    return std::shared_ptr<HeldBuffer>(held.release(), GiveBack());
  }

  // The export a keeper holds; nullptr for a keeper of another kind.
  static const HeldBuffer* Of(const std::shared_ptr<void>& keeper) noexcept {
    if (std::get_deleter<GiveBack>(keeper) == nullptr) return nullptr;
    return static_cast<const HeldBuffer*>(keeper.get());
  }

  const Py_buffer& view() const noexcept { return view_; }

  // tp_traverse: reports the exporter to the collector.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(view_.obj);
    return 0;
  }

 private:
  struct GiveBack {
    void operator()(HeldBuffer* held) const noexcept {
      if (Py_IsInitialized() != 0) {
        pybind11::gil_scoped_acquire gil;
        PyBuffer_Release(&held->view_);
      }
      delete held;
    }
  };

  HeldBuffer() = default;

  Py_buffer view_{};
};

namespace detail {

// The Python name of the class registered for T ("Network"), for messages.
template <typename T>
std::string pythonClassName() {
  const pybind11::detail::type_info* info = pybind11::detail::get_type_info(typeid(T));
  if (info == nullptr) return pybind11::type_id<T>();
  const std::string qualified = info->type->tp_name;  // "orvane.zemi.Network"
  return qualified.substr(qualified.rfind('.') + 1);
}

}  // namespace detail

// A native callable of signature Sig over a Python callable. Each call takes
// the interpreter lock, converts the arguments (a handle passed by value is
// moved into its Python object, one passed by reference copied), calls the
// callable and converts its result. A Python exception raised there leaves as
// error_already_set and reaches the Python caller unchanged. A result that
// does not convert raises pybind11's cast error (RuntimeError in Python); a
// handle result of None raises one naming `role` ("the pass function returned
// None instead of a Network").
template <typename Sig>
class PyFunction;

template <typename R, typename... Args>
class PyFunction<R(Args...)> {
 public:
  explicit PyFunction(pybind11::object fn, const char* role = "Python callable") noexcept
      : fn_(std::move(fn)), role_(role) {}

  R operator()(Args... args) const {
    pybind11::gil_scoped_acquire gil;
    pybind11::object result = fn_.get()(std::forward<Args>(args)...);
    if constexpr (!std::is_void_v<R>) {
      if constexpr (std::is_base_of_v<zemi::ObjectRef, R>) {
        // pybind11 would raise reference_cast_error, which its dispatcher takes
        // for arguments that do not match the function being called.
        if (result.is_none()) {
          throw pybind11::cast_error(std::string("the ") + role_ + " returned None instead of a " +
                                     detail::pythonClassName<R>());
        }
      }
      return std::move(result).template cast<R>();
    }
  }

  const PyObjectRef& callable() const noexcept { return fn_; }
  PyObjectRef& callable() noexcept { return fn_; }

 private:
  PyObjectRef fn_;
  const char* role_;  // static text
};

template <typename F>
class CallableArg;

// An argument taking a Python callable for a native callable F (a
// std::function). None converts only in pybind11's converting pass and gives
// an empty F; an object that is not callable does not convert. A pybind11
// function made from a plain native function of exactly F's signature (as the
// getters of stored callables return them) is unwrapped, so calls never pass
// through Python; any other callable is held through a PyFunction.
template <typename R, typename... Args>
class CallableArg<std::function<R(Args...)>> {
 public:
  using Function = std::function<R(Args...)>;
  using Plain = R (*)(Args...);

  // The native callable; `role` (static text) names it in errors.
  Function function(const char* role = "Python callable") && {
    if (plain_ != nullptr) return Function(plain_);
    if (!py_) return Function();
    return Function(PyFunction<R(Args...)>(std::move(py_), role));
  }

 private:
  friend struct pybind11::detail::type_caster<CallableArg>;
  pybind11::object py_;
  Plain plain_ = nullptr;
};

namespace detail {

// Whether the collector found `obj` dead in the collection running now, a
// visitproc: CPython 3.8 marks every object of the garbage it found as being
// collected (_PyGC_PREV_MASK_COLLECTING) until it has run their finalizers and
// checked whether any was brought back to life, and no other object.
inline int foundDead(PyObject* obj, void*) {
  if (!PyObject_IS_GC(obj) || !_PyObject_GC_IS_TRACKED(obj)) return 0;
  return (_Py_AS_GC(obj)->_gc_prev & _PyGC_PREV_MASK_COLLECTING) != 0 ? 1 : 0;
}

}  // namespace detail

// Visits (tp_traverse) or drops (tp_clear) the Python callables that native
// callables hold; callables of other kinds are left alone. Visits the
// exporter of a held buffer export too, but never drops one: see
// collectsCallables. A third kind, made by FindingRelease, asks whether
// releasing the node would run Python code the garbage being collected
// reaches (tp_finalize): result() is nonzero when the node holds a callable
// its release calls (calledOnRelease) or an export of a buffer whose exporter
// is that garbage.
class CallableVisitor {
 public:
  CallableVisitor() noexcept = default;  // drops
  CallableVisitor(visitproc visit, void* arg) noexcept : visit_(visit), arg_(arg) {}

  static CallableVisitor FindingRelease() noexcept {
    CallableVisitor finder(&detail::foundDead, nullptr);
    finder.finds_release_ = true;
    return finder;
  }

  // A callable the node keeps (a check function, a pass body): the release
  // only lets go of it.
  void operator()(PyObjectRef& ref) {
    if (finds_release_) return;
    visitOrDrop(ref);
  }

  // A callable the node's release calls (a chunk's deleter).
  void calledOnRelease(PyObjectRef& ref) {
    if (!finds_release_) {
      visitOrDrop(ref);
    } else if (ref) {
      result_ = 1;
    }
  }

  template <typename R, typename... Args>
  void operator()(std::function<R(Args...)>& fn) {
    if (finds_release_) return;
    auto* held = fn.template target<PyFunction<R(Args...)>>();
    if (held == nullptr) return;
    if (visit_ != nullptr) {
      (*this)(held->callable());
    } else {
      std::function<R(Args...)> dropped;
      dropped.swap(fn);  // empty first, then released
    }
  }

  // A pointer's keeper (MemPtrNode::keeper) that is a HeldBuffer; keepers of
  // other kinds are left alone.
  void operator()(const std::shared_ptr<void>& keeper) {
    if (result_ != 0 || visit_ == nullptr) return;
    if (const HeldBuffer* held = HeldBuffer::Of(keeper)) result_ = held->traverse(visit_, arg_);
  }

  int result() const noexcept { return result_; }

 private:
  void visitOrDrop(PyObjectRef& ref) {
    if (result_ != 0) return;
    if (visit_ != nullptr) {
      result_ = ref.traverse(visit_, arg_);
    } else {
      ref.reset();
    }
  }

  visitproc visit_ = nullptr;
  void* arg_ = nullptr;
  bool finds_release_ = false;
  int result_ = 0;
};

namespace detail {

// The node of class Node behind a Python object of a handle class, when that
// object's handle is its only owner; otherwise (no handle yet, an empty or
// borrowed handle, a node shared with other handles) nullptr. Only what the
// object owns alone may be reported to the collector or cleared by it.
template <typename Node>
Node* soleNode(PyObject* self) {
  auto* inst = reinterpret_cast<pybind11::detail::instance*>(self);
  pybind11::detail::value_and_holder v_h = inst->get_value_and_holder(nullptr, false);
  if (!v_h || !v_h.holder_constructed() || v_h.value_ptr() == nullptr) return nullptr;
  const auto* handle = static_cast<const zemi::ObjectRef*>(v_h.value_ptr());
  zemi::Object* node = handle->get();
  if (node == nullptr || handle->borrowed() || node->refCount() != 1) return nullptr;
  return dynamic_cast<Node*>(node);
}

template <typename Node, void (*Fields)(Node&, CallableVisitor&)>
int traverseCallables(PyObject* self, visitproc visit, void* arg) {
  Node* node = soleNode<Node>(self);
  if (node == nullptr) return 0;
  CallableVisitor visitor(visit, arg);
  Fields(*node, visitor);
  return visitor.result();
}

template <typename Node, void (*Fields)(Node&, CallableVisitor&)>
int clearCallables(PyObject* self) {
  Node* node = soleNode<Node>(self);
  if (node == nullptr) return 0;
  CallableVisitor visitor;
  Fields(*node, visitor);
  return 0;
}

// tp_finalize: releases the object's handle when it is the node's only owner
// and the release would run Python code that the garbage may reach (a
// deleter; giving back an export of a buffer whose exporter is that garbage),
// so that code runs while every object it uses is intact. Any other node stays
// whole for the other finalizers and for whoever brings the object back to
// life, and the object is finalized again the next time the collector finds
// it dead (CPython finalizes an object once otherwise), for its node may hold
// such code by then. Errors there do not reach the collector.
template <typename Node, void (*Fields)(Node&, CallableVisitor&)>
void releaseSoleNode(PyObject* self) {
  Node* node = soleNode<Node>(self);
  CallableVisitor release = CallableVisitor::FindingRelease();
  if (node != nullptr) Fields(*node, release);
  if (release.result() == 0) {
    _Py_AS_GC(self)->_gc_prev &= ~static_cast<uintptr_t>(_PyGC_PREV_MASK_FINALIZED);
    return;
  }
  auto* inst = reinterpret_cast<pybind11::detail::instance*>(self);
  pybind11::detail::value_and_holder v_h = inst->get_value_and_holder(nullptr, false);
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  static_cast<zemi::ObjectRef*>(v_h.value_ptr())->reset();
  PyErr_Restore(type, value, traceback);
}

// The collector must not see the object while pybind11 takes it apart.
inline void deallocCollectable(PyObject* self) {
  PyObject_GC_UnTrack(self);
  pybind11::detail::pybind11_object_dealloc(self);
}

}  // namespace detail

// The type setup of a Python handle class whose nodes (of class Node) hold
// Python callables or buffer exports: `Fields(node, visitor)` hands each field
// that can hold one (a std::function, a PyObjectRef, a pointer's keeper) to
// the visitor. Instances take part in cyclic garbage collection, so a callable
// that refers back to the object that holds it is freed with it, and so is an
// exporter that can reach the object whose node points into its buffer (a
// bytearray subclass keeping a chunk over its own bytes). An object reports what
// its node holds only while its handle is the node's only owner, and what the
// node reaches through other nodes (a tensor's chunk, the keeper a chunk's
// begin shares) only while nothing else holds those; what is shared with
// other handles (another Python object, a network, a list, a pointer taken
// from a chunk) is kept alive by them anyway. Subclasses, in C++ and in
// Python, inherit the setup.
//
// Nodes whose release may run Python code (a chunk's deleter; giving back a
// buffer export, which may drop a chunk of the exporter's) pass
// kReleaseWhenCollected: the collector finalizes every object of a dead cycle
// before it clears any, and finalizing releases the node when that code may
// reach the garbage (the node holds a Python deleter, or an export of a buffer
// whose exporter is dead too), so such code never runs half-cleared (a
// function whose code the collector has already dropped would crash the
// interpreter). Another finalizer of that garbage finds such an object's
// handle empty (Error "empty X handle"). Every other node stays whole through
// the finalizers, and for good when one of them brings the object back to
// life; clearing drops only its callables. Clearing never gives an export
// back: a chunk over the buffer could still be written while the exporter
// moved its memory. The release gives it back with the last node that points
// into the buffer, after the chunk's deleter, once the collector found the
// whole cycle dead; an object that was released and is still reachable
// (another thread took the chunk meanwhile) is not cleared, and what it
// pointed into stays held.
template <typename Node, void (*Fields)(Node&, CallableVisitor&),
          bool kReleaseWhenCollected = false>
pybind11::custom_type_setup collectsCallables() {
  return pybind11::custom_type_setup([](PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &detail::traverseCallables<Node, Fields>;
    type->tp_clear = &detail::clearCallables<Node, Fields>;
    type->tp_dealloc = &detail::deallocCollectable;
    if constexpr (kReleaseWhenCollected) {
      type->tp_flags |= Py_TPFLAGS_HAVE_FINALIZE;
      type->tp_finalize = &detail::releaseSoleNode<Node, Fields>;
    }
  });
}

}  // namespace py
}  // namespace orvane

namespace pybind11 {
namespace detail {

template <typename R, typename... Args>
struct type_caster<orvane::py::CallableArg<std::function<R(Args...)>>> {
  using Value = orvane::py::CallableArg<std::function<R(Args...)>>;
  using retval_type = conditional_t<std::is_same<R, void>::value, void_type, R>;
  PYBIND11_TYPE_CASTER(Value, const_name("Callable[[") + concat(make_caster<Args>::name...) +
                                  const_name("], ") + make_caster<retval_type>::name +
                                  const_name("]"));

  bool load(handle src, bool convert) {
    if (!src) return false;
    if (src.is_none()) {
      if (!convert) return false;  // the non-converting pass leaves None to other overloads
      value = Value();
      return true;
    }
    if (PyCallable_Check(src.ptr()) == 0) return false;
    value = Value();
    value.plain_ = plainFunction(src);
    if (value.plain_ == nullptr) value.py_ = reinterpret_borrow<object>(src);
    return true;
  }

 private:
  // The plain native function behind a pybind11 function of exactly this
  // signature (one of its overloads suffices), or nullptr.
  static typename Value::Plain plainFunction(handle src) {
    auto fn = reinterpret_borrow<function>(src);
    handle cfunc = fn.cpp_function();
    if (!cfunc) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(cfunc.ptr());
    if (self == nullptr || !isinstance<capsule>(self)) {
      PyErr_Clear();
      return nullptr;
    }
    auto cap = reinterpret_borrow<capsule>(self);
    if (!is_function_record_capsule(cap)) return nullptr;
    for (auto* rec = cap.get_pointer<function_record>(); rec != nullptr; rec = rec->next) {
      if (rec->is_stateless &&
          same_type(typeid(typename Value::Plain),
                    *reinterpret_cast<const std::type_info*>(rec->data[1]))) {
        struct capture {
          typename Value::Plain f;
        };
        return reinterpret_cast<capture*>(&rec->data)->f;
      }
    }
    return nullptr;
  }
};

}  // namespace detail
}  // namespace pybind11
