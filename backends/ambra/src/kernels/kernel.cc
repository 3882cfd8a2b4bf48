/*
 * Holds the machinery shared by the host kernels. It maps scalar types to Elem and converts
 * between element types, and it reads immediates and parameter data as doubles. It keeps a
 * process-wide registry from an operation's type key to its KernelEntry; MakeSetup turns each
 * value of an operation into an Elem before the entry's supports and make see the setup.
 * Process-wide atomics hold the thread count, the library switch and the instruction-set limit,
 * which ParallelFor and WidestIsa read. It also allocates scratch memory and provides stride and
 * axis helpers.
 */
#include "kernel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>

#include "isa.h"
#include "orvane-utils/logging.h"
#include "orvane-qorm/core/host.h"
#include "orvane-utils/registry.h"
#include "orvane-zemi/base/array.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/quantized_type.h"
#include "quant.h"

namespace orvane {
namespace ambra {

Kernel::~Kernel() = default;

// ---------------------------------------------------------------------------
// Element types

std::optional<Elem> ElemOf(const zemi::ScalarType& type) {
  // A quantized type maps to no Elem, and it is tested before the integer checks so its codes
  // never pass as plain integers.
  if (!type.defined() || zemi::Downcast<zemi::BaseQuantizedType>(type).defined()) return std::nullopt;
  if (type.isFP32()) return Elem::F32;
  if (type.isFP64()) return Elem::F64;
  if (type.isBool()) return Elem::Bool;
  // For each width the signed type is tried first, then the unsigned one.
  static const struct {
    uint64_t bits;
    Elem s, u;
  } kInts[] = {{8, Elem::I8, Elem::U8},
               {16, Elem::I16, Elem::U16},
               {32, Elem::I32, Elem::U32},
               {64, Elem::I64, Elem::U64}};
  for (const auto& entry : kInts) {
    if (type.isSInt(entry.bits)) return entry.s;
    if (type.isUInt(entry.bits)) return entry.u;
  }
  return std::nullopt;
}

size_t ElemSize(Elem elem) {
  // The size is sizeof of the dispatched C++ type, so Bool gives sizeof(bool).
  return DispatchElem(elem, [](auto v) { return sizeof(v); });
}

const char* ElemName(Elem elem) {
  // Indexed by the enum's value, so the order must match the declaration of Elem.
  static const char* const kNames[] = {"FP32",  "FP64",  "SInt8",  "UInt8",  "SInt16", "UInt16",
                                       "SInt32", "UInt32", "SInt64", "UInt64", "bool"};
  return kNames[static_cast<int>(elem)];
}

bool IsFloat(Elem elem) { return elem == Elem::F32 || elem == Elem::F64; }

int64_t KTensor::numel() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

void ConvertBuffer(const void* src, Elem from, void* dst, Elem to, int64_t n) {
  DispatchElem(from, [&](auto f) {
    using From = decltype(f);
    // The nested dispatch instantiates every pair of from and to types.
    DispatchElem(to, [&](auto t) {
      using To = decltype(t);
      const From* in = static_cast<const From*>(src);
      To* out = static_cast<To*>(dst);
      for (int64_t i = 0; i < n; ++i) out[i] = ConvertElem<To>(in[i]);
    });
  });
}

// ---------------------------------------------------------------------------
// Immediates

double ScalarValue(const zemi::ScalarImm& imm) {
  ORVANE_CHECK(imm.defined(), "an empty immediate has no value");
  if (auto* v = dynamic_cast<const zemi::IntImmNode*>(imm.get())) return static_cast<double>(v->value);
  if (auto* v = dynamic_cast<const zemi::FloatImmNode*>(imm.get())) return v->value;
  if (auto* v = dynamic_cast<const zemi::BoolNode*>(imm.get())) return v->value ? 1.0 : 0.0;
  // Any other immediate class is an error rather than 0.
  ORVANE_THROW("an immediate of class {} has no numeric value", imm->typeKey());
}

std::vector<double> ScalarValues(const zemi::Array<zemi::ScalarImm>& imms) {
  std::vector<double> values;
  for (const zemi::ScalarImm& imm : imms) values.push_back(ScalarValue(imm));
  return values;
}

// ---------------------------------------------------------------------------
// Registry

namespace {

Registry<KernelEntry>& registry() {
  // Built on the first call, so registrations made from static initializers in other files find it
  // whatever their order; it is never freed, so it outlives them.
  static auto* table = new Registry<KernelEntry>("a host kernel", "type key");  // never destroyed
  return *table;
}

}  // namespace

bool RegisterKernelEntry(std::string_view type_key, KernelEntry entry) noexcept {
  return registry().addAtLoad(type_key, std::move(entry));
}

std::vector<std::string> KernelLoadProblems() { return registry().problems(); }

const KernelEntry* FindKernel(std::string_view type_key) { return registry().find(type_key); }

std::vector<std::string> KernelTypeKeys() { return registry().keys(); }

namespace {

// The setup, or nullopt with the reason when a value's type is unusable.
std::optional<KernelSetup> trySetup(const zemi::Operation& op, std::string* why) {
  // post_ops and store_constant keep their defaults here.
  KernelSetup setup{op, {}, {}, {}, {}};
  auto add = [&](const zemi::Array<zemi::Value>& values, std::vector<zemi::TensorType>& types,
                 std::vector<Elem>& elems, const char* what) {
    int64_t index = 0;
    for (const zemi::Value& v : values) {
      // An undefined value gets an undefined type, which fails just as an unusable element type
      // does.
      const zemi::TensorType type = v.defined() ? v.tensorType() : zemi::TensorType();
      std::optional<Elem> elem = type.defined() ? ElemOf(type->element_dtype) : std::nullopt;
      // The first unusable value stops the scan. `index` counts within the inputs or within the
      // outputs.
      if (!elem) {
        if (why != nullptr) {
          *why = fmt::format("{} {} of operation {} ({}) has no type the host kernels compute in",
                             what, index, op->op_id, op->typeKey());
        }
        return false;
      }
      types.push_back(type);
      elems.push_back(*elem);
      ++index;
    }
    return true;
  };
  // Inputs are checked before outputs, so an input problem is the one reported.
  if (!add(op->inputs, setup.inputs, setup.in_elems, "input") ||
      !add(op->outputs, setup.outputs, setup.out_elems, "output")) {
    return std::nullopt;
  }
  return setup;
}

}  // namespace

KernelSetup MakeSetup(const zemi::Operation& op) {
  std::string why;
  auto setup = trySetup(op, &why);
  ORVANE_CHECK(setup.has_value(), "{}", why);
  return *setup;
}

std::vector<double> ParamsValues(const zemi::Params& p, const zemi::Operation& op, const char* what) {
  // In memory, or read now from the file a lazily loaded network reads it from.
  std::vector<uint8_t> read;
  // Data held in memory is preferred; otherwise readData appends each chunk it delivers to `read`,
  // and `lazy` is true only when it succeeds.
  const bool held = p.defined() && p->data != nullptr;
  const bool lazy = !held && p.defined() && p.readData([&](const uint8_t* bytes, uint64_t n) {
    read.insert(read.end(), bytes, bytes + n);
  });
  ORVANE_CHECK(held || lazy, "{} of operation {} ({}) holds no data", what, op->op_id, op->typeKey());
  // In the lazy case `data` points into the local `read`, which lives until the conversion below
  // is done.
  uint8_t* data = held ? p->data.get() : read.data();
  const uint64_t data_bytes = held ? p->data_bytes : read.size();
  const zemi::TensorType type = p.tensorType();
  // A quantized parameter gives the real values of its codes.
  const QuantInfo q = QuantOf(type);
  const std::optional<Elem> elem = StorageElem(type);
  ORVANE_CHECK(elem.has_value(), "{} of operation {} ({}) has no type the host kernels compute in", what,
               op->op_id, op->typeKey());
  const auto n = static_cast<int64_t>(type->numElements());
  // Prevents reading past the buffer. Example: 6 elements of 4 bytes need at least 24 bytes.
  ORVANE_CHECK(data_bytes >= static_cast<uint64_t>(n) * ElemSize(*elem),
               "{} of operation {} ({}) holds {} bytes, fewer than its type needs", what, op->op_id,
               op->typeKey(), data_bytes);
  std::vector<double> values(static_cast<size_t>(n));
  if (q.quantized) {
    Dequantize(KTensor{data, *elem, type->shape.toVector()}, q, values.data());
  } else {
    ConvertBuffer(data, *elem, values.data(), Elem::F64, n);
  }
  return values;
}

bool KernelSupportsOp(const zemi::Operation& op) {
  const KernelEntry* entry = FindKernel(op->typeKey());
  if (entry == nullptr) return false;
  auto setup = trySetup(op, nullptr);
  // An entry with no supports accepts every setup that has element types.
  return setup && (!entry->supports || entry->supports(*setup));
}

std::unique_ptr<Kernel> MakeKernel(const zemi::Operation& op) { return MakeKernel(MakeSetup(op)); }

bool KernelSupportsSetup(const KernelSetup& setup) {
  const KernelEntry* entry = FindKernel(setup.op->typeKey());
  return entry != nullptr && (!entry->supports || entry->supports(setup));
}

bool KernelMovesElements(const zemi::Operation& op) {
  const KernelEntry* entry = op.defined() ? FindKernel(op->typeKey()) : nullptr;
  // An entry with no `moves` counts as computing.
  return entry != nullptr && entry->moves && entry->moves(op);
}

std::unique_ptr<Kernel> MakeKernel(const KernelSetup& setup) {
  const zemi::Operation& op = setup.op;
  const KernelEntry* entry = FindKernel(op->typeKey());
  // problemsNote adds the load problems (such as a refused duplicate) to the error.
  ORVANE_CHECK(entry != nullptr, "no host kernel for operation {} ({}){}", op->op_id, op->typeKey(),
               registry().problemsNote());
  ORVANE_CHECK(!entry->supports || entry->supports(setup),
               "the host kernel of {} does not take the element types of operation {}",
               op->typeKey(), op->op_id);
  return entry->make(setup);
}

// ---------------------------------------------------------------------------
// Threads

namespace {

// Four threads until SetThreadCount changes it.
std::atomic<int32_t> g_threads{4};
// Set on threads inside a ParallelFor team, so that a nested ParallelFor runs its body serially
// instead of opening another team.
thread_local bool t_in_parallel = false;

}  // namespace

namespace {
std::atomic<bool> g_library{true};
}  // namespace

void SetLibraryKernels(bool on) { g_library.store(on); }

namespace {
std::atomic<int> g_isa_limit{static_cast<int>(Isa::kAvx512)};
}  // namespace

void SetIsaLimit(Isa limit) { g_isa_limit.store(static_cast<int>(limit)); }

Isa WidestIsa() {
  // The hardware is probed once; the limit is applied on every call, so SetIsaLimit affects later
  // calls.
  static const Isa found = [] {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    // All four AVX-512 subsets that ORVANE_TARGET_AVX512 compiles for must be present.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq")) {
      return Isa::kAvx512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::kAvx2;
#endif
    return Isa::kBaseline;
  }();
  // min works because the enum's order is baseline < AVX2 < AVX-512.
  return static_cast<Isa>(std::min(static_cast<int>(found), g_isa_limit.load()));
}
bool LibraryKernels() { return g_library.load(); }

void SetThreadCount(int32_t n) {
  ORVANE_CHECK(n >= 1, "the thread count must be at least 1, got {}", n);
  g_threads.store(n);
}

int32_t ThreadCount() { return g_threads.load(); }

void ParallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& body) {
  // An empty range calls nothing.
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  // Example: n 100 with grain 30 gives 4 pieces, so at most 4 threads.
  const int64_t pieces = (n + grain - 1) / grain;
  const int32_t threads = static_cast<int32_t>(std::min<int64_t>(ThreadCount(), pieces));
  if (threads <= 1 || t_in_parallel) {
    body(0, n);
    return;
  }
  // A few chunks per thread balance uneven work; each chunk is one range.
  // The loops run on OpenMP's threads, the ones oneDNN's primitives use, so
  // the two never keep separate sets of threads waking or spinning against
  // each other; the first error thrown in a chunk reaches the caller.
  const int64_t chunks = std::min<int64_t>(pieces, static_cast<int64_t>(threads) * 4);
  // Example: n 1,000,000 with kElementGrain gives 62 pieces; with 4 threads that is 16 chunks of
  // step 62,500.
  const int64_t step = (n + chunks - 1) / chunks;
  std::atomic<int64_t> next{0};
  std::exception_ptr error;
  std::mutex error_mutex;
#pragma omp parallel num_threads(threads)
  {
    t_in_parallel = true;
    // Threads claim chunk numbers from one atomic counter, so a fast thread takes more of them.
    for (int64_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
      const int64_t begin = c * step;
      const int64_t end = std::min(n, begin + step);
      // Rounding can leave trailing chunks empty. Example: n 5 with 4 chunks has step 2, so chunk
      // 3 starts at 6 and is skipped.
      if (begin >= end) continue;
      try {
        body(begin, end);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::current_exception();
      }
    }
    // Cleared so the same OpenMP thread can run a later ParallelFor in parallel.
    t_in_parallel = false;
  }
  // Rethrown on the calling thread once every thread has left the region.
  if (error) std::rethrow_exception(error);
}

void ConvertParallel(const void* src, Elem from, void* dst, Elem to, int64_t n) {
  const size_t in_size = ElemSize(from), out_size = ElemSize(to);
  ParallelFor(n, kElementGrain, [&](int64_t begin, int64_t end) {
    // Chunk bounds are element indices, scaled here to each side's byte offsets.
    ConvertBuffer(static_cast<const uint8_t*>(src) + begin * in_size, from,
                  static_cast<uint8_t*>(dst) + begin * out_size, to, end - begin);
  });
}

// ---------------------------------------------------------------------------
// Scratch memory

Scratch::Scratch(uint64_t byte_size) {
  // Zero bytes leaves data() null and holds no chunk.
  if (byte_size == 0) return;
  const qorm::UnclearedHostMemory uncleared;
  const qorm::MemChunk chunk = qorm::HostDevice::MemRegion().malloc(byte_size, true, 64);
  data_ = chunk.hostRange(0, byte_size);
  // The shared_ptr keeps the chunk alive for as long as the Scratch exists, and a move hands it
  // over.
  chunk_ = std::make_shared<qorm::MemChunk>(chunk);
}

Scratch::Scratch(Scratch&&) noexcept = default;
Scratch& Scratch::operator=(Scratch&&) noexcept = default;
Scratch::~Scratch() = default;

// ---------------------------------------------------------------------------
// Shapes

std::vector<int64_t> RowMajorStrides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> strides(shape.size(), 1);
  // Example: [2,3,4] gives [12,4,1]; an empty shape gives no strides.
  for (int64_t i = static_cast<int64_t>(shape.size()) - 2; i >= 0; --i) {
    strides[i] = strides[i + 1] * shape[i + 1];
  }
  return strides;
}

