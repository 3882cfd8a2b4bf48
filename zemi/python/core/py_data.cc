// Binder of the data, immediates, values and parameters.
#include "binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_data(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
