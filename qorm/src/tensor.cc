// Tensors: construction, the fit of the data in its chunk, bounded copies,
// moves between regions and dumps.
#include "orvane-qorm/core/tensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <ostream>

#include "orvane-qorm/core/host.h"
#include "orvane-utils/dyadic.h"
#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/quantized_type.h"

namespace orvane {
namespace qorm {

static_assert(ORVANE_REPORT_CODE == kCodeRuntime, "the runtime's sources report its code");

TensorNode::~TensorNode() = default;

// Visits only the data type and the chunk. The offset, ready flag and check function are not
// visited.
void TensorNode::accept(zemi::AttrVisitor* visitor) {
  visitor->visit("dtype", &dtype, zemi::TypeName<TensorType>());
  visitor->visit("chunk", &chunk, zemi::TypeName<MemChunk>());
}

// An override registered for the type takes precedence. Otherwise two tensors reduce equal when
// their data types and chunks do, without regard to offset.
bool TensorNode::reduceAccept(const Node* other, zemi::ReduceVisitor* visitor) const {
  bool result = false;
  if (zemi::ExecOverriveFunc(this, other, visitor, typeKey(), result)) return result;
  const auto* that = dynamic_cast<const TensorNode*>(other);
  if (that == nullptr) return false;
  return visitor->reduce(&dtype, &that->dtype) && visitor->reduce(&chunk, &that->chunk);
}

namespace {

// Bytes of a tensor type; Error for an empty one.
uint64_t bytesOf(const TensorType& dtype) {
  ORVANE_CHECK(dtype.defined(), "the tensor has no data type");
  return dtype.bytes();
}

// Error unless `bytes` bytes at `offset` lie inside `chunk`.
void checkFit(const MemChunk& chunk, uint64_t offset, uint64_t bytes) {
  uint64_t end = 0;
  // The sum is checked for overflow first, so an offset near 2^64 cannot wrap around and pass the
  // size check.
  ORVANE_CHECK(!__builtin_add_overflow(offset, bytes, &end) && end <= chunk.byteSize(),
               "the tensor's {} bytes at offset {} do not fit in a chunk of {} bytes", bytes,
               offset, chunk.byteSize());
}

// Stores the fields without checks; the public constructors validate before calling it.
Tensor makeTensor(TensorType dtype, MemChunk chunk, uint64_t offset, bool ready,
                  CheckFunc check_func) {
  Tensor tensor = zemi::MakeHandle<Tensor>();
  TensorNode* node = tensor.get();
  node->dtype = std::move(dtype);
  node->chunk = std::move(chunk);
  node->offset = offset;
  node->ready = ready;
  node->check_func = std::move(check_func);
  return tensor;
}

}  // namespace

Tensor::Tensor(TensorType dtype, MemChunk chunk, uint64_t offset, CheckFunc check_func)
    : Tensor([&] {
        chunk.operator->();
        checkFit(chunk, offset, bytesOf(dtype));
        // A tensor with data is ready only when no check function is given.
        const bool ready = !check_func;
        return makeTensor(std::move(dtype), std::move(chunk), offset, ready,
                          std::move(check_func));
      }()) {}

// A type-only tensor has no chunk and is not ready until data is attached.
Tensor::Tensor(TensorType dtype, CheckFunc check_func)
    : Tensor(makeTensor(std::move(dtype), MemChunk(), 0, false, std::move(check_func))) {}

Tensor::Tensor(const zemi::Params& params)
    : Tensor([&] {
        const zemi::ParamsNode* node = params.operator->();
        const TensorType dtype = zemi::Downcast<TensorType>(node->dtype);
        ORVANE_CHECK(dtype.defined(), "the parameter's data type is no TensorType");
        // A parameter with neither data nor lazy loading gives a tensor without a chunk.
        if (!params.hasData() && !params.isLazyLoaded()) return Tensor(dtype);
        Tensor tensor(dtype);
        tensor.mallocOn(HostDevice::MemRegion());
        // The data of a lazily loaded parameter is read from its file now.
        uint64_t written = 0;
        // readData can deliver the bytes in pieces; `written` places each piece after the previous
        // one, and write() bounds-checks every piece against the tensor's size.
        const bool has_data = params.readData([&](const uint8_t* bytes, uint64_t count) {
          tensor.write(written, bytes, count);
          written += count;
        });
        // If no data was read after all, the host allocation is dropped and an empty tensor is
        // returned.
        if (!has_data) return Tensor(dtype);
        tensor->ready = true;
        return tensor;
      }()) {}

Tensor::Tensor(const zemi::Value& value)
    : Tensor([&] {
        const TensorType dtype = zemi::Downcast<TensorType>(value->dtype);
        ORVANE_CHECK(dtype.defined(), "the value's data type is no TensorType");
        return Tensor(dtype);
      }()) {}

void Tensor::checkHasData() const {
  // Fails with kCodeNoChunk, which callers can tell apart from other errors.
  ORVANE_CHECK_CODE(kCodeNoChunk, this->hasData(), "The tensor has no chunk allocated!");
}

const Tensor& Tensor::setDType(TensorType dtype) const {
  TensorNode* node = (*this).operator->();
  // Without a chunk any type is accepted; with one, the new type must fit the chunk at the current
  // offset.
  if (node->chunk.defined()) checkFit(node->chunk, node->offset, bytesOf(dtype));
  node->dtype = std::move(dtype);
  return *this;
}

const Tensor& Tensor::setData(MemChunk chunk, uint64_t offset) const {
  TensorNode* node = (*this).operator->();
  chunk.operator->();
  // The new chunk is checked against the current data type before it replaces the old chunk.
  checkFit(chunk, offset, bytesOf(node->dtype));
  node->chunk = std::move(chunk);
  node->offset = offset;
  return *this;
}

const Tensor& Tensor::setCheckFunc(CheckFunc check_func) const {
  (*this)->check_func = std::move(check_func);
  return *this;
}

const Tensor& Tensor::setReady(bool ready) const {
  (*this)->ready = ready;
  return *this;
}

// Replaces any previous chunk with a new one sized for the data type, and resets the offset to 0.
const Tensor& Tensor::mallocOn(const MemRegion& region) const {
  TensorNode* node = (*this).operator->();
  MemChunk chunk = region.malloc(bytesOf(node->dtype), true, 64);
  node->chunk = std::move(chunk);
  node->offset = 0;
  return *this;
}

uint64_t Tensor::byteSize() const { return bytesOf((*this)->dtype); }

// Bounds are checked against the tensor's bytes, not the chunk's; the tensor's offset is then
// added. With offset 128 and 256 bytes, a request of 56 bytes at 200 maps to 328, and 57 bytes
// fails.
uint64_t Tensor::chunkOffset(uint64_t offset, uint64_t byte_size) const {
  checkHasData();
  uint64_t end = 0;
  const uint64_t size = byteSize();
  ORVANE_CHECK(!__builtin_add_overflow(offset, byte_size, &end) && end <= size,
               "{} bytes at offset {} pass the end of the tensor's {} bytes", byte_size, offset,
               size);
  return (*this)->offset + offset;
}

uint8_t* Tensor::hostRange(uint64_t offset, uint64_t byte_size) const {
  return (*this)->chunk.hostRange(chunkOffset(offset, byte_size), byte_size);
}

void Tensor::read(void* dest, uint64_t src_offset, uint64_t byte_size) const {
  (*this)->chunk.read(dest, chunkOffset(src_offset, byte_size), byte_size);
}

void Tensor::write(uint64_t dest_offset, const void* src, uint64_t byte_size) const {
  (*this)->chunk.write(chunkOffset(dest_offset, byte_size), src, byte_size);
}

void Tensor::copyFrom(uint64_t dest_offset, const Tensor& src_tensor, uint64_t src_offset,
                      uint64_t byte_size) const {
  // Both ranges are checked before anything is copied.
  const uint64_t dest = chunkOffset(dest_offset, byte_size);
  const uint64_t src = src_tensor.chunkOffset(src_offset, byte_size);
  (*this)->chunk.copyFrom(dest, src_tensor->chunk, src, byte_size);
}

MemPtr Tensor::data() const {
  checkHasData();
  return (*this)->chunk.begin() + (*this)->offset;
}

bool Tensor::isOn(const MemRegion& region) const {
  // A tensor without a chunk is on no region; this method returns false rather than raising the
  // no-chunk error.
  const TensorNode* node = (*this).operator->();
  region.operator->();
  return node->chunk.defined() && node->chunk.isOn(region);
}

const MemRegion& Tensor::memRegion() const {
  checkHasData();
  return (*this)->chunk.region();
}

Tensor Tensor::to(const MemRegion& region) const {
  checkHasData();
  // A tensor already on the region is returned itself, so the result shares its chunk.
  if (isOn(region)) return *this;
  // The copy carries only the data type. It is marked ready, and the check function is not carried
  // over.
  Tensor copy((*this)->dtype);
  copy.mallocOn(region);
  copy.copyFrom(0, *this, 0, byteSize());
  copy->ready = true;
  return copy;
}

// ---------------------------------------------------------------------------
// Dump

namespace {

using zemi::ScalarType;

// How one stored element reads.
struct ElementReader {
  enum Kind { kSigned, kUnsigned, kFloat, kDouble, kBool } kind;
  uint64_t bytes;

