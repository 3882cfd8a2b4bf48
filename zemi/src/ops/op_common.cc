/*
 * Shared helpers for operator type inference and its error texts. InputTypes gathers an
 * operation's input types after checking their count and presence. The broadcast helpers merge
 * shapes from the trailing axis, take the first input's element type or a boolean, and pick a
 * layout; InferElementwise and InferComparison each combine these into one inference function.
 * ThrowRuleError and AttrsText put an operation's input shapes and its own attributes into one
 * message. CheckConnections checks input and output counts against an Arity, and RulesApply says
 * when the attribute rules may run.
 */
#include "orvane-zemi/ops/op_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "op_checks.h"

namespace orvane {
namespace zemi {

std::string ShapeText(const Array<int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape.toVector(), ", "));
}

std::vector<TensorType> InputTypes(const Operation& op, std::size_t count) {
  const OperationNode* node = op.operator->();
  // Unlike CheckConnections, this has no exemption for a node with no inputs: the count must match
  // exactly.
  ORVANE_CHECK(node->inputs.size() == count, "{} takes {} inputs, but has {}", node->typeKey(),
               count, node->inputs.size());
  std::vector<TensorType> types;
  types.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Value v = node->inputs[static_cast<int64_t>(i)];
    // An empty place throws, but a defined input whose type is undefined is returned as an
    // undefined TensorType, left for the caller to test with AllTyped.
    ORVANE_CHECK(v.defined(), "{}: input {} is empty", node->typeKey(), i);
    types.push_back(v.tensorType());
  }
  return types;
}

bool AllTyped(const std::vector<TensorType>& types) {
  return std::all_of(types.begin(), types.end(), [](const TensorType& t) { return t.defined(); });
}

namespace {

std::string ShapesText(const std::vector<Array<int64_t>>& shapes) {
  std::string text;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    // Commas between shapes and "and" before the last: three shapes give "[1], [2] and [3]", and a
    // single shape gets no separator.
    if (i > 0) text += i + 1 == shapes.size() ? " and " : ", ";
    text += ShapeText(shapes[i]);
  }
  return text;
}

}  // namespace

// Shapes align at their trailing axes, missing leading axes count as 1, and a negative extent is
// unknown. Example: [2, 1, 4] with [3, 1] gives rank 3 and offset 1 for the second; axis 1 takes 3
// over 1 and axis 2 keeps 4 because 1 yields, so [2, 3, 4]. [2] with [3] returns nullopt.
std::optional<Array<int64_t>> TryBroadcastShapes(const std::vector<Array<int64_t>>& shapes) {
  std::size_t rank = 0;
  for (const Array<int64_t>& shape : shapes) rank = std::max(rank, shape.size());
  std::vector<int64_t> result(rank, 1);
  for (const Array<int64_t>& shape : shapes) {
    const std::vector<int64_t> dims = shape.toVector();
    const std::size_t offset = rank - dims.size();
    for (std::size_t i = 0; i < dims.size(); ++i) {
      int64_t& out = result[offset + i];
      const int64_t dim = dims[i];
      // Unknowns never fail: -1 over the initial 1 stores -1 and a later 5 replaces it, while 5
      // followed by -1 keeps 5, so a known extent wins whatever the order.
      if (dim == out || dim == 1) continue;
      if (out == 1) {
        out = dim;
      } else if (dim < 0) {
        // unknown: compatible with the known extent
      } else if (out < 0) {
        out = dim;
      } else {
        return std::nullopt;
      }
    }
  }
  return Array<int64_t>(result);
}

Array<int64_t> BroadcastShapes(const std::vector<Array<int64_t>>& shapes, std::string_view what) {
  std::optional<Array<int64_t>> result = TryBroadcastShapes(shapes);
  if (!result) {
    // what names the operation; an empty what drops the prefix and its colon, leaving "cannot
    // broadcast shapes [2] and [3]".
    ORVANE_THROW("{}{}cannot broadcast shapes {}", what, what.empty() ? "" : ": ",
                 ShapesText(shapes));
  }
  return *result;
}

TensorType CopyType(const TensorType& type) { return Downcast<TensorType>(type.clone(2)); }

