// Elementwise kernels: unary functions and activations, binary operators with
// numpy broadcasting, comparisons, Where, DivideScalar and PReLU.
//
// Floats are computed in the tensor's own type by loops the compiler
// vectorises (each function is a functor inlined into its loop); functions
// without a vector form (the transcendental ones) go through double per
// element. Integers are computed in double and converted back (saturating),
// so that |INT_MIN| and the like stay defined. With the library kernels off,
// every float goes through double one element at a time: the reference loops
// the fast ones are tested against.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernel.h"
#include "loops.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/ops/activation.h"
#include "orvane-zemi/ops/arithmetic.h"
#include "orvane-zemi/ops/comparison.h"

namespace orvane {
namespace ambra {

namespace {

// True when every input and every output has the first input's element type and, with floats_only
// set, that type is a float; an empty input list returns false from the final test. The unary,
// DivideScalar and PReLU checks use it, so a kernel can read everything as in_elems[0].
bool allSame(const KernelSetup& s, bool floats_only) {
  for (Elem e : s.in_elems) {
    if (e != s.in_elems[0]) return false;
  }
  for (Elem e : s.out_elems) {
    if (e != s.in_elems[0]) return false;
  }
  return !s.in_elems.empty() && (!floats_only || IsFloat(s.in_elems[0]));
}

// ---------------------------------------------------------------------------
// Unary

// A functor per operator: built from the node, applied as fn(x) to a float
// of type T or to a double (the reference loops and the integer types).
// kInts says whether the operator is defined on integers.
struct NoParams {
  // Accepts any node and ignores it, so makeUnary can build every functor as Fn(node), whether or
  // not the functor takes parameters.
  template <typename XNode>
  explicit NoParams(const XNode&) {}
};

// For a large negative x, exp(-x) overflows to +inf and the result is 1/inf = 0, the limit, rather
// than NaN.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
// Above the threshold the result is x itself, since log1p(exp(beta*x))/beta is already x to
// working precision and exp would overflow further on. With beta 1 and threshold 20, x = 30
// returns 30 and x = 2 returns log1p(e^2), about 2.127.
double softplus(double x, double beta, double threshold) {
  return beta * x > threshold ? x : std::log1p(std::exp(beta * x)) / beta;
}

// A function computed in double whatever the element type.
#define ORVANE_DOUBLE_UNARY(Name, ints, expr)             \
  struct Name : NoParams {                                \
    using NoParams::NoParams;                             \
    static constexpr bool kInts = ints;                   \
    template <typename T>                                 \
    T operator()(T in) const {                            \
      const double x = static_cast<double>(in);           \
      return static_cast<T>(expr);                        \
    }                                                     \
  }

// kInts is false for every function in this list, so unarySupports refuses integer types for them.
// Float inputs are widened to double, evaluated, and narrowed back to T.
ORVANE_DOUBLE_UNARY(ACosFn, false, std::acos(x));
ORVANE_DOUBLE_UNARY(ACoshFn, false, std::acosh(x));
ORVANE_DOUBLE_UNARY(ASinFn, false, std::asin(x));
ORVANE_DOUBLE_UNARY(ASinhFn, false, std::asinh(x));
ORVANE_DOUBLE_UNARY(ATanFn, false, std::atan(x));
ORVANE_DOUBLE_UNARY(ATanhFn, false, std::atanh(x));
ORVANE_DOUBLE_UNARY(CosFn, false, std::cos(x));
ORVANE_DOUBLE_UNARY(CoshFn, false, std::cosh(x));
ORVANE_DOUBLE_UNARY(SinFn, false, std::sin(x));
ORVANE_DOUBLE_UNARY(SinhFn, false, std::sinh(x));
ORVANE_DOUBLE_UNARY(TanFn, false, std::tan(x));
ORVANE_DOUBLE_UNARY(TanhFn, false, std::tanh(x));
ORVANE_DOUBLE_UNARY(SqrtFn, false, std::sqrt(x));
ORVANE_DOUBLE_UNARY(LogFn, false, std::log(x));
ORVANE_DOUBLE_UNARY(SigmoidFn, false, sigmoid(x));
// Split on the sign so exp only ever sees a non-positive argument. For x = -1000 the first branch
// gives -1000 minus log1p(0), that is -1000, where log(sigmoid(x)) would give -inf.
ORVANE_DOUBLE_UNARY(LogSigmoidFn, false, x < 0 ? x - std::log1p(std::exp(x)) : -std::log1p(std::exp(-x)));
ORVANE_DOUBLE_UNARY(GELUFn, false, 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))));
ORVANE_DOUBLE_UNARY(SiLUFn, false, x * sigmoid(x));
ORVANE_DOUBLE_UNARY(MishFn, false, x * std::tanh(softplus(x, 1.0, 20.0)));
ORVANE_DOUBLE_UNARY(SoftsignFn, false, x / (1.0 + std::fabs(x)));
ORVANE_DOUBLE_UNARY(TanhshrinkFn, false, x - std::tanh(x));
#undef ORVANE_DOUBLE_UNARY

// kInts is true. On the integer path run calls it with a double, so fabs sees the value widened to
// double, and ConvertElem narrows the result back to T.
struct AbsFn : NoParams {
  using NoParams::NoParams;
  static constexpr bool kInts = true;
  template <typename T>
  T operator()(T x) const {
    return std::fabs(x);
  }
};

