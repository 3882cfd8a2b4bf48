// Arithmetic operators and the rounding modes of division.
#include "op_binders.h"
#include "op_binding.h"
#include "orvane-zemi/ops/arithmetic.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// Shared by the cut_scale properties of Multiply, through bindProduct, and Matmul.
constexpr const char* kCutScaleDoc = "硬件截位时的系数";
// The docstring of Add's array-coefficient constructor.
constexpr const char* kAddCoefficientDoc =
    "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tlhs:\t\t左操作数\n\t\t\t\t\t:param\trhs:"
    "\t\t右操作数\n\t\t\t\t\t"
    ":param\talpha:\t\t左操作数的系数\n\t\t\t\t\t:param\tbeta:\t\t右操作数的系数\n\t\t\t\t\t";

// The constructor from lhs and rhs, then the cut_scale property.
template <typename X>
void bindProduct(py::module_& m, const char* name, const char* doc) {
  // Used only by Multiply in this file.
  OpClass<X> cls = beginOp<X>(m, name);
  initValues(cls, doc, "lhs", "rhs");
  defAttr(cls, "cut_scale", kCutScaleDoc);
  endOp(cls);
}

}  // namespace

void bind_Add(py::module_& m) {
  OpClass<Add> cls = beginOp<Add>(m, "Add");
  // pybind11 uses the first of Add's three overloads whose arguments convert. A four-argument call
  // reaches the Array<ScalarImm> form only when alpha and beta fail to convert to single ScalarImm
  // values.
  cls.def(py::init<Value, Value, ScalarImm, ScalarImm>(), py::arg("lhs"), py::arg("rhs"),
          py::arg("alpha"), py::arg("beta"),
          "\n\t\t\t\t\t构造函数（兼容标量输入）\n\t\t\t\t\t:param\tlhs:\t\t左操作数\n\t\t\t\t\t"
          ":param\trhs:\t\t右操作数\n\t\t\t\t\t:param\talpha:\t\t左操作数的系数\n\t\t\t\t\t"
          ":param\tbeta:\t\t右操作数的系数\n\t\t\t\t\t");
  // Add(lhs, rhs) can only match this overload, since the other two require four arguments.
  initValues(cls,
             "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tlhs:\t\t左操作数\n\t\t\t\t\t:param\trhs:\t\t"
             "右操作数\n\t\t\t\t\t",
             "lhs", "rhs");
  cls.def(py::init<Value, Value, Array<ScalarImm>, Array<ScalarImm>>(), py::arg("lhs"),
          py::arg("rhs"), py::arg("alpha"), py::arg("beta"), kAddCoefficientDoc);
  // Read-only: only a getter is registered, so assigning alpha or beta from Python raises
  // AttributeError.
  defAttrReadonly(cls, "alpha", "左操作数的系数");
  defAttrReadonly(cls, "beta", "右操作数的系数");
  endOp(cls);
}

void bind_Multiply(py::module_& m) {
  // The docstring uses three tabs after each name, unlike the two-tab kTwoOperandDoc layout.
  bindProduct<Multiply>(m, "Multiply",
                        "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tlhs:\t\t\t左操作数\n\t\t\t\t\t"
                        ":param\trhs:\t\t\t右操作数\n\t\t\t\t\t");
}

void bind_Matmul(py::module_& m) {
  OpClass<Matmul> cls = beginOp<Matmul>(m, "Matmul");
  // b is declared Optional<Value> but has no default, so it must still be passed by position or by
  // name.
  cls.def(py::init<Value, Value, Optional<Value>>(), py::arg("x"), py::arg("k"), py::arg("b"),
          "\n\t\t\t\t\t构造函数，y = x * k + b\n\t\t\t\t\t:param\tx:\t\t因数之一\n\t\t\t\t\t"
          ":param\tk:\t\t因数之二\n\t\t\t\t\t:param\tb:\t\t偏置，可选\n\t\t\t\t\t");
  // cut_scale is writable and has the same text as Multiply's.
  defAttr(cls, "cut_scale", kCutScaleDoc);
  endOp(cls);
}

// The rounding mode's type is registered with Python by no module, so this
// constructor never matches: a Div comes from Init, clone or a downcast.
void bind_Div(py::module_& m) {
  OpClass<Div> cls = beginOp<Div>(m, "Div");
  cls.def(py::init<Value, Value, DivNode::Mode>(), py::arg("lhs"), py::arg("rhs"),
          py::arg("rounding_mode"),
          "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t");
  // With no defAttr calls, a Div exposes no attribute properties; only the common members follow.
  endOp(cls);
}

void bind_DivideScalar(py::module_& m) {
  using RoundingMode = DivideScalarNode::RoundingMode;
  // Before the class: the constructor's default is a RoundingMode object.
  py::enum_<RoundingMode>(m, "RoundingMode", "取整模式")
      .value("NONE", RoundingMode::NONE, "对应true divide")
      .value("TRUNC", RoundingMode::TRUNC, "对应c语言风格的整除")
      .value("FLOOR", RoundingMode::FLOOR, "对应python风格\"//\"符号，或floor divide")
      .export_values();

  OpClass<DivideScalar> cls = beginOp<DivideScalar>(m, "DivideScalar");
  // rounding_mode defaults to RoundingMode.NONE, which is why the enum must exist in the module
  // first.
  cls.def(py::init<Value, float, RoundingMode>(), py::arg("input"), py::arg("divisor"),
          py::arg("rounding_mode") = RoundingMode::NONE,
          "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t\t:param\tdivisor:"
          "\t\t除数\n"
          "\t\t\t\t\t:param\trounding_mode:\t取整模式\n\t\t\t\t\t");
  // divisor and rounding_mode are writable; the setter passes the enum value through setAttr.
  defAttr(cls, "divisor", "除数");
  defAttr(cls, "rounding_mode", "取整模式");
  endOp(cls);
}

void bind_Einsum(py::module_& m) {
  OpClass<Einsum> cls = beginOp<Einsum>(m, "Einsum");
  // inputs is an Array<Value> of any length, and equation is a plain string.
  cls.def(py::init<Array<Value>, std::string>(), py::arg("inputs"), py::arg("equation"),
          "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinputs:\t\t输入\n\t\t\t\t\t:param "
          "\tequation:\t求和标记\n"
          "\t\t\t\t\t");
  defAttr(cls, "equation", "求和标记");
  endOp(cls);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
