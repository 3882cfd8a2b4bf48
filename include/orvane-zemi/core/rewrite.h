// Search and rewrite of networks with patterns (pattern.h).
//
// Matching. The searched pattern is an OpPattern, or an OrPattern whose sides
// are (in the end) OpPatterns. Every operation of the network, in execution
// order, is tried as the operation of that root pattern; from there the
// matcher follows each input value to the operation that produced it. An
// operation pattern accepts an operation when
//   - it lists no type keys, or the operation's type key is one of them
//     ("orvane::zemi::OperationNode" stands for every operation);
//   - it names no compile-target type, or the operation's compile target has
//     that type key;
//   - every attribute test holds: the attribute exists and, when the test has
//     a value, equals it (a value of another type is first converted
//     losslessly to the attribute's type, as setAttr does);
//   - its constraint, if any, returns true (called at most once per pattern
//     node and operation in one search);
//   - it has no input patterns, or its input patterns match the operation's
//     inputs in order: a wildcard takes one input, the any-cards entry any
//     number, any other value pattern one input produced by an operation of
//     the network at that output index (with the use count and data type
//     when given).
// A match is a consistent assignment: one pattern node stands for one
// operation wherever it occurs (an optional one is either present everywhere
// or absent everywhere). Choices (any-cards splits, present or absent
// optional operations, the sides of an OrPattern) are tried in that order and
// undone when a later part fails. Each root operation gives at most one match
// (the first assignment found), so the matches come in execution order of
// their root operations; matches of different roots may share operations.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "orvane-zemi/base/map.h"
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/core/pattern.h"
#include "orvane-zemi/core/rewriter.h"

namespace orvane {
namespace zemi {

// One match: every operation pattern of the match with its operation
// (optional patterns that are absent are left out).
using MatchGroup = std::unordered_map<OpPattern, Operation, ObjectPtrHash, ObjectPtrEqual>;

// Called once per match; edits the network through its editing members.
using RewriteCallback = std::function<void(Network&, const MatchGroup&)>;

// Every match, in execution order of the root operations.
std::vector<MatchGroup> SearchPattern(const Network& net, const Pattern& pattern);
// The first match; an empty group when there is none.
MatchGroup SearchPatternOnce(const Network& net, const Pattern& pattern);

// Runs at most `times` searches. Each search finds the first match from the
// current start position and hands it to `callback`. Afterwards:
//   - Break() was called: the loop ends;
//   - Continue() was called (in this or an earlier round of this rewrite), or
//     the callback left the operations and their connections as they were:
//     the next search starts after the root operation of the match (or where
//     it stood, when the callback removed it);
//   - otherwise the next search starts again from the first operation.
// The loop ends early when a search finds nothing. Both flags of `rewriter`
// are cleared first. Exceptions of the callback leave unchanged.
void RewritePattern(Network& net, const Pattern& pattern, const RewriteCallback& callback,
                    uint64_t times, NetworkRewriter& rewriter);

// Replaces the matched operations by `dest`: `dest` takes the place of the
// last of them in execution order and every use of its outputs moves to
// those of `dest` (replaceOpKeepUses); the other matched operations are
// removed unless something outside the match, or `dest`, still reads one of
// their outputs. Error for an empty group, an operation that is not in the
// network, or a `dest` that reads an output of the operation it replaces.
Network& ReplaceGroup(Network& net, const MatchGroup& src, Operation dest);

// The uses of `v` (Network::getUsesInfo) without those by matched operations.
ValueUsesInfo GetUsesInfoExceptMatch(const Network& net, const Value& v, const MatchGroup& match);

// The rewriter the network owns.
NetworkRewriter& RewriterOf(const Network& net);

}  // namespace zemi
}  // namespace orvane
