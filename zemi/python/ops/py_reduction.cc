// Reduction operators.
// Binders not written yet register nothing; their places in the registrar are kept.
#include "op_binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_Sum(py::module_& /*m*/) {}
void bind_Mean(py::module_& /*m*/) {}
void bind_Min(py::module_& /*m*/) {}
void bind_Max(py::module_& /*m*/) {}
void bind_Argmin(py::module_& /*m*/) {}
void bind_Argmax(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
