// What every operator class shares beyond operation.h: building an operation
// from its inputs (with its outputs inferred) and the common type-inference
// rules.
//
// An operator with attributes and one input, as it is written:
//
//   // header
//   class UnstackNode : public OpNodeBase<UnstackNode> {
//    public:
//     int64_t dim = 0;
//     static constexpr auto kAttrs = std::make_tuple(Attr("dim", &UnstackNode::dim).withDefault(0));
//   };
//   class Unstack : public OpBase<Unstack, UnstackNode> {
//    public:
//     using OpBase::OpBase;
//     Unstack() noexcept = default;
//     Unstack(Value input, int64_t dim);
//   };
//
//   // source
//   Unstack::Unstack(Value input, int64_t dim)
//       : Unstack(MakeOp<Unstack>({input}, [&](UnstackNode& n) { n.dim = dim; })) {}
//   ORVANE_REGISTER_OP(UnstackNode, inferUnstack);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane-zemi/core/operation.h"

namespace orvane {
namespace zemi {

// The node templates of an operator class (its reflection: attribute access,
// comparison, copy) are compiled once, in the library source of its family.
// Each family's header lists its node classes and declares their templates
// extern, so the other units that make or read such nodes (binders, passes,
// kernels, tests) refer to the library's copy instead of compiling their own:
//
//   #define ORVANE_UNSTACK_OP_NODES(X) X(UnstackNode, void)
//   ORVANE_UNSTACK_OP_NODES(ORVANE_EXTERN_OP_NODE)       // header
//   ORVANE_UNSTACK_OP_NODES(ORVANE_INSTANTIATE_OP_NODE)  // the family's source
//
// A class missing from its family's list still works; it is compiled in
// every unit that uses it.
#define ORVANE_OP_NODE_TEMPLATES_(kind, XNode, Trait)          \
  kind template class NodeBase<XNode, OperationNode>;          \
  kind template class ReflectedNodeBase<XNode, OperationNode>; \
  kind template class OpNodeBase<XNode, Trait>;
#define ORVANE_EXTERN_OP_NODE(XNode, Trait) ORVANE_OP_NODE_TEMPLATES_(extern, XNode, Trait)
#define ORVANE_INSTANTIATE_OP_NODE(XNode, Trait) ORVANE_OP_NODE_TEMPLATES_(, XNode, Trait)

// A new node of X: `configure` sets its attributes, then the inputs are set
// and the outputs made by the type inference registered for X's node class;
// then the check of X's nodes (Operation::checkNode), which the network file
// readers make too.
template <typename X, typename F>
X MakeOp(Array<Value> inputs, F&& configure) {
  X op = MakeHandle<X>();
  configure(*op.get());
  op.setInputs(std::move(inputs));
  op.inferResults(true);
  op.checkNode();
  return op;
}

template <typename X>
X MakeOp(Array<Value> inputs) {
  return MakeOp<X>(std::move(inputs), [](typename X::ContainerType&) {});
}

// "[2, 3]"
std::string ShapeText(const Array<int64_t>& shape);

// The input types of `op`, one per input (an empty handle for an untyped
// input). Error unless `op` has exactly `count` inputs, all defined.
std::vector<TensorType> InputTypes(const Operation& op, std::size_t count);

// Whether every type is defined.
bool AllTyped(const std::vector<TensorType>& types);

// The numpy broadcast of the shapes (aligned at the back; equal extents, or
// one of them 1; an unknown extent (< 0) takes the other's). Error naming all
// shapes (after `what`, when given) when they do not broadcast.
Array<int64_t> BroadcastShapes(const std::vector<Array<int64_t>>& shapes,
                               std::string_view what = {});

// The same without the error: nullopt when the shapes do not broadcast.
std::optional<Array<int64_t>> TryBroadcastShapes(const std::vector<Array<int64_t>>& shapes);

// The layout of a result of `rank` axes computed from `types`: a copy of the
// first of their layouts that has `rank` axes; a default layout when only
// layouts of other ranks exist; an empty handle when none has a layout.
Layout BroadcastLayout(const std::vector<TensorType>& types, std::size_t rank);

// A copy of `type` that shares no node with it.
TensorType CopyType(const TensorType& type);

// A copy of `type`'s element type; an empty handle when it has none.
ScalarType CopyElement(const TensorType& type);

// Type inference of elementwise operators of `inputs` inputs: the inputs'
// shapes broadcast, the first input's element type (and its layout where the
// ranks agree). Untyped inputs give one untyped output.
TypeInferFunc InferElementwise(std::size_t inputs);

// The same with boolean elements (comparisons).
TypeInferFunc InferComparison(std::size_t inputs);

// The node's own attributes as "name=value" in declaration order, comma
// separated: numbers, enumerations by member name, integer arrays as
// "[1, 2]", an empty handle as "none".
std::string AttrsText(const OperationNode& node);

// Raises Error "<type key> with <attributes> on input shape(s) <shapes>: <rule>".
[[noreturn]] void ThrowRuleError(const Operation& op, const std::vector<TensorType>& inputs,
                                 std::string_view rule);

// A type inference from rules that raise Error with a bare text (the rule
// broken), as `infer(node, input types)`: the text is reported through
// ThrowRuleError. With an untyped input nothing is checked and the outputs are
// `untyped_outputs(node)` untyped types. `inputs` is the input count; 0 takes
// whatever the node has.
template <typename XNode, typename Infer, typename Untyped,
          typename = std::enable_if_t<std::is_invocable_v<Untyped, const XNode&>>>
TypeInferFunc InferByRules(Infer infer, Untyped untyped_outputs, std::size_t inputs = 1) {
  return [infer, untyped_outputs, inputs](const Operation& op) -> Array<TensorType> {
    const auto& node = static_cast<const XNode&>(*op.operator->());
    const std::vector<TensorType> types =
        InputTypes(op, inputs == 0 ? node.inputs.size() : inputs);
    if (!AllTyped(types)) {
      const std::size_t count = untyped_outputs(node);
      ORVANE_CHECK_CODE(::orvane::detail::kCodeZemi, count <= kMaxOperationOutputs,
                        "{}: {} outputs are more than {}", node.typeKey(), count,
                        kMaxOperationOutputs);
      return Array<TensorType>(std::vector<TensorType>(count));
    }
    try {
      return infer(node, types);
    } catch (const InternalError&) {
      throw;
    } catch (const Error& e) {
      ThrowRuleError(op, types, e.what());
    }
  };
}

// The same with one untyped output for untyped inputs.
template <typename XNode, typename Infer>
TypeInferFunc InferByRules(Infer infer, std::size_t inputs = 1) {
  return InferByRules<XNode>(infer, [](const XNode&) { return std::size_t{1}; }, inputs);
}

// Type inference of operators over one input that keep its type: one output
// typed by a copy of the input's type; an untyped input gives an untyped output.
Array<TensorType> InferSameType(const Operation& op);

}  // namespace zemi
}  // namespace orvane
