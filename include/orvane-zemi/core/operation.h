// Operations: the nodes of a network. OperationNode holds what every operator
// has (id, name, inputs, outputs, compile target, tags); an operator class adds
// its attributes through one declaration (reflection.h) and gets every
// attribute operation from OpNodeBase.
//
//   class CosNode : public OpNodeBase<CosNode, IsActivate> {};
//   class Cos : public OpBase<Cos, CosNode> { public: using OpBase::OpBase; Cos(Value x); };
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "orvane-zemi/base/any.h"
#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/map.h"
#include "orvane-zemi/base/optional.h"
#include "orvane-zemi/base/string.h"
#include "orvane-zemi/core/attrs.h"
#include "orvane-zemi/core/compile_target.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/reflection.h"

namespace orvane {
namespace zemi {

class Operation;

class OperationNode : public NodeBase<OperationNode, Node> {
 public:
  int64_t op_id = -1;
  std::string name;
  Array<Value> inputs;
  Array<Value> outputs;
  CompileTarget compile_target;
  Map<String, ObjectRef> tags;
  // Groups of ids kept by the library's passes; merged by the reduce.
  std::map<int64_t, std::set<int64_t>> groups;
  // The network the operation is bound to (not owning; the network clears it).
  NetworkNode* network = nullptr;

  ~OperationNode() override;
  // A copy is bound to no network.
  OperationNode(const OperationNode& other);

  // The OperationNode part of accept: op_id, name, inputs, outputs,
  // compile_target, tags.
  void accept(AttrVisitor* visitor) override;
  // The OperationNode part of the reduce: merges `groups` into the other node,
  // then compares op_id, name, inputs, outputs, compile_target and tags.
  bool reduceFields(const Node* other, ReduceVisitor* visitor) const;
  std::string toText() const override;

  // Attribute operations; OpNodeBase generates them from the class's
  // attribute list.
  virtual bool hasAttr(std::string_view key, const Any& value) const { return false; }
  virtual Any getAttr(std::string_view key) const { return Any(); }
  virtual std::map<std::string_view, Any> attrs() const { return {}; }
  virtual Array<ObjectRef> paramsAttrs(bool is_defined) const { return NoParamsAttrs(); }
  // One shared empty array (copied on a write, like every array).
  static const Array<ObjectRef>& NoParamsAttrs();
  // Sets an attribute from a value of exactly the field's type.
  virtual void setAttr(std::string_view key, const Any& value);
  virtual void loadAttrs(const std::unordered_map<std::string_view, Any>& values) {}
  virtual Array<AttrFieldInfo> listFieldInfo() const { return Array<AttrFieldInfo>(); }
  virtual void checkBound() const {}
  virtual void checkNull() const {}
  // Checks inputs, outputs and, where a type-inference function is registered,
  // that the outputs' types are the inferred ones.
  virtual void validate() const;
  virtual bool isActivate() const { return false; }
  // Sets an attribute from a value converted losslessly to the field's type
  // (an int to a bool, enumeration or narrower integer where it fits, a
  // handle to the field's class when its node is of that class).
  virtual void assignAttr(std::string_view key, const Any& value) { setAttr(key, value); }

