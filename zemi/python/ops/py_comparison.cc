// Maximum, minimum and the comparisons (Where is registered by the registrar).
#include "op_binders.h"
#include "op_binding.h"
#include "orvane-zemi/ops/comparison.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// The docstring for Maximum and Minimum.
constexpr const char* kTwoOperandDoc =
    "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tlhs:\t\t左操作数\n\t\t\t\t\t:param\trhs:\t\t右操作数\n\t\t\t\t\t";
// The docstring for all six comparisons, with a space before each colon.
constexpr const char* kComparisonDoc =
    "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tlhs :\t左操作数\n\t\t\t\t\t:param\trhs :\t右操作数\n\t\t\t\t\t";

}  // namespace

// bindValueOp gives `__init__()`, `__init__(lhs, rhs)` with both as Value, and the common members;
// none of these classes has properties.
void bind_Maximum(py::module_& m) { bindValueOp<Maximum>(m, "Maximum", kTwoOperandDoc, "lhs", "rhs"); }
void bind_Minimum(py::module_& m) { bindValueOp<Minimum>(m, "Minimum", kTwoOperandDoc, "lhs", "rhs"); }
void bind_Equal(py::module_& m) { bindValueOp<Equal>(m, "Equal", kComparisonDoc, "lhs", "rhs"); }
void bind_NotEqual(py::module_& m) {
  bindValueOp<NotEqual>(m, "NotEqual", kComparisonDoc, "lhs", "rhs");
}
void bind_Greater(py::module_& m) { bindValueOp<Greater>(m, "Greater", kComparisonDoc, "lhs", "rhs"); }
void bind_GreaterEqual(py::module_& m) {
  bindValueOp<GreaterEqual>(m, "GreaterEqual", kComparisonDoc, "lhs", "rhs");
}
void bind_Less(py::module_& m) { bindValueOp<Less>(m, "Less", kComparisonDoc, "lhs", "rhs"); }
void bind_LessEqual(py::module_& m) {
  bindValueOp<LessEqual>(m, "LessEqual", kComparisonDoc, "lhs", "rhs");
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
