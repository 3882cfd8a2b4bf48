// Elementwise kernels: unary functions and activations, binary operators with
// numpy broadcasting, comparisons, Where, DivideScalar and PReLU.
#include <cmath>
#include <limits>

#include "kernel.h"
#include "loops.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/core/data.h"

namespace orvane {
namespace ambra {

namespace {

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

// One function of one value, computed in double for floats.
struct UnaryFn {
  double (*f)(double x, const double* p);
  bool ints;  // also defined on integers (computed in the integer type)
};

template <typename T>
T applyInt(const char* key, T x, const double* p);

class UnaryKernel : public Kernel {
 public:
  UnaryKernel(const KernelSetup& s, UnaryFn fn, std::vector<double> params)
      : fn_(fn), params_(std::move(params)), elem_(s.in_elems[0]) {}

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const int64_t n = out[0].numel();
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      const T* x = in[0].as<T>();
      T* y = out[0].as<T>();
      ParallelFor(n, kElementGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          y[i] = ConvertElem<T>(fn_.f(static_cast<double>(x[i]), params_.data()));
        }
      });
    });
  }

 private:
  UnaryFn fn_;
  std::vector<double> params_;
  Elem elem_;
};

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double softplus(double x, double beta, double threshold) {
  return beta * x > threshold ? x : std::log1p(std::exp(beta * x)) / beta;
}

struct UnaryEntry {
  const char* key;
  UnaryFn fn;
  std::vector<const char*> attrs;
};

const std::vector<UnaryEntry>& unaryTable() {
  static const std::vector<UnaryEntry> table = {
      {"orvane::zemi::AbsNode", {[](double x, const double*) { return std::fabs(x); }, true}, {}},
      {"orvane::zemi::NegNode", {[](double x, const double*) { return -x; }, true}, {}},
      {"orvane::zemi::ACosNode", {[](double x, const double*) { return std::acos(x); }, false}, {}},
      {"orvane::zemi::ACoshNode", {[](double x, const double*) { return std::acosh(x); }, false}, {}},
      {"orvane::zemi::ASinNode", {[](double x, const double*) { return std::asin(x); }, false}, {}},
      {"orvane::zemi::ASinhNode", {[](double x, const double*) { return std::asinh(x); }, false}, {}},
      {"orvane::zemi::ATanNode", {[](double x, const double*) { return std::atan(x); }, false}, {}},
      {"orvane::zemi::ATanhNode", {[](double x, const double*) { return std::atanh(x); }, false}, {}},
      {"orvane::zemi::CosNode", {[](double x, const double*) { return std::cos(x); }, false}, {}},
      {"orvane::zemi::CoshNode", {[](double x, const double*) { return std::cosh(x); }, false}, {}},
      {"orvane::zemi::SinNode", {[](double x, const double*) { return std::sin(x); }, false}, {}},
      {"orvane::zemi::SinhNode", {[](double x, const double*) { return std::sinh(x); }, false}, {}},
      {"orvane::zemi::TanNode", {[](double x, const double*) { return std::tan(x); }, false}, {}},
      {"orvane::zemi::TanhNode", {[](double x, const double*) { return std::tanh(x); }, false}, {}},
      {"orvane::zemi::SqrtNode", {[](double x, const double*) { return std::sqrt(x); }, false}, {}},
      {"orvane::zemi::LogNode", {[](double x, const double*) { return std::log(x); }, false}, {}},
      {"orvane::zemi::SigmoidNode", {[](double x, const double*) { return sigmoid(x); }, false}, {}},
      {"orvane::zemi::LogSigmoidNode",
       {[](double x, const double*) { return x < 0 ? x - std::log1p(std::exp(x)) : -std::log1p(std::exp(-x)); },
        false},
       {}},
      {"orvane::zemi::GELUNode",
       {[](double x, const double*) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }, false},
       {}},
      {"orvane::zemi::SiLUNode", {[](double x, const double*) { return x * sigmoid(x); }, false}, {}},
      {"orvane::zemi::MishNode",
       {[](double x, const double*) { return x * std::tanh(softplus(x, 1.0, 20.0)); }, false},
       {}},
      {"orvane::zemi::HardswishNode",
       {[](double x, const double*) { return x * std::min(std::max(x + 3.0, 0.0), 6.0) / 6.0; }, false},
       {}},
      {"orvane::zemi::SoftsignNode", {[](double x, const double*) { return x / (1.0 + std::fabs(x)); }, false}, {}},
      {"orvane::zemi::TanhshrinkNode", {[](double x, const double*) { return x - std::tanh(x); }, false}, {}},
      {"orvane::zemi::SoftshrinkNode",
       {[](double x, const double* p) { return x > p[0] ? x - p[0] : (x < -p[0] ? x + p[0] : 0.0); }, false},
       {"lambda"}},
      {"orvane::zemi::HardshrinkNode",
       {[](double x, const double* p) { return (x > p[0] || x < -p[0]) ? x : 0.0; }, false},
       {"lambda"}},
      // As Keras: x >= max_value gives max_value, x >= threshold gives x,
      // else alpha * (x - threshold).
      {"orvane::zemi::ReLUNode",
       {[](double x, const double* p) { return x >= p[1] ? p[1] : (x >= p[2] ? x : p[0] * (x - p[2])); },
        true},
       {"alpha", "max_value", "threshold"}},
      {"orvane::zemi::ELUNode",
       {[](double x, const double* p) { return x > 0 ? x : p[0] * std::expm1(x); }, false},
       {"alpha"}},
      {"orvane::zemi::SoftplusNode",
       {[](double x, const double* p) { return softplus(x, p[0], p[1]); }, false},
       {"beta", "threshold"}},
      {"orvane::zemi::HardtanhNode",
       {[](double x, const double* p) { return std::min(std::max(x, p[0]), p[1]); }, false},
       {"min_val", "max_val"}},
      {"orvane::zemi::ClampScalarNode",
       {[](double x, const double* p) { return std::min(std::max(x, p[0]), p[1]); }, true},
       {"min", "max"}},
      {"orvane::zemi::HardsigmoidNode",
       {[](double x, const double* p) { return std::max(0.0, std::min(1.0, p[0] * x + p[1])); }, false},
       {"alpha", "beta"}},
  };
  return table;
}

