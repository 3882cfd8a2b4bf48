#include "orvane-zemi/core/operation.h"

#include <dlfcn.h>

#include "network_internal.h"
#include "ops/op_checks.h"
#include "orvane-utils/files.h"
#include "orvane-utils/registry.h"
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/core/quantized_type.h"

namespace orvane {
namespace zemi {

namespace {

// Never destroyed: libraries may register while the process exits.
Registry<TypeInferFunc>& typeInfers() {
  static auto* registry = new Registry<TypeInferFunc>("a type inference", "type key");
  return *registry;
}

// An operator node class: its default node and the check of its nodes.
struct NodeType {
  std::function<Operation()> make;
  OperationCheck check;
};

Registry<NodeType>& nodeTypes() {
  static auto* registry = new Registry<NodeType>("an operator node class", "type key");
  return *registry;
}

Registry<OperationCreator>& creators() {
  static auto* registry = new Registry<OperationCreator>("an operation", "name");
  return *registry;
}

// Whether a declared layout agrees with the one inference derives. A layout
// inference leaves empty derives nothing to disagree with; else the declared
// one has as many axes, each the inferred axis or any axis where inference
// leaves it unnamed ("*": it cannot know what a network calls it). A type
// declaring no layout reads as one naming no axis.
bool layoutsAgree(const TensorType& actual, const TensorType& inferred) {
  const Layout& derived = inferred->layout;
  if (!derived.defined()) return true;
  const Layout& declared = actual->layout;
  if (!declared.defined()) return derived.isDefault();
  const Array<AxisName>& want = derived->axis_names;
  const Array<AxisName>& have = declared->axis_names;
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const AxisName& axis = want[i];
    if (axis.defined() && axis->name == "*") continue;
    if (!(have[i] == axis)) return false;
  }
  return true;
}

// Whether an output is of the type inference derives: shape, element and
// layout (as layoutsAgree reads it).
bool sameTensorType(const TensorType& a, const TensorType& b) {
  if (!a.defined() || !b.defined()) return a.defined() == b.defined();
  if (a->shape.toVector() != b->shape.toVector() || !layoutsAgree(a, b)) return false;
  if (a->element_dtype.defined() != b->element_dtype.defined()) return false;
  return !a->element_dtype.defined() || a->element_dtype.sameType(b->element_dtype);
}

// Whether an output fits the type inference derives up to quantization. A
// quantized output's scales, zero points and storage type are the
// quantizer's to choose (mixed precision stores an operation's result in
// another width than its inputs), so it must agree in shape, layout and kind
// of element only: the inferred quantized element's class and expressed type,
// or the inferred float type it stands for. A float output may hold the real
// values of an inferred quantized element (of its expressed type).
bool quantizedFits(const TensorType& actual, const TensorType& inferred) {
  if (!actual.defined() || !inferred.defined()) return false;
  if (actual->shape.toVector() != inferred->shape.toVector() || !layoutsAgree(actual, inferred)) return false;
  const ScalarType mine = actual->element_dtype, derived = inferred->element_dtype;
  if (!mine.defined() || !derived.defined()) return false;
  const BaseQuantizedType q = Downcast<BaseQuantizedType>(mine), d = Downcast<BaseQuantizedType>(derived);
  if (d.defined() && !d->expressed_dtype.defined()) return false;
  if (!q.defined()) return d.defined() && mine.isInstance<FloatTypeNode>() && mine.sameType(d->expressed_dtype);
  if (!q->storage_dtype.defined() || !q->expressed_dtype.defined()) return false;
  if (d.defined()) return q->typeKey() == d->typeKey() && q->expressed_dtype.sameType(d->expressed_dtype);
  return derived.isInstance<FloatTypeNode>() && q->expressed_dtype.sameType(derived);
}

// The types `infer` derives for `op`; what it builds on the way is no edit.
Array<TensorType> inferTypes(const TypeInferFunc& infer, const Operation& op) {
  const UncountedEdits building;
  return infer(op);
}

std::string typeText(const TensorType& t) { return t.defined() ? t.toString() : "untyped"; }

// Why output `index` does not fit: both types, or, where their texts read
// the same, the part that differs.
std::string mismatchText(std::string_view op, size_t index, const TensorType& actual,
                         const TensorType& inferred) {
  const std::string a = typeText(actual), b = typeText(inferred);
  if (a != b) return fmt::format("{}: output {} is {}, but {} is inferred", op, index, a, b);
  std::string part = "element type parameters";
  if (!layoutsAgree(actual, inferred)) part = "layout";
  return fmt::format("{}: output {} is {}, which differs from the inferred type in its {}", op, index, a,
                     part);
}

}  // namespace

// ---------------------------------------------------------------------------
// OperationNode

OperationNode::OperationNode(const OperationNode& other)
    : NodeBase<OperationNode, Node>(other),
      op_id(other.op_id),
      name(other.name),
      inputs(other.inputs),
      outputs(other.outputs),
      compile_target(other.compile_target),
      tags(other.tags),
      groups(other.groups),
      network(nullptr) {}

OperationNode::~OperationNode() {
  for (Value v : outputs) {
    if (v.defined() && v.get()->producer == this) v.get()->producer = nullptr;
  }
}

void OperationNode::accept(AttrVisitor* visitor) {
  visitor->visit("op_id", &op_id);
  visitor->visit("name", &name, "");
  // Type names made once: every read and write of a network visits them.
  visitor->visit("inputs", static_cast<ObjectRef*>(&inputs), TypeName<Array<Value>>());
  visitor->visit("outputs", static_cast<ObjectRef*>(&outputs),
                 TypeName<Array<Value>>());
  visitor->visit("compile_target", static_cast<ObjectRef*>(&compile_target),
                 TypeName<CompileTarget>());
  visitor->visit("tags", static_cast<ObjectRef*>(&tags),
                 TypeName<Map<String, ObjectRef>>());
}

bool OperationNode::reduceFields(const Node* other, ReduceVisitor* visitor) const {
  const auto* that = dynamic_cast<const OperationNode*>(other);
  if (that == nullptr) return false;
  auto* target = const_cast<OperationNode*>(that);
  for (const auto& entry : groups) target->groups[entry.first] = entry.second;
  return visitor->reduce(&op_id, &that->op_id) && visitor->reduce(&name, &that->name) &&
         visitor->reduce(static_cast<const ObjectRef*>(&inputs),
                         static_cast<const ObjectRef*>(&that->inputs)) &&
         visitor->reduce(static_cast<const ObjectRef*>(&outputs),
                         static_cast<const ObjectRef*>(&that->outputs)) &&
         visitor->reduce(static_cast<const ObjectRef*>(&compile_target),
                         static_cast<const ObjectRef*>(&that->compile_target)) &&
         visitor->reduce(static_cast<const ObjectRef*>(&tags),
                         static_cast<const ObjectRef*>(&that->tags));
}

std::string OperationNode::toText() const {
  std::string text = fmt::format("{}(id={}", typeKey(), op_id);
  if (!name.empty()) text += fmt::format(", name={}", name);
  return text + ")";
}

void OperationNode::setAttr(std::string_view key, const Any&) {
  struct {
    bool _exist = false;
  } visitor;
  ORVANE_CHECK(visitor._exist, "attr key: {} does not exist!", key);
}

const Array<ObjectRef>& OperationNode::NoParamsAttrs() {
  static const Array<ObjectRef> none;
  return none;
}

void OperationNode::validate() const {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ORVANE_CHECK(inputs[i].defined(), "{}: input {} is empty", typeKey(), i);
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    ORVANE_CHECK(outputs[i].defined(), "{}: output {} is empty", typeKey(), i);
  }
  const TypeInferFunc* infer = Operation::FindTypeInfer(typeKey());
  if (infer == nullptr) return;
  for (Value v : inputs) {
    if (!v->dtype.defined()) return;  // nothing to check against yet
  }
  Operation self(const_cast<OperationNode*>(this), /*borrowed=*/true);
  Array<TensorType> expected = inferTypes(*infer, self);
  ORVANE_CHECK(expected.size() == outputs.size(), "{}: {} outputs, but {} are inferred", typeKey(),
               outputs.size(), expected.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    TensorType actual = Downcast<TensorType>(outputs[i]->dtype);
    ORVANE_CHECK(sameTensorType(actual, expected[i]) || quantizedFits(actual, expected[i]), "{}",
                 mismatchText(typeKey(), i, actual, expected[i]));
  }
}

