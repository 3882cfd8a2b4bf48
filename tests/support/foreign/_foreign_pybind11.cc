// Test-only module that knows nothing of this project: built with the system's
// pybind11 alone, as another library's module loaded in the same process would
// be. It joins the same pybind11 registry as the package's modules, and uses
// what they must leave as pybind11 made it: an old-style placement `__init__`
// (which asks the class's allocator for its value), methods that take None as
// their receiver or as an argument, a method with a plain receiver and an
// enumeration's static properties. Never shipped.
#include <pybind11/pybind11.h>

#include <new>
#include <string>

namespace py = pybind11;

namespace {

struct Counter {
  int value = 0;
};

struct Token {};

enum class Colour { kRed, kGreen };

}  // namespace

PYBIND11_MODULE(_foreign_pybind11, m) {
  py::class_<Token>(m, "Token").def(py::init<>());
  py::class_<Counter>(m, "Counter")
      .def("__init__", [](Counter& self, int value) { new (&self) Counter{value}; })
      .def("get", [](const Counter& self) { return self.value; })
      // No argument names: pybind11 lets None through as a null receiver.
      .def("receiver", [](const Counter* self) { return self == nullptr ? "none" : "counter"; })
      .def("token", [](const Counter&, const Token* token) { return token == nullptr; })
      .def("kind", [](const py::object& self) { return self.get_type().attr("__name__"); });
  py::enum_<Colour>(m, "Colour", "colours")
      .value("RED", Colour::kRed)
      .value("GREEN", Colour::kGreen);
}
