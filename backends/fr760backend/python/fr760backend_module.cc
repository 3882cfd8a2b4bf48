// Entry of the fr760backend module: the segment and OCM enumerations, the
// memory plan records and the FR760 backend class.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "orvane-fr760backend/fr760backend.h"
#include "orvane-py/callable.h"
#include "orvane-py/imports.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-py/receivers.h"

namespace pyb = pybind11;

namespace orvane {
namespace qorm {
namespace fr760 {
namespace {

using orvane::py::def_object_ref_common;
using orvane::py::WithInit;

// Docstrings of the backend's members: a first line, then ":param",
// ":return:" and ":note" lines, between a newline and four tabs.
std::string MemberDoc(const std::string& first, std::initializer_list<std::string> lines = {},
                      const std::string& gap = "") {
  // The result starts with a newline and four tabs before the first line and also ends with one.
  // For example, MemberDoc("a", {":return: b"}) gives "\n\t\t\t\ta\n\t\t\t\t:return: b\n\t\t\t\t".
  const std::string indent = "\n\t\t\t\t";
  std::string doc = indent + first;
  // The gap becomes a line of its own between the first line and the rest, but only when there are
  // further lines. With an empty list, as for log, a given gap would be dropped.
  if (lines.size() > 0 && !gap.empty()) doc += "\n" + gap;
  for (const std::string& line : lines) {
    // rfind from position 0 can only match at the start, so this is a starts-with test. ':return:'
    // lines take the tab indent, and ':param' and ':note' lines take sixteen spaces.
    doc += (line.rfind(":return:", 0) == 0 ? indent : "\n                ") + line;
  }
  return doc + indent;
}

// Shared texts, reused in several docstrings of the backend's members below.
const char* const kBeforeApply = ":note 在apply前调用";
const char* const kUserChunk = ":param  memchunk: 用户自行申请的 memchunk";

// The collector sees the buffer export a user's chunk lies in (a chunk made at
// a MemPtr of a Python buffer) while the backend alone holds the chunk: once
// a plan uses the chunk, its records hold it too.
void userChunks(FR760BackendNode& node, orvane::py::CallableVisitor& visit) {
  // The visitor is called at most once per chunk the node reports, and only for chunks that pass
  // both tests below.
  node.forEachUserChunk([&visit](const MemChunk& chunk) {
    MemChunkNode* held = chunk.get();
    // Skipped when the chunk is empty or has a second reference, as after a plan's records take
    // it. For a count of 2, nothing is visited.
    if (held == nullptr || held->refCount() != 1) return;
    // The collector is handed the shared_ptr<void> keeper itself, not the chunk. A node whose
    // soleKeeper gives null adds nothing.
    if (std::shared_ptr<void>* keeper = held->soleKeeper()) visit(*keeper);
  });
}

// A read-only property that converts the field of the record's node.
template <typename Cls, typename Field>
void readOnly(Cls& cls, const char* name, Field field, const char* doc) {
  using X = typename Cls::type;
  // The getter reaches the node through the handle's operator-> and reads the member pointer. The
  // lambda returns by value, so each Python read converts a copy of the field. No setter is made,
  // so Python cannot assign it.
  cls.def_property_readonly(
      name, [field](const X& self) { return self.operator->()->*field; }, doc);
}

// Binds the six record types. Every field comes through readOnly, so Python can inspect a plan but
// cannot assign to it.
void bind_records(pyb::module_& m) {
  // Each record is bound with ObjectRef as its base, which pybind11 needs registered beforehand.
  // The module entry imports qorm before any of this runs.
  pyb::class_<ValueInfo, ObjectRef> value(m, "ValueInfo",
                                         "和orvane::zemi::value对应, 包含FR760Backend中一些补充信息");
  readOnly(value, "value", &ValueInfoNode::value, "获得对应的orvane::zemi::value指针");
  readOnly(value, "real", &ValueInfoNode::real,
           "若为true，表示对应的value在etm/ocm上真实分配了地址；若为false表示，其地址与fake_from的value地址共用");
  readOnly(value, "is_ocm", &ValueInfoNode::is_ocm, "若为true，表示对应的value数据存放在ocm上");
  readOnly(value, "is_host", &ValueInfoNode::is_host, "若为true，表示对应的value数据存放在host端");
  readOnly(value, "real_to", &ValueInfoNode::real_to, "real若为true, 可能包含与其共用etm为false的value");
  readOnly(value, "fake_from", &ValueInfoNode::fake_from,
           "real若为false，必定存在预期共用etm地址且为true的value");
  readOnly(value, "logic_addr", &ValueInfoNode::logic_addr, "value在etm/ocm分配的逻辑字节地址");
  readOnly(value, "phy_addr", &ValueInfoNode::phy_addr, "value在etm/ocm分配的真实物理字节地址");
  readOnly(value, "byte_size", &ValueInfoNode::byte_size, "value占据的字节大小");
  readOnly(value, "segment", &ValueInfoNode::segment, "value对应的分段类型");
  // The records get no pyb::init, and WithInit::kNo is passed here too, unlike the backend class,
  // which binds its own constructor.
  def_object_ref_common<WithInit::kNo>(value);

  pyb::class_<HardOpInfo, ObjectRef> hardop(m, "HardOpInfo",
                                           "和orvane::zemi::hardop对应, 包含FR760Backend中一些补充信息");
  readOnly(hardop, "weights_logic_addr", &HardOpInfoNode::weights_logic_addr,
           "对应HardOp的权重在etm上分配的逻辑字节地址");
  readOnly(hardop, "weights_size", &HardOpInfoNode::weights_size, "对应HardOp的权重在etm上的字节大小");
  readOnly(hardop, "instr_logic_addr", &HardOpInfoNode::instr_logic_addr,
           "对应HardOp的指令在etm上分配的逻辑字节地址");
  readOnly(hardop, "instr_size", &HardOpInfoNode::instr_size, "对应HardOp的指令在etm上分配的逻辑字节大小");
  readOnly(hardop, "weight_phy_addr", &HardOpInfoNode::weight_phy_addr,
           "对应HardOp的权重在etm上的真实物理字节地址");
  readOnly(hardop, "instr_phy_addr", &HardOpInfoNode::instr_phy_addr,
           "对应HardOp的指令在etm上的真实物理字节地址");
  readOnly(hardop, "net_hardop", &HardOpInfoNode::net_hardop, "对应orvane::zemi::HardOp类的指针");
  readOnly(hardop, "sync_idx", &HardOpInfoNode::sync_idx,
           "对应HardOp的同步信息: <network_view_idx，layer_count>");
  readOnly(hardop, "merge_from", &HardOpInfoNode::merge_from,
           "如果在算子连贯执行模式下，表示合并前的hardop op_id集合");
  def_object_ref_common<WithInit::kNo>(hardop);

  pyb::class_<LogicSegment, ObjectRef> logic(
      m, "LogicSegment", "在FR760Backend初始化时生成，表示对应network_view的各分段的逻辑地址相关数据");
  readOnly(logic, "info_map", &LogicSegmentNode::info_map, "逻辑分段包含的valueInfo信息: <v_id, valueInfo>");
  readOnly(logic, "hardop_map", &LogicSegmentNode::hardop_map,
           "逻辑分段包含的hardOp信息: <op_id, hardopInfo>");
  readOnly(logic, "logic_addr", &LogicSegmentNode::logic_addr, "逻辑分段在etm的逻辑字节地址");
  readOnly(logic, "byte_size", &LogicSegmentNode::byte_size, "逻辑分段在etm的字节大小");
  readOnly(logic, "segment_type", &LogicSegmentNode::segment_type, "逻辑分段的分段类型");
  def_object_ref_common<WithInit::kNo>(logic);

  pyb::class_<MemChunkInfo, ObjectRef> chunk(m, "MemChunkInfo", "物理内存类，表示物理分段中分配的内存相关数据");
  readOnly(chunk, "memChunk", &MemChunkInfoNode::memChunk, "在etm/ocm上申请的memchunk");
  readOnly(chunk, "user_used", &MemChunkInfoNode::user_used, "若为true，表示对应的memchunk是用户申请的");
  readOnly(chunk, "staged_chunk", &MemChunkInfoNode::staged_chunk,
           "用于输入/输出内存复用时无法直接复用同一块memchunk的情况");
  def_object_ref_common<WithInit::kNo>(chunk);

  pyb::class_<PhySegment, ObjectRef> phy(
      m, "PhySegment", "在FR760Backend在apply部署后生成，表示对应network_view的各分段的真实物理地址相关数据");
  readOnly(phy, "segment_type", &PhySegmentNode::segment_type, "物理分段的分段类型");
  readOnly(phy, "byte_size", &PhySegmentNode::byte_size, "物理分段在etm上的字节大小");
  readOnly(phy, "phy_addr", &PhySegmentNode::phy_addr, "物理分段在etm上的真实物理字节地址");
  readOnly(phy, "info_map", &PhySegmentNode::info_map, "物理分段包含的valueInfo信息: <v_id, valueInfo>");
  readOnly(phy, "hardop_map", &PhySegmentNode::hardop_map, "物理分段包含的hardOp信息: <op_id, hardopInfo>");
  readOnly(phy, "multi_chunk", &PhySegmentNode::multi_chunk,
           "输入、输出分段根据value在etm上申请的多段memchunk: <v_id, MemChunkInfo>");
  readOnly(phy, "single_chunk", &PhySegmentNode::single_chunk,
           "权重、指令、中间层段在etm/ocm上申请的一段memchunk");
  def_object_ref_common<WithInit::kNo>(phy);

  pyb::class_<ForwardInfo, ObjectRef> forward(m, "ForwardInfo", "FR760Backend前向所需要的信息");
  readOnly(forward, "value_map", &ForwardInfoNode::value_map,
           "network_view包含的所有valueInfo的集合: <v_id, ValueInfo>");
  readOnly(forward, "hardop_map", &ForwardInfoNode::hardop_map,
           "network_view包含的所有hardopInfo的集合: <op_id, HardOpInfo>");
  readOnly(forward, "idx_map", &ForwardInfoNode::idx_map,
           "network_view中所有op的同步信息集合: <op_id, <sync_idx,layer_count>>");
  readOnly(forward, "memchunk_map", &ForwardInfoNode::memchunk_map, "network_view中所有value对应的物理内存集合");
  def_object_ref_common<WithInit::kNo>(forward);
}

void bind_backend(pyb::module_& m) {
  // The collector option hooks userChunks into the walk of a backend object. This way the buffer
  // behind a user chunk is visited while only the backend holds that chunk.
  pyb::class_<FR760Backend, ObjectRef> cls(
      m, "FR760Backend", "表示执行在FR760芯片的后端",
      orvane::py::collectsCallables<FR760BackendNode, &userChunks, true>());
  // Python can construct a backend with the bound default constructor, or with Init, which returns
  // a handle from zemi::MakeHandle. The docstrings differ by their gap. userReuseSegment and
  // userConnectNetwork put a line of four tabs after the first line, ocmOptimize a line of one
  // space, and the disable members none, so their note follows directly.
  cls.def(pyb::init<>(), "默认构造函数")
      .def_static("Init", [] { return zemi::MakeHandle<FR760Backend>(); })
      .def("log", &FR760Backend::log,
           MemberDoc("生成FR760Backend对应的log，log保存在 ${工作目录}/.orvane/logs/ 路径下").c_str())
      .def("precheck", &FR760Backend::precheck,
           MemberDoc("对FR760Backend进行预检，会检查内存中的指令以及权重数据是否正确上传至etm指定地址",
                     {":return: 预检结果"})
               .c_str())
      .def("userReuseSegment", &FR760Backend::userReuseSegment, pyb::arg("memchunk"), pyb::arg("segment_type"),
           MemberDoc("用户配置网络权重/指令/中间层数据段的memchunk，用于复用数据或内存空间，减少多网络部署对etm的使用量",
                     {kUserChunk, ":param  segment_type: 物理数据段phySegment的类型", kBeforeApply}, "\t\t\t\t")
               .c_str())
      .def("userConnectNetwork", &FR760Backend::userConnectNetwork, pyb::arg("memchunk"), pyb::arg("v_id"),
           MemberDoc("用户配置网络输入/输出数据段的memchunk，用于连接多网络在etm上的输入和输出",
                     {kUserChunk, ":param  v_id: 网络中指定的value id", kBeforeApply}, "\t\t\t\t")
               .c_str())
      .def("disableMergeHardOp", &FR760Backend::disableMergeHardOp,
           MemberDoc("关闭算子连贯执行模式", {kBeforeApply}).c_str())
      .def("disableEtmOptimize", &FR760Backend::disableEtmOptimize,
           MemberDoc("关闭etm内存回收", {kBeforeApply}).c_str())
      .def("ocmOptimize", &FR760Backend::ocmOptimize, pyb::arg("option"),
           MemberDoc("选择ocm优化方案，关闭ocm优化选择None", {":param  option: ocm优化方案", kBeforeApply}, " ")
               .c_str());
  // Each property reads the node's field at the time of access. So is_applied, or ocmopt after
  // BEST_SCORE is resolved, shows the node's current value, not the value at binding.
  readOnly(cls, "forward_info", &FR760BackendNode::forward_info, "包含fr760backend的所有前向所需要信息");
  readOnly(cls, "logic_segment_map", &FR760BackendNode::logic_segment_map,
           "包含fr760backend的所有逻辑分段信息: <segment_type, logicSegment>");
  readOnly(cls, "phy_segment_map", &FR760BackendNode::phy_segment_map,
           "包含fr760backend的所有物理分段信息: <segment_type, phySegment>");
  readOnly(cls, "value_info", &FR760BackendNode::value_info,
           "包含network_view所有valueInfo的信息: <v_id, ValueInfo>");
  readOnly(cls, "fr760backend_id", &FR760BackendNode::fr760backend_id, "当前fr760backend的id");
  readOnly(cls, "is_applied", &FR760BackendNode::is_applied, "若为true, fr760backend已完成部署");
  readOnly(cls, "is_mergeHardop", &FR760BackendNode::is_mergeHardop, "若为true，fr760backend开启算子连贯执行模式");
  readOnly(cls, "is_etmOptimize", &FR760BackendNode::is_etmOptimize, "若为true, fr760backend开启中间层内存回收");
  readOnly(cls, "ocmopt", &FR760BackendNode::ocmopt,
           "使用的ocm优化方案，如果是使用BEST_SCORE，apply后更新为最后选择的方案");
  def_object_ref_common<WithInit::kNo>(cls);
}

// Enums are registered first, then records, then the backend. export_values also places each value
// in the module itself, so fr760backend.WEIGHT works alongside fr760backend.SegmentType.WEIGHT.
void bind_fr760backend(pyb::module_& m) {
  pyb::enum_<SegmentType>(m, "SegmentType", "网络分段属性的枚举类")
      .value("WEIGHT", SegmentType::WEIGHT, "权重分段")
      .value("INSTR", SegmentType::INSTR, "指令分段")
      .value("FTMP", SegmentType::FTMP, "中间层分段")
      .value("INPUT", SegmentType::INPUT, "输入分段")
      .value("OUTPUT", SegmentType::OUTPUT, "输出分段")
      .export_values();
  pyb::enum_<OcmOpt>(m, "OcmOpt", "OCM优化方案")
      .value("NONE", OcmOpt::NONE, "无")
      .value("OPTION1", OcmOpt::OPTION1, "方案一,全局评分法")
      .value("OPTION2", OcmOpt::OPTION2, "方案二,局部最优动态规划法")
      .value("OPTION3", OcmOpt::OPTION3, "方案三,顺序按评分踢出法")
      .value("BEST_SCORE", OcmOpt::BEST_SCORE, "选取三个方案中评分最优的一个")
      .export_values();
  // The records are registered before the backend, whose properties return them.
  bind_records(m);
  bind_backend(m);
}

}  // namespace
}  // namespace fr760
}  // namespace qorm
}  // namespace orvane

PYBIND11_MODULE(fr760backend, m) {
  // Sets the module's docstring before anything else is bound.
  m.attr("__doc__") = "orvane fr760backend python interface";
  try {
    // Imported before bind_fr760backend, so whatever these bindings take from qorm is registered
    // first.
    orvane::py::importModules({"qorm"});
  } catch (pyb::error_already_set& e) {
    // raise_from sets an ImportError whose cause is the failed import. Throwing error_already_set
    // then passes that ImportError out of the module's initialisation instead of the bare import
    // error.
    pyb::raise_from(e, PyExc_ImportError, "initialization failed");
    throw pyb::error_already_set();
  }
  orvane::qorm::fr760::bind_fr760backend(m);
  // Called only after every enum and class of this module has been bound.
  orvane::py::refuseBadReceivers();
}