  // Bool is tested before the integer types, and only 8, 16, 32 and 64-bit integers can be dumped.
  static ElementReader of(const ScalarType& type) {
    if (type.isInstance<zemi::BoolTypeNode>()) return {kBool, 1};
    if (type.isFP32()) return {kFloat, 4};
    if (type.isFP64()) return {kDouble, 8};
    if (type.isInstance<zemi::IntegerTypeNode>()) {
      const uint64_t bits = type.bits();
      ORVANE_CHECK(bits == 8 || bits == 16 || bits == 32 || bits == 64,
                   "cannot dump elements of {} bits", bits);
      return {type.isSigned() ? kSigned : kUnsigned, bits / 8};
    }
    ORVANE_THROW("cannot dump elements of type {}", type.toString());
  }

  // memcpy reads elements that may be unaligned. The 8-byte case returns the bits as int64.
  int64_t integer(const uint8_t* p) const {
    switch (bytes) {
      case 1:
        return kind == kSigned ? static_cast<int8_t>(*p) : static_cast<int64_t>(*p);
      case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return kind == kSigned ? static_cast<int16_t>(v) : static_cast<int64_t>(v);
      }
      case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return kind == kSigned ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
      }
      default: {
        int64_t v;
        std::memcpy(&v, p, 8);
        return v;
      }
    }
  }