bool registerUnary() {
  for (const UnaryEntry& entry : unaryTable()) {
    const UnaryFn fn = entry.fn;
    const std::vector<const char*> attrs = entry.attrs;
    RegisterKernel(entry.key,
                   KernelEntry{[fn](const KernelSetup& s) {
                                 return s.in_elems.size() == 1 && allSame(s, !fn.ints) &&
                                        s.in_elems[0] != Elem::Bool;
                               },
                               [fn, attrs](const KernelSetup& s) -> std::unique_ptr<Kernel> {
                                 std::vector<double> params;
                                 const Attrs a = s.attrs();
                                 for (const char* name : attrs) params.push_back(a.number(name));
                                 return std::make_unique<UnaryKernel>(s, fn, std::move(params));
                               }});
  }
  return true;
}
const bool kUnaryRegistered = registerUnary();

// ---------------------------------------------------------------------------
// Binary with broadcasting

enum class BinOp { Add, Mul, Div, Max, Min, Eq, Ne, Gt, Ge, Lt, Le };

bool isComparison(BinOp op) { return op >= BinOp::Eq; }

template <typename T>
T divide(T a, T b, int64_t mode) {
  if constexpr (std::is_floating_point_v<T>) {
    const T q = a / b;
    return mode == 1 ? std::trunc(q) : (mode == 2 ? std::floor(q) : q);
  } else {
    ORVANE_CHECK(b != T(0), "integer division by zero");
    if constexpr (std::is_signed_v<T>) {
      if (b == T(-1)) return static_cast<T>(-static_cast<std::make_unsigned_t<T>>(a));  // wraps
      T q = static_cast<T>(a / b);
      if (mode == 2 && (a % b != 0) && ((a < 0) != (b < 0))) q = static_cast<T>(q - 1);
      return q;
    } else {
      return static_cast<T>(a / b);
    }
  }
}

