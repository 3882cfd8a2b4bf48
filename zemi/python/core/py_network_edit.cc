// Binder of the Network members: construction, editing, files and streams,
// connections and properties.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "orvane-py/object_ref_common.h"
#include "orvane-py/pystream.h"
#include "py_network.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// These lines close every insertion docstring, so insertOp, insertOpById and addOp document the
// same failure cases. insertionDoc appends them after the parameter lines.
const std::initializer_list<const char*> kInsertionRaises = {
    ":raise: 如果遇到以下情况，则抛出异常:",
    "\t*\t将Input插入非空网络",
    "\t*\t在空网络中插入非Input算子",
    "\t*\tOp为空",
    "\t*\tOp已经加入过别的网络",
    "\t*\tOp在该网络中已经存在",
    "\t*\tOp指定的op_id在网络中已被分配",
    "\t*\tOp不是Input算子，但是却没有输入",
    "\t*   Op的输出指定的v_id在网络中已被分配",
};

// Builds the docstring in a fixed order: the summary, then the given parameter lines, then all of
// kInsertionRaises.
const char* insertionDoc(const char* summary, std::initializer_list<const char*> params) {
  orvane::py::Doc doc(summary);
  for (const char* line : params) doc.line(line);
  for (const char* line : kInsertionRaises) doc.line(line);
  return doc.c_str();
}

}  // namespace

