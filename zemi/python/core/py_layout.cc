// Binder of the axis names, axis units and layouts.
#include "binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_layout(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
