// Binder of PtrType and MemPtr.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "binders.h"
#include "orvane-py/callable.h"
#include "orvane-qorm/core/mem_ptr.h"

namespace orvane {
namespace qorm {
namespace python {

namespace {

// The start of `buffer`, remembering its bytes (when they are one contiguous
// run) so that text is never read past them. A read-only buffer (bytes, a
// read-only memoryview) is accepted, and its pointer carries the read-only
// mark: a chunk over it is refused, so nothing writes into the object.
// The pointer holds the export (its keeper), and so does every pointer and
// chunk made from it; a Params counts its data as written at any time while
// the export is out.
MemPtr pointerInto(const py::buffer& buffer, const uint64_t* addr) {
  std::shared_ptr<orvane::py::HeldBuffer> held =
      orvane::py::HeldBuffer::Take(buffer.ptr(), PyBUF_STRIDES | PyBUF_FORMAT);
  const Py_buffer& view = held->view();
  const bool contiguous = PyBuffer_IsContiguous(&view, 'C') != 0 && view.len >= 0;
  const MemBlock block{reinterpret_cast<uintptr_t>(view.buf),
                       contiguous ? static_cast<uint64_t>(view.len) : 0, view.readonly != 0};
  void* start = view.buf;
  return addr == nullptr ? MemPtr(start, block, std::move(held))
                         : MemPtr(start, *addr, block, std::move(held));
}

// The collector sees the exporter of the buffer a pointer holds while no
// other pointer or chunk shares the hold: a buffer that refers back to the
// pointer (a bytearray subclass keeping it as an attribute) goes with it.
void pointerKeeper(MemPtrNode& node, orvane::py::CallableVisitor& visit) {
  if (std::shared_ptr<void>* keeper = node.soleKeeper()) visit(*keeper);
}

}  // namespace

void bind_mem_ptr(py::module_& m) {
  py::enum_<PtrType>(m, "PtrType", "表示指针类型的枚举")
      .value("CPTR", PtrType::CPTR, "C指针")
      .value("ADDR", PtrType::ADDR, "物理地址")
      .value("BOTH", PtrType::BOTH, "既包含C指针，又包含物理地址")
      .export_values();

  py::class_<MemPtr, ObjectRef> cls(
      m, "MemPtr", "表示内存指针的引用类型",
      orvane::py::collectsCallables<MemPtrNode, &pointerKeeper, true>());
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init([](const py::buffer& cptr, uint64_t addr) { return pointerInto(cptr, &addr); }),
           py::arg("cptr"), py::arg("addr"),
           Doc("构造函数，构造一个PtrType::BOTH类型的MemPtr.")
               .param("cptr", "C指针的值")
               .param("addr", "物理地址的值"))
      .def(py::init([](const py::buffer& cptr) { return pointerInto(cptr, nullptr); }),
           py::arg("cptr"),
           Doc("构造函数，构造一个PtrType::CPTR类型的MemPtr.").param("cptr", "C指针的值"))
      .def(py::init<uint64_t>(), py::arg("addr"),
           Doc("构造函数，构造一个PtrType::ADDR类型的MemPtr.").param("addr", "物理地址的值"))
      .def_static("NullPtr", &MemPtr::NullPtr, Doc("创建一个空指针."))
      .def("isNull", &MemPtr::isNull, Doc("检查该MemPtr是否是空指针."))
      .def(
          "cptr",
          [](const MemPtr& self) -> py::object {
            const std::optional<std::string_view> text = self.text();
            if (!text.has_value()) return py::none();
            return py::str(text->data(), text->size());
          },
          Doc("获取该MemPtr的C指针, 如果MemPtr为PtrType::ADDR类型时，抛出异常."))
      .def("addr", &MemPtr::addr, 
           "获取该MemPtr的物理地址, 如果MemPtr为PtrType::CPTR类型时，抛出异常")
      .def("ptype", &MemPtr::ptype, "获取该MemPtr的类型")
      .def(
          "__add__", [](const MemPtr& p, uint64_t n) { return p + n; }, py::is_operator())
      .def(
          "__radd__", [](const MemPtr& p, uint64_t n) { return n + p; }, py::is_operator())
      .def(
          "__sub__", [](const MemPtr& p, uint64_t n) { return p - n; }, py::is_operator())
      .def(
          "__sub__", [](const MemPtr& a, const MemPtr& b) { return a - b; }, py::is_operator())
      .def(
          "__lt__", [](const MemPtr& a, const MemPtr& b) { return a < b; }, py::is_operator())
      .def(
          "__le__", [](const MemPtr& a, const MemPtr& b) { return a <= b; }, py::is_operator())
      .def(
          "__gt__", [](const MemPtr& a, const MemPtr& b) { return a > b; }, py::is_operator())
      .def(
          "__ge__", [](const MemPtr& a, const MemPtr& b) { return a >= b; }, py::is_operator());
  def_object_ref_common(cls);
}

}  // namespace python
}  // namespace qorm
}  // namespace orvane
