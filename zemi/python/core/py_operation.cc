// Binder of Operation, Input and Output.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <unordered_map>

#include "attr_value.h"
#include "binders.h"
#include "orvane-py/casters.h"
#include "orvane-py/doc.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-zemi/core/operation.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// Like pybind11's own constructor convention: the new handle goes into the
// instance under construction.
template <typename X, typename F>
void constructWith(py::detail::value_and_holder& v_h, F&& make) {
  // Only the instance's value pointer is set. The object is built from make's result and allocated
  // with new.
  v_h.value_ptr() = new X(make());
}

// Operation's members come in three chains: graph editing, attributes converted through AttrValue,
// and read-only properties over the node's fields. def_object_ref_common runs last, on the same
// class object.
void bindOperationClass(py::module_& m) {
  // cls is kept in a variable because three separate def chains and def_object_ref_common all add
  // to it.
  py::class_<Operation, ObjectRef> cls(m, "Operation", "表示算子的类型");
  // getInputIndex and inferResults each have two overloads. pybind11 tries overloads in the order
  // they are defined and picks the first whose arguments convert. Members given kSelfOrCopy pass
  // it as an extra attribute for their returned value.
  cls.def("nonParamsInputs", &Operation::nonParamsInputs, "获取算子非Params的输入列表")
      .def("paramsInputs", &Operation::paramsInputs, "获取算子Params的输入列表")
      .def("__getitem__", &Operation::operator[], "获取算子索引指定的输出")
      .def("setCompileTarget", &Operation::setCompileTarget, py::arg("target"), kSelfOrCopy,
           "设置算子的编译目标")
      .def("setTag", &Operation::setTag, py::arg("key"), py::arg("value"), kSelfOrCopy,
           Doc("设置算子的标签").param("key", "标签的键", "\t\t\t").param("value", "标签的值", "\t\t"))
      .def("getTag", &Operation::getTag, py::arg("key"),
           Doc("获取算子的标签").param("key", "标签的键", "\t\t\t").ret("标签的值（可选项）", " "))
      .def("removeTag", &Operation::removeTag, py::arg("key"),
           Doc("删除算子的标签")
               .param("key", "标签的键", "\t\t\t")
               .ret("如果标签存在则返回true，否则返回false", " "))
      .def("addInput", &Operation::addInput, py::arg("v"), kSelfOrCopy,
           Doc("获取算子的标签").param("v", "被添加的输入", "\t\t"))
      .def("removeInputById", &Operation::removeInputById, py::arg("v_id"), kSelfOrCopy,
           Doc("移除算子指定ID的输入").param("v_id", "输入的ID"))
      .def("setInput", &Operation::setInput, py::arg("index"), py::arg("v"), kSelfOrCopy,
           Doc("设置算子索引指定位置的值").param("index", "索引").param("v", "指定的输入", "\t\t"))
      .def("insertInput", &Operation::insertInput, py::arg("index"), py::arg("v"), kSelfOrCopy,
           Doc("插入输入")
               .line("index表示插入后的索引，比如输入为空时应指定index为0")
               .param("index", "插入输入后的索引")
               .param("v", "指定的输入值", "\t\t"))
      .def("replaceInput", &Operation::replaceInput, py::arg("old_input"), py::arg("new_input"),
           kSelfOrCopy,
           Doc("替换输入").param("old_input", "老的输入").param("new_input", "新的输入"))
      .def("connectInput", &Operation::connectInput, py::arg("index"), py::arg("v"),
           Doc("连接输入, 将v作为Op的第index个输入")
               .param("index", "输入的索引", "\t\t")
               .param("v", "被连接的输入Value", "\t\t\t"))
      .def(
          "setInputs",
          [](Operation& self, Array<Value> inputs) { return self.setInputs(std::move(inputs)); },
          py::arg("inputs"), Doc("设置算子的输入序列").param("inputs", "指定的输入序列", "\t\t"))
      .def("clearInputs", &Operation::clearInputs, kSelfOrCopy, "清除算子所有的输入")
      .def("getInputIndex", py::overload_cast<const Value&>(&Operation::getInputIndex, py::const_),
           py::arg("v"),
           Doc("获取输入的索引，即是算子的第几个输入")
               .line(":param\tv\t\t指定的输入Value")
               .raise("如果v不是Op的任何输入则抛出异常", "\t\t\t"))
      .def("getInputIndex", py::overload_cast<int64_t>(&Operation::getInputIndex, py::const_),
           py::arg("v_id"),
           Doc("获取输入的索引，即是算子的第几个输入")
               .line(":param\tv_id\t指定的输入Value的ID")
               .raise("如果v不是Op的任何输入则抛出异常", "\t\t\t"))
      .def(
          "inferResults", [](Operation& self, bool override) { return self.inferResults(override); },
          py::arg("override") = false,
          Doc("推断算子的输出类型，并获取输出")
              .line("该方法调用算子注册的TypeInfer函数来推断输出的类型")
              .line(":param:\t\toverride\t是否覆盖已有输出，默认为否，如果已有输出则不再推断")
              .raise("如果没有注册TypeInfer函数，则抛出异常", "\t\t\t\t\t"))
      .def(
          "inferResults",
          [](Operation& self, const Array<TensorType>& dtypes, bool override) {
            // This dtypes overload comes second. A call such as inferResults(True) matches the
            // first overload, with True taken as override, because True does not convert to an
            // Array of TensorType.
            return self.inferResults(dtypes, override);
          },
          py::arg("dtypes"), py::arg("override") = false,
          Doc("根据指定的输出类型列表，获取算子的输出")
              .line("该方法调用算子注册的TypeInfer函数来推断输出的类型")
              .param("dtypes", "输出的数据类型列表", "\t\t\t")
              .param("override", "是否覆盖已有输出，默认为否，如果已有输出则不再推断", "\t\t"))
      .def(
          "setOutputs",
          [](Operation& self, Array<Value> outputs) { return self.setOutputs(std::move(outputs)); },
          py::arg("outputs"), Doc("设置算子的输出序列").param("outputs", "指定的输出序列", "\t\t"))
      .def("setOutput", &Operation::setOutput, py::arg("index"), py::arg("v"), kSelfOrCopy,
           Doc("设置算子索引指定位置输出的值").param("index", "索引").param("v", "指定的输入值", "\t\t"))
      .def("setName", &Operation::setName, py::arg("name"), kSelfOrCopy, "设置算子的名字")
      .def("setId", &Operation::setId, py::arg("op_id"), kSelfOrCopy, "设置算子的ID")
      .def(
          "isBoundToNetwork", [](const Operation& self) { return self->network != nullptr; },
          "检查算子是否绑定到了网络")
      .def(
          "producers", [](const Operation& self) { return self.producers(false); },
          "获取算子的生产者算子列表")
      .def_static("Create", &Operation::Create,
                  Doc("根据名字创建算子")
                      .param("name", "算子的名字", "\t\t\t")
                      .param("dll_file", "算子所在DLL路径(可选)", "\t\t"));

  // Attributes by name.
  cls.def(
         "setAttr",
         [](Operation& self, const std::string& key, const AttrValue& value) {
           // ToAny turns the Python-side AttrValue into the Any that setAttr stores. Nothing is
           // returned to Python.
           self.setAttr(key, ToAny(value));
         },
         py::arg("key"), py::arg("value"),
         Doc("设置算子中某个属性的值").param("key", "属性的字符串名称", "\t\t").param("value", "属性值"))
      .def(
          "setAttrs",
          [](Operation& self, const std::unordered_map<std::string, AttrValue>& attrs) {
            // Entries are applied one at a time in the map's unspecified order. If ToAny or
            // setAttr throws partway, the attributes already set stay set.
            for (const auto& entry : attrs) self.setAttr(entry.first, ToAny(entry.second));
          },
          py::arg("attrs"), Doc("根据属性的字典设置属性值").param("attrs", "属性字典"))
      .def(
          "hasAttr",
          [](const Operation& self, const std::string& key) { return self->hasAttr(key, Any()); },
          Doc("检查算子中某个属性是否存在").param("key", "属性的字符串名称", "\t\t"))
      .def(
          "hasAttr",
          [](const Operation& self, const std::string& key, const AttrValue& value) {
            // The one-argument overload above passes a default-constructed Any instead of a
            // converted value.
            return self->hasAttr(key, ToAny(value));
          },
          Doc("检查算子中某个属性是否存在并等于指定的值")
              .param("key", "属性的字符串名称", "\t\t")
              .param("value", "属性的值"))
      .def(
          "getAttr",
          [](const Operation& self, const std::string& key) { return FromAny(self->getAttr(key)); },
          Doc("获取算子中的某个属性").param("key", "属性的字符串名称", "\t\t"))
      .def(
          "attrs",
          [](const Operation& self) {
            // A new dict is built on every call, keyed by str names. Changing it does not change
            // the operation.
            py::dict result;
            for (const auto& entry : self->attrs()) {
              // Attributes for which IsPlainAttr is false are skipped, so the dict can hold fewer
              // entries than the node has attributes.
              if (!IsPlainAttr(entry.second)) continue;
              // FromAny converts the stored Any back to an AttrValue, and py::cast then turns that
              // into a Python object.
              result[py::str(std::string(entry.first))] = py::cast(FromAny(entry.second));
            }
            return result;
          },
          "获取算子中所有属性的字典")
      .def(
          "paramsAttrs",
          [](const Operation& self, bool is_defined) {
            py::list result;
            // is_defined is passed unchanged to the node's paramsAttrs.
            for (const ObjectRef& item : self->paramsAttrs(is_defined)) {
              // UncheckedCast treats each item as a Params without checking its type, so py::cast
              // exposes it as the Python Params class.
              result.append(py::cast(UncheckedCast<Params>(item)));
            }
            return result;
          },
          py::arg("is_defined") = false, "获取算子中所有Params属性的列表")
      .def(
          "checkBound", [](const Operation& self) { self->checkBound(); },
          "检查算子的属性是否都满足边界条件. 不满足则抛出异常")
      .def(
          "checkNull", [](const Operation& self) { self->checkNull(); },
          "检查算子的属性是否都不为空. 为空则抛出异常")
      .def(
          "isActivate", [](const Operation& self) { return self->isActivate(); },
          "检查该算子是否是激活算子");

  // These properties are read-only. Changing the fields goes through the set and connect methods
  // above.
  cls.def_property_readonly(
         "op_id", [](const Operation& self) { return self->op_id; }, "算子的ID")
      .def_property_readonly(
          "name", [](const Operation& self) { return self->name; }, "算子的名字")
      .def_property_readonly(
          "inputs", [](const Operation& self) { return self->inputs; }, "算子的输入列表")
      .def_property_readonly(
          "outputs", [](const Operation& self) { return self->outputs; }, "算子的输出列表")
      .def_property_readonly(
          "compile_target", [](const Operation& self) { return self->compile_target; },
          "算子的编译目标")
      .def_property_readonly(
          "tags", [](const Operation& self) { return self->tags; }, "一些标记");
  // WithInit::kNo is passed here, while bindBoundary relies on the default. Operation instances
  // are made through the static Create.
  def_object_ref_common<WithInit::kNo>(cls);
}