class BinaryKernel : public Kernel {
 public:
  BinaryKernel(const KernelSetup& s, BinOp op) : op_(op), elem_(s.in_elems[0]) {
    const Attrs a = s.attrs();
    if (op == BinOp::Add) {
      alpha_ = a.numbers("alpha").value_or(std::vector<double>{1.0});
      beta_ = a.numbers("beta").value_or(std::vector<double>{1.0});
      if (alpha_.empty()) alpha_ = {1.0};
      if (beta_.empty()) beta_ = {1.0};
    }
    if (op == BinOp::Div) mode_ = a.enumValue("rounding_mode");
  }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const std::vector<int64_t>& shape = out[0].shape;
    const std::vector<int64_t> sa = BroadcastStrides(in[0].shape, shape);
    const std::vector<int64_t> sb = BroadcastStrides(in[1].shape, shape);
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      const T* a = in[0].as<T>();
      const T* b = in[1].as<T>();
      if (isComparison(op_)) {
        bool* y = out[0].as<bool>();
        ForEachBroadcast2(shape, sa, sb, kElementGrain, [&](int64_t i, int64_t oa, int64_t ob) {
          y[i] = compare(a[oa], b[ob]);
        });
      } else {
        T* y = out[0].as<T>();
        const bool plain_add =
            op_ == BinOp::Add && alpha_.size() == 1 && beta_.size() == 1 && alpha_[0] == 1.0 && beta_[0] == 1.0;
        const int64_t channels = shape.size() >= 2 ? shape[1] : 1;
        const int64_t inner = shape.size() >= 2 ? RowMajorStrides(shape)[1] : 1;
        ForEachBroadcast2(shape, sa, sb, kElementGrain, [&](int64_t i, int64_t oa, int64_t ob) {
          if (op_ == BinOp::Add && !plain_add) {
            const int64_t c = (i / inner) % channels;
            y[i] = ConvertElem<T>(coef(alpha_, c) * static_cast<double>(a[oa]) +
                                  coef(beta_, c) * static_cast<double>(b[ob]));
          } else {
            y[i] = arith(a[oa], b[ob]);
          }
        });
      }
    });
  }

 private:
  static double coef(const std::vector<double>& c, int64_t channel) {
    return c.size() == 1 ? c[0] : c[static_cast<size_t>(channel) % c.size()];
  }

  template <typename T>
  T arith(T a, T b) const {
    if constexpr (std::is_same_v<T, bool>) {
      switch (op_) {
        case BinOp::Add: case BinOp::Max: return a || b;
        case BinOp::Mul: case BinOp::Min: return a && b;
        default: ORVANE_THROW("division of booleans");
      }
    } else {
      switch (op_) {
        case BinOp::Add: return static_cast<T>(a + b);
        case BinOp::Mul: return static_cast<T>(a * b);
        case BinOp::Div: return divide(a, b, mode_);
        case BinOp::Max: return (a != a || a > b) ? a : b;  // NaN wins, as numpy's maximum
        case BinOp::Min: return (a != a || a < b) ? a : b;
        default: return T();
      }
    }
  }

  template <typename T>
  bool compare(T a, T b) const {
    switch (op_) {
      case BinOp::Eq: return a == b;
      case BinOp::Ne: return a != b;
      case BinOp::Gt: return a > b;
      case BinOp::Ge: return a >= b;
      case BinOp::Lt: return a < b;
      default: return a <= b;
    }
  }

  BinOp op_;
  Elem elem_;
  std::vector<double> alpha_{1.0}, beta_{1.0};
  int64_t mode_ = 0;
};

bool registerBinary() {
  static const std::pair<const char*, BinOp> kOps[] = {
      {"orvane::zemi::AddNode", BinOp::Add},          {"orvane::zemi::MultiplyNode", BinOp::Mul},
      {"orvane::zemi::DivNode", BinOp::Div},          {"orvane::zemi::MaximumNode", BinOp::Max},
      {"orvane::zemi::MinimumNode", BinOp::Min},      {"orvane::zemi::EqualNode", BinOp::Eq},
      {"orvane::zemi::NotEqualNode", BinOp::Ne},      {"orvane::zemi::GreaterNode", BinOp::Gt},
      {"orvane::zemi::GreaterEqualNode", BinOp::Ge},  {"orvane::zemi::LessNode", BinOp::Lt},
      {"orvane::zemi::LessEqualNode", BinOp::Le}};
  for (const auto& entry : kOps) {
    const BinOp op = entry.second;
    RegisterKernel(entry.first,
                   KernelEntry{[op](const KernelSetup& s) {
                                 if (s.in_elems.size() != 2 || s.out_elems.size() != 1) return false;
                                 if (s.in_elems[0] != s.in_elems[1]) return false;
                                 if (isComparison(op)) return s.out_elems[0] == Elem::Bool;
                                 if (op == BinOp::Div && s.in_elems[0] == Elem::Bool) return false;
                                 return s.out_elems[0] == s.in_elems[0];
                               },
                               [op](const KernelSetup& s) -> std::unique_ptr<Kernel> {
                                 return std::make_unique<BinaryKernel>(s, op);
                               }});
  }
  return true;
}
const bool kBinaryRegistered = registerBinary();

// ---------------------------------------------------------------------------
// Where: lhs where the condition holds, else rhs.