 protected:
  OperationNode() = default;
};

// Trait of the activation operators: OpNodeBase<XNode, IsActivate>.
struct IsActivate {};

namespace detail {

template <typename T>
struct IsHandleArray : std::false_type {};
template <typename E>
struct IsHandleArray<Array<E>> : std::is_base_of<ObjectRef, E> {};

// Whether every element of a handle array is of the array's element class
// (null elements fit); other handles fit as they are.
template <typename T>
bool elementsFit(const ObjectRef& handle) {
  if constexpr (IsHandleArray<T>::value) {
    using E = typename T::value_type;
    for (const ObjectRef& item : UncheckedCast<Array<ObjectRef>>(handle)) {
      if (item.defined() && !item.isInstance<typename E::ContainerType>()) return false;
    }
  }
  return true;
}

// Converts `value` losslessly to T; nullopt when it cannot.
template <typename T>
std::optional<T> coerceAttrValue(const Any& value) {
  const AnyNode* node = value.getAnyNode();
  if (auto exact = tryAnyCast<T>(node)) return exact;
  std::optional<int64_t> as_int;
  if (auto v = tryAnyCast<int64_t>(node)) as_int = *v;
  if (auto v = tryAnyCast<int32_t>(node)) as_int = *v;
  if (auto v = tryAnyCast<bool>(node)) as_int = *v ? 1 : 0;
  if (auto v = tryAnyCast<uint64_t>(node)) {
    if (*v <= static_cast<uint64_t>(INT64_MAX)) as_int = static_cast<int64_t>(*v);
  }
  if constexpr (std::is_same_v<T, int64_t>) {
    return as_int;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (as_int && (*as_int == 0 || *as_int == 1)) return *as_int == 1;
  } else if constexpr (std::is_same_v<T, float>) {
    if (auto d = tryAnyCast<double>(node)) {
      if (static_cast<double>(static_cast<float>(*d)) == *d) return static_cast<float>(*d);
    }
    if (as_int && *as_int >= -(int64_t{1} << 24) && *as_int <= (int64_t{1} << 24)) {
      return static_cast<float>(*as_int);
    }
  } else if constexpr (std::is_enum_v<T>) {
    if (as_int) {
      for (const EnumEntry& entry : EnumTable<T>::kEntries) {
        if (entry.value == *as_int) return static_cast<T>(*as_int);
      }
    }
    if (auto text = tryAnyCast<std::string>(node)) {
      if (const EnumEntry* entry = findEnumEntry<T>(*text)) return static_cast<T>(entry->value);
    }
  } else if constexpr (std::is_base_of_v<ObjectRef, T>) {
    if (node->held_handle.defined() || tryAnyCast<ObjectRef>(node)) {
      ObjectRef handle = node->held_handle.defined() ? node->held_handle : *tryAnyCast<ObjectRef>(node);
      if (handle.isInstance<typename T::ContainerType>() && elementsFit<T>(handle)) {
        return UncheckedCast<T>(handle);
      }
    }
  }
  return std::nullopt;
}

}  // namespace detail

// Operator node template: the attribute operations of XNode come from its
// attribute list; with the IsActivate trait the node is an activation.
template <typename XNode, typename Trait = void>
class OpNodeBase : public ReflectedNodeBase<XNode, OperationNode> {
 public:
  OpNodeBase() { this->compile_target = MakeHostTarget(); }
  OpNodeBase(const OpNodeBase&) = default;

  // An operator's own attributes come before the fields every operation has.
  void accept(AttrVisitor* visitor) override {
    Reflect<XNode>::accept(self(), visitor);
    OperationNode::accept(visitor);
  }

  bool hasAttr(std::string_view key, const Any& value) const override {
    return Reflect<XNode>::hasAttr(self(), key, value);
  }
  Any getAttr(std::string_view key) const override { return Reflect<XNode>::getAttr(self(), key); }
  std::map<std::string_view, Any> attrs() const override { return Reflect<XNode>::attrs(self()); }
  Array<ObjectRef> paramsAttrs(bool is_defined) const override {
    // The lookups of a network ask every operation: a class that declares no
    // parameter field answers with one shared empty array.
    static const bool declares_params = [] {
      bool found = false;
      detail::forEachAttr<XNode>([&](const auto& attr) {
        using T = typename std::decay_t<decltype(attr)>::Type;
        found = found || detail::IsParamsHandle<T>::value || detail::IsOptionalParams<T>::value;
      });
      return found;
    }();
    if (!declares_params) return OperationNode::NoParamsAttrs();
    return Reflect<XNode>::paramsAttrs(self(), is_defined);
  }
  void setAttr(std::string_view key, const Any& value) override {
    Reflect<XNode>::setAttr(self(), key, value);
  }
  void loadAttrs(const std::unordered_map<std::string_view, Any>& values) override {
    Reflect<XNode>::loadAttrs(self(), values);
  }
  Array<AttrFieldInfo> listFieldInfo() const override { return Reflect<XNode>::listFieldInfo(); }
  void checkBound() const override { Reflect<XNode>::checkBound(self()); }
  bool isActivate() const override { return std::is_same_v<Trait, IsActivate>; }

