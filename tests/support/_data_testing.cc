// Test-only module for the data classes: a buffer exporter that describes its
// bytes exactly as told (any format, item size, shape, strides and length), so
// tests can hand the importers buffers that no standard type makes, and
// functions that declare immediate parameters (for the implicit conversions).
// Import orvane.zemi first. Never shipped.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane-zemi/core/data.h"

namespace {

namespace py = ::pybind11;

struct Exporter {
  std::string bytes;
  std::string format;
  Py_ssize_t itemsize = 1;
  std::vector<Py_ssize_t> shape;
  std::optional<std::vector<Py_ssize_t>> strides;  // none: no strides given
  std::optional<Py_ssize_t> len;                   // none: the byte count
  int exports = 0;                                 // views currently out
};

int exporterGetBuffer(PyObject* obj, Py_buffer* view, int) {
  view->obj = nullptr;
  Exporter& e = py::cast<Exporter&>(py::handle(obj));
  view->buf = e.bytes.data();
  view->len = e.len.value_or(static_cast<Py_ssize_t>(e.bytes.size()));
  view->readonly = 1;
  view->itemsize = e.itemsize;
  view->format = const_cast<char*>(e.format.c_str());
  view->ndim = static_cast<int>(e.shape.size());
  view->shape = e.shape.data();
  view->strides = e.strides ? e.strides->data() : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  view->obj = obj;
  Py_INCREF(obj);
  ++e.exports;
  return 0;
}

void exporterReleaseBuffer(PyObject* obj, Py_buffer*) { --py::cast<Exporter&>(py::handle(obj)).exports; }

}  // namespace

PYBIND11_MODULE(_data_testing, m) {
  namespace zemi = orvane::zemi;
  m.def("take_int_imm", [](const zemi::IntImm& x) { return x; });
  m.def("take_float_imm", [](const zemi::FloatImm& x) { return x; });
  m.def("take_scalar_imm", [](const zemi::ScalarImm& x) { return x; });
  m.def("take_data", [](const zemi::Data& x) { return x; });
  m.def("take_bool", [](const zemi::Bool& x) { return x; });

  py::class_<Exporter> cls(m, "Exporter", py::buffer_protocol());
  auto* heap_type = reinterpret_cast<PyHeapTypeObject*>(cls.ptr());
  heap_type->as_buffer.bf_getbuffer = exporterGetBuffer;
  heap_type->as_buffer.bf_releasebuffer = exporterReleaseBuffer;
  cls.def(py::init([](py::bytes data, std::string format, Py_ssize_t itemsize,
                      std::vector<Py_ssize_t> shape,
                      std::optional<std::vector<Py_ssize_t>> strides,
                      std::optional<Py_ssize_t> len) {
            return Exporter{std::string(data), std::move(format), itemsize, std::move(shape),
                            std::move(strides), len};
          }),
          py::arg("data"), py::arg("format"), py::arg("itemsize"), py::arg("shape"),
          py::arg("strides") = py::none(), py::arg("len") = py::none())
      .def_readonly("exports", &Exporter::exports);
}
