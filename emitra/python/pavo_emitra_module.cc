// Entry of the pavo_emitra module: the Pavo family's code generator. The
// options record is the class the emitra module registers.
#include <pybind11/pybind11.h>

#include "orvane-emitra/emitra.h"
#include "orvane-py/imports.h"
#include "orvane-py/receivers.h"

namespace py = pybind11;

PYBIND11_MODULE(pavo_emitra, m) {
  m.attr("__doc__") = "orvane pavo emitra python interface";
  orvane::py::importModules({"zemi", "qorm"});
  m.def("MakeNetworkEmitra", &::MakeNetworkEmitra, py::arg("network"), py::arg("options"),
        "\n\t\t\t为网络模型生成指令.\n\n\t\t\t:param network:\t网络\n\t\t\t:param options:\t配置信息\n\t\t\t");
  orvane::py::refuseBadReceivers();
}
