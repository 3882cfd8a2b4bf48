// Host kernels: the computing side of the host backend. A kernel is made once
// per operation (reading the operation's attributes and the types of its
// values) and then runs on plain host buffers as often as the backend asks.
//
// Adding a kernel: in the family's source file, a class deriving from Kernel
// whose constructor takes the operation's node (its attributes as typed
// fields) and the KernelSetup, and ORVANE_REGISTER_KERNEL(XNode, supports,
// make) at namespace scope, with a fourth argument (kMoves) for a kernel that
// moves elements without arithmetic. The node class is the only key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-ambra/parallel.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/base/type_name.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/operation.h"
#include "orvane-zemi/core/tensor_type.h"

namespace orvane {
namespace ambra {

// Element types the kernels compute in.
enum class Elem { F32, F64, I8, U8, I16, U16, I32, U32, I64, U64, Bool };

// The kernel element type of a scalar type; none for the types kernels do not
// compute in (FP16, the other narrow floats, quantized types).
std::optional<Elem> ElemOf(const zemi::ScalarType& type);
size_t ElemSize(Elem elem);
const char* ElemName(Elem elem);
bool IsFloat(Elem elem);

// A tensor as a kernel sees it: host memory laid out row-major.
struct KTensor {
  void* data = nullptr;
  Elem elem = Elem::F32;
  std::vector<int64_t> shape;

  int64_t numel() const;
  template <typename T>
  T* as() const {
    return static_cast<T*>(data);
  }
};

// Calls f(T{}) with T the C++ type of `elem` (bool for Bool).
template <typename F>
decltype(auto) DispatchElem(Elem elem, F&& f) {
  switch (elem) {
    case Elem::F32: return f(float{});
    case Elem::F64: return f(double{});
    case Elem::I8: return f(int8_t{});
    case Elem::U8: return f(uint8_t{});
    case Elem::I16: return f(int16_t{});
    case Elem::U16: return f(uint16_t{});
    case Elem::I32: return f(int32_t{});
    case Elem::U32: return f(uint32_t{});
    case Elem::I64: return f(int64_t{});
    case Elem::U64: return f(uint64_t{});
    case Elem::Bool: return f(bool{});
  }
  return f(float{});
}

// The number an immediate holds (an integer, float or boolean); Error for an
// empty handle.
double ScalarValue(const zemi::ScalarImm& imm);
std::vector<double> ScalarValues(const zemi::Array<zemi::ScalarImm>& imms);

// An operation run inside the kernel of the one before it, on that one's
// result r (which is never stored): an element-wise function of r, or r plus
// a tensor of r's shape (read from the inputs after the operation's own).
struct PostOp {
  enum class Kind { kRelu, kClip, kSigmoid, kTanh, kElu, kHardswish, kAdd };
  Kind kind = Kind::kRelu;
  float alpha = 0.0f;  // relu: the slope below 0; clip: the low end; elu: the scale
  float beta = 0.0f;   // clip: the high end
};

// What a kernel is made from.
struct KernelSetup {
  zemi::Operation op;
  std::vector<zemi::TensorType> inputs;   // types of the non-parameter and parameter inputs
  std::vector<zemi::TensorType> outputs;  // types of the outputs
  std::vector<Elem> in_elems;             // their kernel element types
  std::vector<Elem> out_elems;
  // Applied in order to the first output before it is written (fusion.h);
  // a kernel that cannot apply them refuses to be made.
  std::vector<PostOp> post_ops = {};
  // How a constant of the operation that a kernel writes into its outputs (a
  // padding value) is stored, as one element of out_elems[0] at `element`:
  // unset, the number converted (ConvertElem); a kernel moving codes
  // (KernelMovesElements) is given the code of the number.
  std::function<void(double value, void* element)> store_constant = nullptr;
};

class Kernel {
 public:
  virtual ~Kernel();
  // Computes `out` from `in`; both are the operation's tensors in order,
  // already allocated with the shapes of their types. Sessions share a
  // kernel and run it on several threads at once: a run writes `out` and
  // memory of its own (of the calling thread), nothing of the kernel's, and
  // takes no lock while it computes.
  virtual void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) = 0;
  // Whether the kernel runs on the CPU kernel library rather than the
  // reference loops.
  virtual bool usesLibrary() const { return false; }
  // Whether run() writes every element of every output (which then need not
  // be cleared when allocated).
  virtual bool writesWholeOutputs() const { return false; }
};

using KernelSupports = std::function<bool(const KernelSetup&)>;
using KernelMaker = std::function<std::unique_ptr<Kernel>(const KernelSetup&)>;
// Whether the kernel of an operation moves elements without arithmetic: each
// element of its outputs is an element of its inputs, picked by position or
// as the largest or smallest of some (compared, never computed with), or a
// constant of the operation (KernelSetup::store_constant). Such a kernel
// computes on quantized codes as on the real values they stand for.
using KernelMoves = std::function<bool(const zemi::Operation&)>;

struct KernelEntry {
  KernelSupports supports;
  KernelMaker make;
  KernelMoves moves = nullptr;  // none: computes
};

// Registration happens while the library loads (ORVANE_REGISTER_KERNEL),
// where nothing may throw: the first kernel of a class stays, a second is
// refused and listed by KernelLoadProblems (the registry test holds that none
// is).
bool RegisterKernelEntry(std::string_view type_key, KernelEntry entry) noexcept;
const KernelEntry* FindKernel(std::string_view type_key);
std::vector<std::string> KernelTypeKeys();
std::vector<std::string> KernelLoadProblems();

// The node of a setup's operation as its class; Error for another class.
template <typename XNode>
const XNode& NodeOf(const KernelSetup& s) {
  const auto* node = dynamic_cast<const XNode*>(s.op.get());
  ORVANE_CHECK(node != nullptr, "operation {} is a {}, not a {}", s.op->op_id, s.op->typeKey(),
               zemi::TypeKeyOf<XNode>());
  return *node;
}

// The kernel of node class XNode: `supports` says whether it takes a setup's
// element types (none: every setup), `make` builds it from the node and the
// setup.
template <typename XNode>
using KernelMakerOf = std::function<std::unique_ptr<Kernel>(const XNode&, const KernelSetup&)>;

// Whether the kernel of a node of class XNode moves elements (KernelMoves);
// kMoves for every node of the class.
template <typename XNode>
using KernelMovesOf = std::function<bool(const XNode&)>;
constexpr auto kMoves = [](const auto&) { return true; };

template <typename XNode>
bool RegisterKernel(KernelSupports supports, KernelMakerOf<XNode> make, KernelMovesOf<XNode> moves = nullptr) {
  KernelMoves moves_op = nullptr;
  if (moves) {
    moves_op = [moves = std::move(moves)](const zemi::Operation& op) {
      const auto* node = dynamic_cast<const XNode*>(op.get());
      return node != nullptr && moves(*node);
    };
  }
  return RegisterKernelEntry(zemi::TypeKeyOf<XNode>(),
                             KernelEntry{std::move(supports),
                                         [make = std::move(make)](const KernelSetup& s) {
                                           return make(NodeOf<XNode>(s), s);
                                         },
                                         std::move(moves_op)});
}

// The setup of `op`: its value types (Error for an untyped value or an
// element type kernels do not compute in).
KernelSetup MakeSetup(const zemi::Operation& op);
// The elements of parameter `p` of `op` as doubles (its element type
// converted; the real values of a quantized parameter); Error naming `what` and the operation when it holds no data of
// a type the kernels compute in.
std::vector<double> ParamsValues(const zemi::Params& p, const zemi::Operation& op, const char* what);

// Whether a kernel is registered for `op` and takes its element types.
bool KernelSupportsOp(const zemi::Operation& op);
// The kernel of `op`; Error when none is registered or it refuses the types.
std::unique_ptr<Kernel> MakeKernel(const zemi::Operation& op);
// The same for a setup made by the caller (e.g. with quantized types taken as
// the float types they stand for).
bool KernelSupportsSetup(const KernelSetup& setup);
std::unique_ptr<Kernel> MakeKernel(const KernelSetup& setup);
// Whether the kernel registered for `op` moves elements (KernelMoves).
bool KernelMovesElements(const zemi::Operation& op);

// Whether kernels made from now on take the CPU kernel library's FP32 fast
// path where it has one (process-wide, default on); the reference loops
// otherwise. Both give the same numbers up to the order of float additions.
void SetLibraryKernels(bool on);
bool LibraryKernels();

// The threads (SetThreadCount, ThreadCount, ParallelFor): orvane-ambra/parallel.h.
// The grain of the element-wise loops: enough work to pay for a thread.
constexpr int64_t kElementGrain = 1 << 14;

// Shapes and strides.
std::vector<int64_t> RowMajorStrides(const std::vector<int64_t>& shape);
// Strides of `shape` read as broadcast to `target` (0 along broadcast axes),
// aligned at the back; Error when it does not broadcast to `target` (more
// axes, or an extent other than 1 and the target's).
std::vector<int64_t> BroadcastStrides(const std::vector<int64_t>& shape,
                                      const std::vector<int64_t>& target);
// Offset of flat index `i` of `shape` under `strides`.
int64_t OffsetOf(int64_t i, const std::vector<int64_t>& shape, const std::vector<int64_t>& strides);
// An axis counted from the back made non-negative; Error when out of range.
int64_t NormalizeAxis(int64_t axis, int64_t rank, const char* what);

// Memory a run computes in: host memory of the host region (qorm), whose
// released mappings are handed out again as they are, not cleared (the first
// write to fresh pages costs more than most kernels); given back when it goes.
class Scratch {
 public:
  explicit Scratch(uint64_t byte_size);
  Scratch(Scratch&&) noexcept;
  Scratch& operator=(Scratch&&) noexcept;
  ~Scratch();
  void* data() const { return data_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }

