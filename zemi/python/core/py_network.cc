// Binder of the networks, network views and the rewriter.
#include "binders.h"

namespace orvane {
namespace zemi {
namespace python {

void bind_network(py::module_& /*m*/) {}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
