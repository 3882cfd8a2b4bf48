/*
 * Implements the graph's data objects: memory-bound typed data, scalar immediates, named values
 * with process-wide ids, and parameters that hold a byte buffer. Setters of type, memory type, id
 * and name call CountEdit so edit stamps move. A parameter's bytes sit in a private zero-filled
 * buffer or, when swap is set and copyData or fill allocates, in the ParamsBufferStorage singleton
 * under the parameter's v_id. Each write (copyData, resetData, fill, and the opening and closing
 * of a writableData view) stamps written_at from one global counter, which dataVersion turns into
 * a version that reads 0 while a view is open.
 */
#include "orvane-zemi/core/data.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "node_checks.h"
#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/core/quantized_type.h"
#include "type_internal.h"
#include "type_reduce.h"

namespace orvane {
namespace zemi {

namespace {

// A zero-filled buffer owned by the returned pointer (released as an array).
std::shared_ptr<uint8_t> newBuffer(uint64_t bytes) {
  // The trailing () value-initializes, so every byte starts at 0; a request of 0 bytes still
  // yields a non-null pointer, so a zero-size parameter counts as having data.
  return std::shared_ptr<uint8_t>(new uint8_t[bytes](), std::default_delete<uint8_t[]>());
}

}  // namespace

// ---------------------------------------------------------------------------
// Memory

HostMem make_host_mem() { return HostMem::Create(); }

// Returns the bits an element occupies in memory: its own width, e.g. 4 for a 4-bit integer, and 8
// when the width is 0; the memory type is only checked for being non-empty.
uint64_t memStorageBits(const MemType& mtype, uint64_t element_bits) {
  mtype.operator->();  // an empty handle raises
  // Every memory stores elements packed at their own width; a boolean takes a byte.
  return element_bits == 0 ? 8 : element_bits;
}

// ---------------------------------------------------------------------------
// Data

DataNode::~DataNode() = default;

// Both setters store the new type, bump the edit count and return the handle so calls can be
// chained.
Data& Data::setDType(DataType dtype) {
  (*this)->dtype = std::move(dtype);
  CountEdit();
  return *this;
}

Data& Data::setMType(MemType mtype) {
  (*this)->mtype = std::move(mtype);
  CountEdit();
  return *this;
}

// Multiplies the storage width by the element count with an overflow check: a 3x4 tensor quantized
// over int8 storage gives 8 * 12 = 96 bits.
uint64_t Data::storageBits() const {
  const DataNode* node = operator->();
  ORVANE_CHECK(node->dtype.defined(), "{} has no data type", node->typeKey());
  ORVANE_CHECK(node->mtype.defined(), "{} has no memory type", node->typeKey());
  // A quantized element is stored as its storage type.
  const ScalarType storage = node->dtype.getStorageType();
  const uint64_t width = memStorageBits(node->mtype, storage->bits());
  return detail::checkedMul(width, node->dtype.numElements(), "storage size in bits");
}

uint64_t Data::storageBytes() const {
  const uint64_t bits = storageBits();
  // Rounds up to whole bytes: 96 bits gives 12 bytes, 12 bits (three 4-bit elements) gives 1 + 1 =
  // 2.
  return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Scalar immediates

std::string IntImmNode::toText() const { return fmt::format("IntImm({})", value); }

std::string BoolNode::toText() const { return fmt::format("Bool({})", value); }

std::string FloatImmNode::toText() const { return fmt::format("FloatImm({})", value); }

namespace {

// Fills a new node's fields directly; unlike the Value and Params constructors it runs no
// checkNode.
template <typename X, typename T>
X makeImm(T value, ScalarType dtype, MemType mtype) {
  X imm = MakeHandle<X>();
  auto* node = imm.get();
  node->dtype = std::move(dtype);
  node->mtype = std::move(mtype);
  node->value = value;
  return imm;
}

}  // namespace

// A plain integer becomes a signed 64-bit IntImm in host memory; the float overload below makes an
// FP32 FloatImm.
ScalarImm::ScalarImm(int64_t value)
    : ScalarImm(IntImm(value, IntegerType::SInt64(), make_host_mem())) {}

ScalarImm::ScalarImm(float value)
    : ScalarImm(FloatImm(value, FloatType::FP32(), make_host_mem())) {}

ScalarType ScalarImm::scalarType() const { return Downcast<ScalarType>((*this)->dtype); }

IntImm::IntImm(int64_t value, ScalarType dtype, MemType mtype)
    : IntImm(makeImm<IntImm>(value, std::move(dtype), std::move(mtype))) {}

IntImm::IntImm(int64_t value, MemType mtype)
    : IntImm(value, IntegerType::SInt64(), std::move(mtype)) {}

IntImm::operator int64_t() const { return (*this)->value; }

Bool::Bool(bool value) : Bool(makeImm<Bool>(value, BoolType::Create(), make_host_mem())) {}

Bool Bool::operator!() const { return Bool(!(*this)->value); }

Bool::operator bool() const { return (*this)->value; }

FloatImm::FloatImm(float value, ScalarType dtype, MemType mtype)
    : FloatImm(makeImm<FloatImm>(value, std::move(dtype), std::move(mtype))) {}

FloatImm::operator float() const { return (*this)->value; }

// ---------------------------------------------------------------------------
// Values

ValueNode::ValueNode(const ValueNode& other)
    : ReflectedNodeBase(other),
      v_id(other.v_id),
      name(other.name),
      annotations(other.annotations),
      producer(nullptr),
      producer_index(0),
      network(nullptr) {}

std::string ValueNode::toText() const {
  return fmt::format("Value(v_id={}, name=\"{}\", dtype={})", v_id, name,
                     dtype.defined() ? dtype.toString() : "?");
}

// Each new Value takes the next id from genId; checkNode runs last, once every field is set.
Value::Value(std::string name, TensorType dtype, MemType mtype) : Value(MakeHandle<Value>()) {
  ValueNode* node = get();
  node->dtype = std::move(dtype);
  node->mtype = std::move(mtype);
  node->name = std::move(name);
  node->v_id = genId();
  detail::checkNode(*node);
}

int64_t Value::genId() {
  // One counter for all Values and Params in the process; fetch_add returns the previous value, so
  // ids start at 0 and no two threads get the same one.
  static std::atomic<int64_t> next{0};
  return next.fetch_add(1);
}

TensorType Value::tensorType() const { return Downcast<TensorType>((*this)->dtype); }

bool Value::isParams() const { return dynamic_cast<const ParamsNode*>(operator->()) != nullptr; }

Value& Value::setId(int64_t v_id) {
  ValueNode* node = operator->();
  // markDirty is called only when the id really changes and the value belongs to a network.
  if (node->v_id != v_id && node->network != nullptr) node->network->markDirty();  // keyed anew
  node->v_id = v_id;
  CountEdit();
  return *this;
}

Value& Value::setName(std::string name) {
  (*this)->name = std::move(name);
  CountEdit();
  return *this;
}

bool Value::isBoundToOp() const { return (*this)->producer != nullptr; }

uint64_t Value::index() const { return (*this)->producer_index; }

bool Value::isBoundToNetwork() const { return (*this)->network != nullptr; }

// ---------------------------------------------------------------------------
// Parameters

namespace {

// Process-wide write counter; noteWrite pre-increments it, so the first stamp handed out is 1.
std::atomic<uint64_t> g_data_writes{0};

// A write of the data of `node` (Params::dataVersion).
void noteWrite(ParamsNode& node) { node.written_at = ++g_data_writes; }

}  // namespace

uint64_t DataWrites() { return g_data_writes.load(); }

ParamsNode::ParamsNode(const ParamsNode& other)
    : ReflectedNodeBase(other),
      lazy(other.lazy),
      swap(other.swap),
      allow_no_data(other.allow_no_data),
      data_bytes(other.data_bytes) {
  // A copy of a parameter without data has none either; otherwise it gets a private buffer of the
  // same size, filled by memcpy unless the size is 0.
  if (other.data != nullptr) {
    // Never from the swap storage: its buffer belongs to the original's id.
    data = newBuffer(data_bytes);
    if (data_bytes != 0) std::memcpy(data.get(), other.data.get(), data_bytes);
  }
}

// Gives the swap slot back only if it still holds this node's buffer; a later mallocShared for the
// same v_id may have put another buffer there, which must stay.
ParamsNode::~ParamsNode() {
  if (swap && data != nullptr) {
    ParamsBufferStorage& storage = ParamsBufferStorage::GetInstance();
    if (storage.find(v_id) == data.get()) storage.release(v_id);
  }
}

// Compares the three flags through the visitor, then the data: both absent is equal, one absent is
// unequal, and two buffers match when sizes agree and they share a pointer or hold the same bytes.
bool ParamsNode::reduceAccept(const Node* other, ReduceVisitor* visitor) const {
  return detail::reduceOwnLevel(this, other, visitor, [&](const ParamsNode& that) {
    if (!detail::reduceField(visitor, lazy, that.lazy) ||
        !detail::reduceField(visitor, swap, that.swap) ||
        !detail::reduceField(visitor, allow_no_data, that.allow_no_data)) {
      return false;
    }
    if ((data == nullptr) != (that.data == nullptr)) return false;
    if (data == nullptr) return true;
    return data_bytes == that.data_bytes &&
           (data == that.data || std::memcmp(data.get(), that.data.get(), data_bytes) == 0);
  });
}

std::string ParamsNode::toText() const {
  return fmt::format("Params(v_id={}, name=\"{}\", dtype={}, {})", v_id, name,
                     dtype.defined() ? dtype.toString() : "?",
                     data == nullptr ? std::string("no data") : fmt::format("{} bytes", data_bytes));
}

// A null buffer forces data_bytes to 0 whatever bytes says; the buffer is kept as passed, even
// with swap set, and is not placed in ParamsBufferStorage here.
Params::Params(std::shared_ptr<uint8_t> data, uint64_t bytes, std::string name, TensorType dtype,
               MemType mtype, bool swap)
    : Params(MakeHandle<Params>()) {
  ParamsNode* node = get();
  node->data = std::move(data);
  node->data_bytes = node->data == nullptr ? 0 : bytes;
  node->v_id = genId();
  node->name = std::move(name);
  node->dtype = std::move(dtype);
  node->mtype = std::move(mtype);
  node->swap = swap;
  detail::checkNode(*node);
}

// The size the tensor type calls for, which can differ from data_bytes, the size of the buffer
// held.
uint64_t Params::dataBytes() const {
  const TensorType tensor = tensorType();
  ORVANE_CHECK(tensor.defined(), "Params has no TensorType");
  return tensor.bytes();
}

// Copies dataBytes() bytes from src and returns that count. With no buffer or one of another size
// it fills a new one and installs it through resetData; e.g. a 2x3 fp32 type needs 24 bytes, so a
// held 16-byte buffer is replaced.
uint64_t Params::copyData(const void* src) {
  ParamsNode* node = operator->();
  const uint64_t bytes = dataBytes();
  if (node->data == nullptr || node->data_bytes != bytes) {
    // A share of the old buffer held elsewhere keeps it alive.
    std::shared_ptr<uint8_t> fresh =
        node->swap ? ParamsBufferStorage::GetInstance().mallocShared(bytes, node->v_id)
                   : newBuffer(bytes);
    if (bytes != 0) std::memcpy(fresh.get(), src, bytes);
    resetData(std::move(fresh), bytes);
  } else if (bytes != 0) {
    // In place, so views of the data see the new bytes; the source may be one of them.
    std::memmove(node->data.get(), src, bytes);
    noteWrite(*node);
  }
  return bytes;
}

// Installs a buffer (or null, which sets data_bytes to 0) and always stamps a write, even when the
// same pointer is passed again.
void Params::resetData(std::shared_ptr<uint8_t> data, uint64_t bytes) {
  ParamsNode* node = operator->();
  node->data = std::move(data);
  node->data_bytes = node->data == nullptr ? 0 : bytes;
  noteWrite(*node);
}

// Returns 0 while a writableData view is open, or when there is no buffer and canReadData() holds.
// Otherwise written_at + 1, e.g. 8 after a write stamped 7, so two equal results mean no counted
// write came between them.
uint64_t Params::dataVersion() const {
  const ParamsNode* node = operator->();
  if (node->open_views.load() != 0) return 0;
  const uint64_t written_at = node->written_at.load();  // read before the data is looked at
  if (node->data == nullptr && canReadData()) return 0;  // read from its file
  return written_at + 1;
}

// Hands out the buffer through an aliasing shared_ptr whose control block owns a View; when the
// last copy is released the View stamps a second write and closes its count, so writes through it
// show as a changed dataVersion once every view is gone.
std::shared_ptr<uint8_t> Params::writableData() const {
  // Counted while it lives; it holds the parameter whose count it keeps.
  struct View {
    explicit View(const Params& p) : params(p), data(p->data) {
      ++params->open_views;
      noteWrite(*params.get());
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
      noteWrite(*params.get());
      --params->open_views;
    }
    Params params;
    std::shared_ptr<uint8_t> data;
  };
  operator->();  // an empty handle raises here
  auto view = std::make_shared<View>(*this);
  // With no buffer the pointer returned is null yet still owns the View, so the view stays counted
  // until it is dropped.
  return std::shared_ptr<uint8_t>(view, view->data.get());
}

Params& Params::setLazy(bool lazy) {
  (*this)->lazy = lazy;
  return *this;
}

bool Params::isLazyLoaded() const { return (*this)->lazy; }

bool Params::isSwap() const { return (*this)->swap; }

Params& Params::setAllowNoData(bool allow_no_data) {
  (*this)->allow_no_data = allow_no_data;
  return *this;
}

bool Params::isAllowNoData() const { return (*this)->allow_no_data; }

bool Params::hasData() const { return (*this)->data != nullptr; }

// Fills the parameter with gen(i) for each element index i. T must be exactly as wide as one
// stored element: fill<float> on fp32 elements passes with 32 == 32, on fp16 it raises with 32 vs.
// 16.
template <typename T>
Params& Params::fill(const std::function<T(uint64_t)>& gen) {
  ParamsNode* node = operator->();
  const TensorType tensor = tensorType();
  ORVANE_CHECK(tensor.defined(), "Params has no TensorType");
  const ScalarType element = tensor->element_dtype;
  ORVANE_CHECK(element.defined(), "Params has a TensorType without element type");
  const uint64_t tbits = sizeof(T) * 8;
  const uint64_t sbits = memStorageBits(node->mtype, element->bits());
  ORVANE_CHECK(tbits == sbits, "sizeof(T) not match element_dtype, {} vs. {}", tbits, sbits);
  const uint64_t count = tensor.numElements();
  const uint64_t bytes = detail::checkedMul(count, sizeof(T), "fill size in bytes");

  // Generated aside, so a failing callable leaves the old data in place. The
  // size is fixed before the first call: the callable may change the
  // parameter, but never the buffer being filled.
  std::shared_ptr<uint8_t> fresh = newBuffer(bytes);
  T* out = reinterpret_cast<T*>(fresh.get());
  // gen is called once per index, in order from 0 to count - 1.
  for (uint64_t i = 0; i < count; ++i) out[i] = gen(i);

  // What the parameter needs now; data of another size is not put in.
  const TensorType now = tensorType();
  // Width and count are checked again against the type after the last gen call.
  const bool same_size = now.defined() && now->element_dtype.defined() &&
                         memStorageBits(node->mtype, now->element_dtype->bits()) == tbits &&
                         now.numElements() == count;
  ORVANE_CHECK(same_size,
               "the type of {} changed while fill ran: {} bytes were generated for {}, but it "
               "is now {}",
               node->name.empty() ? std::string("Params") : "Params \"" + node->name + "\"",
               bytes, tensor.toString(), now.defined() ? now.toString() : std::string("no TensorType"));
  // A swap parameter gets its final buffer from the storage under its v_id, and the generated
  // bytes are copied over.
  if (node->swap) {
    std::shared_ptr<uint8_t> stored =
        ParamsBufferStorage::GetInstance().mallocShared(bytes, node->v_id);
    if (bytes != 0) std::memcpy(stored.get(), fresh.get(), bytes);
    fresh = std::move(stored);
  }
  resetData(std::move(fresh), bytes);
  return *this;
}

template Params& Params::fill<float>(const std::function<float(uint64_t)>&);
template Params& Params::fill<int32_t>(const std::function<int32_t(uint64_t)>&);

// ---------------------------------------------------------------------------
// ParamsBufferStorage

struct ParamsBufferStorage::Impl {
  mutable std::mutex mutex;
  // Ids may come from files: hashed with the process's secret.
  std::unordered_map<int64_t, std::shared_ptr<uint8_t>, IdHash> buffers;
};

ParamsBufferStorage::ParamsBufferStorage() : impl_(std::make_shared<Impl>()) {}

// The function-local static is set up once even under concurrent first calls.
ParamsBufferStorage& ParamsBufferStorage::GetInstance() {
  // Never destroyed: parameters released at exit still give their buffers back.
  static ParamsBufferStorage* instance = new ParamsBufferStorage();
  return *instance;
}

// One slot per id: a new zero-filled buffer replaces any earlier one, whose share held here is
// dropped after the lock is released.
std::shared_ptr<uint8_t> ParamsBufferStorage::mallocShared(uint64_t bytes, int64_t v_id) {
  std::shared_ptr<uint8_t> buffer = newBuffer(bytes);
  std::shared_ptr<uint8_t> replaced;  // released outside the lock
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::shared_ptr<uint8_t>& slot = impl_->buffers[v_id];
    replaced = std::move(slot);
    slot = buffer;
  }
  return buffer;
}

// The returned pointer stays valid at least while the storage's slot holds the buffer, until the
// id is released or given a new buffer.
uint8_t* ParamsBufferStorage::_mallocBuffer(uint64_t bytes, int64_t v_id) {
  return mallocShared(bytes, v_id).get();
}

// An unknown id is ignored; released is declared before the lock, so the buffer is freed only
// after the mutex is unlocked.
void ParamsBufferStorage::release(int64_t v_id) {
  std::shared_ptr<uint8_t> released;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->buffers.find(v_id);
  if (it == impl_->buffers.end()) return;
  released = std::move(it->second);
  impl_->buffers.erase(it);
}

uint8_t* ParamsBufferStorage::find(int64_t v_id) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->buffers.find(v_id);
  return it == impl_->buffers.end() ? nullptr : it->second.get();
}

}  // namespace zemi
}  // namespace orvane
