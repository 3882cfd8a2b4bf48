// The pass base, network passes and sequential passes.
#include <utility>

#include "orvane-zemi/base/type_name.h"
#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/core/pass.h"

namespace orvane {
namespace zemi {

// ---------------------------------------------------------------------------
// PassNode and Pass

PassNode::~PassNode() = default;

// Subclasses that add fields call this first, so a visitor always sees pass_info before their own
// fields.
void PassNode::accept(AttrVisitor* visitor) {
  visitor->visit("pass_info", &pass_info, TypeName<PassInfo>());
}

bool PassNode::reduceAccept(const Node* other, ReduceVisitor* visitor) const {
  bool result = true;
  // When ExecOverriveFunc handles the comparison, it stores its answer in result and returns true.
  // Otherwise any two passes compare equal at this level.
  if (ExecOverriveFunc(this, other, visitor, TypeKeyOf<PassNode>(), result)) return result;
  return true;
}

// The context decides before run is called. A pass it does not enable returns the input network
// unchanged, and its run never executes.
Network Pass::operator()(Network network, const PassContext& ctx) const {
  const PassNode* node = operator->();
  if (!ctx.isPassEnabled(node->pass_info)) return network;
  return node->run(std::move(network), ctx);
}

Network Pass::operator()(Network network) const {
  // The context comes from the innermost scope entered on this thread, or from the root context
  // when no scope is open.
  return (*this)(std::move(network), PassContext::Current());
}

namespace {

// The pass info of `node` rebuilt with one part changed: a PassInfo node
// may be shared with other passes or held by a script, so it is never edited.
template <typename F>
void rebuildInfo(PassNode* node, F&& change) {
  // A pass without info gets a defined empty name, level 0 and no required passes. The defined
  // empty String passes the name check in PassInfo's constructor.
  String name{std::string()};
  uint64_t opt_level = 0;
  Array<String> required;
  if (node->pass_info.defined()) {
    name = node->pass_info->name;
    opt_level = node->pass_info->opt_level;
    required = node->pass_info->required_passes;
  }
  change(name, opt_level, required);
  // The constructor removes duplicate required names, so setRequiredPasses({"a", "a"}) stores
  // ["a"].
  node->pass_info = PassInfo(std::move(name), opt_level, std::move(required));
}

}  // namespace

Pass& Pass::setName(String name) {
  // Only the name changes: the level and required passes are carried over from the old info. The
  // method returns *this so that setters can be chained.
  rebuildInfo(operator->(), [&](String& n, uint64_t&, Array<String>&) { n = std::move(name); });
  return *this;
}

Pass& Pass::setOptLevel(uint64_t opt_level) {
  rebuildInfo(operator->(), [&](String&, uint64_t& level, Array<String>&) { level = opt_level; });
  return *this;
}

Pass& Pass::setRequiredPasses(Array<String> required_passes) {
  rebuildInfo(operator->(), [&](String&, uint64_t&, Array<String>& required) {
    required = std::move(required_passes);
  });
  return *this;
}

Pass& Pass::setPassInfo(PassInfo pass_info) {
  PassNode* node = operator->();
  pass_info.operator->();  // a pass keeps a description
  node->pass_info = std::move(pass_info);
  return *this;
}

// ---------------------------------------------------------------------------
// NetworkPass

NetworkPassNode::~NetworkPassNode() = default;

// The error message shows an empty name when the pass has no info.
Network NetworkPassNode::run(Network network, const PassContext& ctx) const {
  ORVANE_CHECK(static_cast<bool>(pass_func), "the network pass {} has no pass function",
               pass_info.defined() ? pass_info->name.str() : std::string());
  return pass_func(std::move(network), ctx);
}

NetworkPass::NetworkPass(PassFunction pass_func, PassInfo pass_info) {
  pass_info.operator->();
  auto* node = new NetworkPassNode();
  // owner releases the node if anything throws before reset gives the handle its own reference.
  ObjectRef owner(node);
  node->pass_info = std::move(pass_info);
  node->pass_func = std::move(pass_func);
  reset(node);
}

// ---------------------------------------------------------------------------
// SequentialPass

SequentialPassNode::~SequentialPassNode() = default;

void SequentialPassNode::accept(AttrVisitor* visitor) {
  PassNode::accept(visitor);
  visitor->visit("passes", &passes, TypeName<Array<Pass>>());
}

Network SequentialPassNode::run(Network network, const PassContext& ctx) const {
  // A copy: a pass that edits this node's list cannot pull it from under the loop.
  const Array<Pass> order = passes;
  // Each pass receives the previous pass's output and goes through Pass::operator(), so the
  // context is checked for each pass on its own. With [A, B] and B disabled, the result is
  // A(network).
  for (const Pass& pass : order) network = pass(std::move(network), ctx);
  return network;
}

SequentialPass::SequentialPass(Array<Pass> passes, PassInfo pass_info) {
  pass_info.operator->();
  // Every entry is checked before a node exists, and the message names the index of the first
  // empty one. An empty list is allowed: run then returns the network unchanged.
  for (std::size_t i = 0; i < passes.size(); ++i) {
    ORVANE_CHECK(passes[static_cast<int64_t>(i)].defined(),
                 "pass {} of a sequential pass is an empty Pass handle", i);
  }
  auto* node = new SequentialPassNode();
  ObjectRef owner(node);
  node->pass_info = std::move(pass_info);
  // An undefined array leaves the node's default list.
  if (passes.defined()) node->passes = std::move(passes);
  reset(node);
}

}  // namespace zemi
}  // namespace orvane
