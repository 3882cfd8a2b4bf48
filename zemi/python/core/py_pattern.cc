// Binder of the pattern classes and functions: Pattern, AttrPattern,
// OpPattern, OptionalOpPattern, AnycardsPattern, ValuePattern, OrPattern,
// Wildcard, Anycards, IsOp, IsOptionalOp and PATTERN_REQUIRE.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "attr_value.h"
#include "binders.h"
#include "orvane-py/callable.h"
#include "orvane-py/casters.h"
#include "orvane-zemi/core/pattern.h"

namespace orvane {
namespace zemi {
namespace python {

// The type keys of an operation pattern: a sequence of str (or bytes), but
// not a str or bytes object itself. Objects without a length (an OpPattern,
// which is indexable) decline, so the downcast constructor gets them.
using TypeKeyList = std::vector<std::string>;

// A sequence whose items are all classes (IsOp's list of operator classes).
using ClassList = std::vector<py::type>;

namespace {

// The docstring layout of the module functions: a newline and three tabs
// before every line and at the end.
const char* functionDoc(std::initializer_list<const char*> lines) {
  // Static so each returned pointer stays valid after the call returns; every call adds one
  // string, so the texts accumulate for the module's lifetime.
  static std::deque<std::string> texts;  // never moves its elements
  std::string text;
  // For the lines A and B the text is a newline and three tabs, then A, a newline and three tabs,
  // then B, and a final newline and three tabs.
  for (const char* line : lines) text += std::string("\n\t\t\t") + line;
  texts.push_back(text + "\n\t\t\t");
  return texts.back().c_str();
}

// The type key a class carries in its `type_key` attribute. A missing
// attribute raises the lookup's AttributeError, a value that is no text
// pybind11's cast error.
std::string typeKeyOf(py::handle cls) {
  py::object key = cls.attr("type_key");
  return py::cast<std::string>(key);
}

// The views borrow the strings in keys, so keys must stay alive for as long as the pattern
// constructor reads them; every caller here passes a vector that is still in scope.
std::vector<std::string_view> views(const std::vector<std::string>& keys) {
  return std::vector<std::string_view>(keys.begin(), keys.end());
}

// P is OpPattern or OptionalOpPattern; the inputs are converted before the pattern is built, so a
// bad input fails before any pattern exists.
template <typename P>
P buildPattern(const std::vector<std::string>& keys, const py::args& args) {
  // One list or the inputs one by one; an input that is no value pattern
  // raises the cast error at once, None gives way to the next overload.
  Array<ValuePattern> inputs(orvane::py::listOrArgs<ValuePattern>(args));
  // With no keys, as in the IsOp(*args) and IsOptionalOp(*args) forms, the pattern is built from
  // an empty key list.
  P pattern(views(keys));
  // Applying the inputs through the call operator is the same step the Python __call__ takes, so
  // IsOp('k', a, b) does what OpPattern(['k'])([a, b]) does.
  return pattern(std::move(inputs));
}

using PatternClass = py::class_<Pattern, ObjectRef>;
using AttrPatternClass = py::class_<AttrPattern, Pattern>;
using OpPatternClass = py::class_<OpPattern, Pattern>;

// A constraint that refers back to its pattern forms a cycle through the node,
// which the collector frees.
void constraintCallables(OpPatternNode& node, orvane::py::CallableVisitor& visit) {
  // Only cfunc is reported to the visitor.
  visit(node.cfunc);
}
using OptionalOpPatternClass = py::class_<OptionalOpPattern, OpPattern>;
using AnycardsPatternClass = py::class_<AnycardsPattern, Pattern>;
using ValuePatternClass = py::class_<ValuePattern, Pattern>;
using OrPatternClass = py::class_<OrPattern, Pattern>;

void bindAttrPattern(AttrPatternClass& cls) {
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init([](const std::string& key, const AttrValue& value) {
        // The attribute value is stored as Any through ToAny and read back through FromAny by the
        // value property below.
        return AttrPattern(key, ToAny(value));
      }))
      .def_property_readonly(
          "key", [](const AttrPattern& self) { return self->key; }, "属性的键")
      .def_property_readonly(
          "value", [](const AttrPattern& self) { return FromAny(self->value); }, "属性的值");
  def_object_ref_common(cls);
}

// Shared by the __call__ of OpPattern and of OptionalOpPattern, as typeKeysDoc is shared by their
// list constructors.
const char* callDoc() { return Doc("设置算子的输入模式").param("inputs", "输入模式列表", "\t\t"); }
const char* typeKeysDoc() { return Doc("构造函数").param("op_type", "算子的类型字符串", "\t\t"); }

void bindOpPattern(OpPatternClass& cls) {
  // The __hash__ below uses the node's address, so two handles to one node hash alike while two
  // separately built but identical patterns hash differently; builders that return OpPattern(...)
  // hand Python a new handle to whatever the C++ call returns.
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init([](const TypeKeyList& op_type) { return OpPattern(views(op_type)); }),
           py::arg("op_type"), typeKeysDoc())
      .def(
          "__call__",
          [](OpPattern& self, Array<ValuePattern> inputs) { return OpPattern(self(std::move(inputs))); },
          py::arg("inputs"), callDoc())
      .def(
          "__getitem__", [](const OpPattern& self, uint64_t index) { return self[index]; },
          "获取算子的输出模式")
      .def(
          "__hash__",
          [](const OpPattern& self) { return reinterpret_cast<std::uintptr_t>(self.get()); },
          "哈希方法")
      .def(
          "hasAttr",
          [](OpPattern& self, std::string key) { return OpPattern(self.hasAttr(std::move(key), Any())); },
          py::arg("key"), Doc("为算子添加属性模式，匹配键").param("key", "属性的键", "\t\t"))
      .def(
          "hasAttr",
          [](OpPattern& self, std::string key, const AttrValue& value) {
            // The one-argument hasAttr passes an empty Any and so matches on the key alone; this
            // overload converts the Python value with ToAny and matches key and value.
            return OpPattern(self.hasAttr(std::move(key), ToAny(value)));
          },
          py::arg("key"), py::arg("value"),
          Doc("为算子添加属性模式，匹配键和值").param("key", "属性的键", "\t\t").param("value", "属性的值"))
      .def(
          "setConstraint",
          [](OpPattern& self, orvane::py::CallableArg<OpPredicate> cfunc) -> OpPattern& {
            // Unlike the other builders this returns the reference setConstraint gives back, with
            // kSelfOrCopy as policy; the Python callable becomes an OpPredicate labelled
            // constraint, which the docstring says returns True for an accepted operator.
            return self.setConstraint(std::move(cfunc).function("constraint"));
          },
          py::arg("cfunc"), kSelfOrCopy,
          Doc("描述算子的约束函数").param("cfunc", "算子的约束函数，该函数返回True表示符合约束"))
      .def(
          "onTarget",
          [](OpPattern& self, const py::type& target) {
            // target is a class whose type_key attribute supplies the key; a class without one
            // raises AttributeError before onTarget is called.
            std::string key = typeKeyOf(target);
            return OpPattern(self.onTarget(std::move(key)));
          },
          "描述算子的编译目标")
      .def(
          "__or__", [](const OpPattern& self, const OpPattern& other) { return OrPattern(self, other); },
          "或逻辑的操作符重载")
      .def(
          "__or__", [](const OpPattern& self, const OrPattern& other) { return OrPattern(self, other); },
          "或逻辑的操作符重载")
      .def_property_readonly(
          "op_type",
          [](const OpPattern& self) {
            // Copied into std::string values so Python gets a list of str, in the order the keys
            // were stored.
            std::vector<std::string> keys;
            for (const String& key : self->op_type) keys.push_back(key.str());
            return keys;
          },
          "算子的类型")
      .def_property_readonly(
          "attrs", [](const OpPattern& self) { return self->attrs; }, "算子的属性")
      .def_property_readonly(
          "inputs", [](const OpPattern& self) { return self->inputs; }, "算子的输入")
      .def_property_readonly(
          "target_type", [](const OpPattern& self) { return self->target_type; },
          "算子的编译目标类型")
      .def_property_readonly(
          "cfunc", [](const OpPattern& self) { return self->cfunc; }, "算子的约束函数");
  def_object_ref_common(cls);
}

void bindOptionalOpPattern(OptionalOpPatternClass& cls) {
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init([](const TypeKeyList& op_type) {
             return OptionalOpPattern(views(op_type));
           }),
           py::arg("op_type"), typeKeysDoc())
      .def(
          "__call__",
          [](OptionalOpPattern& self, Array<ValuePattern> inputs) {
            // Wrapping the result in OptionalOpPattern means Python receives an OptionalOpPattern
            // from the call.
            return OptionalOpPattern(self(std::move(inputs)));
          },
          py::arg("inputs"), callDoc());
  def_object_ref_common(cls);
}

void bindValuePattern(ValuePatternClass& cls) {
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init([](const OpPattern& op_pattern, uint64_t index, int64_t uses, const TensorType& dtype) {
             // index arrives as uint64_t, so a negative Python index fails conversion before
             // reaching here; uses keeps -1 as the any-count default, and dtype defaults to an
             // empty TensorType.
             return ValuePattern(op_pattern, static_cast<int64_t>(index), uses, dtype);
           }),
           py::arg("op_pattern"), py::arg("index"), py::arg("uses") = -1,
           py::arg("dtype") = TensorType(),
           Doc("构造函数")
               .param("op_pattern", "产生该Value的算子")
               .param("index", "该Value在算子输出中的索引位置", "\t\t")
               .param("uses", "使用该Value的Op数量，默认为-1，表示任意数量", "\t\t")
               .param("dtype", "该Value的数据类型", "\t\t"))
      // The any-cards entry of an input list is an empty value pattern.
      .def(py::init([](const AnycardsPattern&) { return ValuePattern(); }),
           "构造函数，从通配符构造")
      .def("hasUses", &ValuePattern::hasUses, py::arg("uses"),
           Doc("描述Value的使用次数").param("uses", "使用次数").ret("返回一个新的模式"))
      .def("hasDtype", &ValuePattern::hasDtype, py::arg("dtype"),
           Doc("描述Value的数据类型").param("dtype", "该Value的数据类型").ret("返回一个新的模式"))
      .def("isWildcard", &ValuePattern::isWildcard, "检查该模式是否是Wildcard")
      .def("isAnycards", &ValuePattern::isAnycards, "检查该模式是否是Anycards")
      .def_property_readonly(
          "op_pattern", [](const ValuePattern& self) { return self->op_pattern; }, "产生Value的算子")
      .def_property_readonly(
          "index", [](const ValuePattern& self) { return self->index; },
          "该Value在算子输出中的索引位置")
      .def_property_readonly(
          "uses", [](const ValuePattern& self) { return self->uses; },
          "使用该Value的Op数量，默认为-1，表示任意数量")
      .def_property_readonly(
          "dtype", [](const ValuePattern& self) { return self->dtype; }, "该Value的数据类型");
  def_object_ref_common(cls);
}