// As with AbsFn, integers are negated in double and narrowed back by ConvertElem, never in T.
struct NegFn : NoParams {
  using NoParams::NoParams;
  static constexpr bool kInts = true;
  template <typename T>
  T operator()(T x) const {
    return -x;
  }
};

// x * clamp(x + 3, 0, 6) / 6: zero up to -3, x itself from 3 on. For example, x = 1 gives 1 * 4 /
// 6, about 0.667.
struct HardswishFn : NoParams {
  using NoParams::NoParams;
  static constexpr bool kInts = false;
  template <typename T>
  T operator()(T x) const {
    return x * std::min(std::max(x + T(3), T(0)), T(6)) / T(6);
  }
};

// Subtracts lambda above it, adds it below -lambda, and gives 0 in between. With lambda 0.5, x = 1
// gives 0.5, x = -2 gives -1.5 and x = 0.2 gives 0. A NaN fails both comparisons and is caught by
// x != x.
struct SoftshrinkFn {
  explicit SoftshrinkFn(const zemi::SoftshrinkNode& n) : lambda(n.lambda) {}
  static constexpr bool kInts = false;
  template <typename T>
  T operator()(T x) const {
    const T l = static_cast<T>(lambda);
    return x > l ? x - l : (x < -l ? x + l : (x != x ? x : T(0)));  // NaN stays NaN
  }
  float lambda;
};

// A NaN fails both bounds tests of the band, so it falls through to x.
struct HardshrinkFn {
  explicit HardshrinkFn(const zemi::HardshrinkNode& n) : lambda(n.lambda) {}
  static constexpr bool kInts = false;
  template <typename T>
  T operator()(T x) const {
    const T l = static_cast<T>(lambda);
    return (x >= -l && x <= l) ? T(0) : x;  // NaN stays NaN
  }
  float lambda;
};

// Below the threshold alpha * (x - threshold), +0 when alpha is 0 (never
// 0 * x, which is -0 for a negative x and NaN for -inf); from the threshold
// on x, capped at max_value. Both sides are computed and one selected, so the
// loop vectorises.
struct ReLUFn {
  // All three parameters are floats, cast to T per call. With alpha 0.1, threshold 1 and max_value
  // 6: x = 0 gives 0.1 * (0 - 1) = -0.1, x = 3 gives 3 and x = 8 gives 6. A NaN fails x < thr and
  // x >= top, so it is returned unchanged.
  explicit ReLUFn(const zemi::ReLUNode& n) : alpha(n.alpha), max_value(n.max_value), threshold(n.threshold) {}
  static constexpr bool kInts = true;
  template <typename T>
  T operator()(T x) const {
    const T thr = static_cast<T>(threshold), top = static_cast<T>(max_value);
    const T below = alpha == 0.0f ? T(0) : static_cast<T>(alpha) * (x - thr);
    const T above = x >= top ? top : x;
    return x < thr ? below : above;
  }
  float alpha, max_value, threshold;
};

// For x > 0 the result is x; otherwise alpha * expm1(x), computed in double, because expm1 keeps
// precision for x near 0 where exp(x) - 1 would cancel. A NaN fails x > 0 and comes out as NaN
// through expm1.
struct ELUFn {
  explicit ELUFn(const zemi::ELUNode& n) : alpha(n.alpha) {}
  static constexpr bool kInts = false;
  template <typename T>
  T operator()(T x) const {
    return x > 0 ? x : static_cast<T>(alpha * std::expm1(static_cast<double>(x)));
  }
  double alpha;
};

// Beta and threshold are kept as doubles and passed to the shared softplus helper. Every element
// goes through double, whichever loop runs it.
struct SoftplusFn {
  explicit SoftplusFn(const zemi::SoftplusNode& n) : beta(n.beta), threshold(n.threshold) {}
  static constexpr bool kInts = false;
  template <typename T>
  T operator()(T x) const {
    return static_cast<T>(softplus(static_cast<double>(x), beta, threshold));
  }
  double beta, threshold;
};

// min(max(x, low), high): NaN stays NaN.
struct ClampFn {
  // The node is ignored here; each derived functor passes the bounds read from its own node
  // fields.
  template <typename XNode>
  ClampFn(const XNode&, float lo, float hi) : low(lo), high(hi) {}
  template <typename T>
  T operator()(T x) const {
    const T lo = static_cast<T>(low), hi = static_cast<T>(high);
    return x < lo ? lo : (x > hi ? hi : x);
  }
  float low, high;
};

// Float types only; ClampScalarFn below shares the same body but also accepts integers.
struct HardtanhFn : ClampFn {
  explicit HardtanhFn(const zemi::HardtanhNode& n) : ClampFn(n, n.min_val, n.max_val) {}
  static constexpr bool kInts = false;
};

struct ClampScalarFn : ClampFn {
  explicit ClampScalarFn(const zemi::ClampScalarNode& n) : ClampFn(n, n.min, n.max) {}
  static constexpr bool kInts = true;
};

