// Entry of the adapt module: the adapter's options record and its entry.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "orvane-adapter/adapter.h"
#include "orvane-py/imports.h"
#include "orvane-py/receivers.h"

namespace py = pybind11;
using orvane::adapter::AdapterOptions;

namespace {

// Imports zemi before binding excutePass, whose first argument is a zemi Network.
void bind_adapter(py::module_& m) {
  m.attr("__doc__") = "orvane pavo adapt python interface";
  orvane::py::importModules({"zemi"});
  py::class_<AdapterOptions> cls(m, "AdapterOptions");
  // Each def_readwrite exposes the C++ field under the same name, so changes made from Python land
  // directly in the struct passed to excutePass.
  cls.def(py::init<>());
  cls.def_readwrite("json", &AdapterOptions::json, "网络名json文件");
  cls.def_readwrite("raw", &AdapterOptions::raw, "网络名raw文件.");
  cls.def_readwrite("jr_path", &AdapterOptions::jr_path, "jr路径.");
  cls.def_readwrite("log_path", &AdapterOptions::log_path, "log路径.");
  cls.def_readwrite("function", &AdapterOptions::function,
                    "组件功能（optimizer or adapter，默认为optimizer，可选）.");
  cls.def_readwrite("custom_config", &AdapterOptions::custom_config, "用户参数文件，可选.");
  cls.def_readwrite("default_config", &AdapterOptions::default_config, "组件内置配置文件，可选.");
  cls.def_readwrite("pass_on", &AdapterOptions::pass_on, "内置文件外额外需要打开的pass，可选.");
  cls.def_readwrite("pass_off", &AdapterOptions::pass_off, "需要关闭的pass，可选.");
  cls.def_readwrite("debug_mode", &AdapterOptions::debug_mode, "调试模式，默认为false，可选.");
  cls.def_readwrite("no_integral", &AdapterOptions::no_integral, "忽略内置pass，默认为false，可选.");

  // The result handle is dropped; the caller's Network object holds it already.
  m.def(
      "excutePass",
      [](orvane::zemi::Network& network, const std::vector<std::string>& passes,
         const AdapterOptions& options, int32_t level, uint64_t run_id) {
        // The network is taken by reference and excutePass assigns each pass's result to it. The
        // level must not be negative and is checked there; run_id only appears in the log line.
        orvane::adapter::excutePass(network, passes, options, level, run_id);
      },
      "执行pass序列");
}

}  // namespace

PYBIND11_MODULE(adapt, m) {
  bind_adapter(m);
  // Runs after every binding has been added to the module.
  orvane::py::refuseBadReceivers();
}
