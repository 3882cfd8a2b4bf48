// Receivers of bound members that are no initialised instance of the member's
// class: None, an object made by `__new__` alone, an instance of a derived
// class given to a base class's `__init__`, and an object of another class
// given to a member that takes its receiver as a plain object. Each is refused
// with TypeError, by every module's classes on their own: each module calls
// refuseBadReceivers at the end of its initialisation.
//
// Only the module's own classes and functions are changed. pybind11's registry
// is shared by every module of the process built on the same pybind11
// internals, another library's modules included, and those keep what pybind11
// gives them. A class is the module's own when pybind11's code that
// initialises its instances (`type_info::init_instance`, instantiated for each
// class where it is bound) lies in this module's shared object; a function is
// its own when its entry point is this module's copy of pybind11's dispatcher
// or one of the entry points below (pybind11's namespace, and every module,
// has hidden visibility, so each module holds its own copies).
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
// more.
//
// A plain receiver. A member that takes its receiver as a plain object
// (pybind11's enumeration operators and `name`, the index iteration of
// object_ref_common.h) asks no caster; its entry point refuses a receiver that
// is no instance of the member's class, or one without a value, before the
// dispatcher runs.
//
// Class properties. The accessors of a static property are called with the
// class (pybind11 passes it whether the property is read on the class or on an
// instance), and pybind11's enumeration `__doc__` reads its argument as a type
// object. Called by hand with anything else they would read an object as a
// class; their entry point refuses what is not a class.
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
// for each function; the interpreter reads it at every call. The records this
// edits (function records, type records, method definitions) are laid out as
// pybind11 2.10 lays them out: another version fails the build below until the
// code is checked against it.
#pragma once

#include <dlfcn.h>
// The version first: the check stops the build before the rest is read.
#include <pybind11/detail/common.h>

static_assert(PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR == 10,
              "orvane-py/receivers.h edits pybind11's function and type records as pybind11 2.10 "
              "lays them out: check it against this pybind11 first");

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>

static_assert(PYBIND11_INTERNALS_VERSION == 4,
              "orvane-py/receivers.h edits pybind11's records as internals version 4 "
              "lays them out");

namespace orvane {
namespace py {

// Hidden whatever the module's default: each module must hold its own copies
// of the entry points, by which its functions are told from others'.
namespace receivers_detail __attribute__((visibility("hidden"))) {

namespace pyd = pybind11::detail;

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
// receiver, so one that is no instance of the class, or an instance without a
// value, is refused here.
inline PyObject* valueChecked(PyObject* capsule, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) > 0) {
    const pyd::function_record* rec = recordIn(capsule);
    PyTypeObject* type = scopeOf(rec);
    PyObject* self = PyTuple_GET_ITEM(args, 0);
    if (!PyObject_TypeCheck(self, type)) {
      PyErr_Format(PyExc_TypeError,
                   "the receiver of %s.%s() must be an instance of that class, not of %s",
                   type->tp_name, rec->name, Py_TYPE(self)->tp_name);
      return nullptr;
    }
    if (!holdsValues(self)) {
      PyErr_SetString(PyExc_TypeError, kValueless);
      return nullptr;
    }
  }
  return Dispatcher::dispatcher(capsule, args, kwargs);
}

// The entry point of a class property's accessors, which are called with the
// class: anything else is refused.
inline PyObject* classChecked(PyObject* capsule, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) > 0 && !PyType_Check(PyTuple_GET_ITEM(args, 0))) {
    PyErr_Format(PyExc_TypeError,
                 "the accessor of a class property takes a class, not an instance of %s",
                 Py_TYPE(PyTuple_GET_ITEM(args, 0))->tp_name);
    return nullptr;
  }
  return Dispatcher::dispatcher(capsule, args, kwargs);
}

