// The operator registrar: registers every operator class in its fixed order.
#include "../core/binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_operations(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
