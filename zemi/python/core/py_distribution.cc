// Binder of the merged-axis distributions, quantization scales and normalization ratios.
#include "binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_distribution(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
