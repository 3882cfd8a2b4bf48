// Activation operators: elementwise operators over one input. Their node
// classes carry the IsActivate trait.
//
// Every class takes exactly one input, `input`, and has one output whose type
// is a copy of the input's (element type, shape, layout); an untyped input
// gives an untyped output. The formulas below say what a kernel computes for
// each element x; attributes are 32-bit floats unless stated otherwise and are
// stored as given (no range is checked when a node is built or edited; only
// the declared lower bounds are checked, by checkBound).
#pragma once

#include <limits>
#include <tuple>
#include <utility>

#include "orvane-zemi/ops/op_common.h"

namespace orvane {
namespace zemi {

// The handle of an activation over one input: `X(input, values...)` builds
// the operation over `input` with the node's attributes set to `values`, one
// per attribute in the declaration order of XNode::kAttrs (`F...` are their
// types; none for a class without attributes).
template <typename X, typename XNode, typename... F>
class ActivationOp : public OpBase<X, XNode> {
 public:
  using OpBase<X, XNode>::OpBase;
  ActivationOp() noexcept = default;
  explicit ActivationOp(Value input, F... values) {
    static_cast<ObjectRef&>(*this) = MakeOp<X>({std::move(input)}, [&](XNode& node) {
      if constexpr (sizeof...(F) > 0) {
        static_assert(sizeof...(F) == std::tuple_size_v<decltype(XNode::kAttrs)>,
                      "one value per attribute");
        std::apply([&](const auto&... attr) { (StoreField(node.*(attr.field), values), ...); },
                   XNode::kAttrs);
      }
    });
  }
};

// ---- activations without attributes ------------------------------------------
// Each node class adds no field to OperationNode.

class AbsNode : public OpNodeBase<AbsNode, IsActivate> {};                // |x|
class ACosNode : public OpNodeBase<ACosNode, IsActivate> {};              // arccos(x)
class ACoshNode : public OpNodeBase<ACoshNode, IsActivate> {};            // arcosh(x)
class ASinNode : public OpNodeBase<ASinNode, IsActivate> {};              // arcsin(x)
class ASinhNode : public OpNodeBase<ASinhNode, IsActivate> {};            // arsinh(x)
class ATanNode : public OpNodeBase<ATanNode, IsActivate> {};              // arctan(x)
class ATanhNode : public OpNodeBase<ATanhNode, IsActivate> {};            // artanh(x)
class CosNode : public OpNodeBase<CosNode, IsActivate> {};                // cos(x)
class CoshNode : public OpNodeBase<CoshNode, IsActivate> {};              // cosh(x)
// x * Phi(x), Phi the standard normal distribution function
class GELUNode : public OpNodeBase<GELUNode, IsActivate> {};
// x * min(max(x + 3, 0), 6) / 6
class HardswishNode : public OpNodeBase<HardswishNode, IsActivate> {};
class LogNode : public OpNodeBase<LogNode, IsActivate> {};                // ln(x)
class LogSigmoidNode : public OpNodeBase<LogSigmoidNode, IsActivate> {};  // ln(1 / (1 + e^-x))
class MishNode : public OpNodeBase<MishNode, IsActivate> {};              // x * tanh(ln(1 + e^x))
class NegNode : public OpNodeBase<NegNode, IsActivate> {};                // -x
class SigmoidNode : public OpNodeBase<SigmoidNode, IsActivate> {};        // 1 / (1 + e^-x)
class SiLUNode : public OpNodeBase<SiLUNode, IsActivate> {};              // x / (1 + e^-x)
class SinNode : public OpNodeBase<SinNode, IsActivate> {};                // sin(x)
class SinhNode : public OpNodeBase<SinhNode, IsActivate> {};              // sinh(x)
class SoftsignNode : public OpNodeBase<SoftsignNode, IsActivate> {};      // x / (1 + |x|)
class SqrtNode : public OpNodeBase<SqrtNode, IsActivate> {};              // sqrt(x)
class TanNode : public OpNodeBase<TanNode, IsActivate> {};                // tan(x)
class TanhNode : public OpNodeBase<TanhNode, IsActivate> {};              // tanh(x)
class TanhshrinkNode : public OpNodeBase<TanhshrinkNode, IsActivate> {};  // x - tanh(x)

// X(input)
class Abs : public ActivationOp<Abs, AbsNode> { public: using ActivationOp::ActivationOp; };
class ACos : public ActivationOp<ACos, ACosNode> { public: using ActivationOp::ActivationOp; };
class ACosh : public ActivationOp<ACosh, ACoshNode> { public: using ActivationOp::ActivationOp; };
class ASin : public ActivationOp<ASin, ASinNode> { public: using ActivationOp::ActivationOp; };
class ASinh : public ActivationOp<ASinh, ASinhNode> { public: using ActivationOp::ActivationOp; };
class ATan : public ActivationOp<ATan, ATanNode> { public: using ActivationOp::ActivationOp; };
class ATanh : public ActivationOp<ATanh, ATanhNode> { public: using ActivationOp::ActivationOp; };
class Cos : public ActivationOp<Cos, CosNode> { public: using ActivationOp::ActivationOp; };
class Cosh : public ActivationOp<Cosh, CoshNode> { public: using ActivationOp::ActivationOp; };
class GELU : public ActivationOp<GELU, GELUNode> { public: using ActivationOp::ActivationOp; };
class Hardswish : public ActivationOp<Hardswish, HardswishNode> { public: using ActivationOp::ActivationOp; };
class Log : public ActivationOp<Log, LogNode> { public: using ActivationOp::ActivationOp; };
class LogSigmoid : public ActivationOp<LogSigmoid, LogSigmoidNode> { public: using ActivationOp::ActivationOp; };
class Mish : public ActivationOp<Mish, MishNode> { public: using ActivationOp::ActivationOp; };
class Neg : public ActivationOp<Neg, NegNode> { public: using ActivationOp::ActivationOp; };
class Sigmoid : public ActivationOp<Sigmoid, SigmoidNode> { public: using ActivationOp::ActivationOp; };
class SiLU : public ActivationOp<SiLU, SiLUNode> { public: using ActivationOp::ActivationOp; };
class Sin : public ActivationOp<Sin, SinNode> { public: using ActivationOp::ActivationOp; };
class Sinh : public ActivationOp<Sinh, SinhNode> { public: using ActivationOp::ActivationOp; };
class Softsign : public ActivationOp<Softsign, SoftsignNode> { public: using ActivationOp::ActivationOp; };
class Sqrt : public ActivationOp<Sqrt, SqrtNode> { public: using ActivationOp::ActivationOp; };
class Tan : public ActivationOp<Tan, TanNode> { public: using ActivationOp::ActivationOp; };
class Tanh : public ActivationOp<Tanh, TanhNode> { public: using ActivationOp::ActivationOp; };
class Tanhshrink : public ActivationOp<Tanhshrink, TanhshrinkNode> { public: using ActivationOp::ActivationOp; };

// ---- shrinks: `lambda` >= 0 (checkBound) -------------------------------------

// x - lambda for x > lambda, x + lambda for x < -lambda, else 0.
class SoftshrinkNode : public OpNodeBase<SoftshrinkNode, IsActivate> {
 public:
  float lambda = 0.5f;
  static constexpr auto kAttrs = std::make_tuple(
      Attr("lambda", &SoftshrinkNode::lambda).withDefault(0.5).lowerBound(0.0f));
};

// x where |x| > lambda, else 0.
class HardshrinkNode : public OpNodeBase<HardshrinkNode, IsActivate> {
 public:
  float lambda = 0.5f;
  static constexpr auto kAttrs = std::make_tuple(
      Attr("lambda", &HardshrinkNode::lambda).withDefault(0.5).lowerBound(0.0f));
};

// X(input, lambda)
class Softshrink : public ActivationOp<Softshrink, SoftshrinkNode, float> { public: using ActivationOp::ActivationOp; };
class Hardshrink : public ActivationOp<Hardshrink, HardshrinkNode, float> { public: using ActivationOp::ActivationOp; };

// ---- rectifiers ---------------------------------------------------------------

// min(x, max_value) for x >= threshold, else alpha * (x - threshold).
// Defaults: alpha 0, max_value +inf, threshold 0 (the plain rectifier).
class ReLUNode : public OpNodeBase<ReLUNode, IsActivate> {
 public:
  float alpha = 0.0f;
  float max_value = std::numeric_limits<float>::infinity();
  float threshold = 0.0f;
  static constexpr auto kAttrs = std::make_tuple(
      Attr("alpha", &ReLUNode::alpha).withDefault(0),
      Attr("max_value", &ReLUNode::max_value).withDefault(std::numeric_limits<double>::infinity()),
      Attr("threshold", &ReLUNode::threshold).withDefault(0));
};

// ReLU(input, alpha, max_value, threshold); ReLU(input) is the plain rectifier.
class ReLU : public ActivationOp<ReLU, ReLUNode, float, float, float> {
 public:
  using ActivationOp::ActivationOp;
  explicit ReLU(Value input)
      : ActivationOp(std::move(input), 0.0f, std::numeric_limits<float>::infinity(), 0.0f) {}
};

// x for x >= 0, else alpha * x, alpha broadcast over the input: one element
// for all, [C] per channel (input axis 1), or any shape that broadcasts to the
// input's without changing it (e.g. [C, 1, 1] for NCHW).
//
// `alpha` is an attribute, not an input: the inputs are [input]. A network
// holding the operation keeps `alpha` among its values (through paramsAttrs),
// and saves and loads its data with the other parameters. The node always
// holds a counted handle of its own (a borrowed handle given to it is
// counted when stored). An empty `alpha` is allowed on a default node.
class PReLUNode : public OpNodeBase<PReLUNode, IsActivate> {
 public:
  Params alpha;
  static constexpr auto kAttrs = std::make_tuple(Attr("alpha", &PReLUNode::alpha));
};

// PReLU(input, alpha)
class PReLU : public ActivationOp<PReLU, PReLUNode, Params> { public: using ActivationOp::ActivationOp; };

// ---- activations with float attributes ----------------------------------------

// x for x > 0, else alpha * (e^x - 1).
class ELUNode : public OpNodeBase<ELUNode, IsActivate> {
 public:
  float alpha = 1.0f;
  static constexpr auto kAttrs = std::make_tuple(Attr("alpha", &ELUNode::alpha).withDefault(1.0));
};

// ln(1 + e^(beta * x)) / beta, and x itself where beta * x > threshold.
class SoftplusNode : public OpNodeBase<SoftplusNode, IsActivate> {
 public:
  float beta = 1.0f;
  float threshold = 20.0f;
  static constexpr auto kAttrs =
      std::make_tuple(Attr("beta", &SoftplusNode::beta).withDefault(1.0),
                      Attr("threshold", &SoftplusNode::threshold).withDefault(20.0));
};

// min(max(x, min_val), max_val).
class HardtanhNode : public OpNodeBase<HardtanhNode, IsActivate> {
 public:
  float min_val = -1.0f;
  float max_val = 1.0f;
  static constexpr auto kAttrs =
      std::make_tuple(Attr("min_val", &HardtanhNode::min_val).withDefault(-1.0),
                      Attr("max_val", &HardtanhNode::max_val).withDefault(1.0));
};

// min(max(x, min), max); the defaults clip nothing.
class ClampScalarNode : public OpNodeBase<ClampScalarNode, IsActivate> {
 public:
  float min = -std::numeric_limits<float>::infinity();
  float max = std::numeric_limits<float>::infinity();
  static constexpr auto kAttrs = std::make_tuple(
      Attr("min", &ClampScalarNode::min).withDefault(-std::numeric_limits<float>::infinity()),
      Attr("max", &ClampScalarNode::max).withDefault(std::numeric_limits<float>::infinity()));
};

// min(max(alpha * x + beta, 0), 1); alpha defaults to the float nearest 1/6.
class HardsigmoidNode : public OpNodeBase<HardsigmoidNode, IsActivate> {
 public:
  static constexpr float kDefaultAlpha = 1.0f / 6.0f;
  float alpha = kDefaultAlpha;
  float beta = 0.5f;
  static constexpr auto kAttrs =
      std::make_tuple(Attr("alpha", &HardsigmoidNode::alpha).withDefault(kDefaultAlpha),
                      Attr("beta", &HardsigmoidNode::beta).withDefault(0.5f));
};

// X(input, attributes in declaration order...)
class ELU : public ActivationOp<ELU, ELUNode, float> { public: using ActivationOp::ActivationOp; };
class Softplus : public ActivationOp<Softplus, SoftplusNode, float, float> { public: using ActivationOp::ActivationOp; };
class Hardtanh : public ActivationOp<Hardtanh, HardtanhNode, float, float> { public: using ActivationOp::ActivationOp; };
class ClampScalar : public ActivationOp<ClampScalar, ClampScalarNode, float, float> { public: using ActivationOp::ActivationOp; };
class Hardsigmoid : public ActivationOp<Hardsigmoid, HardsigmoidNode, float, float> { public: using ActivationOp::ActivationOp; };

// The node classes of this family (see ORVANE_EXTERN_OP_NODE in op_common.h).
#define ORVANE_ACTIVATION_OP_NODES(X) X(AbsNode, IsActivate) X(ACosNode, IsActivate)              \
  X(ACoshNode, IsActivate) X(ASinNode, IsActivate) X(ASinhNode, IsActivate)                       \
  X(ATanNode, IsActivate) X(ATanhNode, IsActivate) X(CosNode, IsActivate) X(CoshNode, IsActivate) \
  X(GELUNode, IsActivate) X(HardswishNode, IsActivate) X(LogNode, IsActivate)                     \
  X(LogSigmoidNode, IsActivate) X(MishNode, IsActivate) X(NegNode, IsActivate)                    \
  X(SigmoidNode, IsActivate) X(SiLUNode, IsActivate) X(SinNode, IsActivate)                       \
  X(SinhNode, IsActivate) X(SoftsignNode, IsActivate) X(SqrtNode, IsActivate)                     \
  X(TanNode, IsActivate) X(TanhNode, IsActivate) X(TanhshrinkNode, IsActivate)                    \
  X(SoftshrinkNode, IsActivate) X(HardshrinkNode, IsActivate) X(ReLUNode, IsActivate)             \
  X(PReLUNode, IsActivate) X(ELUNode, IsActivate) X(SoftplusNode, IsActivate)                     \
  X(HardtanhNode, IsActivate) X(ClampScalarNode, IsActivate) X(HardsigmoidNode, IsActivate)
ORVANE_ACTIVATION_OP_NODES(ORVANE_EXTERN_OP_NODE)

}  // namespace zemi
}  // namespace orvane
