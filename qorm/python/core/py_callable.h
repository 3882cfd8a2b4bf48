// Python callables kept by the runtime library (deleters, check functions):
// held, copied, called and dropped under the interpreter lock, from any thread,
// and never touched once the interpreter is gone.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace orvane {
namespace qorm {
namespace python {

namespace py = ::pybind11;

// Holds the interpreter lock for its scope; the calling thread may hold it already.
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// A strong reference to a Python object that native code may copy and drop
// on any thread. After the interpreter has gone the reference is let go of
// without touching the object.
class PyRef {
 public:
  PyRef() = default;
  // Call with the interpreter lock held.
  explicit PyRef(py::object object) : object_(std::move(object)) {}
  PyRef(const PyRef& other) {
    if (!other.object_ || !Py_IsInitialized()) return;
    GilGuard gil;
    object_ = other.object_;
  }
  PyRef(PyRef&& other) noexcept : object_(std::move(other.object_)) {}
  PyRef& operator=(const PyRef& other) {
    if (this != &other) {
      PyRef copy(other);
      std::swap(object_, copy.object_);
    }
    return *this;
  }
  PyRef& operator=(PyRef&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() { reset(); }

  void reset() {
    if (!object_) return;
    if (!Py_IsInitialized()) {
      object_.release();  // the interpreter is gone: nothing left to free
      return;
    }
    GilGuard gil;
    object_ = py::object();
  }

  const py::object& get() const { return object_; }
  explicit operator bool() const { return static_cast<bool>(object_); }

 private:
  py::object object_;
};

}  // namespace python
}  // namespace qorm
}  // namespace orvane

namespace orvane {
namespace qorm {
namespace python {

// Lets the Python objects of handle class X take part in cyclic garbage
// collection: `Held(node)` names the Python object that the node behind the
// handle keeps alive (nullptr for none). It is visited only while the Python
// object is the node's only owner, so a cycle through it (a deleter whose
// closure holds its own chunk) is found. The collector finalizes such an
// object before it clears anything: finalizing empties the handle, so the
// node lets go of the callable (a deleter runs) while everything the callable
// uses is still intact.
template <typename X, const py::object* (*Held)(typename X::ContainerType&)>
struct HandleGc {
  static X* handleOf(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    py::detail::value_and_holder v_h = inst->get_value_and_holder(nullptr, false);
    if (!v_h || !v_h.holder_constructed()) return nullptr;
    return v_h.template holder<std::unique_ptr<X>>().get();
  }
  // The callable this object alone keeps alive, if any.
  static const py::object* soleHeld(X* handle) {
    if (handle == nullptr || !handle->defined() || handle->get()->refCount() != 1) return nullptr;
    const py::object* held = Held(*handle->get());
    return held != nullptr && *held ? held : nullptr;
  }
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    if (const py::object* held = soleHeld(handleOf(self))) Py_VISIT(held->ptr());
    return 0;
  }
  static void finalize(PyObject* self) {
    X* handle = handleOf(self);
    if (soleHeld(handle) == nullptr) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    *handle = X();
    PyErr_Restore(type, value, traceback);
  }
  static int clear(PyObject* self) {
    X* handle = handleOf(self);
    if (handle != nullptr) *handle = X();
    return 0;
  }
  static py::custom_type_setup setup() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
      PyTypeObject* type = &heap_type->ht_type;
      type->tp_flags |= Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_FINALIZE;
      type->tp_traverse = &traverse;
      type->tp_clear = &clear;
      type->tp_finalize = &finalize;
    });
  }
};

}  // namespace python
}  // namespace qorm
}  // namespace orvane
