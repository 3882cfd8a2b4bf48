// What the checks of the operator classes share. Each class has one check,
// `detail::checkNode(const XNode&)`, defined in its family's source before the
// class registers (OperationCheckOf, operation.h: a class without one does not
// compile). Its constructors call it on the operation they made
// (Operation::checkNode, after type inference), and the network file readers
// on every operation a file makes, so a file builds only operations the
// constructors build. It checks what needs no input shapes: the inputs and
// outputs the constructors give (a node with neither passes: one made by
// Init, not connected yet) and, once every input is typed, the rules of the
// attributes alone, with type inference's texts. Rules that weigh attributes
// against the input shapes are type inference's: the readers run it too on an
// operation whose inputs are typed (Operation::checkRules), as its
// constructors do, without comparing what it derives with the declared
// outputs (whatever computes from those checks them).
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "orvane-zemi/core/operation.h"
#include "orvane-zemi/ops/spatial.h"

namespace orvane {
namespace zemi {
namespace detail {

// How many inputs or outputs the constructors of a class give an operation.
struct Arity {
  std::size_t least = 0;
  std::size_t most = std::numeric_limits<std::size_t>::max();

  static Arity Exactly(std::size_t n) { return {n, n}; }
  static Arity Between(std::size_t least, std::size_t most) { return {least, most}; }
  static Arity AtLeast(std::size_t n) { return {n, std::numeric_limits<std::size_t>::max()}; }
  static Arity AtMost(std::size_t n) { return {0, n}; }
  static Arity Any() { return {}; }
};

// Error unless `node` has as many inputs and outputs as `inputs` and
// `outputs` allow and, with `defined`, no empty input place (type inference
// reads every input). A node with neither inputs nor outputs passes.
void CheckConnections(const OperationNode& node, Arity inputs, Arity outputs, bool defined = true);

// Whether the rules of the node's attributes apply: it is connected and every
// input is typed, as type inference checks them (InferByRules) only then.
bool RulesApply(const OperationNode& node);

// The check of a class whose constructors take `inputs` inputs and make one
// output, without rules of its attributes alone.
inline void CheckOneOutput(const OperationNode& node, std::size_t inputs) {
  CheckConnections(node, Arity::Exactly(inputs), Arity::Exactly(1));
}

// The same, then the rules of the node's attributes alone once they apply:
// `rules(node)` raises the rule broken.
template <typename XNode, typename Rules>
void CheckOneOutput(const XNode& node, std::size_t inputs, const Rules& rules) {
  CheckOneOutput(node, inputs);
  if (RulesApply(node)) rules(node);
}

// The check of a window operator (convolution, pooling): its inputs, one
// output, and the rules of its window attributes (WindowAttrsProblem).
template <typename XNode>
void CheckWindowNode(const XNode& node) {
  const WindowAttrs attrs = ReadWindowAttrs(node);
  const bool pooling = attrs.kind == WindowKind::kPooling;
  CheckConnections(node, pooling ? Arity::Exactly(1) : Arity::Between(2, 3), Arity::Exactly(1));
  if (!RulesApply(node)) return;
  if (const std::optional<std::string> problem = WindowAttrsProblem(attrs)) {
    ORVANE_THROW("{}", *problem);
  }
}

}  // namespace detail
}  // namespace zemi
}  // namespace orvane