void bindNetworkEditing(NetworkClass& cls) {
  // Besides this default constructor there are three named forms, and each needs at least name,
  // framework_kind and framework_version.
  cls.def(py::init<>(), "默认构造函数");
  // The three forms differ only in which flags the caller gives. This one takes both swap_mode and
  // llm_mode, the next fixes llm_mode to false, and the last fixes both to false. With five
  // positional arguments the fifth picks the form: a bool, as in Network("n", Framework.ONNX, "1",
  // True, False), lands here, while a CompileTarget in that place goes on to the next form.
  cls.def(py::init([](std::string name, Framework framework_kind, std::string framework_version,
                      bool swap_mode, bool llm_mode, CompileTarget ai_target) {
            return Network(std::move(name), framework_kind, std::move(framework_version),
                           swap_mode, llm_mode, std::move(ai_target));
          }),
          py::arg("name"), py::arg("framework_kind"), py::arg("framework_version"),
          py::arg("swap_mode"), py::arg("llm_mode"), py::arg("ai_target") = MakeDefaultAiTarget(),
          docLines("构造函数", {":param name:\t\t\t\t网络名称", ":param framework_kind:\t\t前端框架",
                               ":param framework_version:\t前端框架", ":param swap_mode:\t\t\t内存交换模式",
                               ":param llm_mode:\t\t\t大模型标记",
                               ":param ai_target:\t\t\t准备部署到的Arvo后端"}));
  // MakeDefaultAiTarget() is called when the class is bound, not per call. pybind11 keeps the
  // resulting Python object as the default in each form and passes that same object to every call
  // that omits ai_target.
  cls.def(py::init([](std::string name, Framework framework_kind, std::string framework_version,
                      bool swap_mode, CompileTarget ai_target) {
            return Network(std::move(name), framework_kind, std::move(framework_version),
                           swap_mode, false, std::move(ai_target));
          }),
          py::arg("name"), py::arg("framework_kind"), py::arg("framework_version"),
          py::arg("swap_mode"), py::arg("ai_target") = MakeDefaultAiTarget(),
          docLines("构造函数(默认为小模型）",
                   {":param name:\t\t\t\t网络名称", ":param framework_kind:\t\t前端框架",
                    ":param framework_version:\t前端框架", ":param swap_mode:\t\t\t内存交换模式",
                    ":param ai_target:\t\t\t准备部署到的Arvo后端"}));
  cls.def(py::init([](std::string name, Framework framework_kind, std::string framework_version,
                      CompileTarget ai_target) {
            // Here the fourth parameter is ai_target, so Network("n", f, "1", True) cannot match
            // this form. With four arguments the first form also fails, so that call selects the
            // second form, with swap_mode True and the default target.
            return Network(std::move(name), framework_kind, std::move(framework_version), false,
                           false, std::move(ai_target));
          }),
          py::arg("name"), py::arg("framework_kind"), py::arg("framework_version"),
          py::arg("ai_target") = MakeDefaultAiTarget(),
          docLines("构造函数(默认为小模型，且不开启内存交换模式）",
                   {":param name:\t\t\t\t网络名称", ":param framework_kind:\t\t前端框架",
                    ":param framework_version:\t前端框架",
                    ":param ai_target:\t\t\t准备部署到的Arvo后端"}));

  cls.def("setName", &Network::setName, py::arg("name"), kSelfOrCopy,
          docLines("设置网络的名称", {":param name:\t\t网络的名称"}))
      .def("setLLMMode", &Network::setLLMMode, py::arg("llm_mode"), kSelfOrCopy,
           docLines("设置网络的大模型标记", {":param llm_mode:\t大模型标记", ":return: 自身"}))
      .def("setTag", &Network::setTag, py::arg("key"), py::arg("value"), kSelfOrCopy,
           docLines("设置网络的标签", {":param key:\t\t\t标签的键", ":param value:\t\t标签的值"}))
      .def("getTag", &Network::getTag, py::arg("key"),
           docLines("获取网络的标签", {":param key:\t\t\t标签的键", ":return: 标签的值（可选项）"}))
      .def("removeTag", &Network::removeTag, py::arg("key"),
           docLines("删除算子的标签",
                    {":param key:\t\t\t标签的键", ":return: 如果标签存在则返回true，否则返回false"}))
      .def("insertOp", &Network::insertOp, py::arg("op_index"), py::arg("op"), kSelfOrCopy,
           insertionDoc("向网络中插入算子", {":param op_index:\t插入位置", ":param op:\t\t\t被插入Op"}))
      .def("insertOpById", &Network::insertOpById, py::arg("op_id"), py::arg("op"), kSelfOrCopy,
           insertionDoc("向网络中插入算子",
                        {":param op_id:\t\t插入位置的Op ID", ":param op:\t\t\t被插入Op"}))
      .def("addOp", &Network::addOp, py::arg("op"), kSelfOrCopy,
           insertionDoc("向网络中添加算子", {":param op:\t\t\t被添加的算子"}))
      .def("removeOpById", &Network::removeOpById, py::arg("op_id"), kSelfOrCopy,
           docLines("移除网络中的算子", {":param op_id:\t\t被移除算子的ID",
                                          ":raise: 如果指定的Op在网络中不存在则抛出异常"}))
      .def(
          "removeOp",
          [](Network& self, const OpPredicate& f) {
            // Asked once each, in order, with the removals before it done.
            const std::vector<Operation> snapshot = self->ops.toVector();
            // The loop walks the snapshot, not self->ops, because removeOpById changes the live
            // list while it would be read.
            for (const Operation& op : snapshot) {
              // Removal goes by the op_id of the snapshot entry that f just approved.
              if (f(op)) self.removeOpById(op->op_id);
            }
            // The result is a Network built from self and returned by value, where the other
            // editing members use kSelfOrCopy.
            return Network(self);
          },
          py::arg("f"),
          docLines("移除网络中的算子",
                   {":param\tf:\t\t移除算子的条件函数，所有f返回true的算子都会被移除"}))
      .def("replaceOpById", &Network::replaceOpById, py::arg("op_id"), py::arg("op"), kSelfOrCopy,
           docLines("替换网络中的算子",
                    {":param\top_id:\t\t被替换的算子ID", ":param\top:\t\t\t替换后的算子"}))
      .def("replaceOpByIdKeepUses", &Network::replaceOpByIdKeepUses, py::arg("op_id"),
           py::arg("op"), kSelfOrCopy,
           docLines("替换网络中的算子，保持原来的连接关系",
                    {":param\top_id:\t\t被替换的算子ID", ":param\top:\t\t\t替换后的算子",
                     ":raise: 如果指定的Op在网络中不存在则抛出异常"}))
      .def("replaceOp", &Network::replaceOp, py::arg("src"), py::arg("dest"), kSelfOrCopy,
           docLines("替换网络中的算子", {":param\tsrc:\t\t被替换的算子", ":param\tdest:\t\t替换后的算子"}))
      .def("replaceOpKeepUses", &Network::replaceOpKeepUses, py::arg("src"), py::arg("dest"),
           kSelfOrCopy,
           docLines("替换网络中的算子，保持原来的连接关系",
                    {":param\tsrc:\t\t被替换的算子", ":param\tdest:\t\t替换后的算子",
                     ":raise: 如果指定的Op在网络中不存在则抛出异常"}));
}

