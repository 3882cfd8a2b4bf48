// Activation operators (Tanhshrink is registered by the registrar).
// Binders not written yet register nothing; their places in the registrar are kept.
#include "op_binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_Abs(py::module_& /*m*/) {}
void bind_ACos(py::module_& /*m*/) {}
void bind_ACosh(py::module_& /*m*/) {}
void bind_ASin(py::module_& /*m*/) {}
void bind_ASinh(py::module_& /*m*/) {}
void bind_ATan(py::module_& /*m*/) {}
void bind_ATanh(py::module_& /*m*/) {}
void bind_ClampScalar(py::module_& /*m*/) {}
void bind_Cos(py::module_& /*m*/) {}
void bind_Cosh(py::module_& /*m*/) {}
void bind_ELU(py::module_& /*m*/) {}
void bind_GELU(py::module_& /*m*/) {}
void bind_Hardshrink(py::module_& /*m*/) {}
void bind_Hardsigmoid(py::module_& /*m*/) {}
void bind_Hardswish(py::module_& /*m*/) {}
void bind_Hardtanh(py::module_& /*m*/) {}
void bind_Log(py::module_& /*m*/) {}
void bind_LogSigmoid(py::module_& /*m*/) {}
void bind_Mish(py::module_& /*m*/) {}
void bind_Neg(py::module_& /*m*/) {}
void bind_PReLU(py::module_& /*m*/) {}
void bind_ReLU(py::module_& /*m*/) {}
void bind_Sigmoid(py::module_& /*m*/) {}
void bind_SiLU(py::module_& /*m*/) {}
void bind_Sin(py::module_& /*m*/) {}
void bind_Sinh(py::module_& /*m*/) {}
void bind_Softplus(py::module_& /*m*/) {}
void bind_Softshrink(py::module_& /*m*/) {}
void bind_Softsign(py::module_& /*m*/) {}
void bind_Sqrt(py::module_& /*m*/) {}
void bind_Tan(py::module_& /*m*/) {}
void bind_Tanh(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