// Clamps alpha * x + beta to [0, 1]. With alpha 0.2 and beta 0.5, x = 1 gives 0.7 and x = 5 gives
// 1. A NaN v fails both tests and stays NaN.
struct HardsigmoidFn {
  explicit HardsigmoidFn(const zemi::HardsigmoidNode& n) : alpha(n.alpha), beta(n.beta) {}
  static constexpr bool kInts = false;
  template <typename T>
  T operator()(T x) const {
    const T v = static_cast<T>(alpha) * x + static_cast<T>(beta);
    return v < T(0) ? T(0) : (v > T(1) ? T(1) : v);
  }
  float alpha, beta;
};

// Runs one functor over every element of a single input. Floats use the vectorised run unless
// reference mode is on; integers, and floats in reference mode, go one element at a time through
// double.
template <typename Fn>
class UnaryKernel : public Kernel {
 public:
  // LibraryKernels() is read once here, so a later change of that setting does not affect kernels
  // already built. Reading in_elems[0] relies on unarySupports having checked for exactly one
  // input.
  UnaryKernel(const KernelSetup& s, Fn fn) : fn_(fn), elem_(s.in_elems[0]), reference_(!LibraryKernels()) {}
  // Every index from 0 to numel() - 1 is stored by run.
  bool writesWholeOutputs() const override { return true; }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    // The count comes from the output, so the input must hold at least as many elements, which an
    // elementwise op with equal shapes gives.
    const int64_t n = out[0].numel();
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      // Only the types unarySupports lets through: a float-only function
      // never runs on integers, so its integer loops are not compiled.
      if constexpr (!std::is_same_v<T, bool> && (Fn::kInts || std::is_floating_point_v<T>)) {
        const T* x = in[0].as<T>();
        T* y = out[0].as<T>();
        const Fn fn = fn_;  // a local copy: the stores cannot alias its fields
        // Each worker receives a contiguous index range [b, e) and writes only those outputs, so
        // the ranges never overlap.
        ParallelFor(n, kElementGrain, [&](int64_t b, int64_t e) {
          if constexpr (std::is_floating_point_v<T>) {
            if (!reference_) {
              // The functor is applied in T over the whole range, and the return keeps the double
              // loop below from redoing it.
              ApplyRun1(x + b, y + b, e - b, fn);
              return;
            }
          }
          // This loop serves both the reference floats and every integer type. The functor is
          // called on a double, so integer functors never compute in T.
          for (int64_t i = b; i < e; ++i) y[i] = ConvertElem<T>(fn(static_cast<double>(x[i])));
        });
      }
    });
  }

 private:
  Fn fn_;
  Elem elem_;
  bool reference_;
};

// Exactly one input, the same type throughout, never Bool, and a float unless the functor sets
// kInts. For example, Abs on int32 is accepted, while Sin on int32 is refused.
template <typename Fn>
bool unarySupports(const KernelSetup& s) {
  return s.in_elems.size() == 1 && allSame(s, !Fn::kInts) && s.in_elems[0] != Elem::Bool;
}

// The functor constructor picks its own parameters from the node; the kernel keeps a copy of it.
template <typename XNode, typename Fn>
std::unique_ptr<Kernel> makeUnary(const XNode& node, const KernelSetup& s) {
  return std::make_unique<UnaryKernel<Fn>>(s, Fn(node));
}

// Each registration pairs a node type with the check that decides whether this kernel can take a
// setup and the factory that builds it.
ORVANE_REGISTER_KERNEL(zemi::AbsNode, unarySupports<AbsFn>, makeUnary<zemi::AbsNode, AbsFn>);
ORVANE_REGISTER_KERNEL(zemi::NegNode, unarySupports<NegFn>, makeUnary<zemi::NegNode, NegFn>);
ORVANE_REGISTER_KERNEL(zemi::ACosNode, unarySupports<ACosFn>, makeUnary<zemi::ACosNode, ACosFn>);
ORVANE_REGISTER_KERNEL(zemi::ACoshNode, unarySupports<ACoshFn>, makeUnary<zemi::ACoshNode, ACoshFn>);
ORVANE_REGISTER_KERNEL(zemi::ASinNode, unarySupports<ASinFn>, makeUnary<zemi::ASinNode, ASinFn>);
ORVANE_REGISTER_KERNEL(zemi::ASinhNode, unarySupports<ASinhFn>, makeUnary<zemi::ASinhNode, ASinhFn>);
ORVANE_REGISTER_KERNEL(zemi::ATanNode, unarySupports<ATanFn>, makeUnary<zemi::ATanNode, ATanFn>);
ORVANE_REGISTER_KERNEL(zemi::ATanhNode, unarySupports<ATanhFn>, makeUnary<zemi::ATanhNode, ATanhFn>);
ORVANE_REGISTER_KERNEL(zemi::CosNode, unarySupports<CosFn>, makeUnary<zemi::CosNode, CosFn>);
ORVANE_REGISTER_KERNEL(zemi::CoshNode, unarySupports<CoshFn>, makeUnary<zemi::CoshNode, CoshFn>);
ORVANE_REGISTER_KERNEL(zemi::SinNode, unarySupports<SinFn>, makeUnary<zemi::SinNode, SinFn>);
ORVANE_REGISTER_KERNEL(zemi::SinhNode, unarySupports<SinhFn>, makeUnary<zemi::SinhNode, SinhFn>);
ORVANE_REGISTER_KERNEL(zemi::TanNode, unarySupports<TanFn>, makeUnary<zemi::TanNode, TanFn>);
ORVANE_REGISTER_KERNEL(zemi::TanhNode, unarySupports<TanhFn>, makeUnary<zemi::TanhNode, TanhFn>);
ORVANE_REGISTER_KERNEL(zemi::SqrtNode, unarySupports<SqrtFn>, makeUnary<zemi::SqrtNode, SqrtFn>);
ORVANE_REGISTER_KERNEL(zemi::LogNode, unarySupports<LogFn>, makeUnary<zemi::LogNode, LogFn>);
ORVANE_REGISTER_KERNEL(zemi::SigmoidNode, unarySupports<SigmoidFn>, makeUnary<zemi::SigmoidNode, SigmoidFn>);
ORVANE_REGISTER_KERNEL(zemi::LogSigmoidNode, unarySupports<LogSigmoidFn>,
                       makeUnary<zemi::LogSigmoidNode, LogSigmoidFn>);
