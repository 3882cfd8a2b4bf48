// Pooling and normalisation operators.
// Binders not written yet register nothing; their places in the registrar are kept.
#include "op_binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_AvgPool1d(py::module_& /*m*/) {}
void bind_AvgPool2d(py::module_& /*m*/) {}
void bind_AvgPool3d(py::module_& /*m*/) {}
void bind_BatchNorm1d(py::module_& /*m*/) {}
void bind_BatchNorm2d(py::module_& /*m*/) {}
void bind_BatchNorm3d(py::module_& /*m*/) {}
void bind_InstanceNorm1d(py::module_& /*m*/) {}
void bind_InstanceNorm2d(py::module_& /*m*/) {}
void bind_InstanceNorm3d(py::module_& /*m*/) {}
void bind_LayerNorm(py::module_& /*m*/) {}
void bind_LogSoftmax(py::module_& /*m*/) {}
void bind_MaxPool1d(py::module_& /*m*/) {}
void bind_MaxPool2d(py::module_& /*m*/) {}
void bind_MaxPool3d(py::module_& /*m*/) {}
void bind_Normalize(py::module_& /*m*/) {}
void bind_Softmax(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
