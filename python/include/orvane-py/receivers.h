// Receivers of bound members that are no initialised instance of the member's
// class: None, an object made by `__new__` alone, and an instance of a derived
// class given to a base class's `__init__`. Each is refused with TypeError, by
// every module's classes on their own: each module calls refuseBadReceivers at
// the end of its initialisation.
//
// None. pybind11 refuses None as `self` only for a method that names its
// arguments: its record then starts with an entry for `self` that does not take
// None. A method without argument names has no entries, and in pybind11's
// converting pass the generic caster loads None as a null pointer, so a member
// bound straight from a member pointer would run on no object at all. Every
// such method, and both accessors of every instance property, get that same
// entry once the classes are bound. None as the receiver then matches no
// overload: the call ends in pybind11's TypeError listing the signatures
// (NotImplemented for an operator). The entry carries no name (so `self` is
// still no keyword), and constructors, whose first argument is the instance
// being built, are skipped.
//
// An object without a value (`Cls.__new__(Cls)`, or a Python subclass whose
// `__init__` never reached the bound one). pybind11's caster, finding no value
// in an instance of the class or of a derived class, allocates one with the
// class's `operator_new` and hands that raw memory on as the object. Every
// registered class gets an `operator_new` that raises TypeError instead; it is
// reached only for an instance without a value (constructors store the value
// they make themselves), so an initialised receiver or argument costs nothing
// more. A member that takes its receiver as a plain object (pybind11's
// enumeration operators) asks no caster; its entry point checks the receiver
// for a value before the dispatcher runs.
//
// `Base.__init__` called on an instance of a bound subclass. pybind11's
// dispatcher looks for the instance's slot of `Base` before any overload runs
// and, finding none (an instance of a bound class has the slot of its own
// class only), throws outside its own handler, which ends the process. Each
// constructor's entry point gets a check ahead of the dispatcher that raises
// TypeError for such an instance; an instance of exactly the constructor's
// class, the usual case, passes on one comparison.
//
// The entry points are the `ml_meth` of the method definition pybind11 keeps
// for each function; the interpreter reads it at every call.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>

namespace orvane {
namespace py {

namespace receivers_detail {

namespace pyd = pybind11::detail;

// The function record behind `function` (a method object or what a method
// wraps); null for anything that is not a pybind11 function.
inline pyd::function_record* recordOf(pybind11::handle function) {
  if (function && PyInstanceMethod_Check(function.ptr())) {
    function = PyInstanceMethod_GET_FUNCTION(function.ptr());
  }
  if (!function || !PyCFunction_Check(function.ptr())) return nullptr;
  PyObject* self = PyCFunction_GET_SELF(function.ptr());
  if (self == nullptr || !PyCapsule_CheckExact(self)) return nullptr;
  const auto record = pybind11::reinterpret_borrow<pybind11::capsule>(self);
  if (!pyd::is_function_record_capsule(record)) return nullptr;
  return record.get_pointer<pyd::function_record>();
}

// Adds the receiver entry to every overload of `rec` that is a method without
// argument entries.
inline void refuseNoneFor(pyd::function_record* rec) {
  for (; rec != nullptr; rec = rec->next) {
    if (!rec->is_method || rec->is_constructor || rec->is_new_style_constructor ||
        !rec->args.empty()) {
      continue;
    }
    rec->args.emplace_back(/*name=*/nullptr, /*descr=*/nullptr, pybind11::handle(),
                           /*convert=*/true, /*none=*/false);
  }
}

constexpr const char* kValueless =
    "the object is not initialised (made by __new__ without __init__)";

// The allocator pybind11 asks for the value of an instance that has none.
[[noreturn]] inline void* refuseValueless(std::size_t) { throw pybind11::type_error(kValueless); }

// pybind11's call dispatcher, as this module's functions use it.
struct Dispatcher : pybind11::cpp_function {
  using pybind11::cpp_function::dispatcher;
};

// The function record in `capsule`, the self of every pybind11 function.
inline const pyd::function_record* recordIn(PyObject* capsule) {
  return static_cast<const pyd::function_record*>(
      PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
}

// The class whose member `rec` is.
inline PyTypeObject* scopeOf(const pyd::function_record* rec) {
  return reinterpret_cast<PyTypeObject*>(rec->scope.ptr());
}

// The entry point of a constructor: refuses an instance of a bound subclass,
// which holds no slot of the constructor's class, then dispatches as before.
// An instance that is no instance of the class at all is left to the
// dispatcher, which refuses it with its own TypeError.
inline PyObject* initChecked(PyObject* capsule, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) > 0) {
    const pyd::function_record* rec = recordIn(capsule);
    PyTypeObject* type = scopeOf(rec);
    PyObject* self = PyTuple_GET_ITEM(args, 0);
    if (Py_TYPE(self) != type && PyObject_TypeCheck(self, type)) {
      const pyd::type_info* info = pyd::get_type_info(type);
      if (info == nullptr ||
          reinterpret_cast<pyd::instance*>(self)->get_value_and_holder(info, false).inst ==
              nullptr) {
        PyErr_Format(PyExc_TypeError, "%s.%s() cannot initialise an instance of %s",
                     type->tp_name, rec->name, Py_TYPE(self)->tp_name);
        return nullptr;
      }
    }
  }
  return Dispatcher::dispatcher(capsule, args, kwargs);
}

// True when `self`, an instance of a bound class, holds a value in each slot.
inline bool holdsValues(PyObject* self) {
  auto* inst = reinterpret_cast<pyd::instance*>(self);
  if (inst->simple_layout) return inst->simple_value_holder[0] != nullptr;
  for (const auto& slot : pyd::values_and_holders(inst)) {
    if (slot.value_ptr() == nullptr) return false;
  }
  return true;
}

// The entry point of a member that takes its receiver as a plain object
// (pybind11's enumeration operators among them): no caster asks for the
// receiver's value, so an instance of the class without one is refused here.
inline PyObject* valueChecked(PyObject* capsule, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) > 0) {
    PyObject* self = PyTuple_GET_ITEM(args, 0);
    if (PyObject_TypeCheck(self, scopeOf(recordIn(capsule))) && !holdsValues(self)) {
      PyErr_SetString(PyExc_TypeError, kValueless);
      return nullptr;
    }
  }
  return Dispatcher::dispatcher(capsule, args, kwargs);
}