  void assignAttr(std::string_view key, const Any& value) override {
    bool done = false;
    detail::forEachAttr<XNode>([&](const auto& attr) {
      using T = typename std::decay_t<decltype(attr)>::Type;
      if (done || attr.name != key) return;
      if (std::optional<T> converted = detail::coerceAttrValue<T>(value)) {
        StoreField(self().*(attr.field), std::move(*converted));
        done = true;
      }
    });
    if (!done) setAttr(key, value);  // reports the mismatch or the unknown key
  }

 private:
  XNode& self() { return static_cast<XNode&>(*this); }
  const XNode& self() const { return static_cast<const XNode&>(*this); }
};

// The most outputs one operation may have. Type inference refuses an
// operation that would get more (an Unstack over a larger extent, a Split into
// more sections) before it builds a type for any of them, so a small file
// cannot make it build millions. connectInput fills no more input places
// than this either.
constexpr std::size_t kMaxOperationOutputs = 65536;

// Computes the output types of an operation from its inputs and attributes.
using TypeInferFunc = std::function<Array<TensorType>(const Operation& op)>;
// The check of an operator class's nodes: raises Error with the rule broken
// (without the class, which the caller names) when a node breaks what the
// class's constructors make sure of.
using OperationCheck = std::function<void(const OperationNode& node)>;
// Makes an operation of a class registered by name (Operation::Create).
using OperationCreator = std::function<Operation()>;

class Operation : public VirtualBase<Operation, Handle, OperationNode> {
 public:
  using VirtualBase::VirtualBase;
  Operation() noexcept = default;

  Array<Value> nonParamsInputs() const;
  Array<Value> paramsInputs() const;
  // Output `index` (negative counts from the back).
  Value operator[](int64_t index) const;
  // validate(), its Error naming the operation (class, id, name): what
  // computes from the declared output types calls it (or
  // NetworkBase::checkTypes) first.
  void checkTypes() const;
  // Error when type inference refuses the operation, connected and every
  // input of which is typed, as it refuses it in a constructor (the rules that
  // weigh the attributes against the input types: an axis the input does not
  // have, a window wider than its padded input); nothing otherwise, or when
  // the class has no inference. The outputs are not compared (checkTypes).
  void checkRules() const;

  Operation& setCompileTarget(CompileTarget target);
  Operation& setTag(const std::string& key, ObjectRef value);
  Optional<ObjectRef> getTag(const std::string& key) const;
  bool removeTag(const std::string& key);

  Operation& addInput(Value v);
  Operation& removeInputById(int64_t v_id);
  Operation& setInput(int64_t index, Value v);
  // `index` is the position the value takes (0 into an empty list).
  Operation& insertInput(int64_t index, Value v);
  Operation& replaceInput(Value old_input, Value new_input);
  // Makes `v` input `index`, growing the input list with empty slots if needed.
  void connectInput(int64_t index, const Value& v);
  Operation& setInputs(Array<Value> inputs);
  Operation& clearInputs();
  // Positions at which the value is an input; Error when it is none.
  std::set<int64_t> getInputIndex(const Value& v) const;
  std::set<int64_t> getInputIndex(int64_t v_id) const;

  // The outputs, made from the registered type-inference function when there
  // are none yet (or always, with `override`).
  Array<Value> inferResults(bool override = false);
  // The outputs, made from the given types.
  Array<Value> inferResults(const Array<TensorType>& dtypes, bool override = false);
  Operation& setOutputs(Array<Value> outputs);
  Operation& setOutput(int64_t index, Value v);

