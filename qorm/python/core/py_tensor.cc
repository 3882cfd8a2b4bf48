// Binder of Tensor.
#include "binders.h"

namespace orvane {
namespace qorm {
namespace python {

void bind_tensor(py::module_&) {}

}  // namespace python
}  // namespace qorm
}  // namespace orvane