void Operation::checkRules() const {
  const OperationNode* node = operator->();
  const TypeInferFunc* infer = FindTypeInfer(node->typeKey());
  if (infer != nullptr && detail::RulesApply(*node)) (void)inferTypes(*infer, *this);
}

// ---------------------------------------------------------------------------
// Operation

namespace {

// Tells the network `node` is bound to that its inputs, outputs or parameter
// attributes changed, so its lookups take the edit in; and the checks of
// declared types that they may have changed (bound or not).
void noteEdit(const OperationNode* node, bool connections = true) {
  CountEdit();
  if (node->network != nullptr) node->network->noteEdited(node, connections);
}

}  // namespace

Array<Value> Operation::nonParamsInputs() const {
  Array<Value> result;
  for (Value v : (*this)->inputs) {
    if (!v.defined() || !v.isParams()) result.push_back(v);
  }
  return result;
}

Array<Value> Operation::paramsInputs() const {
  Array<Value> result;
  for (Value v : (*this)->inputs) {
    if (v.defined() && v.isParams()) result.push_back(v);
  }
  return result;
}

Value Operation::operator[](int64_t index) const { return (*this)->outputs[index]; }

void Operation::checkTypes() const {
  const OperationNode* node = operator->();
  try {
    node->validate();
  } catch (const Error& error) {
    // The report without its check line, after the operation it is about.
    std::string text = error.message();
    const std::string own = fmt::format("{}: ", node->typeKey());  // named here already
    if (text.rfind(own, 0) == 0) text.erase(0, own.size());
    ORVANE_THROW("operation {} does not agree with type inference: {}", node->toText(), text);
  }
}

