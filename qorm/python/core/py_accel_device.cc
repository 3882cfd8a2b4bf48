// Binders of the accelerator devices (PavoDevice, FR760Device), which open
// through Device.Open once their kinds are registered.
#include "binders.h"

namespace orvane {
namespace qorm {
namespace python {

void bind_pavo_device(py::module_&) {}
void bind_fr760_device(py::module_&) {}

}  // namespace python
}  // namespace qorm
}  // namespace orvane