void bindOrPattern(OrPatternClass& cls) {
  // The __or__ overloads build the same node: a | b | c on OpPatterns gives OrPattern(OrPattern(a,
  // b), c), since the first | yields an OrPattern and the next uses its OrPattern-with-OpPattern
  // overload.
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init([](const Pattern& left, const Pattern& right) { return OrPattern(left, right); }),
           py::arg("letf"), py::arg("right"),
           Doc("构造函数").param("left", "左操作数").param("right", "右操作数"))
      .def(
          "__or__", [](const OrPattern& self, const OpPattern& other) { return OrPattern(self, other); },
          "或逻辑的操作符重载")
      .def(
          "__or__", [](const OrPattern& self, const OrPattern& other) { return OrPattern(self, other); },
          "或逻辑的操作符重载")
      .def_property_readonly(
          "left", [](const OrPattern& self) { return self->left; }, "左操作数")
      .def_property_readonly(
          "right", [](const OrPattern& self) { return self->right; }, "右操作数");
  def_object_ref_common(cls);
}

void bindFunctions(py::module_& m) {
  m.def("Wildcard", &Wildcard, "构造一个通配符模式，匹配任意一个输入");
  m.def("Anycards", &Anycards, "构造一个通配符模式，匹配任意数量输入");

  const char* is_op = "构造一个匹配算子的模式, 匹配指定的算子类型";
  const char* is_optional = "构造一个匹配可选算子的模式, 匹配指定的算子类型";
  const char* key_line = ":param type_key:\t算子类型字符串";
  const char* key_args_line = ":param args:\t\t算子输入列表或可变参数";
  const char* type_line = ":param type:\t算子类型";
  const char* args_line = ":param args:\t算子输入列表或可变参数";

  // pybind11 tries the four IsOp overloads in registration order: IsOp('conv', x) takes the str
  // form, IsOp(Conv, x) the class form, IsOp([Conv, Relu], x) the list form with both type keys,
  // and a call whose first argument fits none of these falls to the args-only form with no key.
  m.def(
      "IsOp",
      [](const std::string& type_key, const py::args& args) {
        return buildPattern<OpPattern>({type_key}, args);
      },
      py::arg("type_key"), functionDoc({is_op, key_line, key_args_line}));
  m.def(
      "IsOp",
      [](const py::type& type, const py::args& args) {
        return buildPattern<OpPattern>({typeKeyOf(type)}, args);
      },
      py::arg("type"), functionDoc({is_op, type_line, args_line}));
  m.def(
      "IsOp",
      [](const ClassList& type, const py::args& args) {
        std::vector<std::string> keys;
        // Each class must carry type_key; keys keep list order, so [A, B] gives A's key, then B's.
        for (const py::type& cls : type) keys.push_back(typeKeyOf(cls));
        return buildPattern<OpPattern>(keys, args);
      },
      py::arg("type"), functionDoc({is_op, type_line, args_line}));
  m.def(
      "IsOp", [](const py::args& args) { return buildPattern<OpPattern>({}, args); },
      functionDoc({is_op, args_line}));

  // IsOptionalOp offers the str, class and args-only forms, tried in that order; it has no
  // list-of-classes form.
  m.def(
      "IsOptionalOp",
      [](const std::string& type_key, const py::args& args) {
        return buildPattern<OptionalOpPattern>({type_key}, args);
      },
      py::arg("type_key"), functionDoc({is_optional, key_line, key_args_line}));
  m.def(
      "IsOptionalOp",
      [](const py::type& type, const py::args& args) {
        return buildPattern<OptionalOpPattern>({typeKeyOf(type)}, args);
      },
      py::arg("type"), functionDoc({is_optional, type_line, args_line}));
  m.def(
      "IsOptionalOp",
      [](const py::args& args) { return buildPattern<OptionalOpPattern>({}, args); },
      functionDoc({is_optional, args_line}));

  // Returns its argument unchanged as a bool, so a constraint can write return PATTERN_REQUIRE(x >
  // 0) and get the comparison's truth value.
  m.def(
      "PATTERN_REQUIRE", [](bool expr) { return expr; }, py::arg("expr"), "算子约束辅助函数");
}

}  // namespace