ORVANE_REGISTER_KERNEL(zemi::GELUNode, unarySupports<GELUFn>, makeUnary<zemi::GELUNode, GELUFn>);
ORVANE_REGISTER_KERNEL(zemi::SiLUNode, unarySupports<SiLUFn>, makeUnary<zemi::SiLUNode, SiLUFn>);
ORVANE_REGISTER_KERNEL(zemi::MishNode, unarySupports<MishFn>, makeUnary<zemi::MishNode, MishFn>);
ORVANE_REGISTER_KERNEL(zemi::HardswishNode, unarySupports<HardswishFn>, makeUnary<zemi::HardswishNode, HardswishFn>);
ORVANE_REGISTER_KERNEL(zemi::SoftsignNode, unarySupports<SoftsignFn>, makeUnary<zemi::SoftsignNode, SoftsignFn>);
ORVANE_REGISTER_KERNEL(zemi::TanhshrinkNode, unarySupports<TanhshrinkFn>,
                       makeUnary<zemi::TanhshrinkNode, TanhshrinkFn>);
ORVANE_REGISTER_KERNEL(zemi::SoftshrinkNode, unarySupports<SoftshrinkFn>,
                       makeUnary<zemi::SoftshrinkNode, SoftshrinkFn>);
ORVANE_REGISTER_KERNEL(zemi::HardshrinkNode, unarySupports<HardshrinkFn>,
                       makeUnary<zemi::HardshrinkNode, HardshrinkFn>);
ORVANE_REGISTER_KERNEL(zemi::ReLUNode, unarySupports<ReLUFn>, makeUnary<zemi::ReLUNode, ReLUFn>);
ORVANE_REGISTER_KERNEL(zemi::ELUNode, unarySupports<ELUFn>, makeUnary<zemi::ELUNode, ELUFn>);
ORVANE_REGISTER_KERNEL(zemi::SoftplusNode, unarySupports<SoftplusFn>, makeUnary<zemi::SoftplusNode, SoftplusFn>);
ORVANE_REGISTER_KERNEL(zemi::HardtanhNode, unarySupports<HardtanhFn>, makeUnary<zemi::HardtanhNode, HardtanhFn>);
ORVANE_REGISTER_KERNEL(zemi::ClampScalarNode, unarySupports<ClampScalarFn>,
                       makeUnary<zemi::ClampScalarNode, ClampScalarFn>);
ORVANE_REGISTER_KERNEL(zemi::HardsigmoidNode, unarySupports<HardsigmoidFn>,
                       makeUnary<zemi::HardsigmoidNode, HardsigmoidFn>);

// ---------------------------------------------------------------------------
// Divisions

// The quotient rounded toward negative infinity as Python's // computes it
// on doubles: from the exact remainder, so a quotient that rounds up to an
// integer (-8.4 / -0.7 = 12.000000000000002) still floors to 11.
double FloorDivide(double a, double b) {
  // floor leaves ±inf and NaN unchanged, so division by zero behaves as the plain quotient.
  if (b == 0.0) return std::floor(a / b);  // +-inf or NaN, as the plain quotient
  // fmod takes the sign of a, so (a - mod) / b is the truncated quotient, an integer up to
  // rounding. When the remainder's sign differs from b's, the floor is one lower. For a = -7 and b
  // = 2: mod = -1, div = -6 / 2 = -3, and the signs differ, so the result is -4.
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0) {
    if ((b < 0) != (mod < 0)) div -= 1.0;
  }
  // A zero quotient takes its sign from the plain quotient. For a = -0.0 and b = 5: mod is -0, div
  // is 0, and copysign gives -0.
  if (div == 0.0) return std::copysign(0.0, a / b);
  // div should be a whole number but may be off by rounding error, so it is rounded to the nearest
  // integer. A div of 11.9999999 floors to 11, and its fraction above 0.5 lifts the result to 12.
  double floor_div = std::floor(div);
  if (div - floor_div > 0.5) floor_div += 1.0;
  return floor_div;
}

enum class Rounding { None, Trunc, Floor };

// Works for any mode enum with TRUNC and FLOOR members; every other value means true division.
template <typename Mode>
Rounding roundingOf(Mode mode) {
  switch (mode) {
    case Mode::TRUNC: return Rounding::Trunc;
    case Mode::FLOOR: return Rounding::Floor;
    default: return Rounding::None;
  }
}