// Input and Output: the same members over their element class.
template <typename X, typename T>
void bindBoundary(py::module_& m, const char* name, const char* class_doc, const char* init_doc) {
  // Input and Output are registered as Python subclasses of Operation, so every Operation member
  // above also applies to them.
  py::class_<X, Operation> cls(m, name, class_doc);
  // This init is defined before the variadic one below, so pybind11 tries it first and it takes
  // calls with no arguments.
  cls.def(py::init<>(), "默认构造函数");
  // Taking value_and_holder and py::args with is_new_style_constructor makes this lambda a raw
  // __init__. It has to place the new object itself, which constructWith does.
  cls.def(
      "__init__",
      [](py::detail::value_and_holder& v_h, const py::args& args) {
        // One list or the elements one by one; an element of another class raises
        // the cast error at once, None hands over to the next overload.
        Array<T> items(orvane::py::listOrArgs<T>(args));
        // items is fully built before constructWith runs, so a failed element cast raises before
        // anything is allocated for the instance.
        constructWith<X>(v_h, [&] { return X(items); });
      },
      py::detail::is_new_style_constructor(), init_doc);
  def_object_ref_common(cls);
}

}  // namespace

// Operation is registered first because the Input and Output classes name it as their base, and
// pybind11 needs a base type registered before its subclasses.
void bind_operation(py::module_& m) {
  bindOperationClass(m);
  // Input is built from TensorType elements and Output from Value elements. Per their docs, the
  // list becomes Input's outputs and Output's inputs.
  bindBoundary<Input, TensorType>(m, "Input", "表示输入算子",
                                  Doc("构造函数，根据数据类型列表构造Input")
                                      .line("该方法会根据指定的数据类型创建Input的输出")
                                      .param("dtypes", "数据类型列表或可变参数"));
  bindBoundary<Output, Value>(m, "Output", "表示输出算子",
                              Doc("构造函数，根据Value列表构造Output")
                                  .line("该方法会将指定的Value列表作为Output的输入")
                                  .param("values", "Value列表或可变参数"));
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