Operation& Operation::setCompileTarget(CompileTarget target) {
  (*this)->compile_target = std::move(target);
  CountEdit();
  return *this;
}

Operation& Operation::setTag(const std::string& key, ObjectRef value) {
  (*this)->tags.set(String(key), std::move(value));
  CountEdit();
  return *this;
}

Optional<ObjectRef> Operation::getTag(const std::string& key) const {
  return (*this)->tags.find(String(key));
}

bool Operation::removeTag(const std::string& key) {
  if ((*this)->tags.erase(String(key)) == 0) return false;
  CountEdit();
  return true;
}

Operation& Operation::addInput(Value v) {
  (*this)->inputs.push_back(std::move(v));
  noteEdit(get());
  return *this;
}

Operation& Operation::removeInputById(int64_t v_id) {
  OperationNode* node = operator->();
  Array<Value> kept;
  for (Value v : node->inputs) {
    if (!v.defined() || v->v_id != v_id) kept.push_back(v);
  }
  node->inputs = kept;
  noteEdit(node);
  return *this;
}

Operation& Operation::setInput(int64_t index, Value v) {
  (*this)->inputs.set(index, std::move(v));
  noteEdit(get());
  return *this;
}

Operation& Operation::insertInput(int64_t index, Value v) {
  OperationNode* node = operator->();
  const auto size = static_cast<int64_t>(node->inputs.size());
  ORVANE_CHECK(0 <= index && index <= size, "insert position {} out of range [0, {}]", index, size);
  std::vector<Value> items = node->inputs.toVector();
  items.insert(items.begin() + index, std::move(v));
  node->inputs = Array<Value>(items);
  noteEdit(node);
  return *this;
}

