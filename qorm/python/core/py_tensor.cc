// Binder of Tensor: constructors, members, check functions, and the exchange
// of tensor data with Python buffers both ways.
#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "binders.h"
#include "buffer_copies.h"
#include "orvane-py/buffer.h"
#include "orvane-py/callable.h"
#include "orvane-py/pystream.h"
#include "orvane-qorm/core/host.h"
#include "orvane-qorm/core/tensor.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/quantized_type.h"

namespace orvane {
namespace qorm {
namespace python {

namespace {

using orvane::py::BufferView;
using orvane::py::CallableArg;
using zemi::Layout;
using zemi::ScalarType;
using CheckArg = CallableArg<CheckFunc>;
using Milliseconds = std::chrono::duration<int64_t, std::milli>;

// Unwraps the Python argument into a CheckFunc. "check function" is the label passed to
// function().
CheckFunc checkFunction(CheckArg arg) { return std::move(arg).function("check function"); }

// The check function, and what the tensor's chunk holds while the tensor
// alone holds the chunk: a tensor whose data lies in its own buffer (a chunk
// made at a MemPtr of the tensor) goes with that buffer. The exports of the
// tensor hold the chunk's memory too, but they hold the tensor as well, so
// their hold counts as the tensor's own: tensors whose data lie in each
// other's buffers go together.
void tensorReferences(TensorNode& node, orvane::py::CallableVisitor& visit) {
  // The check function is visited whether or not the chunk is shared.
  visit(node.check_func);
  MemChunkNode* chunk = node.chunk.get();
  // A missing chunk, or one with other owners, stops here, so only the check function is reported.
  if (chunk == nullptr || chunk->refCount() != 1) return;
  // exported_memory is weak. With no export alive, lock yields null and no hold counts as the
  // tensor's own.
  const std::shared_ptr<std::shared_ptr<void>> exported = node.exported_memory.lock();
  chunkReferences(*chunk, visit, exported == nullptr ? nullptr : exported->get());
}

// ---------------------------------------------------------------------------
// Export

std::unique_ptr<orvane::py::ExportedBuffer> describe(const Tensor& self) {
  self.operator->();
  // A tensor without data, or one whose pointer is ADDR-only with no host address, fails here,
  // before any view is built.
  self.checkHasData();
  ORVANE_CHECK(self.data().ptype() != PtrType::ADDR,
               "The Tensor's memchunk is of ADDR type, can't be converted to buffer!");
  const TensorType& dtype = self.dtype();
  // The buffer format comes from the type the element is stored as, not the declared element type,
  // so a quantized element is exported as its storage integer.
  const ScalarType element = orvane::py::storedElement(dtype->element_dtype);
  auto view = std::make_unique<orvane::py::ExportedBuffer>();
  // Integer and float refusals raise separate errors that name the type's parameters, so the
  // caller can see which width or semantics was not matched.
  const auto [letter, refusal] = orvane::py::formatOfScalar(element);
  if (refusal == orvane::py::FormatRefusal::kInteger) {
    ORVANE_THROW_CODE(kCodeUnknownFormat, "Unsupported IntegerType, signed = {}, bits = {}.",
                      element.isSigned(), element.bits());
  }
  if (refusal == orvane::py::FormatRefusal::kFloat) {
    const zemi::FloatType::Semantics s = zemi::Downcast<zemi::FloatType>(element).semantics();
    ORVANE_THROW_CODE(kCodeUnknownFormat,
                      "Unsupported FloatType, emax = {}, emin = {}, precision = {}, bits = {}.",
                      s.emax, s.emin, s.precision, s.bits);
  }
  view->format = letter;
  view->itemsize = static_cast<Py_ssize_t>(element.bytes());
  std::vector<Py_ssize_t> shape;
  for (const int64_t dim : dtype->shape) shape.push_back(static_cast<Py_ssize_t>(dim));
  // Describes the view as C-contiguous over the dtype's shape, which also sets len. For example,
  // shape [2,3] of FP32 gives len 24, and the check below then needs byteSize 24.
  view->setRowMajor(shape);
  const uint64_t bytes = self.byteSize();
  // Dividing by max(itemsize, 1) keeps the error message from dividing by zero.
  ORVANE_CHECK(static_cast<uint64_t>(view->len) == bytes,
               "the tensor's {} bytes do not make {} items of {} bytes", bytes,
               view->len / std::max<Py_ssize_t>(view->itemsize, 1), view->itemsize);
  view->buf = self.hostRange(0, bytes);
  // One hold on the memory for all exports of the tensor while its chunk
  // stays (TensorNode::exported_memory).
  std::shared_ptr<void> memory = self.chunk().holdMemory();
  // Exports reuse one hold while it is alive and still holds the chunk's current memory. After
  // setData or mallocOn the memory differs, so a fresh hold replaces the weak pointer, and older
  // exports keep the previous one.
  std::shared_ptr<std::shared_ptr<void>> hold = self->exported_memory.lock();
  if (hold == nullptr || *hold != memory) {
    hold = std::make_shared<std::shared_ptr<void>>(std::move(memory));
    self->exported_memory = hold;
  }
  // The view owns the hold, so the exported memory stays valid even if the tensor later drops its
  // chunk.
  view->keep = std::move(hold);
  return view;
}

// Installed as the buffer slot; exportBuffer runs describe for each export request.
int tensorGetBuffer(PyObject* obj, Py_buffer* buffer, int flags) {
  return orvane::py::exportBuffer<Tensor>(obj, buffer, flags, "Tensor", &describe);
}

// ---------------------------------------------------------------------------
// Import

// A ready host tensor of `dtype` with a copy of the buffer's first bytes.
Tensor hostCopy(const BufferView& b, TensorType dtype) {
  // The size comes from the dtype, not from the buffer. checkRun requires that many bytes; more
  // are allowed and ignored. For example, a dtype of 4 FP32 values copies the first 16 bytes of a
  // 20-byte buffer.
  const uint64_t data_bytes = dtype.bytes();
  checkRun(b, data_bytes);
  Tensor tensor(std::move(dtype));
  tensor.mallocOn(HostDevice::MemRegion());
  tensor.write(0, b.data(), data_bytes);
  // Ready is set only after the write, so a ready tensor always holds the copied bytes.
  tensor.setReady(true);
  return tensor;
}

// The element comes from the buffer's format and the shape from its extents, with no axis
// distribution. For example, a C-ordered float32 array of shape (2,3) gives a [2,3] tensor, if
// scalarTypeOfFormat accepts its format.
Tensor tensorFromBuffer(const py::buffer& buffer, Layout layout) {
  BufferView b(buffer);
  const std::string format = b.format();
  ScalarType element = orvane::py::scalarTypeOfFormat(format);
  // An unknown format raises with the format string itself in the message.
  if (!element.defined()) ORVANE_THROW_CODE(kCodeUnknownFormat, "Unknown scalar format {}.", format);
  std::vector<int64_t> shape;
  for (int d = 0; d < b.ndim(); ++d) shape.push_back(b.extent(d));
  return hostCopy(b, TensorType(std::move(element), zemi::Array<int64_t>(shape), std::move(layout),
                                zemi::Array<zemi::MergedAxisDistr>()));
}

// ---------------------------------------------------------------------------
// fill

// Element i of an integer fill: the callable's int result, which must lie in
// the range of T (the stored element's width and signedness).
template <typename T>
T integerElement(const py::object& fn, uint64_t i) {
  py::object result = fn(i);
  // Only ints pass. bool is an int subclass, so True is stored as 1, and a float raises.
  ORVANE_CHECK(PyLong_Check(result.ptr()), "fill: element {} got a {}, not an int", i,
               Py_TYPE(result.ptr())->tp_name);
  int overflow = 0;
  // Out-of-range values set overflow to +1 or -1 instead of raising, so the range check below can
  // report them.
  const long long value = PyLong_AsLongLongAndOverflow(result.ptr(), &overflow);
  bool fits = false;
  T element = 0;
  if (overflow == 0) {
    // Negative values are compared only with min, and non-negative ones as unsigned with max, so
    // no comparison mixes signedness. For uint8, -1 fails the min test and 300 fails the max test.
    fits = value >= static_cast<long long>(std::numeric_limits<T>::min()) &&
           (value < 0 || static_cast<unsigned long long>(value) <= std::numeric_limits<T>::max());
    element = static_cast<T>(value);
  } else if (overflow > 0 && std::is_unsigned_v<T>) {
    const unsigned long long wide = PyLong_AsUnsignedLongLong(result.ptr());
    // Above 2**64-1 the read sets an OverflowError. It is cleared so the range check below reports
    // the value instead.
    if (PyErr_Occurred() != nullptr) {
      PyErr_Clear();
    } else {
      fits = wide <= std::numeric_limits<T>::max();
      element = static_cast<T>(wide);
    }
  }
  // Unary + promotes int8 and uint8 limits to int, so they print as numbers, not characters.
  ORVANE_CHECK(fits, "fill: element {} got {}, outside {} ... {}", i,
               py::str(result).cast<std::string>(), +std::numeric_limits<T>::min(),
               +std::numeric_limits<T>::max());
  return element;
}

template <typename T>
void fillIntegers(const Tensor& self, const py::object& fn) {
  // Wraps the Python callable as the per-index generator that Tensor::fill<T> calls once for each
  // element index.
  self.fill<T>([&fn](uint64_t i) { return integerElement<T>(fn, i); });
}

// Floats for FP32 elements; integers for the elements of an integer (or
// quantized) type of 8, 16, 32 or 64 bits, in the stored element's range.
// Any other element type is refused by the width check of Tensor::fill.
void fillFrom(const Tensor& self, const py::object& fn) {
  // A tensor without data fails before fn is ever called.
  self.checkHasData();
  const ScalarType element = self.dtype()->element_dtype;
  if (element.isInstance<zemi::FloatTypeNode>()) {
    // cast<float> accepts anything pybind11 converts to float, so an int result works here too.
    self.fill<float>([&fn](uint64_t i) { return fn(i).cast<float>(); });
    return;
  }
  const ScalarType stored = orvane::py::storedElement(element);
  // Takes the integer path only when storage keeps the element's width. For example, an 8-bit
  // quantized type stored as int8 uses fillIntegers<int8_t>.
  if (stored.defined() && stored.isInstance<zemi::IntegerTypeNode>() &&
      stored.bits() == element.bits()) {
    const bool is_signed = stored.isSigned();
    switch (stored.bits()) {
      case 8:
        return is_signed ? fillIntegers<int8_t>(self, fn) : fillIntegers<uint8_t>(self, fn);
      case 16:
        return is_signed ? fillIntegers<int16_t>(self, fn) : fillIntegers<uint16_t>(self, fn);
      case 32:
        return is_signed ? fillIntegers<int32_t>(self, fn) : fillIntegers<uint32_t>(self, fn);
      case 64:
        return is_signed ? fillIntegers<int64_t>(self, fn) : fillIntegers<uint64_t>(self, fn);
      default:
        break;
    }
  }
  // Reached for integer widths other than 8, 16, 32 or 64, for a stored type of a different width,
  // and for an undefined stored type.
  fillIntegers<int32_t>(self, fn);
}

// T only tells the two Python fill overloads apart. Both end in fillFrom, which picks the element
// type from the tensor's dtype.
template <typename T>
const Tensor& fillWith(const Tensor& self, CallableArg<std::function<T(int64_t)>> f) {
  std::function<T(int64_t)> function = std::move(f).function("fill function");
  auto* called = function.template target<orvane::py::PyFunction<T(int64_t)>>();
  // Throws when the callable is not a wrapped Python function, for example a native function,
  // because fillFrom needs the Python object.
  if (called == nullptr) throw std::bad_function_call();
  fillFrom(self, called->callable().get());
  return self;
}

}  // namespace

void bind_tensor(py::module_& m) {
  py::class_<Tensor, ObjectRef> cls(m, "Tensor", "表示张量的类型", py::buffer_protocol(),
                                    orvane::py::collectsCallables<TensorNode, &tensorReferences, true>());
  // Puts tensorGetBuffer in the type's buffer slot, so memoryview and numpy read tensor memory
  // without a copy.
  orvane::py::setBufferSlots(cls, &tensorGetBuffer);

  cls.def(py::init<>(), "默认构造函数")
      .def(py::init([](TensorType dtype, MemChunk chunk, uint64_t offset, CheckArg check) {
             return Tensor(std::move(dtype), std::move(chunk), offset,
                           checkFunction(std::move(check)));
           }),
           py::arg("dtype"), py::arg("chunk"), py::arg("offset") = 0,
           py::arg("check_func") = py::none(),
           Doc("构造函数.")
               .param("dtype", "数据类型")
               .param("chunk", "数据所在的内存块")
               .param("offset", "数据在内存块中的偏移")
               .param("check_func", "状态检查函数"))
      .def(py::init([](TensorType dtype) { return Tensor(std::move(dtype)); }), py::arg("dtype"),
           Doc("构造函数，构造一个没有数据的Tensor.").param("dtype", "数据类型"))
      .def(py::init([](TensorType dtype, CheckArg check) {
             return Tensor(std::move(dtype), checkFunction(std::move(check)));
           }),
           py::arg("dtype"), py::arg("check_func"),
           Doc("构造函数，构造一个没有数据的Tensor.")
               .param("dtype", "数据类型")
               .param("check_func", "状态检查函数"))
      .def(py::init([](const zemi::Value& value) {
             // A Value that is Params goes to the Params constructor; any other Value goes to the
             // general one.
             if (value.isParams()) return Tensor(zemi::Downcast<zemi::Params>(value));
             return Tensor(value);
           }),
           py::arg("value"), Doc("构造函数，从zemi.Value构造.").param("value", "zemi.Value"))
      .def(py::init(&tensorFromBuffer), py::arg("b"), py::arg("layout") = Layout::Default(0),
           Doc("构造函数, 构造一个HostMemRegion上的Tensor, 从buffer推断数据类型并复制数据.")
               .param("b", "python buffer")
               .param("layout", "数据排布"))
      .def(py::init([](const py::buffer& buffer, TensorType dtype) {
             // The buffer's format and shape are ignored; only its byte count is checked against
             // the dtype.
             return hostCopy(BufferView(buffer), std::move(dtype));
           }),
           py::arg("b"), py::arg("dtype"),
           Doc("构造函数, 使用指定的数据类型, 构造一个HostMemRegion上的Tensor, 复制指定buffer的数据.")
               .param("b", "python buffer")
               .param("dtype", "数据类型"))
      .def(
          "copyData",
          [](const Tensor& self, const py::buffer& buffer) {
            // Needs existing data. It copies byteSize bytes from the start of the buffer and,
            // unlike hostCopy, leaves the ready state unchanged.
            self.checkHasData();
            BufferView b(buffer);
            const uint64_t data_bytes = self.byteSize();
            checkRun(b, data_bytes);
            self.write(0, b.data(), data_bytes);
          },
          py::arg("b"), Doc("复制别的数据作为参数数据.").param("b", "python buffer"))
      .def("setDType", &Tensor::setDType, kSelfOrCopy, py::arg("dtype"),
           Doc("设置张量的数据类型.").param("dtype", "数据类型"))
      .def("setData", &Tensor::setData, kSelfOrCopy, py::arg("chunk"), py::arg("offset") = 0,
           Doc("设置张量数据所在的内存块.")
               .param("chunk", "数据所在的内存块")
               .param("offset", "数据在内存块中的偏移"))
      .def(
          "setCheckFunc",
          [](const Tensor& self, CheckArg check) -> const Tensor& {
            return self.setCheckFunc(checkFunction(std::move(check)));
          },
          kSelfOrCopy, py::arg("check_func"),
          Doc("设置张量的数据检查函数.").param("check_func", "状态检查函数"))
      .def("setReady", &Tensor::setReady, kSelfOrCopy, py::arg("ready"),
           Doc("设置张量的的状态.").param("ready", "是否ready"))
      .def("mallocOn", &Tensor::mallocOn, kSelfOrCopy, py::arg("mregion"),
           Doc("在指定的MemRegion上分配Tensor所需要的内存.")
               .param("mregion", "指定的MemRegion")
               .line("Note: 如果Tensor已经有内存块, 则替换为新分配的内存块"))
      .def("copyFrom", &Tensor::copyFrom, py::arg("dest_offset"), py::arg("src_tensor"),
           py::arg("src_offset"), py::arg("byte_size"),
           Doc("从指定的Tensor复制数据.")
               .param("dest_offset", "数据被写入的偏移位置")
               .param("src_tensor", "源Tensor")
               .param("src_offset", "源偏移位置")
               .param("byte_size", "复制的字节大小"))
      .def("data", &Tensor::data, "获取该Tensor数据的起始位置指针")
      .def("chunk", &Tensor::chunk, kSelfOrCopy, "获取该Tensor数据所在的内存块")
      .def("offset", &Tensor::offset, "获取该Tensor数据在内存块中的偏移")
      .def("dtype", &Tensor::dtype, kSelfOrCopy, "获取该Tensor的数据类型")
      .def("isReady", &Tensor::isReady, "检查该Tensor是否ready")
      .def("hasData", &Tensor::hasData, "检查该Tensor是否具有数据");
  // Adds the buffer copies with no argument names.
  defBufferCopies(cls);
  cls
      .def("to", &Tensor::to, py::arg("mregion"),
           Doc("将Tensor复制到指定的MemRegion的上.")
               .param("mregion", "指定的MemRegion")
               .ret("复制到指定MemRegion上的Tensor, 如果Tensor已经在该MemRegion上, 则返回其本身"))
      .def("isOn", &Tensor::isOn, py::arg("mregion"), "检查该Tensor是否在指定的MemRegion上")
      .def("memRegion", &Tensor::memRegion, kSelfOrCopy, "获取该Tensor所在的MemRegion")
      .def(
          "dump",
          [](const Tensor& self, std::ostream& os, const std::string& format) {
            self.dump(os, format);
            // Runs after dump has written everything to os.
            pystream::finish(os);
          },
          py::arg("os"), py::arg("format") = std::string(),
          Doc("将Tensor的数据按指定格式导出到指定的输出流中.")
              .param("os", "输出流")
              .param("format", "导出格式, 三个字母: 第一个表示排布(H: 硬件排布, S: 软件排布), "
                               "第二个表示数值(F: 浮点, Q: 定点), 第三个表示序列化方式(B: 二进制, "
                               "T: 文本); H可以导出为S, Q可以导出为F, 反之不行; 默认为空, 由运行时决定"))
      .def(
          "waitForReady",
          [](const Tensor& self, Milliseconds timeout, Milliseconds sleep) {
            // timeout and sleep arrive as millisecond durations through pybind11's chrono
            // conversion. A sleep of 0 polls with no pause.
            return self.waitForReady(timeout, sleep);
          },
          py::arg("timeout"), py::arg("sleep") = Milliseconds(0),
          Doc("等待Tensor的状态ready.")
              .param("timeout", "等待的最长时间, 超时后返回False")
              .param("sleep", "两次查询之间的间隔时间, 默认为0")
              .ret("在超时时间内等到ready状态则返回True, 否则返回False"))
      .def("fill", &fillWith<float>, kSelfOrCopy, py::arg("f"), "填充数据")
      .def("fill", &fillWith<int>, kSelfOrCopy, py::arg("f"), "填充数据");
  // Uses the default template argument, so the shared members are added without kNo.
  def_object_ref_common(cls);
}

}  // namespace python
}  // namespace qorm
}  // namespace orvane
