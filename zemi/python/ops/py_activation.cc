// Activation operators (Tanhshrink is registered by the registrar).
#include <limits>

#include "op_binders.h"
#include "op_binding.h"
#include "orvane-zemi/ops/activation.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// The default for ReLU's max_value and for both ClampScalar bounds. pybind11 shows it as inf in
// the Python signature.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The docstring of `__init__(input)`, in its four tab layouts.
constexpr const char* kInputDoc5x2 = "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t";
// The name gives the layout: the first digit is the tab indent, the second the tabs after
// "input:". For example, 4x3 has four leading tabs and three after the name, and is used by GELU
// and ReLU's one-argument constructor.
constexpr const char* kInputDoc5x3 = "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t\t";
constexpr const char* kInputDoc4x2 = "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t";
constexpr const char* kInputDoc4x3 = "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t";

// A class without attributes: `__init__()`, `__init__(input)`, the common
// members and, where it has one, the module alias.
template <typename X>
void bindUnary(py::module_& m, const char* name, const char* doc, const char* alias = nullptr) {
  // beginOp gives `__init__()`, initValues adds `__init__(input)` taking a Value, and endOp
  // appends the common members.
  OpClass<X> cls = beginOp<X>(m, name);
  initValues(cls, doc, "input");
  endOp(cls);
  // When alias is given, the alias is another module attribute bound to the same class object, so
  // `Gelu is GELU` holds in Python.
  if (alias != nullptr) setAlias(m, cls, alias);
}

// Softshrink and Hardshrink differ in their names only.
template <typename X>
void bindShrink(py::module_& m, const char* name) {
  // Same sequence as bindUnary, but with a lambda coefficient and a property.
  OpClass<X> cls = beginOp<X>(m, name);
  // `lambda` is a Python keyword, so callers cannot write lambda=...; they must pass it
  // positionally or via a keyword dict. It defaults to 0.5.
  cls.def(py::init<Value, float>(), py::arg("input"), py::arg("lambda") = 0.5,
          "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tlambda:\t\t"
          "系数λ，默认为0.5\n\t\t\t\t\t");
  // defAttr finds "lambda" among the node's declared attributes. If the node did not declare it,
  // binding throws std::logic_error when the module is built.
  defAttr(cls, "lambda", "系数λ，默认为0.5");
  endOp(cls);
}

}  // namespace

// The unary classes below use the 5x2 docstring layout unless named otherwise.
void bind_Abs(py::module_& m) { bindUnary<Abs>(m, "Abs", kInputDoc5x2); }
void bind_ACos(py::module_& m) { bindUnary<ACos>(m, "ACos", kInputDoc5x2); }
void bind_ACosh(py::module_& m) { bindUnary<ACosh>(m, "ACosh", kInputDoc5x2); }
void bind_ASin(py::module_& m) { bindUnary<ASin>(m, "ASin", kInputDoc5x2); }
void bind_ASinh(py::module_& m) { bindUnary<ASinh>(m, "ASinh", kInputDoc5x2); }
void bind_ATan(py::module_& m) { bindUnary<ATan>(m, "ATan", kInputDoc5x2); }
void bind_ATanh(py::module_& m) { bindUnary<ATanh>(m, "ATanh", kInputDoc5x2); }
void bind_Cos(py::module_& m) { bindUnary<Cos>(m, "Cos", kInputDoc5x2); }
void bind_Cosh(py::module_& m) { bindUnary<Cosh>(m, "Cosh", kInputDoc5x2); }
// Uses the 4x3 layout and the alias "Gelu".
void bind_GELU(py::module_& m) { bindUnary<GELU>(m, "GELU", kInputDoc4x3, "Gelu"); }
void bind_Hardswish(py::module_& m) { bindUnary<Hardswish>(m, "Hardswish", kInputDoc5x3); }
void bind_Log(py::module_& m) { bindUnary<Log>(m, "Log", kInputDoc5x2); }
void bind_LogSigmoid(py::module_& m) { bindUnary<LogSigmoid>(m, "LogSigmoid", kInputDoc5x2); }
void bind_Mish(py::module_& m) { bindUnary<Mish>(m, "Mish", kInputDoc5x3); }
void bind_Neg(py::module_& m) { bindUnary<Neg>(m, "Neg", kInputDoc5x2); }
void bind_Sigmoid(py::module_& m) { bindUnary<Sigmoid>(m, "Sigmoid", kInputDoc5x2); }
// Uses the 4x2 layout and the alias "Silu".
void bind_SiLU(py::module_& m) { bindUnary<SiLU>(m, "SiLU", kInputDoc4x2, "Silu"); }
void bind_Sin(py::module_& m) { bindUnary<Sin>(m, "Sin", kInputDoc5x2); }
void bind_Sinh(py::module_& m) { bindUnary<Sinh>(m, "Sinh", kInputDoc5x2); }
void bind_Softsign(py::module_& m) { bindUnary<Softsign>(m, "Softsign", kInputDoc5x2); }
void bind_Sqrt(py::module_& m) { bindUnary<Sqrt>(m, "Sqrt", kInputDoc5x2); }
void bind_Tan(py::module_& m) { bindUnary<Tan>(m, "Tan", kInputDoc5x2); }
void bind_Tanh(py::module_& m) { bindUnary<Tanh>(m, "Tanh", kInputDoc4x2); }

// Both shrink classes get the same constructor signature and the same lambda property text.
void bind_Softshrink(py::module_& m) { bindShrink<Softshrink>(m, "Softshrink"); }
void bind_Hardshrink(py::module_& m) { bindShrink<Hardshrink>(m, "Hardshrink"); }