  Operation& setName(std::string name);
  Operation& setId(int64_t op_id);

  // Producers of the inputs, in input order, each once.
  Array<Operation> producers(bool with_params = false) const;

  // The network the operation is bound to (an empty handle when none).
  Network network() const;
  // Neighbours in the network's execution order; empty handles at the ends
  // and for an operation bound to no network.
  Operation preOp() const;
  Operation nextOp() const;
  // The network's operations that read the outputs, each once (in execution
  // order when `sorted`); empty for an operation bound to no network.
  Array<Operation> consumers(bool sorted = false) const;

  // Sets an attribute, converting the value losslessly to the field's type.
  void setAttr(const std::string& key, Any value);

  // An operation of the class registered under `name`; loads `dll_file`
  // first when it is not empty (its registrations join the registry).
  static Operation Create(const std::string& name, const std::string& dll_file);
  // The three registries below are filled while libraries load (the
  // ORVANE_REGISTER_* macros), where nothing may throw: each keeps the first
  // registration of a key and answers false for a later one, which
  // LoadProblems lists.
  static bool RegisterCreator(const std::string& name, OperationCreator creator) noexcept;

  // Default nodes by type key, for readers of network files, with the check
  // of the class's nodes, which network files' operations pass as the
  // constructors' do. The key of a class network files may name
  // (RegisterObjectNodeType) is refused, and so is a class without a check
  // (both noted).
  static bool RegisterNodeType(std::string_view type_key, std::function<Operation()> make,
                               OperationCheck check) noexcept;
  // A new default node of the class with that type key; Error when unknown.
  static Operation MakeByTypeKey(std::string_view type_key);
  // The maker and the check registered under `type_key` (they stay valid for
  // the process); Error for an unknown key. For a caller that makes or
  // checks many of one class.
  static const std::function<Operation()>& NodeTypeMaker(std::string_view type_key);
  static const OperationCheck& NodeTypeCheck(std::string_view type_key);
  // The check of the operation's class (NodeTypeCheck): its inputs and
  // outputs as the class's constructors give them, and the rules of its
  // attributes that hold whatever shapes its inputs have. Error "<type key>:
  // <rule>" when it fails. Every constructor calls it on the operation it
  // made, the network file readers on every operation a file makes.
  void checkNode() const;
  // Error when a network file could not hold the operation: a reader would
  // refuse it. The lower bounds its attributes declare (checkBound, which
  // constructors and setters do not ask), the check of its class (`check`,
  // NodeTypeCheck of its type key unless given) and, its inputs typed, the
  // rules of its type inference (checkRules), each with its own words. Both
  // readers ask it of every operation a file makes, and a network's
  // validation of every operation it holds, so what is saved loads back.
  // `rules` false leaves out the rules, for a caller that infers the
  // operation's types anyway (which meets them).
  void checkLoadable() const;
  void checkLoadable(const OperationCheck& check, bool rules = true) const;
  // The type keys of every registered node class.
  static std::vector<std::string> NodeTypeKeys();

  // Type inference, keyed by the node's type key.
  static bool RegisterTypeInfer(std::string_view type_key, TypeInferFunc func) noexcept;
  static const TypeInferFunc* FindTypeInfer(std::string_view type_key);
  // What the three registries turned away while libraries loaded, one line each.
  static std::vector<std::string> LoadProblems();

  // Binds `v` as output `index` of this operation.
  void bindOutput(Value& v, uint64_t index) const;
};

// Handle template of an operator class X over XNode.
template <typename X, typename XNode>
class OpBase : public HandleBase<X, Operation, XNode> {
 public:
  using HandleBase<X, Operation, XNode>::HandleBase;
  OpBase() noexcept = default;