Operation& Operation::replaceInput(Value old_input, Value new_input) {
  OperationNode* node = operator->();
  bool found = false;
  for (std::size_t i = 0; i < node->inputs.size(); ++i) {
    if (node->inputs[i].same_as(old_input)) {
      node->inputs.set(i, new_input);
      found = true;
    }
  }
  if (found) noteEdit(node);
  ORVANE_CHECK(found, "value {} is not an input of {}", old_input.defined() ? old_input->v_id : -1,
               node->toText());
  return *this;
}

void Operation::connectInput(int64_t index, const Value& v) {
  OperationNode* node = operator->();
  ORVANE_CHECK(index >= 0, "input index {} is negative", index);
  // Places up to the index are filled with empty inputs: as many as an
  // operation may have outputs at most, so a stray index cannot exhaust memory.
  const auto size = static_cast<int64_t>(node->inputs.size());
  ORVANE_CHECK(index < size || index < static_cast<int64_t>(kMaxOperationOutputs),
               "input index {} is out of range: {} has {} inputs, and connectInput appends empty ones "
               "up to index {} at most",
               index, node->toText(), size, kMaxOperationOutputs - 1);
  while (static_cast<int64_t>(node->inputs.size()) <= index) node->inputs.push_back(Value());
  node->inputs.set(index, v);
  noteEdit(node);
}

Operation& Operation::setInputs(Array<Value> inputs) {
  (*this)->inputs = std::move(inputs);
  noteEdit(get());
  return *this;
}

Operation& Operation::clearInputs() {
  (*this)->inputs = Array<Value>();
  noteEdit(get());
  return *this;
}

std::set<int64_t> Operation::getInputIndex(const Value& v) const {
  std::set<int64_t> result;
  const Array<Value>& inputs = (*this)->inputs;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].defined() && inputs[i].same_as(v)) result.insert(static_cast<int64_t>(i));
  }
  ORVANE_CHECK(!result.empty(), "value {} is not an input of {}", v.defined() ? v->v_id : -1,
               (*this)->toText());
  return result;
}

std::set<int64_t> Operation::getInputIndex(int64_t v_id) const {
  std::set<int64_t> result;
  const Array<Value>& inputs = (*this)->inputs;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].defined() && inputs[i]->v_id == v_id) result.insert(static_cast<int64_t>(i));
  }
  ORVANE_CHECK(!result.empty(), "no input of {} has the id {}", (*this)->toText(), v_id);
  return result;
}

void Operation::bindOutput(Value& v, uint64_t index) const {
  if (!v.defined()) return;
  v.get()->producer = get();
  v.get()->producer_index = index;
}

Array<Value> Operation::inferResults(bool override) {
  OperationNode* node = operator->();
  if (node->outputs.size() != 0 && !override) return node->outputs;
  const TypeInferFunc* infer = FindTypeInfer(node->typeKey());
  ORVANE_CHECK(infer != nullptr, "no type inference function is registered for {}{}",
               node->typeKey(), typeInfers().problemsNote());
  Array<TensorType> types = inferTypes(*infer, *this);
  return inferResults(types, true);
}

