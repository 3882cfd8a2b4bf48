// Binder of the Operation, Input and Output.
#include "binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_operation(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