 protected:
  // A new node whose inputs are `inputs`.
  static X withInputs(Array<Value> inputs) {
    X op = MakeHandle<X>();
    op.setInputs(std::move(inputs));
    return op;
  }
};

// Registers at load time: a type-inference function for XNode.
#define ORVANE_REGISTER_TYPE_INFER(XNode, func)                                              \
  static const bool ORVANE_CONCAT_(orvane_type_infer_, __COUNTER__) = [] {                     \
    ::orvane::zemi::Operation::RegisterTypeInfer(::orvane::zemi::TypeKeyOf<XNode>(), func); \
    return true;                                                                            \
  }()

// Registers at load time: an operation class creatable by name.
#define ORVANE_REGISTER_OPERATION(name, creator)                                    \
  static const bool ORVANE_CONCAT_(orvane_op_creator_, __COUNTER__) = [] {            \
    ::orvane::zemi::Operation::RegisterCreator(name, creator);                     \
    return true;                                                                   \
  }()

namespace detail {

// Converts only to `const XNode&`: the one overload of checkNode a call with
// it takes is XNode's own, never one of a base class.
template <typename XNode>
struct Exactly {
  const XNode& node;
  template <typename T, typename = std::enable_if_t<std::is_same_v<T, XNode>>>
  operator const T&() const {  // NOLINT
    return node;
  }
};

}  // namespace detail

// The check of operator node class XNode: `void checkNode(const XNode&)`,
// declared in the namespace of XNode or in orvane::zemi::detail before the
// class registers (the library's classes: in their family's source). It
// raises Error with the rule broken. A class without an overload of its own
// does not compile here: "no matching function for call to checkNode(...
// Exactly<XNode>)".
template <typename XNode>
OperationCheck OperationCheckOf() {
  return [](const OperationNode& node) {
    checkNode(detail::Exactly<XNode>{static_cast<const XNode&>(node)});
  };
}

// Makes operator node class XNode creatable by its type key, with its check.
template <typename XNode>
bool RegisterOpNode() {
  return Operation::RegisterNodeType(TypeKeyOf<XNode>(), [] { return Operation(new XNode()); },
                                     OperationCheckOf<XNode>());
}

// Registers at load time: operator node class XNode, creatable by its type key.
#define ORVANE_REGISTER_OP_NODE(XNode) \
  static const bool ORVANE_CONCAT_(orvane_op_node_, __COUNTER__) = ::orvane::zemi::RegisterOpNode<XNode>()

// Makes operator node class XNode creatable by its type key and gives it its
// type inference: the one registration of a computable operator class.
template <typename XNode>
bool RegisterOp(TypeInferFunc infer) {
  const bool made = RegisterOpNode<XNode>();
  return Operation::RegisterTypeInfer(TypeKeyOf<XNode>(), std::move(infer)) && made;
}

// Registers at load time: operator node class XNode with its type inference.
#define ORVANE_REGISTER_OP(XNode, ...) \
  static const bool ORVANE_CONCAT_(orvane_op_, __COUNTER__) = ::orvane::zemi::RegisterOp<XNode>(__VA_ARGS__)

#define ORVANE_CONCAT_IMPL_(a, b) a##b
#define ORVANE_CONCAT_(a, b) ORVANE_CONCAT_IMPL_(a, b)

// ---------------------------------------------------------------------------
// The boundary operators of a network.

class InputNode : public OpNodeBase<InputNode> {};
class OutputNode : public OpNodeBase<OutputNode> {};

class Input : public OpBase<Input, InputNode> {
 public:
  using OpBase::OpBase;
  Input() noexcept = default;
  // One output value per type.
  explicit Input(const Array<TensorType>& dtypes);
};

class Output : public OpBase<Output, OutputNode> {
 public:
  using OpBase::OpBase;
  Output() noexcept = default;
  // The values become the inputs.
  explicit Output(Array<Value> values);
};

}  // namespace zemi
}  // namespace orvane