// An entry point as pybind11 stores its dispatcher in a method definition.
inline PyCFunction entryOf(PyCFunctionWithKeywords f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// True when `meth` is the entry point of a function of this module: this
// module's dispatcher, or one of the checked entry points above that replaced
// it.
inline bool ownEntry(PyCFunction meth) {
  return meth == entryOf(&Dispatcher::dispatcher) || meth == entryOf(&initChecked) ||
         meth == entryOf(&valueChecked) || meth == entryOf(&classChecked);
}

// The function record behind `function` (a method object or what a method
// wraps) when that is a function of this module; null for anything else.
inline pyd::function_record* ownRecordOf(pybind11::handle function) {
  if (function && PyInstanceMethod_Check(function.ptr())) {
    function = PyInstanceMethod_GET_FUNCTION(function.ptr());
  }
  if (!function || !PyCFunction_Check(function.ptr()) ||
      !ownEntry(PyCFunction_GET_FUNCTION(function.ptr()))) {
    return nullptr;
  }
  PyObject* self = PyCFunction_GET_SELF(function.ptr());
  if (self == nullptr || !PyCapsule_CheckExact(self)) return nullptr;
  const auto record = pybind11::reinterpret_borrow<pybind11::capsule>(self);
  if (!pyd::is_function_record_capsule(record)) return nullptr;
  return record.get_pointer<pyd::function_record>();
}

// The shared object that holds `code`; null when it is in none.
inline const void* objectHolding(const void* code) {
  Dl_info info{};
  return dladdr(code, &info) != 0 ? info.dli_fbase : nullptr;
}

// True when the class of `info` was bound by this module: the code that
// initialises its instances was instantiated here.
inline bool boundHere(const pyd::type_info* info) {
  static const void* const here =
      objectHolding(reinterpret_cast<const void*>(&Dispatcher::dispatcher));
  return here != nullptr &&
         objectHolding(reinterpret_cast<const void*>(info->init_instance)) == here;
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

// Gives `function`, when it is this module's, the receiver checks above: None
// refused by its overloads and the checked entry point of a constructor or of
// a member with a plain receiver (a function already given one is left).
inline void guardReceiver(pybind11::handle function) {
  pyd::function_record* rec = ownRecordOf(function);
  if (rec == nullptr) return;
  refuseNoneFor(rec);
  if (rec->def == nullptr || rec->def->ml_meth != entryOf(&Dispatcher::dispatcher)) return;
  if (rec->is_constructor) {
    rec->def->ml_meth = entryOf(&initChecked);
  } else if (takesPlainReceiver(rec)) {
    rec->def->ml_meth = entryOf(&valueChecked);
  }
}

// Gives an accessor of a class property, when it is this module's, the entry
// point that refuses what is not a class.
inline void guardClassAccessor(pybind11::handle function) {
  pyd::function_record* rec = ownRecordOf(function);
  if (rec == nullptr || rec->def == nullptr ||
      rec->def->ml_meth != entryOf(&Dispatcher::dispatcher)) {
    return;
  }
  rec->def->ml_meth = entryOf(&classChecked);
}

// The receiver checks for the members in the dictionary of `type`, a class
// bound by this module.
inline void guardMembers(PyTypeObject* type) {
  auto* static_property = reinterpret_cast<PyObject*>(pyd::get_internals().static_property_type);
  PyObject* dict = type->tp_dict;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (PyInstanceMethod_Check(value)) {
      guardReceiver(value);
    } else if (PyObject_TypeCheck(value, &PyProperty_Type)) {
      const auto property = pybind11::reinterpret_borrow<pybind11::object>(value);
      const auto guard = PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(static_property))
                             ? &guardClassAccessor
                             : &guardReceiver;
      guard(pybind11::getattr(property, "fget", pybind11::none()));
      guard(pybind11::getattr(property, "fset", pybind11::none()));
    }
  }
}

inline void guardClass(pyd::type_info* info) {
  info->operator_new = &refuseValueless;
  guardMembers(info->type);
}

}  // namespace receivers_detail

// Makes every member of every class this module has bound refuse a receiver
// that is not an initialised instance of the member's class, and the class
// properties' accessors refuse what is not a class (TypeError, as above). Each
// module calls it at the end of its initialisation; classes of other modules,
// of this package or not, are left as they are.
inline void refuseBadReceivers() {
  namespace pyd = pybind11::detail;
  for (const auto& entry : pyd::get_internals().registered_types_cpp) {
    if (receivers_detail::boundHere(entry.second)) receivers_detail::guardClass(entry.second);
  }
  // The module-local registry is this module's own.
  for (const auto& entry : pyd::get_local_internals().registered_types_cpp) {
    receivers_detail::guardClass(entry.second);
  }
}

}  // namespace py
}  // namespace orvane