class WhereKernel : public Kernel {
 public:
  explicit WhereKernel(const KernelSetup& s) : elem_(s.in_elems[0]), cond_(s.in_elems[2]) {}
  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const std::vector<int64_t>& shape = out[0].shape;
    const std::vector<int64_t> sa = BroadcastStrides(in[0].shape, shape);
    const std::vector<int64_t> sb = BroadcastStrides(in[1].shape, shape);
    const std::vector<int64_t> sc = BroadcastStrides(in[2].shape, shape);
    const std::vector<int64_t> so = RowMajorStrides(shape);
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      DispatchElem(cond_, [&](auto c) {
        using C = decltype(c);
        const T* a = in[0].as<T>();
        const T* b = in[1].as<T>();
        const C* k = in[2].as<C>();
        T* y = out[0].as<T>();
        ParallelFor(out[0].numel(), kElementGrain, [&](int64_t begin, int64_t end) {
          for (int64_t i = begin; i < end; ++i) {
            y[i] = k[OffsetOf(i, shape, sc)] != C(0) ? a[OffsetOf(i, shape, sa)] : b[OffsetOf(i, shape, sb)];
          }
        });
      });
    });
  }

 private:
  Elem elem_, cond_;
};

ORVANE_REGISTER_KERNEL(
    "orvane::zemi::WhereNode",
    [](const KernelSetup& s) {
      return s.in_elems.size() == 3 && s.in_elems[0] == s.in_elems[1] && s.out_elems.size() == 1 &&
             s.out_elems[0] == s.in_elems[0];
    },
    [](const KernelSetup& s) -> std::unique_ptr<Kernel> { return std::make_unique<WhereKernel>(s); });

// ---------------------------------------------------------------------------
// DivideScalar: the input divided by a constant, rounded as the mode says.

class DivideScalarKernel : public Kernel {
 public:
  explicit DivideScalarKernel(const KernelSetup& s)
      : elem_(s.in_elems[0]),
        divisor_(s.attrs().f32("divisor")),
        mode_(s.attrs().enumValue("rounding_mode")) {}
  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    DispatchElem(elem_, [&](auto t) {
      using T = decltype(t);
      const T* x = in[0].as<T>();
      T* y = out[0].as<T>();
      if constexpr (std::is_floating_point_v<T>) {
        const T d = static_cast<T>(divisor_);
        ParallelFor(out[0].numel(), kElementGrain, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) y[i] = divide<T>(x[i], d, mode_);
        });
      } else {
        ORVANE_CHECK(divisor_ != 0.0f, "integer division by zero");
        ParallelFor(out[0].numel(), kElementGrain, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) {
            const double q = static_cast<double>(x[i]) / divisor_;
            y[i] = ConvertElem<T>(mode_ == 2 ? std::floor(q) : std::trunc(q));
          }
        });
      }
    });
  }

 private:
  Elem elem_;
  float divisor_;
  int64_t mode_;
};

ORVANE_REGISTER_KERNEL(
    "orvane::zemi::DivideScalarNode",
    [](const KernelSetup& s) {
      return s.in_elems.size() == 1 && allSame(s, false) && s.in_elems[0] != Elem::Bool;
    },
    [](const KernelSetup& s) -> std::unique_ptr<Kernel> { return std::make_unique<DivideScalarKernel>(s); });

// ---------------------------------------------------------------------------
// PReLU: x where x >= 0, else alpha * x; alpha has one element, one per
// channel (axis 1), or broadcasts to the input.

class PReLUKernel : public Kernel {
 public:
  explicit PReLUKernel(const KernelSetup& s) : elem_(s.in_elems[0]) {
    const zemi::Params alpha = zemi::Downcast<zemi::Params>(s.attrs().handle("alpha"));
    alpha_ = ParamsValues(alpha, s.op, "PReLU alpha");
    const zemi::TensorType type = alpha.tensorType();
    alpha_shape_ = type->shape.toVector();
  }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const std::vector<int64_t>& shape = out[0].shape;
    std::vector<int64_t> sa;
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
      const T* x = in[0].as<T>();
      T* y = out[0].as<T>();
      ParallelFor(out[0].numel(), kElementGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          const double v = static_cast<double>(x[i]);
          y[i] = v >= 0 ? x[i] : ConvertElem<T>(alpha_[OffsetOf(i, shape, sa)] * v);
        }
      });
    });
  }

 private:
  Elem elem_;
  std::vector<double> alpha_;
  std::vector<int64_t> alpha_shape_;
};

ORVANE_REGISTER_KERNEL(
    "orvane::zemi::PReLUNode",
    [](const KernelSetup& s) { return s.in_elems.size() == 1 && allSame(s, true); },
    [](const KernelSetup& s) -> std::unique_ptr<Kernel> { return std::make_unique<PReLUKernel>(s); });

}  // namespace

}  // namespace ambra
}  // namespace orvane
