// Binder of the pass context, pass information and passes.
#include "binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_pass(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
