// The rewrite loop, replacement of a match, and use lists without a match.
#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "pattern_internal.h"

namespace orvane {
namespace zemi {

namespace {

// Where the search goes on after a match at `old_pos` whose root operation
// was `root`, followed by `after`.
int64_t resumePosition(const NetworkNode* net, const Operation& root, const Operation& after,
                       int64_t old_pos) {
  int64_t pos = net->positionOf(root.get());
  if (pos >= 0) return pos + 1;
  if (after.defined()) {
    pos = net->positionOf(after.get());
    if (pos >= 0) return pos;
  }
  return std::min<int64_t>(old_pos, static_cast<int64_t>(net->ops.size()));
}

}  // namespace

void RewritePattern(Network& net, const Pattern& pattern, const RewriteCallback& callback,
                    uint64_t times, NetworkRewriter& rewriter) {
  NetworkNode* node = net.operator->();
  patdetail::checkSearchRoot(pattern);
  const Pattern root = pattern;
  rewriter.clear();
  int64_t start = 0;
  for (uint64_t round = 0; round < times; ++round) {
    node->sync();
    int64_t pos = -1;
    MatchGroup group;
    patdetail::forEachMatch(node, root, start, [&](int64_t found, MatchGroup&& match) {
      pos = found;
      group = std::move(match);
      return false;
    });
    if (pos < 0) break;
    const Operation matched = node->ops[pos];
    const Operation after =
        pos + 1 < static_cast<int64_t>(node->ops.size()) ? node->ops[pos + 1] : Operation();
    // The network counts the edits of its operation list and of its
    // operations' connections and ids.
    const uint64_t edits_before = node->edits();
    ORVANE_CHECK(static_cast<bool>(callback), "the rewrite callback is empty");
    callback(net, group);
    if (rewriter.break_flag) break;
    node->sync();
    // A callback that left everything as it was declined the match: going
    // back to the start would only find it again.
    if (rewriter.continue_flag || node->edits() == edits_before) {
      start = resumePosition(node, matched, after, pos);
    } else {
      start = 0;
    }
  }
}

Network& ReplaceGroup(Network& net, const MatchGroup& src, Operation dest) {
  NetworkNode* node = net.operator->();
  node->sync();
  ORVANE_CHECK(!src.empty(), "cannot replace an empty MatchGroup");
  ORVANE_CHECK(dest.defined(), "cannot replace a MatchGroup by an empty operation");
  std::vector<OperationNode*> matched;
  for (const auto& entry : src) {
    ORVANE_CHECK(entry.second.defined(), "the MatchGroup holds an empty operation");
    OperationNode* op = entry.second.get();
    ORVANE_CHECK(node->positionOf(op) >= 0, "{} of the MatchGroup is not in network \"{}\"",
                 op->toText(), node->name);
    if (std::find(matched.begin(), matched.end(), op) == matched.end()) matched.push_back(op);
  }
  std::sort(matched.begin(), matched.end(), [&](const OperationNode* a, const OperationNode* b) {
    return node->positionOf(a) < node->positionOf(b);
  });
  OperationNode* last = matched.back();
  const OperationNode* dest_node = dest.get();
  for (const Value& v : dest_node->inputs) {
    ORVANE_CHECK(!v.defined() || v.get()->producer != last,
                 "{} reads an output of {}, which it replaces", dest_node->toText(), last->toText());
  }

  // The others leave unless an operation that stays, or dest, reads them.
  // Consumers come later in execution order, so deciding from the back
  // settles every consumer before its producers.
  std::unordered_set<const OperationNode*> leaving(matched.begin(), matched.end() - 1);
  auto readByDest = [&](const Value& v) {
    for (const Value& input : dest_node->inputs) {
      if (input.same_as(v)) return true;
    }
    return false;
  };
  for (auto it = matched.rbegin() + 1; it != matched.rend(); ++it) {
    const OperationNode* op = *it;
    bool needed = false;
    for (const Value& v : op->outputs) {
      if (!v.defined()) continue;
      if (readByDest(v)) needed = true;
      for (const auto& use : node->usesOf(v.get()->v_id)) {
        const OperationNode* consumer = node->findOp(use.first);
        if (consumer != last && leaving.count(consumer) == 0) needed = true;
      }
    }
    if (needed) leaving.erase(op);
  }
  std::vector<int64_t> removed;
  for (const OperationNode* op : matched) {
    if (leaving.count(op) != 0) removed.push_back(op->op_id);
  }

  net.replaceOpKeepUses(Operation(last), std::move(dest));
  for (int64_t op_id : removed) net.removeOpById(op_id);
  return net;
}

ValueUsesInfo GetUsesInfoExceptMatch(const Network& net, const Value& v, const MatchGroup& match) {
  ValueUsesInfo uses = net.getUsesInfo(v);
  std::unordered_set<const Object*> matched;
  for (const auto& entry : match) matched.insert(entry.second.get());
  uses.erase(std::remove_if(uses.begin(), uses.end(),
                            [&](const auto& use) { return matched.count(use.first.get()) != 0; }),
             uses.end());
  return uses;
}

NetworkRewriter& RewriterOf(const Network& net) { return net->rewriter; }

}  // namespace zemi
}  // namespace orvane
