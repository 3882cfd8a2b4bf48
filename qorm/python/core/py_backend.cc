// Binder of Backend, with the creation of a backend from the Python class of a
// backend module by its type key.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "binders.h"
#include "orvane-qorm/core/backend.h"

namespace orvane {
namespace qorm {
namespace python {

// Creates the backend without instantiating `backend_type`: its `type_key` attribute is read and
// converted to std::string, so a key that is not a str ends in pybind11's cast error, and
// MakeByTypeKey builds the backend from that key.
Backend make_backend_from_type(const py::type& backend_type) {
  const py::object key = backend_type.attr("type_key");  // an AttributeError leaves as it is
  return Backend::MakeByTypeKey(key.cast<std::string>());
}

// Binds Backend on zemi's ObjectRef. forwardOp's outputs default to an empty list when left out,
// and setDevice takes the Device by value and moves it on.
void bind_backend(py::module_& m) {
  py::class_<Backend, zemi::ObjectRef> cls(m, "Backend", "表示后端的类型");
  // The two getForwardFunc overloads share one name, and pybind11's dispatcher tries them in
  // order: getForwardFunc(op) matches the first and getForwardFunc() the second. overload_cast
  // with py::const_ picks the const member of each signature.
  cls.def(py::init<>(), "默认构造函数")
      .def("getInitFunc", py::overload_cast<const zemi::Operation&>(&Backend::getInitFunc, py::const_),
           py::arg("op"), Doc("获取指定算子的初始化函数.").param("op", "算子").ret("算子的初始化函数（可选）"))
      .def("getForwardFunc", py::overload_cast<const zemi::Operation&>(&Backend::getForwardFunc, py::const_),
           py::arg("op"), Doc("获取指定算子的前向函数.").param("op", "算子").ret("算子的前向函数（可选）"))
      .def("getForwardFunc", py::overload_cast<>(&Backend::getForwardFunc, py::const_),
           Doc("获取后端的前向函数.").ret("后端的前向函数（可选）"))
      .def("isOpSupported", &Backend::isOpSupported, py::arg("op"),
           Doc("检查指定算子是否被支持.").param("op", "算子").ret("是否支持"))
      .def("initOp", &Backend::initOp, py::arg("op"), Doc("初始化指定的算子.").param("op", "算子"))
      .def("forwardOp", &Backend::forwardOp, py::arg("op"), py::arg("inputs"),
           py::arg("outputs") = std::vector<Tensor>(),
           Doc("前向指定的算子.").param("op", "算子").param("inputs", "输入张量").param("outputs", "输出张量")
               .ret("前向的结果"))
      .def("init", &Backend::init, py::arg("network_view"), py::arg("device"),
           Doc("初始化Backend.").param("network_view", "网络").param("device", "设备"))
      .def("deinit", &Backend::deinit, "释放Backend.")
      .def("apply", &Backend::apply, "应用Backend的一些选项")
      .def("enableTimeProfile", &Backend::enableTimeProfile, py::arg("enable"), "使能时间分析")
      .def("setTimeElapses", &Backend::setTimeElapses, py::arg("op_id"), py::arg("memcpy_time"),
           py::arg("hard_time"),
           Doc("记录指定算子的前向时间（用于Backend的TimeProfile实现）.")
               .param("op_id", "算子id")
               .param("memcpy_time", "数据拷贝时间")
               .param("hard_time", "硬件计算时间"))
      .def("fork", &Backend::fork, "复制一个Backend用于多线程")
      .def(
          "setDevice", [](Backend& self, Device device) { return self.setDevice(std::move(device)); },
          py::arg("device"), Doc("为Backend绑定Device.").param("device", "绑定的设备"))
      .def_static(
          "Create",
          [](const py::type& backend_type, const zemi::NetworkView& network_view, const Device& device) {
            // The backend comes from the class's type key alone. init then binds it to the network
            // view and device; if init throws, the error reaches Python and no backend is
            // returned.
            Backend backend = make_backend_from_type(backend_type);
            backend.init(network_view, device);
            return backend;
          },
          py::arg("backend_type"), py::arg("network_view"), py::arg("device"),
          Doc("创建指定类型的Backend.")
              .param("backend_type", "后端类型")
              .param("network_view", "网络")
              .param("device", "设备"))
      .def_property_readonly(
          "network_view", [](const Backend& self) { return self->network_view; }, "绑定到该后端的网络视图")
      .def_property_readonly(
          "device", [](const Backend& self) { return self->device; }, "绑定到该后端的设备")
      .def_property_readonly(
          "time_profile", [](const Backend& self) { return self->time_profile; }, "是否开启时间分析")
      .def_property_readonly(
          "snapshot", [](const Backend& self) { return self->snapshot; }, "是否是快照模式");
  // The read-only properties above read fields of the backend's node through its `->`. The common
  // object-reference members come last, as for the other classes, and Backend binds its default
  // constructor itself.
  def_object_ref_common<WithInit::kNo>(cls);
}

}  // namespace python
}  // namespace qorm
}  // namespace orvane
