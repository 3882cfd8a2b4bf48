// Binder of the memory types.
#include "binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_mem_type(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
