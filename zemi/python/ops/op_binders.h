// The per-operator binders that the registrar calls; each takes the module.
// Grouped by the binder file that defines them; the registrar fixes their order.
#pragma once

#include "../core/binders.h"

namespace orvane {
namespace zemi {
namespace python {

// py_arithmetic.cc
void bind_Add(py::module_& m);
// Defined through bindProduct, so it gets the lhs/rhs constructor and a writable cut_scale
// property.
void bind_Multiply(py::module_& m);
// Takes x, k and b, and exposes cut_scale with the same text as Multiply.
void bind_Matmul(py::module_& m);
// Has a constructor and the common members but no attribute properties.
void bind_Div(py::module_& m);
// Also registers the RoundingMode enum in the module, before its own class, because its
// constructor's default needs it.
void bind_DivideScalar(py::module_& m);
// Takes a list of Values and an equation string, which is also a writable property.
void bind_Einsum(py::module_& m);

// py_comparison.cc
void bind_Maximum(py::module_& m);
// Maximum and Minimum share one docstring. The six comparisons below share another.
void bind_Minimum(py::module_& m);
// Each comparison binder is one bindValueOp call taking lhs and rhs as Values.
void bind_Equal(py::module_& m);
void bind_NotEqual(py::module_& m);
void bind_Greater(py::module_& m);
void bind_GreaterEqual(py::module_& m);
void bind_Less(py::module_& m);
void bind_LessEqual(py::module_& m);

// py_reduction.cc
void bind_Sum(py::module_& m);
void bind_Mean(py::module_& m);
void bind_Min(py::module_& m);
void bind_Max(py::module_& m);
void bind_Argmin(py::module_& m);
void bind_Argmax(py::module_& m);

// py_activation.cc
void bind_Abs(py::module_& m);
// The plain unary activations all go through bindUnary and differ only in docstring layout and
// optional alias.
void bind_ACos(py::module_& m);
void bind_ACosh(py::module_& m);
void bind_ASin(py::module_& m);
void bind_ASinh(py::module_& m);
void bind_ATan(py::module_& m);
void bind_ATanh(py::module_& m);
// The min and max bounds default to negative and positive infinity.
void bind_ClampScalar(py::module_& m);
void bind_Cos(py::module_& m);
void bind_Cosh(py::module_& m);
// ELU, GELU, PReLU, ReLU and SiLU also get a module alias naming the same class object.
void bind_ELU(py::module_& m);
void bind_GELU(py::module_& m);
// Hardshrink and Softshrink share bindShrink and differ only in class name.
void bind_Hardshrink(py::module_& m);
void bind_Hardsigmoid(py::module_& m);
void bind_Hardswish(py::module_& m);
void bind_Hardtanh(py::module_& m);
void bind_Log(py::module_& m);
void bind_LogSigmoid(py::module_& m);
void bind_Mish(py::module_& m);
void bind_Neg(py::module_& m);
void bind_PReLU(py::module_& m);
// Has two constructors: input only, and input with alpha, max_value and threshold.
void bind_ReLU(py::module_& m);
void bind_Sigmoid(py::module_& m);
void bind_SiLU(py::module_& m);
void bind_Sin(py::module_& m);
void bind_Sinh(py::module_& m);
void bind_Softplus(py::module_& m);
void bind_Softshrink(py::module_& m);
void bind_Softsign(py::module_& m);
void bind_Sqrt(py::module_& m);
void bind_Tan(py::module_& m);
void bind_Tanh(py::module_& m);

// py_shape.cc
void bind_AlignAxis(py::module_& m);
void bind_Cast(py::module_& m);
void bind_ChannelShuffle(py::module_& m);
void bind_Concat(py::module_& m);
void bind_Copy(py::module_& m);
void bind_Expand(py::module_& m);
void bind_Pad(py::module_& m);
void bind_PixelShuffle(py::module_& m);
void bind_PruneAxis(py::module_& m);
void bind_Reshape(py::module_& m);
void bind_Resize(py::module_& m);
void bind_Roll(py::module_& m);
void bind_Slice(py::module_& m);
void bind_Split(py::module_& m);
void bind_Squeeze(py::module_& m);
void bind_Stack(py::module_& m);
void bind_SwapOrder(py::module_& m);
void bind_Transpose(py::module_& m);
void bind_Upsample(py::module_& m);

// py_conv.cc
void bind_ConvTranspose1d(py::module_& m);
// The 2-D and 3-D transposed convolutions get a short constructor form; the 1-D one does not.
void bind_ConvTranspose2d(py::module_& m);
void bind_ConvTranspose3d(py::module_& m);
// Also registers PaddingMode. The default padding_mode of Conv2d and Conv3d is converted when
// their constructors are defined, so this binder must run before theirs.
void bind_Conv1d(py::module_& m);
void bind_Conv2d(py::module_& m);
void bind_Conv3d(py::module_& m);

// py_pool_norm.cc
void bind_AvgPool1d(py::module_& m);
void bind_AvgPool2d(py::module_& m);
void bind_AvgPool3d(py::module_& m);
void bind_BatchNorm1d(py::module_& m);
void bind_BatchNorm2d(py::module_& m);
void bind_BatchNorm3d(py::module_& m);
void bind_InstanceNorm1d(py::module_& m);
void bind_InstanceNorm2d(py::module_& m);
void bind_InstanceNorm3d(py::module_& m);
void bind_LayerNorm(py::module_& m);
void bind_LogSoftmax(py::module_& m);
void bind_MaxPool1d(py::module_& m);
void bind_MaxPool2d(py::module_& m);
void bind_MaxPool3d(py::module_& m);
void bind_Normalize(py::module_& m);
void bind_Softmax(py::module_& m);

// py_hard_op.cc
void bind_HardOp(py::module_& m);

}  // namespace python
}  // namespace zemi
}  // namespace orvane