// True when an overload of the method `rec` takes its receiver as a plain object.
inline bool takesPlainReceiver(const pyd::function_record* rec) {
  for (; rec != nullptr; rec = rec->next) {
    const char* signature = rec->signature;
    if (rec->is_method && signature != nullptr &&
        (std::strncmp(signature, "(self: object", 13) == 0 ||
         std::strncmp(signature, "(self: handle", 13) == 0)) {
      return true;
    }
  }
  return false;
}

// Gives `function` the receiver checks above: None refused by its overloads
// and, when this module's dispatcher serves it, the checked entry point of a
// constructor or of a member with a plain receiver (a function already given
// one is left).
inline void guardReceiver(pybind11::handle function) {
  pyd::function_record* rec = recordOf(function);
  refuseNoneFor(rec);
  if (rec == nullptr || rec->def == nullptr) return;
  // Stored the way pybind11 stores its dispatcher.
  const auto entry = [](PyCFunctionWithKeywords f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
  };
  if (rec->def->ml_meth != entry(&Dispatcher::dispatcher)) return;
  if (rec->is_constructor) {
    rec->def->ml_meth = entry(&initChecked);
  } else if (takesPlainReceiver(rec)) {
    rec->def->ml_meth = entry(&valueChecked);
  }
}

}  // namespace receivers_detail

// Makes every member of every class registered so far refuse a receiver that
// is not an initialised instance of the member's class (TypeError, as above).
// The modules share pybind11's registry, so this also reaches members one
// module adds to another's classes; each module calls it at the end of its
// initialisation (what is already done is skipped).
inline void refuseBadReceivers() {
  namespace pyd = pybind11::detail;
  auto& internals = pyd::get_internals();
  for (const auto& entry : internals.registered_types_cpp) {
    entry.second->operator_new = &receivers_detail::refuseValueless;
  }
  for (const auto& entry : pyd::get_local_internals().registered_types_cpp) {
    entry.second->operator_new = &receivers_detail::refuseValueless;
  }
  for (const auto& entry : internals.registered_types_py) {
    PyObject* dict = entry.first->tp_dict;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (PyInstanceMethod_Check(value)) {
        receivers_detail::guardReceiver(value);
      } else if (PyObject_TypeCheck(value, &PyProperty_Type)) {
        // Static properties' accessors are no methods and stay as they are.
        const auto property = pybind11::reinterpret_borrow<pybind11::object>(value);
        receivers_detail::guardReceiver(pybind11::getattr(property, "fget", pybind11::none()));
        receivers_detail::guardReceiver(pybind11::getattr(property, "fset", pybind11::none()));
      }
    }
  }
}

}  // namespace py
}  // namespace orvane