  // The element as text.
  std::string text(const uint8_t* p) const {
    switch (kind) {
      case kFloat: {
        float v;
        std::memcpy(&v, p, 4);
        return fmt::format("{}", v);
      }
      case kDouble: {
        double v;
        std::memcpy(&v, p, 8);
        return fmt::format("{}", v);
      }
      case kUnsigned:
        // 8-byte unsigned values are read as uint64 here, because integer() returns int64 and
        // would print values above INT64_MAX as negative.
        if (bytes == 8) {
          uint64_t v;
          std::memcpy(&v, p, 8);
          return fmt::format("{}", v);
        }
        return fmt::format("{}", integer(p));
      case kBool:
        // Any nonzero byte prints as 1.
        return *p != 0 ? "1" : "0";
      default:
        return fmt::format("{}", integer(p));
    }
  }
};

// Step and zero point of every element of a quantized tensor: the step is
// m * 2^-exp in the exponent form, else the origin scale (zemi::ExactScales:
// an Error for a step without a value).
struct Dequantizer {
  std::vector<double> scales;
  std::vector<int64_t> zero_points;
  uint64_t inner = 1;   // elements per step along the axis
  uint64_t extent = 1;  // steps along the axis

  Dequantizer(const zemi::QuantizedTypeNode& q, const TensorType& dtype) {
    // ExactScales supplies each step as a dyadic number, converted to double here.
    for (const Dyadic& s : zemi::ExactScales(q.scale)) scales.push_back(s.value());
    for (const int64_t z : q.zero_points) zero_points.push_back(z);
    ORVANE_CHECK(!scales.empty(), "the quantized element type has no scale");
    const std::vector<int64_t> shape(dtype->shape.begin(), dtype->shape.end());
    int64_t axis = q.scale->axis;
    const auto rank = static_cast<int64_t>(shape.size());
    // A negative axis counts from the end: axis -1 of a rank-4 shape is 3.
    if (axis < 0) axis += rank;
    // A single scale and a single zero point apply to every element, leaving inner and extent at 1
    // and the axis unchecked.
    if (scales.size() > 1 || zero_points.size() > 1) {
      ORVANE_CHECK(axis >= 0 && axis < rank, "the scale axis {} is not an axis of the tensor",
                   q.scale->axis);
      extent = static_cast<uint64_t>(shape[axis]);
      // For shape [2, 3, 4, 5] on axis 1, extent is 3 and inner is 4 * 5 = 20.
      for (int64_t d = axis + 1; d < rank; ++d) inner *= static_cast<uint64_t>(shape[d]);
      for (const std::size_t n : {scales.size(), zero_points.size()}) {
        ORVANE_CHECK(n <= 1 || n == extent, "{} scales or zero points for {} channels", n, extent);
      }
    }
  }