std::vector<int64_t> BroadcastStrides(const std::vector<int64_t>& shape,
                                      const std::vector<int64_t>& target) {
  // A shape that does not broadcast to the target would be read past its end.
  bool broadcasts = shape.size() <= target.size();
  // Shapes are aligned at the back: a shape of rank 2 against a target of rank 4 starts at target
  // dim 2.
  const size_t offset = broadcasts ? target.size() - shape.size() : 0;
  for (size_t i = 0; broadcasts && i < shape.size(); ++i) {
    broadcasts = shape[i] == 1 || shape[i] == target[offset + i];
  }
  ORVANE_CHECK(broadcasts, "shape [{}] does not broadcast to [{}]", fmt::join(shape, ", "),
               fmt::join(target, ", "));
  const std::vector<int64_t> own = RowMajorStrides(shape);
  std::vector<int64_t> strides(target.size(), 0);
  for (size_t i = 0; i < shape.size(); ++i) {
    // Example: [3,1] against [2,3,4] has own strides [1,1] and gives [0,1,0].
    strides[offset + i] = shape[i] == 1 ? 0 : own[i];
  }
  return strides;
}

int64_t OffsetOf(int64_t i, const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
  int64_t offset = 0;
  // Peels dims from the last. Example: shape [2,3] with strides [1,2] and i 4 gives 1*2 + 1*1 = 3.
  for (int64_t d = static_cast<int64_t>(shape.size()) - 1; d >= 0; --d) {
    const int64_t extent = shape[d];
    offset += (i % extent) * strides[d];
    i /= extent;
  }
  return offset;
}

int64_t NormalizeAxis(int64_t axis, int64_t rank, const char* what) {
  // The max lets rank 0 accept axis 0. Example: rank 3 accepts -3 to 2, and -1 becomes 2.
  ORVANE_CHECK(-rank <= axis && axis < std::max<int64_t>(rank, 1), "{} {} is out of range for rank {}",
               what, axis, rank);
  return axis < 0 ? axis + rank : axis;
}

}  // namespace ambra
}  // namespace orvane
