// Shape and layout operators (Unstack is registered by the registrar).
// Binders not written yet register nothing; their places in the registrar are kept.
#include "op_binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_AlignAxis(py::module_& /*m*/) {}
void bind_Cast(py::module_& /*m*/) {}
void bind_ChannelShuffle(py::module_& /*m*/) {}
void bind_Concat(py::module_& /*m*/) {}
void bind_Copy(py::module_& /*m*/) {}
void bind_Expand(py::module_& /*m*/) {}
void bind_Pad(py::module_& /*m*/) {}
void bind_PixelShuffle(py::module_& /*m*/) {}
void bind_PruneAxis(py::module_& /*m*/) {}
void bind_Reshape(py::module_& /*m*/) {}
void bind_Resize(py::module_& /*m*/) {}
void bind_Roll(py::module_& /*m*/) {}
void bind_Slice(py::module_& /*m*/) {}
void bind_Split(py::module_& /*m*/) {}
void bind_Squeeze(py::module_& /*m*/) {}
void bind_Stack(py::module_& /*m*/) {}
void bind_SwapOrder(py::module_& /*m*/) {}
void bind_Transpose(py::module_& /*m*/) {}
void bind_Upsample(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