// Floats follow IEEE rules, so a zero divisor gives inf or NaN and trunc or floor keep it.
// Integers stop on a zero divisor. A divisor of -1 is negated through the unsigned type, so for
// int8, -128 / -1 wraps to -128 instead of overflowing.
template <typename T>
T divide(T a, T b, Rounding mode) {
  if constexpr (std::is_floating_point_v<T>) {
    switch (mode) {
      case Rounding::Trunc: return std::trunc(a / b);
      case Rounding::Floor: return static_cast<T>(FloorDivide(a, b));
      default: return a / b;
    }
  } else {
    ORVANE_CHECK(b != T(0), "integer division by zero");
    if constexpr (std::is_signed_v<T>) {
      if (b == T(-1)) return static_cast<T>(-static_cast<std::make_unsigned_t<T>>(a));  // wraps
      T q = static_cast<T>(a / b);
      // C++ division truncates, so a floor result drops by one when there is a remainder and the
      // signs differ. For -7 / 2, q = -3 and the remainder is -1, so the result is -4.
      if (mode == Rounding::Floor && (a % b != 0) && ((a < 0) != (b < 0))) q = static_cast<T>(q - 1);
      return q;
    } else {
      // For unsigned operands, truncation and floor are the same.
      return static_cast<T>(a / b);
    }
  }
}

// ---------------------------------------------------------------------------
// Binary with broadcasting

enum class BinOp { Add, Mul, Div, Max, Min, Eq, Ne, Gt, Ge, Lt, Le };

constexpr bool isComparison(BinOp op) { return op >= BinOp::Eq; }

// The type an operator computes T in: sums, products and equality give the
// same bits for a signed integer as for the unsigned one of its size (sums
// and products wrap), so the two share one loop.
template <BinOp kOp, typename T, typename = void>
struct BinaryAsT {
  using type = T;
};
// Add, Mul, Eq and Ne on non-bool integers run on the unsigned type of the same size, so overflow
// wraps with defined behaviour. For int8, 100 + 100 computes 200 as uint8, which reads back as
// -56.
template <BinOp kOp, typename T>
struct BinaryAsT<kOp, T,
                 std::enable_if_t<(kOp == BinOp::Add || kOp == BinOp::Mul || kOp == BinOp::Eq || kOp == BinOp::Ne) &&
                                  std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  using type = std::make_unsigned_t<T>;
};
// runRuns reads the operands and writes the result through this type, reinterpreting signed data
// in place.
template <BinOp kOp, typename T>
using BinaryAs = typename BinaryAsT<kOp, T>::type;

// mode matters only to Div. Comparisons return bool; every other operator returns T.
template <BinOp kOp, typename T>
struct BinaryFn {
  Rounding mode;
  auto operator()(T a, T b) const {
    if constexpr (kOp == BinOp::Eq) return a == b;
    else if constexpr (kOp == BinOp::Ne) return a != b;
    else if constexpr (kOp == BinOp::Gt) return a > b;
    else if constexpr (kOp == BinOp::Ge) return a >= b;  // also Lt and Le, on swapped operands
    else if constexpr (std::is_same_v<T, bool>) {
      // For booleans, Add and Max are logical or, and Mul and Min are logical and.
      if constexpr (kOp == BinOp::Add || kOp == BinOp::Max) return static_cast<bool>(a || b);
      else return static_cast<bool>(a && b);  // Mul, Min; division of booleans is refused
    } else if constexpr (kOp == BinOp::Add) return static_cast<T>(a + b);
    else if constexpr (kOp == BinOp::Mul) {
      // Unsigned integers narrower than int multiply as unsigned int, not
      // as the int they would promote to (which could overflow).
      using W = std::conditional_t<std::is_unsigned_v<T>, std::common_type_t<T, unsigned>, T>;
      // For uint16, 65535 * 65535 would overflow the int it promotes to, but as unsigned it wraps
      // to the low bits. Signed integers never get here as themselves, because BinaryAs maps Mul
      // to the unsigned type.
      return static_cast<T>(static_cast<W>(a) * static_cast<W>(b));
    }
    else if constexpr (kOp == BinOp::Div) return divide(a, b, mode);
    else if constexpr (kOp == BinOp::Max) return (a != a || a > b) ? a : b;  // NaN wins, as numpy's maximum
    else return (a != a || a < b) ? a : b;
  }
};

// Less and LessEqual run as Greater and GreaterEqual with the operands
// swapped (`swap`), which holds for NaN too.
template <BinOp kOp>
class BinaryKernel : public Kernel {
 public:
  // Empty coefficient lists mean 1. scaled_ is set only when some coefficient is not a single 1.0,
  // and only Add ever reads it.
  BinaryKernel(const KernelSetup& s, Rounding mode, std::vector<double> alpha, std::vector<double> beta,
               bool swap = false)
      : elem_(s.in_elems[0]), mode_(mode), alpha_(std::move(alpha)), beta_(std::move(beta)), swap_(swap) {
    if (alpha_.empty()) alpha_ = {1.0};
    if (beta_.empty()) beta_ = {1.0};
    scaled_ = !(alpha_.size() == 1 && beta_.size() == 1 && alpha_[0] == 1.0 && beta_[0] == 1.0);
  }

