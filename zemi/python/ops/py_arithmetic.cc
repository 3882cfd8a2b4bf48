// Arithmetic operators.
// Binders not written yet register nothing; their places in the registrar are kept.
#include "op_binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_Add(py::module_& /*m*/) {}
void bind_Multiply(py::module_& /*m*/) {}
void bind_Matmul(py::module_& /*m*/) {}
void bind_Div(py::module_& /*m*/) {}
void bind_DivideScalar(py::module_& /*m*/) {}
void bind_Einsum(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
