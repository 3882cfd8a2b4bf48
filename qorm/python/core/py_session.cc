// Binder of Session: sessions come with the execution runtime.
#include "binders.h"

namespace orvane {
namespace qorm {
namespace python {

void bind_session(py::module_&) {}

}  // namespace python
}  // namespace qorm
}  // namespace orvane
