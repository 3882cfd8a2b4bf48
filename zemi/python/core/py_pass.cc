// Binder of the pass context, pass information and passes.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "binders.h"
#include "orvane-py/callable.h"
#include "orvane-py/casters.h"
#include "orvane-py/doc.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-py/returns_self.h"
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/core/pass.h"

namespace orvane {
namespace zemi {
namespace python {

using orvane::py::CallableArg;
using orvane::py::CallableVisitor;
using orvane::py::PyFunction;
using orvane::py::returnsSelf;

namespace {

// Names registered from Python; their creators leave the registry when the
// interpreter exits, so that none is called or destroyed after it has gone.
std::vector<std::string>& pythonRegisteredNames() {
  // Allocated on the heap and never deleted, so no destructor runs during static teardown and the
  // vector stays valid for releaseAtExit whatever order other statics are destroyed in.
  static auto* names = new std::vector<std::string>();  // only touched under the interpreter lock
  return *names;
}

// At interpreter exit: what the library would otherwise release after the
// interpreter has gone (Python creators, scopes left open on this thread).
void releaseAtExit() {
  // Each name recorded by ORVANE_REGISTER_PASS is removed in the order it was registered; creators
  // registered from C++ are never on this list and stay in the registry.
  for (const std::string& name : pythonRegisteredNames()) PassRegistry::Remove(name);
  // Clearing the list means a repeated call to releaseAtExit finds no names left to remove.
  pythonRegisteredNames().clear();
  PassContext::_clearScopes();
}

// Copies each String into a std::string so pybind11's STL caster hands Python a plain list of str;
// an array holding a and b comes back as ['a', 'b'] in the same order.
std::vector<std::string> namesOf(const Array<String>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const String& name : names) out.push_back(name.str());
  return out;
}

void bindPassContext(py::module_& m) {
  // The __enter__ bound below returns None, so `with ctx as c:` binds c to None; code inside the
  // block keeps its own reference to ctx.
  py::class_<PassContext, ObjectRef> cls(m, "PassContext", "表示Pass上下文的类型");
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init([](uint64_t top_level, Array<String> required_passes,
                       Array<String> disabled_passes, Map<String, ObjectRef> config) {
             // With only top_level given, the empty list and dict defaults convert to empty
             // containers, so PassContext(2) requires nothing, disables nothing and holds no
             // config.
             return PassContext(top_level, std::move(required_passes), std::move(disabled_passes),
                                std::move(config));
           }),
           py::arg("top_level"), py::arg("required_passes") = py::list(),
           py::arg("disabled_passes") = py::list(), py::arg("config") = py::dict(),
           Doc("构造函数")
               .param("top_level", "上下文支持Pass的最高等级", "\t\t\t")
               .param("required_passes", "上下文需要的前置Pass, 默认为空", "\t\t")
               .param("disabled_passes", "上下文禁用的Pass, 默认为空", "\t\t")
               .param("config", "上下文的配置, 默认为空", "\t\t\t\t"))
      .def_static("Current", &PassContext::Current, kSelfOrCopy, "获取当前作用域下的上下文")
      .def("requirePass", &PassContext::requirePass, py::arg("pass_name"), kSelfOrCopy,
           Doc("为上下文添加前置Pass").param("pass_name", "被添加Pass的名字", "\t\t\t"))
      .def("removeRequiredPass", &PassContext::removeRequiredPass, py::arg("pass_name"),
           kSelfOrCopy, Doc("为上下文移除前置Pass").param("pass_name", "被移除Pass的名字", "\t\t\t"))
      .def("disablePass", &PassContext::disablePass, py::arg("pass_name"), kSelfOrCopy,
           Doc("为上下文添加禁用Pass").param("pass_name", "被禁用Pass的名字", "\t\t\t"))
      .def("removeDisabledPass", &PassContext::removeDisabledPass, py::arg("pass_name"),
           kSelfOrCopy, Doc("为上下文移除禁用Pass").param("pass_name", "被移除Pass的名字", "\t\t\t"))
      .def("setConfig", &PassContext::setConfig, py::arg("key"), py::arg("value"), kSelfOrCopy,
           Doc("为上下文添加配置").param("key", "配置的键", "\t\t\t").param("value", "配置的值", "\t\t"))
      .def(
          "getConfig",
          [](const PassContext& self, const std::string& key, Optional<ObjectRef> default_value) {
            const Map<String, ObjectRef>& config = self->config;
            const String text(key);
            // The key is probed with count before find, so find is reached only for a key that
            // exists and never yields the end iterator; an absent key returns the caller's
            // default, which must be passed because default_value has no keyword default.
            if (config.count(text) == 0) return static_cast<ObjectRef>(default_value);
            return config.get()->data.find(text)->second;  // a stored null handle comes back as one
          },
          py::arg("key"), py::arg("default_value"),
          Doc("获取上下文的配置")
              .param("key", "配置的键", "\t\t\t\t")
              .param("default_value", "如果配置不存在则使用的默认值", "\t"))
      .def("isPassEnabled", &PassContext::isPassEnabled, py::arg("info"),
           Doc("检查指定的PassInfo表示的Pass是否可以在该上下文中执行")
               .line("可以执行的条件如下：\n")
               .line("*\t1. 该Pass没有被禁用")
               .line("*\t2. 该Pass优化等级小于等于上下文允许的最大等级\n")
               .param("info", "指定的PassInfo"))
      .def(
          "__enter__", [](const PassContext& self) { self._enterWithScope(); },
          "实现python with上下文管理器的enter方法")
      .def(
          "__exit__",
          [](const PassContext& self, const py::object&, const py::object&, const py::object&) {
            // The three exception arguments are ignored and the lambda returns nothing, so Python
            // sees None from __exit__ and any exception raised inside the with block keeps
            // propagating after the scope is left.
            self._exitWithScope();
          },
          "实现python with上下文管理器的exit方法")
      // Through operator->: an empty handle raises Error instead of reading nothing.
      .def_property_readonly(
          "top_level", [](const PassContext& self) { return self->top_level; },
          "该上下文支持Pass的最高等级")
      .def_property_readonly(
          "required_passes", [](const PassContext& self) { return namesOf(self->required_passes); },
          "该上下文需要的前置Pass")
      .def_property_readonly(
          "disabled_passes", [](const PassContext& self) { return namesOf(self->disabled_passes); },
          "该上下文禁用的Pass")
      .def_property_readonly(
          "config", [](const PassContext& self) { return self->config; }, "该上下文的配置");
  def_object_ref_common(cls);
}

void bindPassInfo(py::module_& m) {
  py::class_<PassInfo, ObjectRef> cls(m, "PassInfo", "表示Pass信息的类");
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init([](const std::string& name, uint64_t opt_level,
                       const std::vector<std::string>& required_passes) {
             // Each Python str is wrapped in a String in list order, so required_passes=['a', 'b']
             // keeps 'a' first; an omitted list yields an empty array.
             Array<String> required;
             for (const std::string& item : required_passes) required.push_back(String(item));
             return PassInfo(String(name), opt_level, std::move(required));
           }),
           py::arg("name"), py::arg("opt_level") = 0, py::arg("required_passes") = py::list(),
           Doc("构造函数")
               .line(":param\tname:\t\t\t\tPass的名称")
               .line(":param\topt_level:\t\t\tPass的优化等级, 默认为0")
               .line(":param\trequired_passes:\tPass需要的前置Pass, 默认为空"))
      .def_property_readonly(
          "name", [](const PassInfo& self) { return self->name; }, "Pass的名称")
      .def_property_readonly(
          "opt_level", [](const PassInfo& self) { return self->opt_level; }, "Pass的优化等级")
      .def_property_readonly(
          "required_passes", [](const PassInfo& self) { return namesOf(self->required_passes); },
          "Pass需要的前置Pass");
  def_object_ref_common(cls);
}

void bindPassClass(py::module_& m) {
  py::class_<Pass, ObjectRef> cls(m, "Pass", "Pass抽象了对网络的增删查改等访问.");
  cls.def(py::init<>(), "默认构造函数");
  // Made once, at import: later calls without a context run under this one.
  py::object import_ctx = py::cast(PassContext::Current(), py::return_value_policy::copy);
  cls.def(
         "__call__",
         [](const Pass& self, Network network, const PassContext& pass_ctx) {
           // The network handle is taken by value and moved into the call, and whatever the pass
           // returns goes back to Python.
           return self(std::move(network), pass_ctx);
         },
         py::arg("network"), py::arg("pass_ctx") = import_ctx, "执行Pass")
      .def_static(
          "Create",
          [](const std::string& name) { return Pass::Create(name, midware::path(), std::string()); },
          py::arg("name"), Doc("根据名字创建一个Pass").line(":param\tname:\t\t\t\tPass的名称"))
      .def_static(
          "Create",
          [](const std::string& name, const std::string& dll_path) {
            // pybind11 tries the two Create overloads in registration order, so Create('x')
            // reaches the form that uses midware::path() and Create('x', 'lib.so') reaches this
            // one; both pass an empty string as the third argument.
            return Pass::Create(name, std::filesystem::path(dll_path), std::string());
          },
          py::arg("name"), py::arg("dll_path"),
          Doc("根据名字创建一个Pass")
              .line(":param\tname:\t\t\t\tPass的名称")
              .line(":param\tdll_path:\t\t\tPass所在的DLL路径"))
      .def("setName", returnsSelf(&Pass::setName), py::arg("name"),
           Doc("设置Pass的名字").param("name", "Pass的名字"))
      .def("setOptLevel", returnsSelf(&Pass::setOptLevel), py::arg("opt_level"),
           Doc("设置Pass的优化等级").param("opt_level", "Pass的优化等级"))
      .def(
          "setRequiredPasses",
          [](Pass& self, Array<String> required_passes) {
            // The result of setRequiredPasses is wrapped in a new Pass handle, so Python receives
            // a Pass object, while the neighbouring setters go through returnsSelf instead.
            return Pass(self.setRequiredPasses(std::move(required_passes)));
          },
          py::arg("required_passes"),
          Doc("设置Pass的前置Pass.").param("required_passes", "Pass需要的前置Pass"))
      .def("setPassInfo", returnsSelf(&Pass::setPassInfo), py::arg("pass_info"),
           Doc("设置Pass的信息.").param("pass_info", "Pass的信息"))
      .def_property_readonly(
          "pass_info", [](const Pass& self) { return self->pass_info; }, "Pass的信息");
  def_object_ref_common<WithInit::kNo>(cls);
}

// The same label is given to both NetworkPass constructors when the Python callable becomes a
// PassFunction.
constexpr const char* kBodyRole = "pass function";

// A body made from a Python callable that refers back to its pass forms a
// cycle through the node, which the collector frees.
void bodyCallables(NetworkPassNode& node, CallableVisitor& visit) { visit(node.pass_func); }

void bindNetworkPass(py::module_& m) {
  // The collectsCallables option hooks bodyCallables into this class, letting the collector reach
  // the Python callable held in each node's pass_func.
  py::class_<NetworkPass, Pass> cls(
      m, "NetworkPass",
      "\n\t\t\t表示网络Pass的类型\n\t\t\tNetworkPass会对输入的Network调用执行函数进行处理，"
      "然后返回处理后的Network\n\t\t",
      orvane::py::collectsCallables<NetworkPassNode, &bodyCallables>());
  cls.def(py::init<>(), "默认构造函数.")
      .def(py::init([](CallableArg<PassFunction> pass_func, String name, uint64_t opt_level,
                       Array<String> required_passes) {
             // Builds the PassInfo from the loose name, level and prerequisite arguments; the
             // overload below takes a finished PassInfo instead, and pybind11 tries this one
             // first.
             return NetworkPass(std::move(pass_func).function(kBodyRole),
                                PassInfo(std::move(name), opt_level, std::move(required_passes)));
           }),
           py::arg("pass_func"), py::arg("name"), py::arg("opt_level") = 0,
           py::arg("required_passes") = py::list(),
           Doc("构造函数")
               .line(":param\tpass_func:\t\t\tPass的执行函数")
               .line(":param\tname:\t\t\t\tPass的名称")
               .line(":param\topt_level:\t\t\tPass的优化等级，默认为0")
               .line(":param\trequired_passes:\tPass的前置Pass，默认为空"))
      .def(py::init([](CallableArg<PassFunction> pass_func, PassInfo pass_info) {
             return NetworkPass(std::move(pass_func).function(kBodyRole), std::move(pass_info));
           }),
           py::arg("pass_func"), py::arg("pass_info"),
           Doc("构造函数")
               .line(":param\tpass_func:\t\t\tPass的执行函数")
               .line(":param\tpass_info:\t\t\tPass的信息"))
      .def_property_readonly(
          "pass_func", [](const NetworkPass& self) { return self->pass_func; }, "Pass的执行函数");
  def_object_ref_common(cls);
}

void bindSequentialPass(py::module_& m) {
  py::class_<SequentialPass, Pass> cls(
      m, "SequentialPass",
      "\n\t\t\t表示Pass序列的类型\n\t\t\tPass序列即一系列Pass组成的一个Pass, "
      "该Pass执行时会依次执行每一个Pass\n\t\t");
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init([](Array<Pass> passes, String name, uint64_t opt_level,
                       Array<String> required_passes) {
             // The passes array is stored in the order given, which the class docstring names as
             // the order of execution.
             return SequentialPass(std::move(passes), PassInfo(std::move(name), opt_level,
                                                               std::move(required_passes)));
           }),
           py::arg("passes"), py::arg("name"), py::arg("opt_level") = 0,
           py::arg("required_passes") = py::list(),
           Doc("构造函数.\n")
               .line(":param\tpasses:\t\t\t\tPass列表")
               .line(":param\tname:\t\t\t\tPass的名称")
               .line(":param\topt_level:\t\t\tPass的优化等级，默认为0")
               .line(":param\trequired_passes:\tPass的前置Pass，默认为空"))
      .def(py::init([](Array<Pass> passes, PassInfo pass_info) {
             return SequentialPass(std::move(passes), std::move(pass_info));
           }),
           py::arg("passes"), py::arg("pass_info"),
           Doc("构造函数")
               .line(":param\tpasses:\t\t\tPass列表")
               .line(":param\tpass_info:\t\tPass信息, 默认为Pass名为sequential"))
      .def_property_readonly(
          "passes", [](const SequentialPass& self) { return self->passes; }, "Pass列表");
  def_object_ref_common(cls);
}

}  // namespace

void bind_pass(py::module_& m) {
  // Order matters: bindPassClass casts the current PassContext to a Python object, which needs
  // PassContext registered first, and NetworkPass and SequentialPass name Pass as their base,
  // which pybind11 requires to be bound beforehand.
  bindPassContext(m);
  bindPassInfo(m);
  bindPassClass(m);
  bindNetworkPass(m);
  bindSequentialPass(m);
  m.def(
      "ORVANE_REGISTER_PASS",
      [](py::function func) {
        // Register returns the name the creator is stored under; the Python function is wrapped as
        // a Pass() callable labelled pass creator, so it is called with no arguments and its
        // result is taken as a Pass.
        const std::string name =
            PassRegistry::Register(PassCreator(PyFunction<Pass()>(std::move(func), "pass creator")));
        // Recording the returned name is what lets releaseAtExit remove this creator later.
        pythonRegisteredNames().push_back(name);
      },
      "Pass注册辅助函数.");
  // Python runs atexit callbacks at normal interpreter shutdown, before finalization, so
  // releaseAtExit still runs while the interpreter can release the Python creators.
  py::module_::import("atexit").attr("register")(py::cpp_function(&releaseAtExit));
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