  bool writesWholeOutputs() const override { return true; }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    // With swap_ set, input 1 becomes the left operand, which turns Gt and Ge into Lt and Le.
    const KTensor& lhs = in[swap_ ? 1 : 0];
    const KTensor& rhs = in[swap_ ? 0 : 1];
    const std::vector<int64_t>& shape = out[0].shape;
    // Each operand's strides are laid over the output shape, so smaller operands repeat as
    // broadcasting requires.
    const std::vector<int64_t> sa = BroadcastStrides(lhs.shape, shape);
    const std::vector<int64_t> sb = BroadcastStrides(rhs.shape, shape);
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      // Add with coefficients leaves the run loop and computes every element in double.
      if constexpr (kOp == BinOp::Add) {
        if (scaled_) {
          runScaled(lhs.as<T>(), rhs.as<T>(), out[0].as<T>(), shape, sa, sb);
          return;
        }
      }
      // bool Div is not instantiated; binarySupports refuses it as well.
      if constexpr (kOp != BinOp::Div || !std::is_same_v<T, bool>) {  // booleans are not divided
        runRuns<BinaryAs<kOp, T>>(lhs, rhs, out[0], shape, sa, sb);
      }
    });
  }

 private:
  // The operator on the element type U, a run of elements at a time.
  template <typename U>
  void runRuns(const KTensor& lhs, const KTensor& rhs, const KTensor& out, const std::vector<int64_t>& shape,
               const std::vector<int64_t>& sa, const std::vector<int64_t>& sb) const {
    using Y = std::conditional_t<isComparison(kOp), bool, U>;
    const U* a = lhs.as<U>();
    const U* b = rhs.as<U>();
    Y* y = out.as<Y>();
    const BinaryFn<kOp, U> fn{mode_};
    // Each callback covers one run of len outputs starting at i. Each operand has a start offset
    // and a step within the run, and ApplyRun2 applies fn along that run.
    ForEachRun2(shape, sa, sb, kElementGrain, [&](int64_t i, int64_t oa, int64_t ob, int64_t len, int64_t ia, int64_t ib) {
      ApplyRun2(a + oa, ia, b + ob, ib, y + i, len, fn);
    });
  }

  // Add with coefficients, whole or one per channel (axis 1 of the result).
  template <typename T>
  void runScaled(const T* a, const T* b, T* y, const std::vector<int64_t>& shape, const std::vector<int64_t>& sa,
                 const std::vector<int64_t>& sb) const {
    // The channel is axis 1, and inner is the number of elements per channel. For shape [2,3,4,5],
    // inner = 20, and i = 85 gives (85 / 20) % 3 = 1, which is channel 1. Below rank 2 the channel
    // is always 0.
    const int64_t channels = shape.size() >= 2 ? shape[1] : 1;
    const int64_t inner = shape.size() >= 2 ? RowMajorStrides(shape)[1] : 1;
    ForEachBroadcast2(shape, sa, sb, kElementGrain, [&](int64_t i, int64_t oa, int64_t ob) {
      const int64_t c = (i / inner) % channels;
      // Computed in double and brought back to T by ConvertElem, for integer types as well.
      y[i] = ConvertElem<T>(coef(alpha_, c) * static_cast<double>(a[oa]) + coef(beta_, c) * static_cast<double>(b[ob]));
    });
  }

  // A single coefficient applies to every channel; otherwise the channel index wraps by the list
  // length, so with 3 coefficients channel 4 uses index 1.
  static double coef(const std::vector<double>& c, int64_t channel) {
    return c.size() == 1 ? c[0] : c[static_cast<size_t>(channel) % c.size()];
  }

  Elem elem_;
  Rounding mode_;
  std::vector<double> alpha_, beta_;
  bool swap_;
  bool scaled_ = false;
};

template <BinOp kOp>
bool binarySupports(const KernelSetup& s) {
  if (s.in_elems.size() != 2 || s.out_elems.size() != 1) return false;
  if (s.in_elems[0] != s.in_elems[1]) return false;
  if (isComparison(kOp)) return s.out_elems[0] == Elem::Bool;
  if (kOp == BinOp::Div && s.in_elems[0] == Elem::Bool) return false;
  return s.out_elems[0] == s.in_elems[0];
}

// The node carries nothing the operator needs. Lt and Le become Gt and Ge on swapped operands: a <
// b exactly when b > a, and both are false when either operand is NaN.
template <typename XNode, BinOp kOp>
std::unique_ptr<Kernel> makeBinary(const XNode&, const KernelSetup& s) {
  if constexpr (kOp == BinOp::Lt || kOp == BinOp::Le) {
    constexpr BinOp kSwapped = kOp == BinOp::Lt ? BinOp::Gt : BinOp::Ge;
    return std::make_unique<BinaryKernel<kSwapped>>(s, Rounding::None, std::vector<double>{}, std::vector<double>{},
                                                    true);
  } else {
    return std::make_unique<BinaryKernel<kOp>>(s, Rounding::None, std::vector<double>{}, std::vector<double>{});
  }
}

// The alpha and beta scalars become coefficient lists; when they are absent or all 1.0, the
// constructor keeps the run loop.
std::unique_ptr<Kernel> makeAdd(const zemi::AddNode& node, const KernelSetup& s) {
  return std::make_unique<BinaryKernel<BinOp::Add>>(s, Rounding::None, ScalarValues(node.alpha),
                                                    ScalarValues(node.beta));
}

