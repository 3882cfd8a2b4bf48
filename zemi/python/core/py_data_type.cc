// Binder of the data types.
#include "binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_data_type(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
