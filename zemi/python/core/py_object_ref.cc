// Binders of the exceptions, ObjectRef, String and the version functions.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "binders.h"
#include "orvane-py/doc.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/base/object.h"
#include "orvane-zemi/base/string.h"
#include "orvane-zemi/version.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// These hold the Python exception classes made in bind_exceptions. The translator lambda is
// captureless, because pybind11 takes a plain function pointer, so it can reach them only through
// these globals. They stay null until bind_exceptions runs.
PyObject* error_type = nullptr;
PyObject* internal_error_type = nullptr;

// Raises `type` with `message`, whose bytes that are no UTF-8 (a path given
// as bytes, say) are shown escaped ("\\xff"), never dropped with the message.
void raiseEscaped(PyObject* type, const char* message) {
  // strlen means message must be NUL-terminated. With the backslashreplace handler, decoding fails
  // only when memory runs out, not on bad bytes.
  PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace");
  if (text == nullptr) return;  // no memory: that error stands
  // PyErr_SetObject takes its own reference to text, so the reference created here is released
  // right after.
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace

void bind_exceptions(py::module_& m) {
  // Translators are tried newest first: the one below, then InternalError before Error.
  auto& error = py::register_exception<orvane::Error>(m, "Error", PyExc_RuntimeError);
  // InternalError's Python base is Error, so Python code that catches Error also catches
  // InternalError.
  auto& internal_error = py::register_exception<orvane::InternalError>(m, "InternalError", error.ptr());
  // register_exception stores each class as a module attribute, which keeps it alive. The raw
  // pointers saved here rely on that.
  error_type = error.ptr();
  internal_error_type = internal_error.ptr();
  py::register_exception_translator([](std::exception_ptr p) {
    // A null exception_ptr carries nothing to translate.
    if (!p) return;
    try {
      // Exceptions of any other type are not caught here and leave the lambda, so pybind11 goes on
      // to its next translator.
      std::rethrow_exception(p);
    } catch (const orvane::InternalError& e) {
      raiseEscaped(internal_error_type, e.what());
    } catch (const orvane::Error& e) {
      raiseEscaped(error_type, e.what());
    }
  });
}

void bind_object_ref(py::module_& m) {
  py::class_<ObjectRef>(m, "ObjectRef",
                        "表示ZEMI中的对象引用，可以认为是一个侵入式地智能指针，ZEMI中的所有类型都派生自此类")
      .def(py::init<>(), "默认构造函数")
      .def("clone", py::overload_cast<int64_t>(&ObjectRef::clone, py::const_), py::arg("depth") = 1,
           Doc("克隆一份该对象").param("depth", "克隆的深度，默认为1，即浅克隆").ret("克隆得到的新对象"))
      .def("same_as", &ObjectRef::same_as, "比较引用的实例是否相同，即对象的指针是否相同")
      .def("defined", &ObjectRef::defined, "检查引用的实例是否存在，如果对象引用了空指针则返回false")
      .def("unique", &ObjectRef::unique, "判断引用是否唯一，即引用计数为1则返回true")
      .def("use_count", &ObjectRef::use_count, "获取引用计数")
      .def(
          "__eq__", [](const ObjectRef& a, const ObjectRef& b) { return a == b; }, "重载等于运算符")
      .def(
          "__ne__", [](const ObjectRef& a, const ObjectRef& b) { return a != b; }, "重载不等于运算符")
      .def(
          "__lt__", [](const ObjectRef& a, const ObjectRef& b) { return a < b; },
          "重载(地址)小于运算符")
      .def("__str__", &ObjectRef::toString, "获取对象的字符串表示")
      .def("toString", &ObjectRef::toString, "获取对象的字符串表示")
      .def(
          "typeKey", [](const ObjectRef& self) { return std::string(self.typeKey()); },
          "获取所引用对象的type_key字符串，该字符串表示引用对象的类型")
      .def_property_readonly_static(
          "type_key", [](const py::object&) { return std::string("Object"); },
          py::return_value_policy::reference, "ObjectRef的type_key")
      .def(
          "type_is",
          [](const ObjectRef& self, const py::type& cls) {
            // The key is read from the type_key attribute of the class passed in, so any class
            // exposing type_key works. A class without one raises AttributeError before any
            // comparison.
            const std::string key = py::getattr(cls, "type_key").cast<std::string>();
            // The view over the local key lives only for this comparison with self's typeKey.
            return std::string_view(key) == self.typeKey();
          },
          "检查类型是否是字符串指定的类型");
}

void bind_string(py::module_& m) {
  // String is a Python subclass of ObjectRef. Its no-argument constructor builds the String from
  // an empty std::string.
  py::class_<String, ObjectRef>(m, "String")
      .def(py::init([]() { return String(std::string()); }))
      .def(py::init([](const std::string& text) { return String(text); }))
      .def("empty", &String::empty, "检查字符串是否为空")
      .def_property_readonly_static(
          "type_key", [](const py::object&) { return std::string("Object"); },
          py::return_value_policy::reference, "String的type_key");
}

// Functions whose results are wrapped in std::string hand Python a str. The numeric and flag
// functions are bound directly and return whatever pybind11 converts their results to.
void bind_version(py::module_& m) {
  m.def("MainVersion", []() { return std::string(MainVersion()); }, "获取版本号");
  m.def("FullVersion", []() { return std::string(FullVersion()); }, "获取全版本号");
  m.def("MajorVersionNum", &MajorVersionNum, "获取主版本号");
  m.def("MinorVersionNum", &MinorVersionNum, "获取次版本号");
  m.def("PatchVersionNum", &PatchVersionNum, "获取补丁版本号");
  m.def("CommitSinceTag", &CommitSinceTag, "获取自上个Tag提交了所少次");
  m.def("CommitID", []() { return std::string(CommitID()); }, "获取CommitID");
  m.def("IsModified", &IsModified, "检查是否有修改");
  m.def("BuildTime", []() { return std::string(BuildTime()); }, "获取编译时间");
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