// Only Div takes a rounding mode from its node; every other operator passes None.
std::unique_ptr<Kernel> makeDiv(const zemi::DivNode& node, const KernelSetup& s) {
  return std::make_unique<BinaryKernel<BinOp::Div>>(s, roundingOf(node.rounding_mode), std::vector<double>{},
                                                    std::vector<double>{});
}

ORVANE_REGISTER_KERNEL(zemi::AddNode, binarySupports<BinOp::Add>, makeAdd);
ORVANE_REGISTER_KERNEL(zemi::MultiplyNode, binarySupports<BinOp::Mul>, makeBinary<zemi::MultiplyNode, BinOp::Mul>);
ORVANE_REGISTER_KERNEL(zemi::DivNode, binarySupports<BinOp::Div>, makeDiv);
ORVANE_REGISTER_KERNEL(zemi::MaximumNode, binarySupports<BinOp::Max>, makeBinary<zemi::MaximumNode, BinOp::Max>,
                       kMoves);
ORVANE_REGISTER_KERNEL(zemi::MinimumNode, binarySupports<BinOp::Min>, makeBinary<zemi::MinimumNode, BinOp::Min>,
                       kMoves);
ORVANE_REGISTER_KERNEL(zemi::EqualNode, binarySupports<BinOp::Eq>, makeBinary<zemi::EqualNode, BinOp::Eq>);
ORVANE_REGISTER_KERNEL(zemi::NotEqualNode, binarySupports<BinOp::Ne>, makeBinary<zemi::NotEqualNode, BinOp::Ne>);
ORVANE_REGISTER_KERNEL(zemi::GreaterNode, binarySupports<BinOp::Gt>, makeBinary<zemi::GreaterNode, BinOp::Gt>);
ORVANE_REGISTER_KERNEL(zemi::GreaterEqualNode, binarySupports<BinOp::Ge>,
                       makeBinary<zemi::GreaterEqualNode, BinOp::Ge>);
ORVANE_REGISTER_KERNEL(zemi::LessNode, binarySupports<BinOp::Lt>, makeBinary<zemi::LessNode, BinOp::Lt>);
ORVANE_REGISTER_KERNEL(zemi::LessEqualNode, binarySupports<BinOp::Le>, makeBinary<zemi::LessEqualNode, BinOp::Le>);

// ---------------------------------------------------------------------------
// Where: lhs where the condition holds, else rhs.

// The condition read as its own type (a float -0 is false, NaN true), an
// integer or boolean as the unsigned integer of its size: != 0 is the same.
template <typename C, bool = std::is_integral_v<C>>
struct ConditionAsT {
  using type = C;
};
// bool is read through unsigned char so that != 0 can be tested on its byte. Every other integer
// is read as the unsigned type of its own size.
template <typename C>
struct ConditionAsT<C, true> {
  using type = std::make_unsigned_t<std::conditional_t<std::is_same_v<C, bool>, unsigned char, C>>;
};

// The chosen element is copied as it is, so the value type counts only by its size.
class WhereKernel : public Kernel {
 public:
  // Input 0 gives the value where the condition holds, input 1 the value where it does not, and
  // input 2 is the condition. Only the condition type is dispatched on.
  explicit WhereKernel(const KernelSetup& s) : elem_(s.in_elems[0]), cond_(s.in_elems[2]) {}
  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const std::vector<int64_t>& shape = out[0].shape;
    const std::vector<int64_t> sa = BroadcastStrides(in[0].shape, shape);
    const std::vector<int64_t> sb = BroadcastStrides(in[1].shape, shape);
    const std::vector<int64_t> sc = BroadcastStrides(in[2].shape, shape);
    // Values are copied as raw bytes, so only their size picks the copy. Sizes 1, 2 and 4 get
    // their own case, and any other size is copied as 8.
    const size_t size = ElemSize(elem_);
    DispatchElem(cond_, [&](auto c) {
      using K = typename ConditionAsT<decltype(c)>::type;
      switch (size) {
        case 1: select<1, K>(in, out[0], sa, sb, sc); break;
        case 2: select<2, K>(in, out[0], sa, sb, sc); break;
        case 4: select<4, K>(in, out[0], sa, sb, sc); break;
        default: select<8, K>(in, out[0], sa, sb, sc); break;
      }
    });
  }

 private:
  // Byte offsets are element offsets times kSize. The condition is indexed in units of K, and
  // every offset is computed per element from the flat index.
  template <size_t kSize, typename K>
  static void select(const std::vector<KTensor>& in, const KTensor& out, const std::vector<int64_t>& sa,
                     const std::vector<int64_t>& sb, const std::vector<int64_t>& sc) {
    const std::vector<int64_t>& shape = out.shape;
    const auto* a = static_cast<const unsigned char*>(in[0].data);
    const auto* b = static_cast<const unsigned char*>(in[1].data);
    const K* k = in[2].as<K>();
    auto* y = static_cast<unsigned char*>(out.data);
    ParallelFor(out.numel(), kElementGrain, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) {
        const unsigned char* from = k[OffsetOf(i, shape, sc)] != K(0) ? a + OffsetOf(i, shape, sa) * kSize
                                                                        : b + OffsetOf(i, shape, sb) * kSize;
        std::memcpy(y + i * kSize, from, kSize);
      }
    });
  }

  Elem elem_, cond_;
};

