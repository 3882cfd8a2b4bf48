// Test-only module: small handle classes and functions that reach the
// binding support (casters, the per-class helper, streams, error translation)
// before real classes use them. Never shipped.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <istream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvane-py/casters.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-py/pystream.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/map.h"
#include "orvane-zemi/base/optional.h"
#include "orvane-zemi/base/string.h"
#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/operation.h"

namespace orvane {
namespace zemi {
namespace testing {

// A concrete node with a number and a handle field (for clone depth).
class ProbeNode : public NodeBase<ProbeNode> {
 public:
  int64_t value = 7;
  ObjectRef child;
  void accept(AttrVisitor* visitor) override {
    visitor->visit("value", &value);
    visitor->visit("child", &child, "");
  }
};
class Probe : public HandleBase<Probe, ObjectRef, ProbeNode> {
 public:
  using HandleBase::HandleBase;
};

// An abstract node class with two concrete kinds.
class ShapeNode : public NodeBase<ShapeNode> {
 public:
  virtual int64_t corners() const = 0;
};
class Shape : public VirtualBase<Shape, ObjectRef, ShapeNode> {
 public:
  using VirtualBase::VirtualBase;
};

class SquareNode : public NodeBase<SquareNode, ShapeNode> {
 public:
  int64_t corners() const override { return 4; }
};
class Square : public HandleBase<Square, Shape, SquareNode> {
 public:
  using HandleBase::HandleBase;
};

class CircleNode : public NodeBase<CircleNode, ShapeNode> {
 public:
  int64_t corners() const override { return 0; }
};
class Circle : public HandleBase<Circle, Shape, CircleNode> {
 public:
  using HandleBase::HandleBase;
};

}  // namespace testing
}  // namespace zemi
}  // namespace orvane

namespace py = pybind11;
namespace zt = orvane::zemi::testing;
using orvane::zemi::Array;
using orvane::zemi::Map;
using orvane::zemi::ObjectRef;
using orvane::zemi::Optional;
using orvane::zemi::String;

