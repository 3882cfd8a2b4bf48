// Binder of Backend: backends come with the execution runtime.
#include "binders.h"

namespace orvane {
namespace qorm {
namespace python {

void bind_backend(py::module_&) {}

}  // namespace python
}  // namespace qorm
}  // namespace orvane