Array<Value> Operation::inferResults(const Array<TensorType>& dtypes, bool override) {
  OperationNode* node = operator->();
  if (node->outputs.size() != 0 && !override) return node->outputs;
  ORVANE_CHECK(dtypes.size() <= kMaxOperationOutputs, "{}: {} outputs are more than {}",
               node->typeKey(), dtypes.size(), kMaxOperationOutputs);
  if (node->outputs.size() == dtypes.size()) {
    // Keep the values (their ids and uses); only their types change.
    for (std::size_t i = 0; i < dtypes.size(); ++i) {
      Value v = node->outputs[i];
      if (v.defined()) {
        v.setDType(dtypes[i]);
      } else {
        v = Value("", dtypes[i], HostMem::Create());
        bindOutput(v, i);
        node->outputs.set(i, v);
        noteEdit(node);
      }
    }
    return node->outputs;
  }
  std::vector<Value> made;
  for (std::size_t i = 0; i < dtypes.size(); ++i) {
    std::string name = node->name.empty() ? std::string() : fmt::format("{}:{}", node->name, i);
    made.emplace_back(std::move(name), dtypes[i], HostMem::Create());
  }
  setOutputs(Array<Value>(made));
  return node->outputs;
}

Operation& Operation::setOutputs(Array<Value> outputs) {
  OperationNode* node = operator->();
  for (Value old : node->outputs) {
    if (old.defined() && old.get()->producer == node) old.get()->producer = nullptr;
  }
  node->outputs = std::move(outputs);
  for (std::size_t i = 0; i < node->outputs.size(); ++i) {
    Value v = node->outputs[i];
    bindOutput(v, i);
  }
  noteEdit(node);
  return *this;
}

Operation& Operation::setOutput(int64_t index, Value v) {
  OperationNode* node = operator->();
  Value old = node->outputs[index];
  const uint64_t position =
      static_cast<uint64_t>(index < 0 ? index + static_cast<int64_t>(node->outputs.size()) : index);
  if (old.defined() && old.get()->producer == node) old.get()->producer = nullptr;
  node->outputs.set(index, v);
  bindOutput(v, position);
  noteEdit(node);
  return *this;
}

Operation& Operation::setName(std::string name) {
  (*this)->name = std::move(name);
  CountEdit();
  return *this;
}

Operation& Operation::setId(int64_t op_id) {
  OperationNode* node = operator->();
  if (node->op_id != op_id && node->network != nullptr) {
    node->network->markDirty();  // keyed anew
    node->network->noteEdited(node);
  }
  node->op_id = op_id;
  CountEdit();
  return *this;
}

Array<Operation> Operation::producers(bool with_params) const {
  Array<Operation> result;
  std::set<const OperationNode*> seen;
  for (Value v : (*this)->inputs) {
    if (!v.defined() || v.get()->producer == nullptr) continue;
    if (!with_params && v.isParams()) continue;
    if (seen.insert(v.get()->producer).second) result.push_back(Operation(v.get()->producer));
  }
  return result;
}

void Operation::setAttr(const std::string& key, Any value) {
  (*this)->assignAttr(key, value);
  noteEdit(get(), false);  // a parameter attribute may have changed
}

Operation Operation::Create(const std::string& name, const std::string& dll_file) {
  if (!dll_file.empty()) {
    CheckLibraryPath(dll_file, "the operator library");
    void* library = dlopen(dll_file.c_str(), RTLD_NOW | RTLD_GLOBAL);
    const char* why = library == nullptr ? dlerror() : nullptr;
    ORVANE_CHECK(library != nullptr, "cannot load the operator library {}: {}", dll_file,
                 why != nullptr ? why : "unknown error");
  }
  const OperationCreator* creator = creators().find(name);
  ORVANE_CHECK(creator != nullptr, "no operation is registered under the name {}{}", name,
               creators().problemsNote());
  return (*creator)();
}

bool Operation::RegisterCreator(const std::string& name, OperationCreator creator) noexcept {
  return creators().addAtLoad(name, std::move(creator));
}