void bind_ReLU(py::module_& m) {
  OpClass<ReLU> cls = beginOp<ReLU>(m, "ReLU");
  // This input-only overload is registered first, so ReLU(x) matches it. Any call with alpha
  // reaches the next one, because alpha has no default there.
  cls.def(py::init<Value>(), py::arg("input"), kInputDoc4x3);
  // With only input and alpha given, max_value becomes infinity and threshold 0.
  cls.def(py::init<Value, float, float, float>(), py::arg("input"), py::arg("alpha"),
          py::arg("max_value") = kInf, py::arg("threshold") = 0,
          "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t:param\talpha:\t\t\t系数\n\t\t\t\t"
          ":param\tmax_value:\t\t最大值\n\t\t\t\t:param\tthreshold:\t\t转折点\n\t\t\t\t");
  // All three properties are writable; each assignment goes through Operation::setAttr.
  defAttr(cls, "alpha", "系数");
  defAttr(cls, "max_value", "最大值");
  defAttr(cls, "threshold", "转折点");
  endOp(cls);
  // The "Relu" alias names the same class object.
  setAlias(m, cls, "Relu");
}

void bind_PReLU(py::module_& m) {
  OpClass<PReLU> cls = beginOp<PReLU>(m, "PReLU");
  // alpha is a Params object and has no default, so both arguments are required.
  cls.def(py::init<Value, Params>(), py::arg("input"), py::arg("alpha"),
          "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t:param\talpha:\t\t系数\n\t\t\t\t");
  defAttr(cls, "alpha", "系数");
  endOp(cls);
  setAlias(m, cls, "Prelu");
}

void bind_ELU(py::module_& m) {
  OpClass<ELU> cls = beginOp<ELU>(m, "ELU");
  // alpha defaults to 1.0, so ELU(x) is enough.
  cls.def(py::init<Value, float>(), py::arg("input"), py::arg("alpha") = 1.0,
          "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t:param\talpha:\t\t\t负半轴的系数\n\t\t\t\t");
  defAttr(cls, "alpha", "负半轴的系数");
  endOp(cls);
  setAlias(m, cls, "Elu");
}

void bind_Softplus(py::module_& m) {
  // Passes its own default-constructor docstring instead of beginOp's default text.
  OpClass<Softplus> cls = beginOp<Softplus>(m, "Softplus", "默认构造函数.");
  // beta defaults to 1.0 and threshold to 20.0; both are also writable properties below.
  cls.def(py::init<Value, float, float>(), py::arg("input"), py::arg("beta") = 1.0,
          py::arg("threshold") = 20.0,
          "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tbeta:\t\t"
          "系数β，默认为1.0\n\t\t\t\t\t:param\tthreshold:\t阈值，默认为20.0\n\t\t\t\t\t");
  defAttr(cls, "beta", "系数β，默认为1.0");
  defAttr(cls, "threshold", "阈值，默认为20.0");
  endOp(cls);
}

void bind_Hardtanh(py::module_& m) {
  OpClass<Hardtanh> cls = beginOp<Hardtanh>(m, "Hardtanh");
  // min_val defaults to -1.0 and max_val to 1.0, giving ClampScalar-like bounds without naming
  // them.
  cls.def(py::init<Value, float, float>(), py::arg("input"), py::arg("min_val") = -1.0,
          py::arg("max_val") = 1.0,
          "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tmin_val:\t"
          "Hardtanh的最小值，默认为 -1.0\n\t\t\t\t\t:param\tmax_val:\tHardtanh的最大值，默认为  1.0"
          "\n\t\t\t\t\t");
  defAttr(cls, "min_val", "Hardtanh的最小值，默认为 -1.0");
  defAttr(cls, "max_val", "Hardtanh的最大值，默认为  1.0");
  endOp(cls);
}

void bind_ClampScalar(py::module_& m) {
  OpClass<ClampScalar> cls = beginOp<ClampScalar>(m, "ClampScalar");
  // With no bounds given, min is -inf and max is +inf, and both stay infinite after conversion to
  // C++ float.
  cls.def(py::init<Value, float, float>(), py::arg("input"), py::arg("min") = -kInf,
          py::arg("max") = kInf,
          "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tmin:\t\t"
          "裁剪的下限，默认负无穷\n\t\t\t\t\t:param\tmax:\t\t裁剪的上限，默认正无穷\n\t\t\t\t\t");
  defAttr(cls, "min", "裁剪的下限，默认负无穷");
  defAttr(cls, "max", "裁剪的上限，默认正无穷");
  endOp(cls);
}

void bind_Hardsigmoid(py::module_& m) {
  OpClass<Hardsigmoid> cls = beginOp<Hardsigmoid>(m, "Hardsigmoid");
  cls.def(py::init<Value, float, float>(), py::arg("input"),
          py::arg("alpha") = static_cast<double>(HardsigmoidNode::kDefaultAlpha),
          py::arg("beta") = 0.5,
          "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t输入\n\t\t\t\t\t:param\talpha:\t"
          "Hardsigmoid的系数α，默认为1/6\n\t\t\t\t\t:param\tbeta:\tHardsigmoid的系数β，默认为0.5"
          "\n\t\t\t\t\t");
  // Both coefficients are writable through setAttr, like the other activation properties.
  defAttr(cls, "alpha", "系数α");
  defAttr(cls, "beta", "系数β");
  endOp(cls);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