ORVANE_REGISTER_KERNEL(
    zemi::WhereNode,
    [](const KernelSetup& s) {
      // The two value inputs and the output must share a type. The condition's type is free, since
      // ConditionAsT handles any of them.
      return s.in_elems.size() == 3 && s.in_elems[0] == s.in_elems[1] && s.out_elems.size() == 1 &&
             s.out_elems[0] == s.in_elems[0];
    },
    [](const zemi::WhereNode&, const KernelSetup& s) -> std::unique_ptr<Kernel> {
      return std::make_unique<WhereKernel>(s);
    });

// ---------------------------------------------------------------------------
// DivideScalar: the input divided by a constant, rounded as the mode says.

class DivideScalarKernel : public Kernel {
 public:
  // The divisor is stored as a float and converted to T in run.
  DivideScalarKernel(const zemi::DivideScalarNode& node, const KernelSetup& s)
      : elem_(s.in_elems[0]), divisor_(node.divisor), mode_(roundingOf(node.rounding_mode)) {}
  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      const T* x = in[0].as<T>();
      T* y = out[0].as<T>();
      // Floats use divide with the node's mode, so a zero divisor gives inf or NaN.
      if constexpr (std::is_floating_point_v<T>) {
        const T d = static_cast<T>(divisor_);
        ParallelFor(out[0].numel(), kElementGrain, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) y[i] = divide<T>(x[i], d, mode_);
        });
      } else {
        // Integers stop on a zero divisor and compute in double. Any mode other than Floor
        // truncates, so for int32 -7 with divisor 2, None and Trunc give -3 while Floor gives -4.
        ORVANE_CHECK(divisor_ != 0.0f, "integer division by zero");
        ParallelFor(out[0].numel(), kElementGrain, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) {
            const double v = static_cast<double>(x[i]);
            y[i] = ConvertElem<T>(mode_ == Rounding::Floor ? FloorDivide(v, divisor_) : std::trunc(v / divisor_));
          }
        });
      }
    });
  }

 private:
  Elem elem_;
  float divisor_;
  Rounding mode_;
};

ORVANE_REGISTER_KERNEL(
    zemi::DivideScalarNode,
    [](const KernelSetup& s) {
      // Any non-bool type is allowed, integers included, with the output of the input's type.
      return s.in_elems.size() == 1 && allSame(s, false) && s.in_elems[0] != Elem::Bool;
    },
    [](const zemi::DivideScalarNode& node, const KernelSetup& s) -> std::unique_ptr<Kernel> {
      return std::make_unique<DivideScalarKernel>(node, s);
    });

// ---------------------------------------------------------------------------
// PReLU: x where x >= 0, else alpha * x; alpha has one element, one per
// channel (axis 1), or broadcasts to the input.

class PReLUKernel : public Kernel {
 public:
  // Alpha is read once at build time as doubles, together with its shape, which run needs to place
  // each coefficient.
  PReLUKernel(const zemi::PReLUNode& node, const KernelSetup& s) : elem_(s.in_elems[0]) {
    alpha_ = ParamsValues(node.alpha, s.op, "PReLU alpha");
    alpha_shape_ = node.alpha.tensorType()->shape.toVector();
  }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const std::vector<int64_t>& shape = out[0].shape;
    std::vector<int64_t> sa;
    // A single alpha uses all-zero strides. A 1-D alpha as long as axis 1 steps only along that
    // axis, because numpy broadcasting would align it with the last axis instead. For shape
    // [2,3,4] with alpha [3], the strides are [0,1,0], and i = 21, which is index (1,2,1), reads
    // alpha[2].
    if (alpha_.size() == 1) {
      sa.assign(shape.size(), 0);
    } else if (alpha_shape_.size() == 1 && shape.size() >= 2 && alpha_shape_[0] == shape[1]) {
      sa.assign(shape.size(), 0);
      sa[1] = 1;
    } else {
      sa = BroadcastStrides(alpha_shape_, shape);
    }
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      if constexpr (std::is_floating_point_v<T>) {  // the only types it supports
        const T* x = in[0].as<T>();
        T* y = out[0].as<T>();
        ParallelFor(out[0].numel(), kElementGrain, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) {
            const double v = static_cast<double>(x[i]);
            // A value with v >= 0 is copied unchanged, including -0. A NaN fails the test and
            // becomes alpha * NaN, which is NaN.
            y[i] = v >= 0 ? x[i] : ConvertElem<T>(alpha_[OffsetOf(i, shape, sa)] * v);
          }
        });
      }
    });
  }

 private:
  Elem elem_;
  std::vector<double> alpha_;
  std::vector<int64_t> alpha_shape_;
};

// Exactly one input, with floats only and the output of the same type.
ORVANE_REGISTER_KERNEL(
    zemi::PReLUNode, [](const KernelSetup& s) { return s.in_elems.size() == 1 && allSame(s, true); },
    [](const zemi::PReLUNode& node, const KernelSetup& s) -> std::unique_ptr<Kernel> {
      return std::make_unique<PReLUKernel>(node, s);
    });

}  // namespace

}  // namespace ambra
}  // namespace orvane
