// Convolution operators.
// Binders not written yet register nothing; their places in the registrar are kept.
#include "op_binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_ConvTranspose1d(py::module_& /*m*/) {}
void bind_ConvTranspose2d(py::module_& /*m*/) {}
void bind_ConvTranspose3d(py::module_& /*m*/) {}
void bind_Conv1d(py::module_& /*m*/) {}
void bind_Conv2d(py::module_& /*m*/) {}
void bind_Conv3d(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