  // (stored - zero point) * step in FP64, rounded to FP32.
  float value(uint64_t index, int64_t stored) const {
    // For row-major element 47 with inner 20 and extent 3, the channel is (47 / 20) % 3 = 2.
    const uint64_t channel = (index / inner) % extent;
    const double scale = scales.size() == 1 ? scales[0] : scales[channel];
    // With no zero points the zero is 0. With one, it is shared by all elements.
    const int64_t zero = zero_points.empty() ? 0
                         : zero_points.size() == 1 ? zero_points[0]
                                                   : zero_points[channel];
    return static_cast<float>(scale * static_cast<double>(stored - zero));
  }
};

// What a dump of a tensor type in a format reads and writes; Error for a
// format the type cannot take.
struct DumpPlan {
  ElementReader reader;
  std::optional<Dequantizer> dequantizer;
  bool binary;

  static DumpPlan of(const TensorType& dtype, const std::string& format) {
    // An empty format means "SFT".
    const std::string fmt_text = format.empty() ? "SFT" : format;
    const bool known = fmt_text.size() == 3 && (fmt_text[0] == 'S' || fmt_text[0] == 'H') &&
                       (fmt_text[1] == 'F' || fmt_text[1] == 'Q') &&
                       (fmt_text[2] == 'B' || fmt_text[2] == 'T');
    ORVANE_CHECK(known, "unknown dump format \"{}\": expected layout S or H, values F or Q, "
                 "serialisation B or T", format);
    // Only the S layout is accepted, even though H passes the letter check.
    ORVANE_CHECK(fmt_text[0] == 'S', "dump format \"{}\": the tensor has no hardware layout",
                 format);
    ORVANE_CHECK(dtype.defined(), "the tensor has no data type");
    const ScalarType element = dtype->element_dtype;
    const auto* quantized = dynamic_cast<const zemi::BaseQuantizedTypeNode*>(element.get());
    const bool values = fmt_text[1] == 'F';
    // Q prints stored values, so it requires a quantized element type.
    ORVANE_CHECK(values || quantized != nullptr,
                 "dump format \"{}\": Q needs a quantized element type", format);
    // A quantized type is read through its storage type. B selects binary output and T text.
    DumpPlan plan{ElementReader::of(quantized != nullptr ? quantized->storage_dtype : element),
                  std::nullopt, fmt_text[2] == 'B'};
    // F on a quantized type prints real values, which needs a scale. Q prints the stored integers
    // as they are.
    if (values && quantized != nullptr) {
      const auto* q = dynamic_cast<const zemi::QuantizedTypeNode*>(quantized);
      ORVANE_CHECK(q != nullptr, "dump format \"{}\": the element type {} has no scale to give "
                   "real values", format, element.toString());
      plan.dequantizer.emplace(*q, dtype);
    }
    return plan;
  }
};

}  // namespace

// Validates the type and format alone, without needing data.
void Tensor::CheckDumpFormat(const TensorType& dtype, const std::string& format) {
  DumpPlan::of(dtype, format);
}

void Tensor::dump(std::ostream& os, const std::string& format) const {
  checkHasData();
  const TensorType& dtype = (*this)->dtype;
  const DumpPlan plan = DumpPlan::of(dtype, format);
  const ElementReader& reader = plan.reader;
  const std::optional<Dequantizer>& dequantizer = plan.dequantizer;
  const bool binary = plan.binary;
  // An element count of 0 writes nothing, apart from the flush.
  const uint64_t count = dtype.numElements();
  // Reads the tensor's bytes through a host pointer.
  const uint8_t* data = hostRange(0, byteSize());
  // Text rows are as long as the last dimension: a scalar, or a last dimension of 0, counts as one
  // element per row.
  const int64_t last = dtype->shape.empty() ? 1 : dtype->shape[dtype->shape.size() - 1];
  const uint64_t row = last > 0 ? static_cast<uint64_t>(last) : 1;
  std::string line;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = data + i * reader.bytes;
    if (dequantizer) {
      // Dequantized values are written as 4-byte floats in binary, or as their text.
      const float v = dequantizer->value(i, reader.integer(p));
      if (binary) {
        os.write(reinterpret_cast<const char*>(&v), sizeof(v));
      } else {
        line += (line.empty() ? "" : " ") + fmt::format("{}", v);
      }
    } else if (binary) {
      // Without dequantizing, binary output copies each stored element's bytes unchanged.
      os.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(reader.bytes));
    } else {
      line += (line.empty() ? "" : " ") + reader.text(p);
    }
    // For shape [2, 3], text output gives two lines of three values each.
    if (!binary && (i + 1) % row == 0) {
      os << line << '\n';
      line.clear();
    }
  }
  os.flush();
}

}  // namespace qorm
}  // namespace orvane