// These three parameter lines are shared by the file-based dumps and loads below so their
// docstrings stay identical. calc_md5 and validate default to true wherever they appear, and move
// defaults to false.
void bindNetworkFiles(NetworkClass& cls) {
  const char* path_line = ":param\tfile_path:\t\t指定的文件路径";
  const char* md5_line = ":param\tcalc_md5:\t\t序列化时是否计算参数的MD5";
  const char* validate_line = ":param\tvalidate:\t\t序列化时是否检查网络必须符合规范";
  cls.def(
         "dumpJson",
         [](const Network& self, std::ostream& stream, bool calc_md5) {
           // finish runs only once dumpJson has returned. If dumpJson throws, the exception
           // reaches Python without finish being called on the stream.
           self.dumpJson(stream, calc_md5);
           pystream::finish(stream);
         },
         py::arg("stream"), py::arg("calc_md5") = true,
         docLines("将网络序列化为Json，并输出到指定的流",
                  {":param\tstream:\t\t指定的输出流", ":param\tcalc_md5:\t序列化时是否计算参数的MD5"}))
      .def("dumpJsonToFile", &Network::dumpJsonToFile, py::arg("file_path"),
           py::arg("calc_md5") = true, py::arg("validate") = true,
           docLines("将网络序列化为Json，并输出到指定的文件", {path_line, md5_line, validate_line}))
      .def("dumpFlatToFile", &Network::dumpFlatToFile, py::arg("file_path"),
           py::arg("calc_md5") = true, py::arg("validate") = true,
           docLines("将网络序列化为FlatBuffers，并输出到指定的文件",
                    {path_line, md5_line, validate_line}))
      .def_static("CreateFromJsonFile", &Network::CreateFromJsonFile, py::arg("file_path"),
                  "从Json文件创建一个网络")
      .def_static("CreateFromFlatFile", &Network::CreateFromFlatFile, py::arg("file_path"),
                  "从Flat文件创建一个网络")
      .def(
          "dumpParams",
          [](const Network& self, std::ostream& stream) {
            // Same pattern as dumpJson: the parameters are written first, then pystream::finish is
            // applied to the stream.
            self.dumpParams(stream);
            pystream::finish(stream);
          },
          py::arg("stream"), docLines("输出网络参数到指定的流", {":param\tstream:\t\t指定的输出流"}))
      .def("dumpParamsToFile", &Network::dumpParamsToFile, py::arg("file_path"),
           docLines("输出网络参数到指定的文件", {path_line}))
      .def("dumpSwapParamsToDir", &Network::dumpSwapParamsToDir, py::arg("dest_path"),
           py::arg("move") = false,
           docLines("输出内存交换的网络参数到指定的目录",
                    {":param\tdest_path:\t\t指定的目录路径",
                     ":param\tmove:\t\t\t是否移动参数缓存文件（移动会导致网络不可访问）"}))
      .def("dumpJsonAndParams", &Network::dumpJsonAndParams, py::arg("json_path"),
           py::arg("raw_path"), py::arg("move") = false, py::arg("calc_md5") = true,
           py::arg("validate") = true,
           docLines("将网络序列化为Json，并输出网络参数到指定的路径",
                    {":param  json_path: \t\t指定的Json文件路径", ":param\traw_path:\t\t指定的参数文件或目录路径",
                     ":param\tmove:\t\t\tswap_mode下是否移动参数缓存文件（移动会导致网络不可访问）",
                     md5_line, validate_line}))
      .def(
          "loadParams",
          [](Network& self, std::istream& stream, bool calc_md5) {
            // Load first, then pystream::finish. A failure thrown by loadParams, such as the MD5
            // mismatch the docstring lists, skips finish.
            self.loadParams(stream, calc_md5);
            pystream::finish(stream);
          },
          py::arg("stream"), py::arg("calc_md5") = true,
          docLines("从输入流中加载网络的参数",
                   {":param\tstream:\t\t指定的输入流", ":param\tcalc_md5:\t反序列化时是否计算参数的MD5",
                    ":raise:\t\t\t\t如果参数的MD5和网络不匹配则抛出异常"}))
      .def("loadParamsFromFile", &Network::loadParamsFromFile, py::arg("file_path"),
           py::arg("calc_md5") = true,
           docLines("从文件中加载网络的参数",
                    {path_line, ":param\tcalc_md5:\t\t反序列化时是否计算参数的MD5",
                     ":raise:\t\t\t\t\t如果参数的MD5和网络不匹配则抛出异常"}))
      .def("lazyLoadParamsFromFile", &Network::lazyLoadParamsFromFile, py::arg("file_path"),
           py::arg("calc_md5") = true,
           docLines("从文件中惰性加载网络的参数",
                    {path_line, ":param\tcalc_md5:\t\t反序列化时是否计算参数的MD5",
                     ":raise:\t\t\t\t\t如果参数的MD5和网络不匹配的抛出异常"}))
      .def("lazyLoadParamsFromDir", &Network::lazyLoadParamsFromDir, py::arg("dir_path"),
           docLines("从目录中惰性加载网络的参数", {":param\tdir_path:\t\t指定的目录路径"}))
      .def("autoLoadParams", &Network::autoLoadParams, py::arg("path"), py::arg("calc_md5") = true,
           docLines("加载网络的参数（自动选择加载方式）",
                    {":param\tpath:\t\t指定的路径", ":param\tcalc_md5:\t反序列化时是否计算参数的MD5",
                     ":raise:\t\t\t\t如果参数的MD5和网络不匹配的抛出异常"}));
}

