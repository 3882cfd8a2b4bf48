// The operator registrar: registers every operator class in its fixed order.
// Each family's binder file fills its binders; this file fixes the order and
// registers Tanhshrink, Unstack and Where itself.
#include "op_binders.h"
#include "op_binding.h"
#include "orvane-zemi/ops/activation.h"
#include "orvane-zemi/ops/comparison.h"
#include "orvane-zemi/ops/shape.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

using Binder = void (*)(py::module_&);

// Alphabetical without regard to case, except that the transposed
// convolutions come before Conv1d..Conv3d and HardOp after Hardtanh.
constexpr Binder kBinders[] = {
    bind_Abs, bind_ACos, bind_ACosh, bind_Add, bind_AlignAxis, bind_Argmax, bind_Argmin, bind_ASin,
    bind_ASinh, bind_ATan, bind_ATanh, bind_AvgPool1d, bind_AvgPool2d, bind_AvgPool3d,
    bind_BatchNorm1d, bind_BatchNorm2d, bind_BatchNorm3d, bind_Cast, bind_ChannelShuffle,
    bind_ClampScalar, bind_Concat, bind_ConvTranspose1d, bind_ConvTranspose2d, bind_ConvTranspose3d,
    bind_Conv1d, bind_Conv2d, bind_Conv3d, bind_Copy, bind_Cos, bind_Cosh, bind_Div,
    bind_DivideScalar, bind_Einsum, bind_ELU, bind_Equal, bind_Expand, bind_GELU, bind_Greater,
    bind_GreaterEqual, bind_Hardshrink, bind_Hardsigmoid, bind_Hardswish, bind_Hardtanh,
    bind_HardOp, bind_InstanceNorm1d, bind_InstanceNorm2d, bind_InstanceNorm3d, bind_LayerNorm,
    bind_Less, bind_LessEqual, bind_Log, bind_LogSigmoid, bind_LogSoftmax, bind_Matmul, bind_Max,
    bind_Maximum, bind_MaxPool1d, bind_MaxPool2d, bind_MaxPool3d, bind_Mean, bind_Min, bind_Minimum,
    bind_Mish, bind_Multiply, bind_Neg, bind_Normalize, bind_NotEqual, bind_Pad, bind_PixelShuffle,
    bind_PReLU, bind_PruneAxis, bind_ReLU, bind_Reshape, bind_Resize, bind_Roll, bind_Sigmoid,
    bind_SiLU, bind_Sin, bind_Sinh, bind_Slice, bind_Softmax, bind_Softplus, bind_Softshrink,
    bind_Softsign, bind_Split, bind_Sqrt, bind_Squeeze, bind_Stack, bind_Sum, bind_SwapOrder,
    bind_Tan, bind_Tanh,
};
// The build stops if a binder is added to or dropped from the table without changing this count,
// so the table holds exactly 92 entries.
static_assert(sizeof(kBinders) / sizeof(kBinders[0]) == 92, "92 binder slots");

// Binds Tanhshrink through bindValueOp with its docstring and one constructor argument named
// input.
void bindTanhshrink(py::module_& m) {
  bindValueOp<Tanhshrink>(m, "Tanhshrink", "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t",
                          "input");
}

void bindUnstack(py::module_& m) {
  // Unstack is built step by step: opened with beginOp, given a constructor and the dim attribute,
  // then closed by endOp.
  OpClass<Unstack> cls = beginOp<Unstack>(m, "Unstack");
  // dim defaults to 0, so Python callers may pass only input.
  cls.def(py::init<Value, int64_t>(), py::arg("input"), py::arg("dim") = 0,
          "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t输入\n\t\t\t\t\t:param\tdim:\t"
          "进行分隔运算的维度（支持负数索引），默认为0\n\t\t\t\t\t");
  // Exposes dim as an attribute with the same description as the constructor parameter.
  defAttr(cls, "dim", "进行分隔运算的维度（支持负数索引），默认为0");
  endOp(cls);
}

void bindWhere(py::module_& m) {
  // The keyword names are listed as lhs, rhs, condition, matching the docstring's parameter order.
  bindValueOp<Where>(m, "Where",
                     "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tlhs:\t\t左操作数\n\t\t\t\t\t:param\trhs:\t\t"
                     "右操作数\n\t\t\t\t\t:param\tcondition:\t判断条件\n\t\t\t\t\t",
                     "lhs", "rhs", "condition");
}

}  // namespace

void bind_operations(py::module_& m) {
  // Table binders run first, in array order; the five calls after it continue the sequence past
  // Tanh (Tanhshrink, Transpose, Unstack, Upsample, Where), so the whole registration keeps the
  // fixed order.
  for (Binder bind : kBinders) bind(m);
  bindTanhshrink(m);
  bind_Transpose(m);
  bindUnstack(m);
  bind_Upsample(m);
  bindWhere(m);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