namespace {

void bind_classes(py::module_& m) {
  py::class_<zt::Probe, ObjectRef> probe(m, "Probe");
  probe
      .def(py::init([](const Array<int64_t>& values) {
             zt::Probe p = orvane::zemi::MakeHandle<zt::Probe>();
             p->value = 0;
             for (int64_t v : values) p->value += v;
             return p;
           }),
           py::arg("values"))
      .def_property(
          "value", [](const zt::Probe& self) { return self->value; },
          [](const zt::Probe& self, int64_t v) { self->value = v; })
      .def_property(
          "child", [](const zt::Probe& self) { return self->child; },
          [](const zt::Probe& self, const ObjectRef& child) { self->child = child; });
  orvane::py::def_object_ref_common(probe);

  py::class_<zt::Shape, ObjectRef> shape(m, "Shape");
  shape.def("corners", [](const zt::Shape& self) { return self->corners(); });
  orvane::py::def_object_ref_common<orvane::py::WithInit::kNo>(shape);

  py::class_<zt::Square, zt::Shape> square(m, "Square");
  orvane::py::def_object_ref_common(square);
  py::class_<zt::Circle, zt::Shape> circle(m, "Circle");
  orvane::py::def_object_ref_common(circle);

  // Results declared with a base class: Python gets the declared class.
  m.def("square_as_shape", []() -> zt::Shape { return orvane::zemi::MakeHandle<zt::Square>(); });
  m.def("as_object", [](const ObjectRef& ref) { return ref; });
  // Takes the handle of the one object in `holder` and empties the list, then
  // lets go of the handle on a native thread without the interpreter lock, as
  // a library thread does: when the list held the last Python object of the
  // node, what the node holds goes there.
  m.def("drop_on_a_thread", [](py::list holder) {
    ObjectRef handle = holder[0].cast<ObjectRef>();
    holder.attr("clear")();
    std::thread thread([&handle] { handle = ObjectRef(); });
    py::gil_scoped_release unlocked;
    thread.join();
  });
  // A Shape handle over a node of another class (only the library could make one).
  m.def("mistyped_shape", []() {
    return orvane::zemi::UncheckedCast<zt::Shape>(orvane::zemi::MakeHandle<zt::Probe>());
  });
  m.def("empty_string", []() { return String(); });
}

void bind_conversions(py::module_& m) {
  m.def("int_array", [](const Array<int64_t>& a) { return a; });
  m.def("float_array", [](const Array<float>& a) { return a; });
  m.def("bool_array", [](const Array<bool>& a) { return a; });
  m.def("probe_array", [](const Array<zt::Probe>& a) { return a; });
  m.def("string_array", [](const Array<String>& a) { return a; });
  // What the caster built: (defined, size, capacity, use_count).
  m.def("int_array_info", [](const Array<int64_t>& a) {
    return py::make_tuple(a.defined(), a.size(), a.capacity(), a.use_count());
  });
  // Index lists declared with 32-bit elements, widened into a 64-bit Array.
  m.def("int32_array", [](const std::vector<int32_t>& values) { return Array<int64_t>(values); });
  m.def("array_at", [](const Array<int64_t>& a, int64_t index) { return a[index]; });

  // Overloads tried in order: a sequence without a length declines the list.
  m.def("describe", [](const Array<int64_t>&) { return "list"; });
  m.def("describe", [](const ObjectRef&) { return "object"; });

  m.def("string_map", [](const Map<String, ObjectRef>& map) { return map; });
  m.def("string_map_size", [](const Map<String, ObjectRef>& map) { return map.size(); });
  m.def("string_map_get", [](const Map<String, ObjectRef>& map, const std::string& key) {
    return map.find(String(key));
  });

  m.def("optional_probe", [](const Optional<zt::Probe>& value) { return value; });
  m.def("optional_int_array", [](const Optional<Array<int64_t>>& value) { return value; });
  m.def("optional_value", [](const Optional<zt::Probe>& value) { return value.value(); });
}

void bind_errors(py::module_& m) {
  m.def("raise_error", [](const std::string& text) { throw orvane::Error(text); });
  m.def("raise_internal", [](const std::string& text) { throw orvane::InternalError(text); });
  m.def("failed_check", [](int64_t index) {
    ORVANE_CHECK(index >= 0, "index {} is negative", index);
    return index;
  });
  m.def("failed_internal_check", []() { ORVANE_INTERNAL_CHECK(false, "broken {}", "invariant"); });
  m.def("raise_invalid_argument", [](const std::string& text) { throw std::invalid_argument(text); });
}

std::ios_base::seekdir seekDirection(int whence) {
  return whence == 0 ? std::ios_base::beg : whence == 1 ? std::ios_base::cur : std::ios_base::end;
}

void bind_streams(py::module_& m) {
  m.def("read_bytes", [](std::istream& in, std::size_t n) {
    std::string buffer(n, '\0');
    in.read(&buffer[0], static_cast<std::streamsize>(n));
    buffer.resize(static_cast<std::size_t>(in.gcount()));
    pystream::finish(in);
    return py::bytes(buffer);
  });
  m.def("read_all", [](std::istream& in) {
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    pystream::finish(in);
    return py::bytes(all);
  });
  m.def("write_bytes", [](std::ostream& out, const std::string& data) {
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    pystream::finish(out);
  });
  // Runs a script of operations on the stream and returns what each gave:
  // ("read", n) -> bytes, ("write", data) -> None, ("seek", offset, whence) ->
  // None, ("tell",) -> int. Then finishes the stream as a binding would.
  m.def("input_script", [](std::istream& in, const py::list& script) {
    py::list results;
    for (const py::handle& step : script) {
      const py::tuple op = py::reinterpret_borrow<py::tuple>(step);
      const std::string name = op[0].cast<std::string>();
      if (name == "read") {
        std::string buffer(op[1].cast<std::size_t>(), '\0');
        in.read(&buffer[0], static_cast<std::streamsize>(buffer.size()));
        buffer.resize(static_cast<std::size_t>(in.gcount()));
        results.append(py::bytes(buffer));
      } else if (name == "seek") {
        in.seekg(op[1].cast<int64_t>(), seekDirection(op[2].cast<int>()));
        results.append(py::none());
      } else {
        results.append(static_cast<int64_t>(in.tellg()));
      }
    }
    pystream::finish(in);
    return results;
  });
  m.def("output_script", [](std::ostream& out, const py::list& script) {
    py::list results;
    for (const py::handle& step : script) {
      const py::tuple op = py::reinterpret_borrow<py::tuple>(step);
      const std::string name = op[0].cast<std::string>();
      if (name == "write") {
        const std::string data = op[1].cast<std::string>();
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        results.append(py::none());
      } else if (name == "seek") {
        out.seekp(op[1].cast<int64_t>(), seekDirection(op[2].cast<int>()));
        results.append(py::none());
      } else {
        results.append(static_cast<int64_t>(out.tellp()));
      }
    }
    pystream::finish(out);
    return results;
  });
  m.def("consume", [](std::istream&) { return "input"; });
  m.def("consume", [](const py::object&) { return "other"; });
}

}  // namespace

PYBIND11_MODULE(_zemi_testing, m) {
  py::module_::import("orvane.zemi");
  // The node type keys of every operator class the library registers, in the
  // registry's order (test modules register classes of their own elsewhere).
  m.def("operator_type_keys", []() { return orvane::zemi::Operation::NodeTypeKeys(); });
  bind_classes(m);
  bind_conversions(m);
  bind_errors(m);
  bind_streams(m);
}