// The three connect overloads are tried in order. connect(v, op, 1) takes the first, and
// connect(v, op) falls to the second. connect(v, [(op, {0, 2})]) reaches the third, whose UsesArg
// caster turns each pair into a ValueUsesInfo entry with op and positions {0, 2}. The positions
// must be a set or frozenset: [(op, [0, 2])] fails the caster, and no overload matches.
void bindNetworkConnect(NetworkClass& cls) {
  cls.def(
         "connect",
         [](Network& self, const Value& from, Operation to, uint64_t index) -> Network& {
           // to is taken by value and moved into connect. The Network& that connect returns goes
           // back to Python under kSelfOrCopy.
           return self.connect(from, std::move(to), index);
         },
         py::arg("from"), py::arg("to"), py::arg("index"), kSelfOrCopy,
         docLines("将(算子输出)Value连接到算子to的第index个输入",
                  {":param\tfrom:\t\t源Value", ":param\tto:\t\t\t目标算子",
                   ":param\tindex:\t\t算子的第index个输入"}))
      .def(
          "connect",
          [](Network& self, const Value& from, Operation to) -> Network& {
            return self.connect(from, std::move(to));
          },
          py::arg("from"), py::arg("to"), kSelfOrCopy,
          docLines("将(算子输出)Value连接到算子to最后一个输入",
                   {":param\tfrom:\t\t源Value", ":param\tto:\t\t\t目标算子"}))
      .def(
          "connect",
          [](Network& self, const Value& from, const UsesArg& to) -> Network& {
            // to.uses already holds every entry the caster decoded. A None operation, an entry
            // that is not a pair, or a position that is not an integer would have rejected the
            // whole list before this call.
            return self.connect(from, to.uses);
          },
          py::arg("from"), py::arg("to"), kSelfOrCopy,
          docLines("将(算子输出)Value连接到ValueUsesInfo表示的目标",
                   {":param\tfrom:\t\t源Value", ":param\tto:\t\t\t目标"}));
}

// Each property is read-only and reads its field through self-> on every access. Among them, only
// name and llm_mode have setters here (setName, setLLMMode); tags is changed through setTag and
// removeTag, and the version, params_bytes and params_md5 fields have none.
void bindNetworkProperties(NetworkClass& cls) {
  cls.def_property_readonly(
         "name", [](const Network& self) { return self->name; }, "网络名称")
      .def_property_readonly(
          "framework_kind", [](const Network& self) { return self->framework_kind; }, "前端框架")
      .def_property_readonly(
          "framework_version", [](const Network& self) { return self->framework_version; },
          "框架版本")
      .def_property_readonly(
          "orvane_zemi_version", [](const Network& self) { return self->orvane_zemi_version; },
          "ZEMI版本")
      .def_property_readonly(
          "orvane_version", [](const Network& self) { return self->orvane_version; }, "Orvane版本")
      .def_property_readonly(
          "swap_mode", [](const Network& self) { return self->swap_mode; }, "内存交换模式")
      .def_property_readonly(
          "llm_mode", [](const Network& self) { return self->llm_mode; }, "大模型标记")
      .def_property_readonly(
          "params_bytes", [](const Network& self) { return self->params_bytes; }, "参数大小")
      .def_property_readonly(
          "params_md5", [](const Network& self) { return self->params_md5; }, "参数的MD5")
      .def_property_readonly(
          "tags", [](const Network& self) { return self->tags; }, "其它标记");
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