void bind_pattern(py::module_& m) {
  // Every class exists before any member is added, so signatures name the
  // Python classes.
  PatternClass pattern(m, "Pattern", "表示模式匹配的基类");
  AttrPatternClass attr(m, "AttrPattern", "表示匹配算子属性的模式");
  // OpPattern alone takes collectsCallables, with constraintCallables reporting its cfunc.
  OpPatternClass op(m, "OpPattern", "表示匹配算子的模式",
                    orvane::py::collectsCallables<OpPatternNode, &constraintCallables>());
  OptionalOpPatternClass optional(m, "OptionalOpPattern", "表示匹配可选算子的模式");
  AnycardsPatternClass anycards(m, "AnycardsPattern", "表示模式匹配的通配符");
  ValuePatternClass value(m, "ValuePattern", "表示匹配算子输入的模式");
  OrPatternClass either(m, "OrPattern", "表示模式匹配中的或逻辑");

  pattern.def(py::init<>(), "默认构造函数");
  // Pattern gets only a default constructor and the common members in kNo mode; the subclasses
  // below use the default mode.
  def_object_ref_common<WithInit::kNo>(pattern);
  bindAttrPattern(attr);
  bindOpPattern(op);
  bindOptionalOpPattern(optional);
  anycards.def(py::init<>(), "默认构造函数");
  def_object_ref_common(anycards);
  bindValuePattern(value);
  // Registered after bindValuePattern defines the AnycardsPattern constructor, which pybind11
  // calls when an argument typed ValuePattern receives an AnycardsPattern.
  py::implicitly_convertible<AnycardsPattern, ValuePattern>();
  bindOrPattern(either);
  bindFunctions(m);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane
