// Binder of Session: factories, forwards, Python callbacks around each
// operation, profiles, logs, dumps and snapshots.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <tuple>
#include <unordered_map>

#include "binders.h"
#include "orvane-py/callable.h"
#include "orvane-qorm/core/session.h"

namespace orvane {
namespace qorm {
namespace python {

// Builds one Backend from a Python backend type. Create and CreateWithSnapshot use it through
// makeBackends.
Backend make_backend_from_type(const py::type& backend_type);

namespace {

using CallbackArg = orvane::py::CallableArg<SessionCallback>;

// Keeps the order of types, which Create treats as priority order. An empty list gives no
// backends. If any type fails to build, the exception propagates and the backends built so far are
// dropped.
std::vector<Backend> makeBackends(const std::vector<py::type>& types) {
  std::vector<Backend> backends;
  for (const py::type& type : types) backends.push_back(make_backend_from_type(type));
  return backends;
}

// The callbacks belong to the Session value, not to its node: the collector
// sees them through the value the Python object holds.
int traverseSession(PyObject* self, visitproc visit, void* arg);
int clearSession(PyObject* self);

// Reads pybind11's instance record directly. It returns null when the holder is not constructed
// yet, for example between allocation and __init__ or after a failed __init__, because the
// collector can still traverse such an object.
Session* sessionOf(PyObject* self) {
  auto* inst = reinterpret_cast<pybind11::detail::instance*>(self);
  pybind11::detail::value_and_holder v_h = inst->get_value_and_holder(nullptr, false);
  if (!v_h || !v_h.holder_constructed() || v_h.value_ptr() == nullptr) return nullptr;
  // The value pointer is used, not the holder, because the callbacks belong to the Session value.
  return static_cast<Session*>(v_h.value_ptr());
}

// Adapts tp_traverse through a CallableVisitor over the Session's callbacks and returns
// visitor.result() as the slot's return.
int traverseSession(PyObject* self, visitproc visit, void* arg) {
  Session* session = sessionOf(self);
  if (session == nullptr) return 0;
  orvane::py::CallableVisitor visitor(visit, arg);
  session->visitCallbacks(visitor);
  return visitor.result();
}

// Walks the callbacks as traverseSession does, but with a visitor built without a visitproc.
// Always returns 0, and an object without a constructed Session is left alone.
int clearSession(PyObject* self) {
  Session* session = sessionOf(self);
  if (session == nullptr) return 0;
  orvane::py::CallableVisitor visitor;
  session->visitCallbacks(visitor);
  return 0;
}

// Untracks the object before pybind11 tears it down, so the collector cannot reach a
// half-destroyed Session while its holder's destructor runs.
void deallocSession(PyObject* self) {
  PyObject_GC_UnTrack(self);
  pybind11::detail::pybind11_object_dealloc(self);
}

}  // namespace

void bind_session(py::module_& m) {
  // Session's callbacks sit on the value, not on a node, so the collector slots are wired here by
  // hand instead of through collectsCallables.
  py::class_<Session, zemi::ObjectRef> cls(m, "Session", "表示会话的类型",
                                           py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                                             PyTypeObject* type = &heap_type->ht_type;
                                             // Py_TPFLAGS_HAVE_GC is what makes the collector call
                                             // tp_traverse and tp_clear for Session objects at
                                             // all.
                                             type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                                             type->tp_traverse = &traverseSession;
                                             type->tp_clear = &clearSession;
                                             // Replacing tp_dealloc adds the untracking step
                                             // before pybind11's usual deallocation.
                                             type->tp_dealloc = &deallocSession;
                                           }));
  cls.def(py::init<>(), "默认构造函数")
      .def_static(
          "Create",
          [](const std::vector<py::type>& backend_types, const zemi::NetworkView& network,
             const std::vector<Device>& devices) {
            // Turns the backend types into backends in the same order, then behaves like
            // CreateByOrder. For example, types [A, B] with devices [d0, d1] give backends built
            // from A then B, paired with d0 and d1.
            return Session::CreateByOrder(network, makeBackends(backend_types), devices);
          },
          py::arg("backend_types"), py::arg("network"), py::arg("devices"),
          Doc("创建一个会话，按优先级绑定到指定的后端类型.")
              .param("backend_types", "后端类型（按优先级）")
              .param("network", "网络")
              .param("devices", "设备，与后端类型一一对应"))
      .def_static("CreateByOrder", &Session::CreateByOrder, py::arg("network"), py::arg("backends"),
                  py::arg("devices"),
                  Doc("创建一个会话，按优先级绑定到指定的后端.")
                      .param("network", "网络")
                      .param("backends", "后端（按优先级）")
                      .param("devices", "设备，与后端一一对应"))
      .def_static("CreateWithBackends", &Session::CreateWithBackends, py::arg("network"), py::arg("backends"),
                  Doc("创建一个会话，使用绑定好网络和设备的后端.").param("network", "网络").param("backends", "后端"))
      .def("sub", py::overload_cast<int64_t, int64_t>(&Session::sub, py::const_), py::arg("start_index"),
           py::arg("end_index"), "从该session创建一个新的session, 共享相同的backends, 但是network_view不同.")
      .def("sub", py::overload_cast<int64_t>(&Session::sub, py::const_), py::arg("start_index"),
           "从该session创建一个新的session, 共享相同的backends, 但是network_view不同.")
      .def("apply", &Session::apply, "应用Session的一些选项")
      .def("enableTimeProfile", &Session::enableTimeProfile, py::arg("enable"), "使能时间分析")
      .def("stepTo", &Session::stepTo, py::arg("op_id"), py::arg("inputs") = std::vector<Tensor>(),
           Doc("前向到指定的算子.").param("op_id", "算子id").param("inputs", "输入张量").ret("该算子的结果"))
      .def("forward", py::overload_cast<const std::vector<Tensor>&>(&Session::forward, py::const_),
           py::arg("inputs"), Doc("前向会话中绑定的整个网络视图.").param("inputs", "输入张量").ret("前向的结果"))
      .def("forward",
           py::overload_cast<const std::vector<Tensor>&, const std::vector<Tensor>&>(&Session::forward,
                                                                                    py::const_),
           py::arg("inputs"), py::arg("outputs"),
           Doc("前向会话中绑定的整个网络视图.").param("inputs", "输入张量").param("outputs", "输出张量"))
      .def("backendBindings", &Session::backendBindings, "获取会话中所有算子的后端绑定关系.")
      .def(
          "timeProfileResults",
          [](const Session& self) {
            // Repacks each op's first four times into a 4-tuple, so Python gets a mapping from op
            // id to four floats.
            zemi::IdMap<std::tuple<double, double, double, double>> results;
            for (const auto& [op_id, times] : self.timeProfileResults()) {
              results.emplace(op_id, std::make_tuple(times[0], times[1], times[2], times[3]));
            }
            return results;
          },
          "获取时间分析的结果.")
      .def("totalTime", &Session::totalTime, "获取会话总时间（单位：ms）")
      .def(
          "setPreCallBack",
          [](Session& self, CallbackArg func) { self.setPreCallBack(std::move(func).function("session callback")); },
          py::arg("func"), "为会话添加回调函数，该回调函数在会话前向之前执行")
      .def(
          "setPostCallBack",
          [](Session& self, CallbackArg func) { self.setPostCallBack(std::move(func).function("session callback")); },
          py::arg("func"), "为会话添加回调函数，该回调函数在会话前向之后执行")
      .def(
          "getForwards",
          [](const Session& self) {
            // Builds a list of 5-tuples, one per forward step, keeping the step order of
            // getForwards. An empty forward function appears as None in the third slot.
            py::list steps;
            for (const ForwardStep& step : self.getForwards()) {
              const OpForwardFunc& func = std::get<2>(step);
              steps.append(py::make_tuple(std::get<0>(step), std::get<1>(step),
                                          func ? py::cast(func) : py::none(), std::get<3>(step),
                                          std::get<4>(step)));
            }
            return steps;
          },
          "获取会话的前向算子列表")
      .def("setLogIO", &Session::setLogIO, py::arg("flag"), "设置每层前向结束后是否打印IO信息，默认关闭")
      .def("setLogTime", &Session::setLogTime, py::arg("flag"), "设置每层前向结束后是否打印耗时信息，默认关闭")
      .def("setDumpOutputs", &Session::setDumpOutputs, py::arg("flag"), py::arg("path"), py::arg("format"),
           "设置每层前向结束后是否保存输出结果至指定路径下，默认关闭")
      .def("dumpSnapshot", &Session::dumpSnapshot, py::arg("filePath"), "对当前session进行序列化得到二进制文件")
      .def_static(
          "CreateWithSnapshot",
          [](const std::string& file_path, const std::vector<py::type>& backends, const std::vector<Device>& devices) {
            // Converts backend types as Create does, then rebuilds the session from the file.
            return Session::CreateWithSnapshot(file_path, makeBackends(backends), devices);
          },
          py::arg("filePath"), py::arg("backends"), py::arg("devices"), "根据二进制文件反序列化得到session")
      .def_property_readonly(
          "backends", [](const Session& self) { return self->backends; }, "绑定到该session的后端")
      .def_property_readonly(
          "network_view", [](const Session& self) { return self->network_view; }, "会话中的网络视图");
  // kNo leaves Init out of the shared members; the Init defined next replaces it.
  def_object_ref_common<WithInit::kNo>(cls);
  // Unlike the default constructor, Init always returns a non-empty handle built by MakeHandle.
  cls.def_static("Init", []() { return zemi::MakeHandle<Session>(); }, "创建一个初始化(非空)对象");
}

}  // namespace python
}  // namespace qorm
}  // namespace orvane
