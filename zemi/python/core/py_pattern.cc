// Binder of the pattern classes and functions.
#include "binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_pattern(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