bool Operation::RegisterNodeType(std::string_view type_key, std::function<Operation()> make,
                                 OperationCheck check) noexcept {
  // A class joins only with the check of its nodes, which files' operations pass.
  if (!check) {
    nodeTypes().noteAtLoad(fmt::format("{}: registered without a check of its nodes", type_key));
    return false;
  }
  // A class network files may name keeps its key, as an operator's keeps its
  // own against them: files would read the key as that class.
  bool added = false;
  const auto add = [&] {
    added = nodeTypes().addAtLoad(type_key, NodeType{std::move(make), std::move(check)});
  };
  if (!netdetail::whileNoFileClassHolds(type_key, add)) {
    nodeTypes().noteAtLoad(
        fmt::format("{}: an object node class is already registered under this type key", type_key));
  }
  return added;
}

Operation Operation::MakeByTypeKey(std::string_view type_key) { return NodeTypeMaker(type_key)(); }

namespace {

const NodeType& nodeType(std::string_view type_key) {
  // Entries are never removed, so the one found stays where it is.
  const NodeType* found = nodeTypes().find(type_key);
  ORVANE_CHECK(found != nullptr, "unknown operation type {}{}", type_key, nodeTypes().problemsNote());
  return *found;
}

}  // namespace

const std::function<Operation()>& Operation::NodeTypeMaker(std::string_view type_key) {
  return nodeType(type_key).make;
}

const OperationCheck& Operation::NodeTypeCheck(std::string_view type_key) {
  return nodeType(type_key).check;
}

void Operation::checkNode() const {
  const OperationNode* node = operator->();
  const OperationCheck& check = NodeTypeCheck(node->typeKey());
  try {
    check(*node);
  } catch (const InternalError&) {
    throw;
  } catch (const Error& e) {
    ORVANE_THROW("{}: {}", node->typeKey(), e.message());
  }
}

void Operation::checkLoadable() const { checkLoadable(NodeTypeCheck((*this)->typeKey())); }

void Operation::checkLoadable(const OperationCheck& check, bool rules) const {
  const OperationNode* node = operator->();
  node->checkBound();
  check(*node);
  if (rules) checkRules();
}

std::vector<std::string> Operation::NodeTypeKeys() { return nodeTypes().keys(); }

bool Operation::RegisterTypeInfer(std::string_view type_key, TypeInferFunc func) noexcept {
  return typeInfers().addAtLoad(type_key, std::move(func));
}

const TypeInferFunc* Operation::FindTypeInfer(std::string_view type_key) {
  return typeInfers().find(type_key);
}

std::vector<std::string> Operation::LoadProblems() {
  std::vector<std::string> problems = creators().problems();
  for (std::vector<std::string> more : {nodeTypes().problems(), typeInfers().problems()}) {
    problems.insert(problems.end(), more.begin(), more.end());
  }
  return problems;
}

// ---------------------------------------------------------------------------
// Value links that need the operation

Operation Value::op() const {
  OperationNode* producer = (*this)->producer;
  return producer == nullptr ? Operation() : Operation(producer);
}

// ---------------------------------------------------------------------------
// Input and Output

Input::Input(const Array<TensorType>& dtypes) : Input(MakeHandle<Input>()) {
  inferResults(dtypes, true);
  checkNode();
}

Output::Output(Array<Value> values) : Output(MakeHandle<Output>()) {
  setInputs(std::move(values));
  checkNode();
}

namespace detail {

// An Input reads nothing and makes one value per type; an Output reads any
// values (empty places too) and makes none.
void checkNode(const InputNode& node) {
  CheckConnections(node, Arity::Exactly(0), Arity::AtMost(kMaxOperationOutputs), false);
}

void checkNode(const OutputNode& node) { CheckConnections(node, Arity::Any(), Arity::Exactly(0), false); }

}  // namespace detail

namespace {

// An Input's outputs are its types; an Output has none.
ORVANE_REGISTER_OP(InputNode, [](const Operation& op) {
  Array<TensorType> types;
  for (Value v : op->outputs) types.push_back(v.defined() ? v.tensorType() : TensorType());
  return types;
});
ORVANE_REGISTER_OP(OutputNode, [](const Operation&) { return Array<TensorType>(); });

}  // namespace

}  // namespace zemi
}  // namespace orvane