 private:
  std::shared_ptr<void> chunk_;  // the memory's chunk (qorm::MemChunk), held here
  void* data_ = nullptr;
};

// Converts one element between kernel element types: float to integer
// truncates toward zero and saturates (NaN gives 0), integer to integer
// wraps, anything to bool is != 0.
template <typename To, typename From>
To ConvertElem(From v);

void ConvertBuffer(const void* src, Elem from, void* dst, Elem to, int64_t n);
// The same, split over the kernels' threads.
void ConvertParallel(const void* src, Elem from, void* dst, Elem to, int64_t n);

}  // namespace ambra
}  // namespace orvane

#define ORVANE_KERNEL_CONCAT2_(a, b) a##b
#define ORVANE_KERNEL_CONCAT_(a, b) ORVANE_KERNEL_CONCAT2_(a, b)
// Registers at load time the host kernel of node class XNode:
// ORVANE_REGISTER_KERNEL(XNode, supports, make) or, for a kernel that moves
// elements, ORVANE_REGISTER_KERNEL(XNode, supports, make, moves); see
// RegisterKernel.
#define ORVANE_REGISTER_KERNEL(XNode, ...)                                            \
  static const bool ORVANE_KERNEL_CONCAT_(orvane_kernel_registered_, __COUNTER__) = \
      ::orvane::ambra::RegisterKernel<XNode>(__VA_ARGS__)

#include "kernel_convert.h"