ScalarType CopyElement(const TensorType& type) {
  const ScalarType& element = type->element_dtype;
  // An input without an element type gives an undefined element rather than an error.
  return element.defined() ? Downcast<ScalarType>(element.clone(2)) : ScalarType();
}

// Takes the first defined input layout whose axis count equals the output rank. If inputs have
// layouts but none matches, for example rank 2 against a rank-3 result, it makes a default layout
// of that rank; with no layouts at all the result is undefined.
Layout BroadcastLayout(const std::vector<TensorType>& types, std::size_t rank) {
  bool any = false;
  for (const TensorType& t : types) {
    const Layout& layout = t->layout;
    if (!layout.defined()) continue;
    any = true;
    if (layout.numAxis() == rank) return Downcast<Layout>(layout.clone(2));
  }
  return any ? Layout::Default(static_cast<int64_t>(rank)) : Layout();
}

namespace {

TypeInferFunc InferBroadcast(std::size_t inputs, bool boolean) {
  return [inputs, boolean](const Operation& op) {
    const std::vector<TensorType> types = InputTypes(op, inputs);
    // Untyped inputs yield one undefined output type instead of an error, so inference can run
    // before upstream types exist.
    if (!AllTyped(types)) return Array<TensorType>({TensorType()});
    std::vector<Array<int64_t>> shapes;
    for (const TensorType& t : types) shapes.push_back(t->shape);
    const Array<int64_t> shape = BroadcastShapes(shapes, op->typeKey());
    // Only types[0] gives the element type; the other inputs' element types are never read or
    // compared.
    const ScalarType element = boolean ? BoolType::Create() : CopyElement(types[0]);
    return Array<TensorType>({TensorType(element, shape, BroadcastLayout(types, shape.size()))});
  };
}

}  // namespace

TypeInferFunc InferElementwise(std::size_t inputs) { return InferBroadcast(inputs, false); }

TypeInferFunc InferComparison(std::size_t inputs) { return InferBroadcast(inputs, true); }

namespace {

std::string HandleText(const ObjectRef& ref) {
  if (!ref.defined()) return "none";
  // Integer arrays print directly and object arrays recurse per item, so a nested list with an
  // undefined item renders as "[[1, 2], none]".
  if (const auto* a = dynamic_cast<const ArrayNode<int64_t>*>(ref.get())) {
    return fmt::format("[{}]", fmt::join(a->data, ", "));
  }
  if (const auto* a = dynamic_cast<const ArrayNode<ObjectRef>*>(ref.get())) {
    std::vector<std::string> items;
    for (const ObjectRef& item : a->data) items.push_back(HandleText(item));
    return fmt::format("[{}]", fmt::join(items, ", "));
  }
  return ref->toText();
}

// Collects "name=value" for the attributes in `names` (the node's own).
class AttrTextVisitor final : public AttrVisitor {
 public:
  explicit AttrTextVisitor(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<std::string> parts;

  void visit(std::string_view name, float* value) override { add(name, fmt::format("{}", *value)); }
  void visit(std::string_view name, double* value) override { add(name, fmt::format("{}", *value)); }
  void visit(std::string_view name, int64_t* value) override { add(name, std::to_string(*value)); }
  void visit(std::string_view name, uint64_t* value) override { add(name, std::to_string(*value)); }
  void visit(std::string_view name, bool* value) override { add(name, *value ? "true" : "false"); }
  void visit(std::string_view name, std::string* value, std::string_view) override {
    add(name, *value);
  }
  void visit(std::string_view name, ObjectRef* value, std::string_view) override {
    add(name, HandleText(*value));
  }

 private:
  void add(std::string_view name, const std::string& text) {
    // Fields visited but absent from names_ are dropped, and the parts follow visit order, not the
    // order of names_.
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
      parts.push_back(fmt::format("{}={}", name, text));
    }
  }
  std::vector<std::string> names_;
};

}  // namespace

