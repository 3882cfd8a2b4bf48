// Entry of the emitra module: the generator's options record and its entry.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "orvane-emitra/emitra.h"
#include "orvane-py/imports.h"
#include "orvane-py/receivers.h"

namespace py = pybind11;
using orvane::cg::EmitraOptions;

namespace {

// Paths are read as text and set from str, bytes or bytearray.
template <std::filesystem::path EmitraOptions::*Field>
void defPath(py::class_<EmitraOptions>& cls, const char* name, const char* doc) {
  cls.def_property(
      name, [](const EmitraOptions& o) { return (o.*Field).string(); },
      [](EmitraOptions& o, const std::string& text) { o.*Field = std::filesystem::path(text); },
      doc);
}

// Registers EmitraOptions as the Python class NetParams: a constructor that fills every field,
// then one property per field, all but `reserved`.
void bind_net_params(py::module_& m) {
  py::class_<EmitraOptions> cls(m, "NetParams");
  // No py::arg or default values are given, so Python must pass all seventeen arguments by
  // position, in this order.
  cls.def(py::init([](const std::string& json, const std::string& raw, const std::string& jr_path,
                      const std::string& log_path, int32_t ddr_base, const std::string& path,
                      const std::string& network, int32_t rows, int32_t cols, int32_t cores,
                          int32_t xlmopt, int32_t klmopt, int32_t icropt, int32_t ocmopt,
                          const std::string& device_info, bool no_mergeops, int32_t etmopt) {
            EmitraOptions o;
            // `reserved` has no property below, so a record built here keeps false.
            o.reserved = false;
            o.json = json;
            o.raw = raw;
            o.jr_path = jr_path;
            o.log_path = log_path;
            // widened with its sign: -1 becomes 2^64-1
            o.ddr_base = static_cast<uint64_t>(static_cast<int64_t>(ddr_base));
            o.path = path;
            o.network = network;
            // Nothing is range-checked here: checkOptions, run by emitra and Generate, wants rows
            // and cols in 1..64 and cores in 1..4, and tilingOf divides channels by rows and cols.
            o.rows = rows;
            o.cols = cols;
            o.cores = cores;
            // xlmopt and klmopt index four-entry tables in loadsOf, so checkOptions keeps both in
            // 0..3.
            o.xlmopt = xlmopt;
            o.klmopt = klmopt;
            o.icropt = icropt;
            // ocmopt -1 tries on-chip schemes 1 and 2, 0 keeps every activation in DDR, and 1, 2
            // or 3 tries that scheme alone.
            o.ocmopt = ocmopt;
            o.device_info = device_info;
            // True stops groupRecords from joining an activation to the record before it, and
            // writeHeader writes the merging flag as 0.
            o.no_mergeops = no_mergeops;
            // etmopt -1 plans DDR with planner::Layout::kReuse, -2 with kReclaim and 0 with
            // kInOrder.
            o.etmopt = etmopt;
            return o;
          }),
          "\n\t\t\t构造函数.\n\n"
          "\t\t\t:param json: Adapted阶段的Json文件\n"
          "\t\t\t:param raw: Adapted阶段的Raw文件\n"
          "\t\t\t:param jr_path: 生成的json和raw存放的路径\n"
          "\t\t\t:param log_path: 生成的log存放的路径\n"
          "\t\t\t:param ddr_base: 表示预留的地址空间，默认预留64x64 bytes\n"
          "\t\t\t:param path: 路径，通常与network配合使用，表示网络路径\n"
          "\t\t\t:param network: 网络名称，通常与path配合使用，表示网络路径，json+raw、path+network的组合仅可存在一组\n"
          "\t\t\t:param rows: 表示AI CORE采用的PE阵列数量（行），默认4\n"
          "\t\t\t:param cols: 表示AI CORE采用的PE阵列数量（列），默认4\n"
          "\t\t\t:param cores: 表示AI CORE核的个数，默认1（PV、FE），可配4（PA）（可选）\n"
          "\t\t\t:param xlmopt: 表示对ifm的优化，默认3，最高级优化\n"
          "\t\t\t:param klmopt: 表示对kernenl的优化，默认3，最高级优化\n"
          "\t\t\t:param icropt: 表示对指令的优化，默认1，打开优化\n"
          "\t\t\t:param ocmopt: 表示选择ocm的优化方案，默认-1;-1表示遍历方案1和2选得分较高的方案\n"
          "\t\t\t:param device_info: 表示fpga硬算子所需的硬件信息，通常为一组寄存器信息，默认空\n"
          "\t\t\t:param no_mergeops: 表示选择是否打开合并硬算子功能，默认打开；不配置该参数表示打开，配置该参数表示关闭\n"
          "\t\t\t:param etmopt: 表示选择etm的优化方案，默认为-1；-2表示只做回收浪费的内存;-1表示两种内存优化都做\n"
          "\t\t\t");
  cls.def_readwrite("json", &EmitraOptions::json, "Adapted阶段的Json文件.");
  cls.def_readwrite("raw", &EmitraOptions::raw, "Adapted阶段的Raw文件.");
  // jr_path and log_path are filesystem paths, so they use defPath rather than def_readwrite.
  defPath<&EmitraOptions::jr_path>(cls, "jr_path", "生成的json和raw存放的路径.");
  defPath<&EmitraOptions::log_path>(cls, "log_path", "生成的log存放的路径.");
  // This property takes the unsigned value as it is; only the constructor applies the sign
  // widening.
  cls.def_readwrite("ddr_base", &EmitraOptions::ddr_base, "表示预留的地址空间，默认预留64x64 bytes.");
  cls.def_readwrite("path", &EmitraOptions::path, "路径，通常与network配合使用，表示网络路径.");
  cls.def_readwrite("network", &EmitraOptions::network,
                    "网络名称，通常与path配合使用，表示网络路径，json+raw、path+network的组合仅可存在一组.");
  cls.def_readwrite("rows", &EmitraOptions::rows, "表示AI CORE采用的PE阵列数量（行），默认4.");
  cls.def_readwrite("cols", &EmitraOptions::cols, "表示AI CORE采用的PE阵列数量（列），默认4.");
  cls.def_readwrite("cores", &EmitraOptions::cores,
                    " 表示AI CORE核的个数，默认1（PV、FE），可配4（PA）（可选）.");
  cls.def_readwrite("xlmopt", &EmitraOptions::xlmopt, "表示对ifm的优化，默认3，最高级优化");
  cls.def_readwrite("klmopt", &EmitraOptions::klmopt, "表示对kernenl的优化，默认3，最高级优化.");
  cls.def_readwrite("icropt", &EmitraOptions::icropt, "表示对指令的优化，默认1，打开优化.");
  cls.def_readwrite("ocmopt", &EmitraOptions::ocmopt,
                    "表示选择ocm的优化方案，默认-1;-1表示遍历方案1和2选得分较高的方案.");
  cls.def_readwrite("device_info", &EmitraOptions::device_info,
                    "表示fpga硬算子所需的硬件信息，通常为一组寄存器信息，默认空.");
  cls.def_readwrite("no_mergeops", &EmitraOptions::no_mergeops,
                    "表示选择是否打开合并硬算子功能，默认打开；不配置该参数表示打开，配置该参数表示关闭.");
  cls.def_readwrite("etmopt", &EmitraOptions::etmopt,
                    "表示选择etm的优化方案，默认为-1；-2表示只做回收浪费的内存;-1表示两种内存优化都做.");
}

}  // namespace

PYBIND11_MODULE(emitra, m) {
  m.attr("__doc__") = "orvane emitra python interface";
  orvane::py::importModules({"zemi"});
  bind_net_params(m);
  // The generator works on a copy: nothing it does reaches the caller's record.
  m.def(
      "emitra",
      [](const EmitraOptions& options) {
        const EmitraOptions copy = options;
        // emitra loads the network from json and raw, or from path/network.json and
        // path/network.raw, and runs Generate; the output paths Generate returns are not passed
        // back to Python.
        orvane::cg::emitra(copy);
      },
      "执行emitra");
  orvane::py::refuseBadReceivers();
}
