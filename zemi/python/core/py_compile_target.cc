// Binder of the compile targets.
#include "binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_compile_target(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