std::string AttrsText(const OperationNode& node) {
  std::vector<std::string> names;
  for (const AttrFieldInfo& info : node.listFieldInfo()) names.push_back(info->name);
  AttrTextVisitor visitor(std::move(names));
  try {
    // accept writes enumerations back by name; a member no name stands for
    // ends the walk, with the attributes before it collected.
    const_cast<OperationNode&>(node).accept(&visitor);
  } catch (const InternalError&) {
    // An InternalError still propagates; any other Error is swallowed so the text keeps what was
    // collected before it.
    throw;
  } catch (const Error&) {
  }
  return fmt::format("{}", fmt::join(visitor.parts, ", "));
}

void ThrowRuleError(const Operation& op, const std::vector<TensorType>& inputs,
                    std::string_view rule) {
  std::vector<std::string> shapes;
  for (const TensorType& t : inputs) shapes.push_back(t.defined() ? ShapeText(t->shape) : "none");
  const std::string attrs = AttrsText(*op.operator->());
  // With an attribute a=1, one input of shape [2, 3] and one untyped input, the message reads
  // "<key> with a=1 on input shapes [2, 3], none: <rule>"; without attributes the " with " is
  // dropped.
  const std::string on = shapes.empty() ? "without inputs"
                        : fmt::format("on input shape{} {}", shapes.size() == 1 ? "" : "s",
                                      fmt::join(shapes, ", "));
  ORVANE_THROW("{}{}{} {}: {}", op->typeKey(), attrs.empty() ? "" : " with ", attrs, on, rule);
}

namespace {

// "1 input", "2 or 3 inputs", "at least 1 input", ...
std::string ArityText(detail::Arity arity, std::string_view what) {
  const std::size_t any = std::numeric_limits<std::size_t>::max();
  // The plural follows most unless it is unbounded: Between(2, 3) gives "2 or 3 inputs",
  // AtLeast(1) "at least 1 input", Exactly(0) "0 inputs", Between(1, 4) "1 to 4 inputs".
  const std::size_t shown = arity.most != any ? arity.most : arity.least;
  const std::string plural = shown == 1 ? std::string(what) : std::string(what) + "s";
  if (arity.least == arity.most) return fmt::format("{} {}", arity.least, plural);
  if (arity.most == any) return fmt::format("at least {} {}", arity.least, plural);
  if (arity.least == 0) return fmt::format("at most {} {}", arity.most, plural);
  if (arity.least + 1 == arity.most) return fmt::format("{} or {} {}", arity.least, arity.most, plural);
  return fmt::format("{} to {} {}", arity.least, arity.most, plural);
}

bool Holds(detail::Arity arity, std::size_t count) {
  return arity.least <= count && count <= arity.most;
}

}  // namespace

void detail::CheckConnections(const OperationNode& node, Arity inputs, Arity outputs,
                              bool defined) {
  const std::size_t in = node.inputs.size(), out = node.outputs.size();
  // An unconnected node passes whatever the arity, even one that requires inputs.
  if (in == 0 && out == 0) return;  // as Init makes it
  if (!Holds(inputs, in)) ORVANE_THROW("takes {}, but has {}", ArityText(inputs, "input"), in);
  if (!Holds(outputs, out)) ORVANE_THROW("makes {}, but has {}", ArityText(outputs, "output"), out);
  // With defined false, empty input places pass; only the counts are checked.
  for (std::size_t i = 0; defined && i < in; ++i) {
    if (!node.inputs[static_cast<int64_t>(i)].defined()) ORVANE_THROW("input {} is empty", i);
  }
}

bool detail::RulesApply(const OperationNode& node) {
  // An unconnected node, or any empty or untyped input, puts off the attribute rules; only a node
  // with every input typed gets them.
  if (node.inputs.size() == 0 && node.outputs.size() == 0) return false;
  for (const Value& v : node.inputs) {
    if (!v.defined() || !v.tensorType().defined()) return false;
  }
  return true;
}

Array<TensorType> InferSameType(const Operation& op) {
  const TensorType input = InputTypes(op, 1)[0];
  // An untyped input gives an undefined output type rather than an error; exactly one input is
  // required.
  return Array<TensorType>({input.defined() ? CopyType(input) : TensorType()});
}

}  // namespace zemi
}  // namespace orvane
