// Binder of the networks and network views: Framework, ValueUsesInfo,
// NetworkBase (queries and views), Network, NetworkView, the conversion from
// Network to NetworkView, and the network links of Operation and Value.
#include "py_network.h"

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "binders.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-py/returns_self.h"

namespace orvane {
namespace zemi {
namespace python {

using orvane::py::returnsSelf;

namespace {

// Registered for its docstring only: use lists cross as lists of tuples.
struct ValueUsesInfoClass {};

// export_values also puts each member on the module itself, so Framework.ONNX and a bare ONNX name
// the same value.
void bindFramework(py::module_& m) {
  py::enum_<Framework>(m, "Framework", "表示前端框架的枚举")
      .value("PYTORCH", Framework::PYTORCH, "Pytorch框架")
      .value("CAFFE", Framework::CAFFE, "Caffe框架")
      .value("TENSORFLOW", Framework::TENSORFLOW, "Tensorflow框架")
      .value("DARKNET", Framework::DARKNET, "Darknet框架")
      .value("ONNX", Framework::ONNX, "ONNX框架")
      .export_values();
}

// Gives getPreOpById and getNextOpById one shape: a method taking a single op_id that forwards to
// the given member pointer. F must name a const member of NetworkBase, because it is called on a
// const self.
template <typename F>
void defNeighbour(py::class_<NetworkBase, ObjectRef>& cls, const char* name, const char* doc, F f) {
  cls.def(name, [f](const NetworkBase& self, int64_t op_id) { return (self.*f)(op_id); },
          py::arg("op_id"), doc);
}

void bindQueries(py::class_<NetworkBase, ObjectRef>& cls) {
  // An integer index goes straight to NetworkBase's subscript operator.
  cls.def(
         "__getitem__", [](const NetworkBase& self, int64_t index) { return self[index]; },
         "获取网络的第index个算子.")
      .def("inputs", &NetworkBase::inputs,
           Doc("获取网络中的输入").ret("网络中输入算子的输出Value列表，即网络的输入", " "))
      .def("outputs", &NetworkBase::outputs,
           Doc("获取网络中的输出").ret("网络中输出算子的输入Value列表，即网络的输出", " "))
      .def("getOpById", &NetworkBase::getOpById, py::arg("op_id"),
           docLines("根据指定ID获取网络中的Op", {":param\top_id:\t\t指定的ID",
                                                ":raise:\t\t\t\t如果op_id指定的Op不存在则抛出异常"}))
      .def(
          "getOpsById",
          [](const Network& self, const std::vector<int64_t>& op_ids) {
            // self is taken as a Network rather than a NetworkBase, so this lambda loads it
            // through the Network caster. The Python list arrives as a std::vector and is copied
            // into an Array before the lookup.
            return self.getOpsById(Array<int64_t>(op_ids));
          },
          py::arg("op_ids"),
          docLines("根据指定ID列表获取网络中的Op列表",
                   {":param\top_ids:\t\t指定的ID列表", ":raise:\t\t\t\t如果op_id指定的Op不存在则抛出异常"}))
      .def("getValueById", &NetworkBase::getValueById, py::arg("v_id"),
           docLines("根据指定ID获取网络中的Value",
                    {":param\tv_id:\t\t指定的ID", ":raise:\t\t\t\t如果v_id指定的Value不存在则抛出异常"}))
      .def(
          "getValuesById",
          [](const Network& self, const std::vector<int64_t>& value_ids) {
            // Same shape as getOpsById: self is loaded as a Network and the ids are copied into an
            // Array first.
            return self.getValuesById(Array<int64_t>(value_ids));
          },
          py::arg("value_ids"),
          docLines("根据指定ID列表获取网络中的Value列表",
                   {":param\tvalue_ids:\t\t指定的ID列表",
                    ":raise:\t\t\t\t\t如果v_id指定的Value不存在则抛出异常"}))
      .def("containsValueById", &NetworkBase::containsValueById, py::arg("v_id"),
           docLines("检查网络中是否存在指定ID的Value",
                    {":param\tv_id:\t\t指定的ID", ":return:\t\t\t如果存在则返回true，否则返回false"}))
      .def("getUsesOpByValueId", &NetworkBase::getUsesOpByValueId, py::arg("v_id"),
           docLines("获取网络中使用某Value(即以该Value做输入)的Op列表", {":param\tv_id:\t\t指定的ID"}))
      .def("getUsesNumByValueId", &NetworkBase::getUsesNumByValueId, py::arg("v_id"),
           docLines("获取网络中使用某Value(即以该Value做输入)的Op数量", {":param\tv_id:\t\t指定的ID"}))
      .def("getOpIndexById", &NetworkBase::getOpIndexById, py::arg("op_id"),
           docLines("获取指定Op在网络中的index", {":param\top_id:\t\t指定Op的ID"}));
  defNeighbour(cls, "getPreOpById", "获取网络Op列表中(即执行序)某个Op的前一个Op",
               &NetworkBase::getPreOpById);
  defNeighbour(cls, "getNextOpById", "获取网络Op列表中(即执行序)某个Op的后一个Op",
               &NetworkBase::getNextOpById);
  // sorted has no default, so Python callers must pass it. As with the batch lookups, self is
  // taken as a Network.
  cls.def(
         "getProducersByOpId",
         [](const Network& self, int64_t op_id, bool sorted) {
           return self.getProducersByOpId(op_id, sorted);
         },
         py::arg("op_id"), py::arg("sorted"), "获取网络中指定Op的生产者(生产者的输出是该Op的输入)")
      .def(
          "getConsumersByOpId",
          [](const Network& self, int64_t op_id, bool sorted) {
            return self.getConsumersByOpId(op_id, sorted);
          },
          py::arg("op_id"), py::arg("sorted"), "获取网络中指定Op的消费者(消费者的输入是该Op的输出)");
}

void bindViewMakers(py::class_<NetworkBase, ObjectRef>& cls) {
  const char* make = "从该网络创建一个NetworkView";
  // The five view overloads are tried in registration order. A non-empty list of Operation objects
  // matches this first one. view([]) or a list of ints fails OpListArg and reaches the id-list
  // form, so an empty list always asks for a view of no ids. view(2, 5) and view(2) go to the
  // index forms, and any callable goes to the predicate form.
  cls.def(
         "view", [](const NetworkBase& self, const OpListArg& ops) { return self.view(ops.ops); },
         py::arg("ops"), docLines(make, {":param\tops:\t\tNetworkView包含的算子"}))
      .def(
          "view",
          [](const NetworkBase& self, const std::vector<int64_t>& op_ids) {
            return self.view(op_ids);
          },
          py::arg("op_ids"), docLines(make, {":param\top_ids:\t\tNetworkView包含的算子的ID列表"}))
      .def("viewExcept", &NetworkBase::viewExcept, py::arg("op_ids"),
           docLines("从该网络视图创建一个NetworkView",
                    {":param\top_ids:\t\tNetworkView不包含的算子的ID列表"}))
      .def(
          "view",
          [](const NetworkBase& self, int64_t start_index, int64_t end_index) {
            return self.view(start_index, end_index);
          },
          py::arg("start_index"), py::arg("end_index"),
          docLines(make, {":param\tstart_index:\tNetworkView包含的算子在原网络中的开始索引(包含)，支持负数索引",
                          ":param\tend_index:\t\tNetworkView包含的算子在原网络中的结束索引(不包含)"}))
      .def("viewByOpId", &NetworkBase::viewByOpId, py::arg("start_op_id"), py::arg("end_op_id"),
           docLines("从该网络视图创建一个NetworkView",
                    {":param\tstart_op_id:\tNetworkView包含的开始算子ID(包含)",
                     ":param\tend_op_id:\t\tNetworkView包含的结束算子ID(包含)"}))
      .def(
          "view",
          [](const NetworkBase& self, int64_t start_index) { return self.view(start_index); },
          py::arg("start_index"),
          docLines(make, {":param\tstart_index:\tNetworkView包含的算子在原网络中的开始索引(包含)"}))
      .def(
          "view",
          [](const NetworkBase& self, const OpPredicate& judge) { return self.view(judge); },
          py::arg("judge"), docLines(make, {":param\tjudge:\t\t\t判断算子是否放入NetworkView的函数"}));
}

void bindNetworkBaseRest(py::class_<NetworkBase, ObjectRef>& cls) {
  cls.def("setAITarget", returnsSelf(&NetworkBase::setAITarget), py::arg("ai_target"),
          docLines("设置网络准备部署到的Arvo后端", {":param\tai_target:\t\t\t准备部署到的Arvo后端"}))
      .def_property_readonly(
          "ops",
          [](const NetworkBase& self) { return self->ops.array(); },
          "Op列表")
      .def_property_readonly(
          "ai_target", [](const NetworkBase& self) { return self->aiTarget(); },
          "准备部署到的Arvo后端");
  def_object_ref_common(cls);
}

void bindNetworkView(py::class_<NetworkView, NetworkBase>& cls) {
  // Only a default constructor is bound. A NetworkView with content comes from view(),
  // viewExcept() or viewByOpId() on a network, or from the implicit conversion from Network below.
  cls.def(py::init<>(), "默认构造函数")
      .def("network", &NetworkView::network, "获取该网络视图对应的Network.")
      .def("toNetwork", &NetworkView::toNetwork,
           "将当前网络视图转为一个独立的网络，如果缺失输入输出会自动补全.")
      .def("setOutputsOrderByValueIds", &NetworkView::setOutputsOrderByValueIds, kSelfOrCopy,
           "修改NetworkView的输出Value的顺序.");
  def_object_ref_common(cls);
}

// Wherever a NetworkView is expected, a Network stands for a view of all its
// operations (calling NetworkView with a network would narrow it to an empty
// view instead).
PyObject* networkAsView(PyObject* obj, PyTypeObject*) {
  // The flag stays set for the whole conversion, so a nested call made while loading returns
  // nullptr at once and the conversion never chains through itself. It is one static shared by
  // every call, and those calls run with the GIL held.
  static bool converting = false;  // the load below must not come back here
  if (converting) return nullptr;
  converting = true;
  PyObject* result = nullptr;
  try {
    py::detail::make_caster<Network> network;
    // convert is false, so only an object that already is a Network, or a registered subclass,
    // loads; nothing else is converted into one on the way.
    if (network.load(obj, false)) {
      const Network& net = py::detail::cast_op<const Network&>(network);
      // An undefined Network becomes an empty default NetworkView instead of having view() called
      // on it. A defined one gives the view of all its operations.
      NetworkView view = net.defined() ? net.view() : NetworkView();
      // release() hands the new reference out, since pybind11 takes ownership of what an implicit
      // conversion returns.
      result = py::cast(std::move(view)).release().ptr();
    }
  } catch (...) {  // no view: the overload is not taken
  }
  converting = false;
  // A failed attempt must leave no Python error set. With nullptr returned and the error cleared,
  // pybind11 simply moves on to the next overload.
  if (result == nullptr) PyErr_Clear();
  return result;
}

void registerViewConversion() {
  // This must run after bindNetworkView registers NetworkView, which bind_network does. Otherwise
  // there is no type info to extend and the module import fails.
  auto* info = py::detail::get_type_info(typeid(NetworkView));
  if (info == nullptr) pybind11::pybind11_fail("NetworkView is not registered");
  // pybind11 consults this list only when a NetworkView argument fails to load directly and
  // conversion is allowed, so an actual NetworkView never goes through networkAsView.
  info->implicit_conversions.push_back(&networkAsView);
}

// Members defined on a class another binder registered.
template <typename F, typename... Extra>
void addMethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  // py::sibling links the new function to whatever attribute of that name the class already has,
  // or None when absent. A same-named existing method therefore stays reachable as an overload
  // instead of being replaced.
  py::cpp_function method(std::forward<F>(f), py::name(name), py::is_method(cls),
                          py::sibling(py::getattr(cls, name, py::none())), extra...);
  py::setattr(cls, name, method);
}

void bindLinks() {
  // py::type::of throws unless Operation is already registered, so bind_network must run after the
  // binder that registers Operation and Value.
  py::handle operation = py::type::of<Operation>();
  addMethod(operation, "network", [](const Operation& self) { return self.network(); },
            "获取算子绑定的网络");
  addMethod(operation, "preOp", [](const Operation& self) { return self.preOp(); },
            "获取算子执行序的上一个算子");
  addMethod(operation, "nextOp", [](const Operation& self) { return self.nextOp(); },
            "获取算子执行序的下一个算子");
  // Python gets no sorted argument here; consumers is always asked with false.
  addMethod(operation, "consumers", [](const Operation& self) { return self.consumers(false); },
            "获取算子的消费者算子列表");
  py::handle value = py::type::of<Value>();
  // An unbound value has no producer: an empty Operation.
  addMethod(value, "op", [](const Value& self) { return self.op(); }, "获取产生该数据的Op");
  addMethod(value, "network", [](const Value& self) { return self.network(); }, "获取该数据绑定的网络");
  addMethod(value, "getUsesOp", [](const Value& self) { return self.getUsesOp(); },
            "获取使用该数据作为输入的Op列表");
  addMethod(value, "getUsesNum", [](const Value& self) { return self.getUsesNum(); },
            "获取该数据被使用的次数");
}

}  // namespace

void bind_network(py::module_& m) {
  bindFramework(m);
  py::class_<ValueUsesInfoClass>(
      m, "ValueUsesInfo",
      "\n\t\t\tlist[tuple(Operation, uint64_t)]表示的使用信息,\n\t\t\t每个tuple(Operation, "
      "uint64_t)表示使用的Op, 以及在该Op输入中的index\n\t\t");
  // All three classes are declared before any member is bound, so every signature below can name
  // NetworkBase, Network and NetworkView. NetworkBase comes first as the base of both.
  py::class_<NetworkBase, ObjectRef> base(m, "NetworkBase", "表示网络的基类.");
  NetworkClass network(m, "Network", "表示网络的类");
  bind_network_rewriter(m);  // NetworkRewriter comes between Network and NetworkView
  py::class_<NetworkView, NetworkBase> view(m, "NetworkView");

  bindQueries(base);
  bindViewMakers(base);
  bindNetworkBaseRest(base);
  // Index iteration takes its length from the size of the op list.
  orvane::py::def_index_iteration(base, [](const NetworkBase& n) { return n->ops.size(); });

  bindNetworkEditing(network);
  bindNetworkFiles(network);
  def_network_search(network);  // search ... getUsesInfoExceptMatch, before connect
  bindNetworkConnect(network);
  def_network_rewriter(network);  // rewriter, before the properties
  bindNetworkProperties(network);
  def_object_ref_common(network);

  bindNetworkView(view);
  // The conversion is registered only once NetworkView is bound. bindLinks comes last because it
  // adds methods to classes registered by other binders.
  registerViewConversion();
  bindLinks();
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
