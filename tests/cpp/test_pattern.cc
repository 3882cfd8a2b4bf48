// Patterns, search and rewrite: what each kind of pattern matches, the
// consistency of a match under backtracking, the rewrite loop (flags, times,
// callbacks that change nothing), replacement of a match, and errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../support/network_testing.h"
#include "test_util.h"
#include "orvane-zemi/core/rewrite.h"
#include "orvane-zemi/ops/activation.h"
#include "orvane-zemi/ops/comparison.h"

namespace orvane {
namespace zemi {
namespace pattest {

using namespace testing_support;

// Gives the type key of the node class behind the handle class X, through its ContainerType, so
// tests can name operation classes such as Maximum rather than spelling out key strings.
template <typename X>
std::string_view keyOf() {
  return TypeKeyOf<typename X::ContainerType>();
}

// An operation pattern for the classes Xs, with inputs.
template <typename... Xs>
OpPattern isOp(std::vector<ValuePattern> inputs = {}) {
  // One key per class in Xs, in order; an empty pack gives an empty key list, which the "no type
  // key" case shows matches every operation.
  OpPattern p(std::vector<std::string_view>{keyOf<Xs>()...});
  // With the default empty list the inputs are left unchecked: the "type key" case shows
  // isOp<Maximum>() matching operations that have two inputs.
  return p(Array<ValuePattern>(inputs));
}

template <typename... Xs>
OptionalOpPattern isOptionalOp(std::vector<ValuePattern> inputs = {}) {
  // An optional operation may be matched or skipped. When it is skipped, the match group has no
  // entry for it, as the "optional operation" case shows.
  OptionalOpPattern p(std::vector<std::string_view>{keyOf<Xs>()...});
  return p(Array<ValuePattern>(inputs));
}

// A default ValuePattern is the any-cards marker: EmptyHandles shows ValuePattern().isAnycards()
// is true. In an input list it stands for any run of inputs, including none.
const ValuePattern kAnycards;  // the any-cards entry: an empty value pattern

// A network whose operations are known by name.
struct Graph {
  // The name "g" is the one the ReplaceGroup error message reports for a foreign operation.
  Network net{"g", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget()};
  std::map<std::string, Operation> ops;
  // Maps each node pointer back to its name, so describe can turn matched operations into names.
  // An operation not added through add has no entry here.
  std::map<const Object*, std::string> names;

  // The name is set before the operation enters the network, so search and rewrite callbacks see
  // it through op->name.
  Operation add(const std::string& name, Operation op) {
    op.setName(name);
    net.addOp(op);
    ops[name] = op;
    names[op.get()] = name;
    return op;
  }
  // ops.at throws std::out_of_range for a name never added, instead of quietly inserting an empty
  // operation.
  Value out(const std::string& name, int64_t index = 0) const { return ops.at(name)[index]; }
};

// in(a: [1,4], b: [4]) -> m1 = max(a, b) -> m2 = max(m1, m1) -> t1 = tanhshrink(m2)
//   -> m3 = max(t1, a) -> l1 = less(m3, b), p1 = probe(m3) -> out(m1, m3, l1, p1)
Graph richGraph() {
  // m3 is read by l1, p1 and out, which gives it the three uses the use-count cases rely on. m1 is
  // read twice by m2 and once by out.
  Graph g;
  // One Input with two tensor types, so it has two outputs: a at index 0 and b at index 1.
  g.add("in", Input(Array<TensorType>({f32({1, 4}), f32({4})})));
  const Value a = g.out("in", 0), b = g.out("in", 1);
  g.add("m1", Maximum(a, b));
  g.add("m2", Maximum(g.out("m1"), g.out("m1")));
  g.add("t1", Tanhshrink(g.out("m2")));
  g.add("m3", Maximum(g.out("t1"), a));
  g.add("l1", Less(g.out("m3"), b));
  Operation p1 = probe(g.out("m3"));
  fillProbe(p1);  // count 7, flag true, ratio 0.1, shade DARK
  g.add("p1", p1);
  g.add("out", Output(Array<Value>({g.out("m1"), g.out("m3"), g.out("l1"), g.out("p1")})));
  return g;
}

// in(a) -> c1 = max(a, a) -> c2 = max(c1, a) -> c3 = max(c2, a) -> out(c3)
Graph maxChain() {
  // Every ci is a Maximum whose first input is the previous one. Only c1 has its first input from
  // the Input, so c1 is never the outer operation of a nested Maximum match.
  Graph g;
  g.add("in", Input(Array<TensorType>({f32({4})})));
  const Value a = g.out("in");
  g.add("c1", Maximum(a, a));
  g.add("c2", Maximum(g.out("c1"), a));
  g.add("c3", Maximum(g.out("c2"), a));
  g.add("out", Output(Array<Value>({g.out("c3")})));
  return g;
}

using Labels = std::map<std::string, OpPattern>;
using Expected = std::vector<std::map<std::string, std::string>>;  // label -> operation

// Each match as label -> operation name; a pattern node without a label
// shows as "?".
Expected describe(const Graph& g, const Labels& labels, const std::vector<MatchGroup>& groups) {
  // For each group, every entry pairs a pattern node with the operation it bound. The label is
  // found by node identity (same_as), not by structural equality. Rows are std::maps, so entries
  // within a match compare independently of group order, while the order of the matches is kept.
  Expected result;
  for (const MatchGroup& group : groups) {
    std::map<std::string, std::string> row;
    for (const auto& entry : group) {
      std::string label = "?";
      for (const auto& l : labels) {
        // If two labels held the same node, the later one in map order would win. The cases never
        // do this.
        if (l.second.same_as(entry.first)) label = l.first;
      }
      row[label] = g.names.at(entry.second.get());
    }
    result.push_back(row);
  }
  return result;
}

// Needs exactly two inputs that are the same value. In richGraph only m2 = max(m1, m1) passes; in
// maxChain only c1.
bool sameInputs(const Operation& op) {
  return op->inputs.size() == 2 && op->inputs[0].same_as(op->inputs[1]);
}

TEST(PatternSearch, KindsOfPatterns) {
  struct Case {
    const char* name;
    std::function<Graph()> graph;
    // Builds the pattern searched for; names the operation patterns to report.
    std::function<Pattern(Labels&)> pattern;
    Expected expected;
  };
  // Each call makes a fresh wildcard node. Two wildcards are never the same node, as
  // BuildersAndCopies checks.
  const auto W = [] { return Wildcard(); };
  const Case cases[] = {
      {"type key", richGraph,
       [](Labels& l) { return l["max"] = isOp<Maximum>(); },
       {{{"max", "m1"}}, {{"max", "m2"}}, {{"max", "m3"}}}},
      {"several type keys", richGraph,
       [](Labels& l) { return l["op"] = isOp<Minimum, Tanhshrink, Less>(); },
       {{{"op", "t1"}}, {{"op", "l1"}}}},
      {"no type key matches every operation", richGraph,
       [](Labels& l) { return l["op"] = OpPattern(std::vector<std::string_view>{}); },
       {{{"op", "in"}}, {{"op", "m1"}}, {{"op", "m2"}}, {{"op", "t1"}}, {{"op", "m3"}},
        {{"op", "l1"}}, {{"op", "p1"}}, {{"op", "out"}}}},
      {"the Operation key matches every operation", richGraph,
       [](Labels& l) {
         // Naming the base operation key gives the same eight matches as naming no key at all.
         return l["op"] = OpPattern(std::vector<std::string_view>{"orvane::zemi::OperationNode"});
       },
       {{{"op", "in"}}, {{"op", "m1"}}, {{"op", "m2"}}, {{"op", "t1"}}, {{"op", "m3"}},
        {{"op", "l1"}}, {{"op", "p1"}}, {{"op", "out"}}}},
      {"compile target",
       [] {
         Graph g = richGraph();
         // Only m2 gets a compile target of its own. The expected result shows only it passes
         // onTarget, even though the network itself was built with the same target.
         g.ops["m2"].setCompileTarget(MakeDefaultAiTarget());
         return g;
       },
       [](Labels& l) {
         // onTarget takes the target's type key as a std::string.
         return l["max"] = isOp<Maximum>().onTarget(std::string(TypeKeyOf<PavoTargetNode>()));
       },
       {{{"max", "m2"}}}},
      {"constraint", richGraph,
       [](Labels& l) { return l["max"] = isOp<Maximum>().setConstraint(sameInputs); },
       {{{"max", "m2"}}}},
      {"wildcards fix the number of inputs", richGraph,
       [W](Labels& l) { return l["max"] = isOp<Maximum>({W(), W()}); },
       {{{"max", "m1"}}, {{"max", "m2"}}, {{"max", "m3"}}}},
      {"one wildcard for two inputs", richGraph,
       [W](Labels& l) { return l["max"] = isOp<Maximum>({W()}); }, {}},
      {"any-cards alone matches any number, none included", richGraph,
       [](Labels& l) { return l["op"] = isOp<Input, Output>({kAnycards}); },
       {{{"op", "in"}}, {{"op", "out"}}}},
      {"any-cards after three wildcards needs three inputs", richGraph,
       [W](Labels& l) { return l["op"] = isOp<Maximum, Output>({W(), W(), W(), kAnycards}); },
       {{{"op", "out"}}}},
      {"producer and output index", richGraph,
       [W](Labels& l) {
         l["max"] = isOp<Maximum>();
         // l["max"][0] stands for output 0 of whatever max binds. As the first input of Less it
         // forces max onto l1's first producer, which is m3.
         return l["less"] = isOp<Less>({l["max"][0], W()});
       },
       {{{"less", "l1"}, {"max", "m3"}}}},
      {"an output index the producer does not have", richGraph,
       [W](Labels& l) {
         l["max"] = isOp<Maximum>();
         // Maximum has only output 0, so index 1 matches nothing. The index is checked when
         // searching, not when building.
         return l["less"] = isOp<Less>({l["max"][1], W()});
       },
       {}},
      {"or-pattern reports the side taken", richGraph,
       [](Labels& l) {
         l["tanh"] = isOp<Tanhshrink>();
         l["less"] = isOp<Less>();
         // Both sides are labelled, so each row shows which side matched: t1 through tanh, l1
         // through less.
         return l["tanh"] | l["less"];
       },
       {{{"tanh", "t1"}}, {{"less", "l1"}}}},
      {"optional operation present or absent", richGraph,
       [W](Labels& l) {
         l["x"] = isOp<Maximum>();
         l["opt"] = isOptionalOp<Tanhshrink>({l["x"][0]});
         // Trace: root m2 reads m1 directly, so opt is skipped and x = m1. Root m3 reads t1 =
         // tanhshrink(m2), so opt = t1 and x = m2. Root m1 reads a from the Input, which is
         // neither a Tanhshrink nor a Maximum, so it does not match.
         return l["root"] = isOp<Maximum>({l["opt"][0], W()});
       },
       {{{"root", "m2"}, {"x", "m1"}}, {{"root", "m3"}, {"opt", "t1"}, {"x", "m2"}}}},
      {"use count", richGraph,
       [W](Labels& l) {
         l["max"] = isOp<Maximum>();
         // m3 has exactly three uses (l1, p1, out), so hasUses(3) holds and hasUses(2) in the next
         // case fails.
         return l["less"] = isOp<Less>({l["max"][0].hasUses(3), W()});
       },
       {{{"less", "l1"}, {"max", "m3"}}}},
      {"another use count", richGraph,
       [W](Labels& l) {
         l["max"] = isOp<Maximum>();
         return l["less"] = isOp<Less>({l["max"][0].hasUses(2), W()});
       },
       {}},
      {"data type", richGraph,
       [W](Labels& l) { return l["op"] = isOp<Maximum, Less>({W(), W().hasDtype(f32({4}))}); },
       {{{"op", "m1"}}, {{"op", "l1"}}}},
      {"one producer for both inputs (consistency)", richGraph,
       [](Labels& l) {
         l["x"] = isOp<Maximum>();
         // Both inputs must come from output 0 of one bound x. Only m2 qualifies; m3 reads t1 and
         // a, and m1 reads the Input.
         return l["root"] = isOp<Maximum>({l["x"][0], l["x"][0]});
       },
       {{{"root", "m2"}, {"x", "m1"}}}},
      {"backtracking undoes a binding that fails later", richGraph,
       [](Labels& l) {
         l["x"] = isOp<Maximum>();
         // The probe must read output 0 of the x already bound by the Output pattern, so a wrong
         // choice of x fails only at the last input.
         l["probe"] = isOp<Probe>({l["x"][0]});
         // x first binds m1 (the first output read), which the probe does
         // not read; only x = m3 fits.
         return l["out"] = isOp<Output>({kAnycards, l["x"][0], kAnycards, l["probe"][0]});
       },
       {{{"out", "out"}, {"x", "m3"}, {"probe", "p1"}}}},
      {"overlapping matches", maxChain,
       [W](Labels& l) {
         l["inner"] = isOp<Maximum>();
         // Overlapping matches are all reported: c2 is the outer operation in one match and the
         // inner one in the other.
         return l["outer"] = isOp<Maximum>({l["inner"][0], W()});
       },
       {{{"outer", "c2"}, {"inner", "c1"}}, {{"outer", "c3"}, {"inner", "c2"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = c.graph();
    Labels labels;
    Pattern pattern = c.pattern(labels);
    // SearchPattern returns every match in network order of the root, as the expected lists show.
    const std::vector<MatchGroup> groups = SearchPattern(g.net, pattern);
    EXPECT_EQ(describe(g, labels, groups), c.expected);
    // With no match, SearchPatternOnce returns an empty group, which describe turns into one empty
    // row; hence Expected{{}} below.
    const MatchGroup first = SearchPatternOnce(g.net, pattern);
    EXPECT_EQ(describe(g, labels, {first}),
              c.expected.empty() ? Expected{{}} : Expected{c.expected.front()});
  }
}

TEST(PatternSearch, AttributeTests) {
  struct Case {
    const char* key;
    Any value;  // holding nothing: the key alone
    bool matches;
  };
  // Cases with an empty Any test only that the key exists. The others show the conversions
  // accepted: other integer widths match an integer field, int64 1 matches a bool but 2 does not,
  // a float never matches an integer, and an enum field matches either by its name or by an
  // integer.
  const Case cases[] = {
      {"count", Any(), true},
      {"missing", Any(), false},
      {"count", Any(int64_t{7}), true},
      {"count", Any(int64_t{8}), false},
      {"count", Any(int32_t{7}), true},  // converted to the field's type
      {"count", Any(uint64_t{7}), true},
      {"count", Any(7.0f), false},  // a float is no integer attribute
      {"flag", Any(true), true},
      {"flag", Any(int64_t{1}), true},  // what a Python True becomes
      {"flag", Any(int64_t{2}), false},
      {"ratio", Any(0.1f), true},
      {"label", Any(std::string("é \"quoted\"\n")), true},
      {"shade", Any(std::string("DARK")), true},
      {"shade", Any(int64_t{1}), true},
      {"shade", Any(std::string("LIGHT")), false},
      {"missing", Any(int64_t{1}), false},
  };
  // One network serves every case. The pattern allows Probe or Maximum, but only p1 carries these
  // attributes, so at most one match is expected.
  Graph g = richGraph();
  for (const Case& c : cases) {
    // type_name of the held object tells the cases with the same key apart in failure output.
    SCOPED_TRACE(std::string(c.key) + " " + c.value.getAnyNode()->type_name());
    // hasAttr changes the node it is called on, so a fresh pattern is built each iteration rather
    // than piling tests onto one.
    OpPattern p = isOp<Probe, Maximum>().hasAttr(c.key, c.value);
    const std::vector<MatchGroup> groups = SearchPattern(g.net, p);
    // ASSERT ends the test on a wrong count, so groups[0] below is read only when exactly one
    // match exists.
    ASSERT_EQ(groups.size(), c.matches ? 1u : 0u);
    if (c.matches) {
      // group.at(p) gives the operation bound to the root pattern node p.
      EXPECT_EQ(g.names.at(groups[0].at(p).get()), "p1");
    }
  }
  // Every test must hold.
  OpPattern both = isOp<Probe>().hasAttr("count", Any(int64_t{7})).hasAttr("flag", Any(false));
  EXPECT_TRUE(SearchPattern(g.net, both).empty());
}

TEST(PatternSearch, ConstraintRunsOncePerOperationAndNode) {
  Graph g = richGraph();
  std::map<std::string, int> calls;
  // Counts calls per operation name. The constraint always passes, so it changes no result; only
  // the number of calls is observed.
  OpPattern x = isOp<Maximum>().setConstraint([&](const Operation& op) {
    ++calls[op->name];
    return true;
  });
  OpPattern probe_pattern = isOp<Probe>({x[0]});
  // Backtracking tries x = m1 and x = m3 for the Output; each is asked once.
  OpPattern out = isOp<Output>({kAnycards, x[0], kAnycards, probe_pattern[0]});
  ASSERT_EQ(SearchPattern(g.net, out).size(), 1u);
  // Backtracking and the probe pattern's second look at x[0] cause no repeated calls. Each
  // operation is asked at most once per pattern node within a search.
  EXPECT_EQ(calls, (std::map<std::string, int>{{"m1", 1}, {"m3", 1}}));

  // Also across root operations: m1 and m3 are first inputs of two operations each.
  calls.clear();
  // Matches any operation whose first input is an output of a Maximum that passes x's constraint;
  // the anycards entry accepts the remaining inputs.
  OpPattern any_reader = OpPattern(std::vector<std::string_view>{})(Array<ValuePattern>({x[0], kAnycards}));
  // Trace of first inputs: m2←m1, t1←m2, l1←m3, p1←m3, out←m1. m1 reads the Input, and m3 reads
  // t1, which is not a Maximum.
  EXPECT_EQ(SearchPattern(g.net, any_reader).size(), 5u);  // m2, t1, l1, p1, out
  // m1 and m3 each feed two roots but are still asked once, so the constraint's answer is kept
  // across root operations in one search.
  EXPECT_EQ(calls, (std::map<std::string, int>{{"m1", 1}, {"m2", 1}, {"m3", 1}}));
}

// A type unrelated to the library's errors. Catching it by type shows a callback's exception was
// not wrapped or translated.
struct Thrown {
  int code;
};

TEST(PatternSearch, ExceptionsOfConstraintsPassUnchanged) {
  Graph g = richGraph();
  // Throws on the first candidate, before any match completes.
  OpPattern p = isOp<Maximum>().setConstraint([](const Operation&) -> bool { throw Thrown{42}; });
  try {
    SearchPattern(g.net, p);
    FAIL() << "no exception";
  } catch (const Thrown& t) {
    EXPECT_EQ(t.code, 42);
  }
  // The same pattern searches again afterwards.
  p.setConstraint(sameInputs);
  // After the exception the pattern works again with a new constraint; only m2 has two identical
  // inputs.
  EXPECT_EQ(SearchPattern(g.net, p).size(), 1u);
}

TEST(PatternSearch, RefusedPatterns) {
  Graph g = richGraph();
  // One handle shared by every case. The final check that its inputs are still empty shows the
  // refused cycle cases left it untouched.
  OpPattern p = isOp<Maximum>();
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* message;
  };
  const Case cases[] = {
      {"empty pattern", [&] { SearchPattern(g.net, Pattern()); },
       "the pattern searched for is an empty Pattern handle"},
      {"value pattern", [&] { SearchPattern(g.net, Wildcard()); },
       "the pattern searched for must be an OpPattern or an OrPattern of them, not "
       "orvane::zemi::ValuePatternNode"},
      {"or-pattern with a value pattern", [&] { SearchPatternOnce(g.net, p | Wildcard()); },
       "the right side of an OrPattern must be an OpPattern"},
      {"empty network", [&] { SearchPattern(Network(), p); }, "empty Network handle"},
      {"a pattern among its own inputs", [&] { p(Array<ValuePattern>({p[0]})); },
       "cannot refer to the pattern itself (a cycle)"},
      {"a cycle through another pattern",
       [&] {
         OpPattern q = isOp<Less>({p[0]});
         // q already reads p, so making q an input of p would close a loop p → q → p; this is
         // refused like a direct self-reference.
         p(Array<ValuePattern>({q[0]}));
       },
       "(a cycle)"},
      {"negative output index", [&] { ValuePattern(p, -1); }, "must be >= 0, not -1"},
      {"empty producer pattern", [&] { ValuePattern(OpPattern(), 0); }, "empty OpPattern handle"},
      {"empty side of an OrPattern", [&] { OrPattern(p, Pattern()); }, "empty Pattern handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(c.act, c.message);
  }
  // Both cycle cases were refused before setting anything on p.
  EXPECT_TRUE(p->inputs.empty());  // the refused inputs were not set
}

TEST(PatternClasses, EmptyHandles) {
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* class_name;
  };
  // Every builder and accessor called on a default handle fails with the standard empty-handle
  // message for its class.
  const Case cases[] = {
      {"OpPattern()", [] { OpPattern()(Array<ValuePattern>()); }, "OpPattern"},
      {"OpPattern[]", [] { OpPattern()[0]; }, "OpPattern"},
      {"hasAttr", [] { OpPattern().hasAttr("k", Any()); }, "OpPattern"},
      {"setConstraint", [] { OpPattern().setConstraint(nullptr); }, "OpPattern"},
      {"onTarget", [] { OpPattern().onTarget("t"); }, "OpPattern"},
      {"OptionalOpPattern()", [] { OptionalOpPattern()(Array<ValuePattern>()); }, "OptionalOpPattern"},
      {"hasUses", [] { ValuePattern().hasUses(1); }, "ValuePattern"},
      {"hasDtype", [] { ValuePattern().hasDtype(TensorType()); }, "ValuePattern"},
      {"isWildcard", [] { ValuePattern().isWildcard(); }, "ValuePattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf(c.act), emptyError(c.class_name));
  }
  // An empty ValuePattern is not an error when asked isAnycards: the empty handle is itself the
  // any-cards marker.
  EXPECT_TRUE(ValuePattern().isAnycards());
  EXPECT_FALSE(Wildcard().isAnycards());
  EXPECT_TRUE(Wildcard().isWildcard());
  // A value pattern tied to a producer is not a wildcard.
  EXPECT_FALSE(isOp<Maximum>()[0].isWildcard());
}

TEST(PatternClasses, BuildersAndCopies) {
  OpPattern p = isOp<Maximum>();
  // Index 2 is accepted at build time even though Maximum has one output; only a negative index is
  // refused.
  ValuePattern v = p[2];
  EXPECT_TRUE(v->op_pattern.same_as(p));
  EXPECT_EQ(v->index, 2);
  // -1 means no use count is required.
  EXPECT_EQ(v->uses, -1);
  ValuePattern counted = v.hasUses(3);
  // hasUses and hasDtype copy the pattern, unlike the OpPattern builders below. The original keeps
  // uses -1 and no dtype.
  EXPECT_FALSE(counted.same_as(v));  // a new pattern; the receiver is unchanged
  EXPECT_EQ(counted->uses, 3);
  EXPECT_EQ(v->uses, -1);
  EXPECT_TRUE(counted->op_pattern.same_as(p));
  ValuePattern typed = v.hasDtype(f32({2}));
  EXPECT_TRUE(typed->dtype.defined());
  EXPECT_FALSE(v->dtype.defined());

  // The builders change the node and return the receiver.
  OpPattern& same = p.hasAttr("k", Any(int64_t{1})).onTarget("T").setConstraint(sameInputs);
  EXPECT_EQ(&same, &p);
  EXPECT_EQ(p->attrs.size(), 1u);
  EXPECT_EQ(p->attrs[0]->key, "k");
  EXPECT_EQ(p->target_type, "T");
  EXPECT_TRUE(static_cast<bool>(p->cfunc));

  // Type keys are copied out of the views.
  std::string key = "orvane::zemi::MaximumNode";
  OpPattern from_views(std::vector<std::string_view>{key});
  // Overwriting the source string shows the pattern holds its own copy of the key, not a view into
  // the caller's string.
  key.assign(key.size(), 'x');
  EXPECT_EQ(from_views->op_type[0].str(), "orvane::zemi::MaximumNode");

  OrPattern either = p | from_views;
  EXPECT_TRUE(either->left.same_as(p));
  EXPECT_TRUE(either->right.same_as(from_views));
  // Each Wildcard() and Anycards() call makes a new node, so patterns built from separate calls
  // never share a node.
  EXPECT_NE(Wildcard().get(), Wildcard().get());
  EXPECT_NE(Anycards().get(), Anycards().get());
}

// ---------------------------------------------------------------------------
// Rewrite

// Counts the callback calls and the root operations they saw.
struct Recorder {
  // callback() captures this, so a Recorder must outlive, and stay at the same address as, any
  // callback taken from it.
  explicit Recorder(OpPattern p) : root(std::move(p)) {}
  OpPattern root;
  std::vector<std::string> seen;
  std::function<void(Network&, const MatchGroup&)> extra;

  RewriteCallback callback() {
    return [this](Network& net, const MatchGroup& group) {
      // Records the operation bound to the root pattern for each call, in call order.
      seen.push_back(group.at(root)->name);
      // extra lets a test change the network or steer the rewriter after recording.
      if (extra) extra(net, group);
    };
  }
};

TEST(Rewrite, CallbackThatChangesNothingVisitsEachMatchOnce) {
  Graph g = maxChain();
  NetworkRewriter rewriter;
  Recorder rec{isOp<Maximum>()};
  // A callback that changes nothing does not make the loop search again from the start, so each
  // Maximum is seen once even with a large bound.
  RewritePattern(g.net, rec.root, rec.callback(), 10000, rewriter);
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"c1", "c2", "c3"}));
}

TEST(Rewrite, TimesBoundsTheSearches) {
  // times caps the number of searches: 0 runs no callback, and anything above three still stops
  // after c3.
  for (uint64_t times : {0u, 1u, 2u, 5u}) {
    SCOPED_TRACE(times);
    Graph g = maxChain();
    NetworkRewriter rewriter;
    Recorder rec{isOp<Maximum>()};
    RewritePattern(g.net, rec.root, rec.callback(), times, rewriter);
    EXPECT_EQ(rec.seen.size(), std::min<uint64_t>(times, 3));
  }
}

// A callback that adds an operation reading the match (so the network
// changes) but never removes the match.
void appendTanh(Network& net, const MatchGroup& group) {
  // Adds a Tanhshrink reading output 0 of every matched operation. The network changes, but the
  // match itself is neither removed nor replaced.
  for (const auto& entry : group) net.insertOp(-1, Tanhshrink(entry.second[0]));
}

TEST(Rewrite, FlagsSteerTheLoop) {
  struct Case {
    const char* name;
    std::function<void(NetworkRewriter&)> steer;  // run inside each callback
    uint64_t times;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      // Changed network, no flag: every search starts over and finds c1.
      {"restart", [](NetworkRewriter&) {}, 4, {"c1", "c1", "c1", "c1"}},
      {"continue", [](NetworkRewriter& r) { r.Continue(); }, 10, {"c1", "c2", "c3"}},
      {"break", [](NetworkRewriter& r) { r.Break(); }, 10, {"c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = maxChain();
    NetworkRewriter rewriter;
    Recorder rec{isOp<Maximum>()};
    // Captures the rewriter and the case by reference. Both live until RewritePattern returns.
    rec.extra = [&](Network& net, const MatchGroup& group) {
      appendTanh(net, group);
      // The flag is set after the network change, so each case shows how a flag overrides the
      // default of starting over after a change.
      c.steer(rewriter);
    };
    RewritePattern(g.net, rec.root, rec.callback(), c.times, rewriter);
    EXPECT_EQ(rec.seen, c.seen);
  }
}

TEST(Rewrite, FlagsAreClearedWhenARewriteStarts) {
  Graph g = maxChain();
  NetworkRewriter rewriter;
  // Both flags are set before the call; RewritePattern clears them when it starts, so neither
  // steers this run.
  rewriter.Break();
  rewriter.Continue();
  Recorder rec{isOp<Maximum>()};
  rec.extra = appendTanh;
  RewritePattern(g.net, rec.root, rec.callback(), 3, rewriter);
  // Neither flag from before counts: three restarts on c1.
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"c1", "c1", "c1"}));
  // The flags are also left cleared after the rewrite ends.
  EXPECT_FALSE(rewriter.continue_flag);
  EXPECT_FALSE(rewriter.break_flag);
}

TEST(Rewrite, NestedRewriteInACallback) {
  // The inner rewrite clears the flags the outer one set in an earlier round.
  Graph g = maxChain();
  NetworkRewriter rewriter;
  std::vector<std::string> outer, inner;
  RewritePattern(
      g.net, isOp<Maximum>(),
      [&](Network& net, const MatchGroup& group) {
        // The group of a lone OpPattern holds one entry, so begin() is the matched Maximum.
        outer.push_back(group.begin()->second->name);
        // Round one only sets Continue and changes nothing, so the outer loop goes on to c2.
        if (outer.size() == 1) {
          rewriter.Continue();
          return;
        }
        // Shares the outer rewriter, so the flags are cleared again. Its callback changes nothing,
        // so it visits out once per outer round (c2 and c3), giving two entries.
        RewritePattern(
            net, isOp<Output>(),
            [&](Network&, const MatchGroup& g2) { inner.push_back(g2.begin()->second->name); }, 10,
            rewriter);
      },
      10, rewriter);
  EXPECT_EQ(outer, (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(inner, (std::vector<std::string>{"out", "out"}));
}

TEST(Rewrite, ContinueAfterTheMatchWasReplaced) {
  // Every max(x, a) becomes min(x, a); continuing resumes after the replaced
  // operation, so each original is rewritten once.
  Graph g = maxChain();
  NetworkRewriter rewriter;
  Recorder rec{isOp<Maximum>()};
  rec.extra = [&](Network& net, const MatchGroup& group) {
    const Operation old = group.at(rec.root);
    // The replacement reads the same two inputs and takes a primed name, so it stays apart from
    // the Maximum it replaces.
    Operation fresh = Minimum(old->inputs[0], old->inputs[1]);
    fresh.setName(old->name + "'");
    // Readers of old are moved to fresh, which keeps the chain c1' → c2 → c3 connected.
    net.replaceOpKeepUses(old, fresh);
    rewriter.Continue();
  };
  RewritePattern(g.net, rec.root, rec.callback(), 100, rewriter);
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"c1", "c2", "c3"}));
  // Every Maximum was replaced, so searching the same root pattern now finds nothing.
  EXPECT_TRUE(SearchPattern(g.net, rec.root).empty());
  EXPECT_NO_THROW(g.net.validate());
}

TEST(Rewrite, ExceptionsOfTheCallbackPassUnchanged) {
  Graph g = maxChain();
  NetworkRewriter rewriter;
  try {
    RewritePattern(
        g.net, isOp<Maximum>(), [](Network&, const MatchGroup&) { throw Thrown{7}; }, 10, rewriter);
    FAIL() << "no exception";
  } catch (const Thrown& t) {
    EXPECT_EQ(t.code, 7);
  }
  // An empty callback fails only when there is a match to hand it.
  expectError([&] { RewritePattern(g.net, isOp<Maximum>(), nullptr, 10, rewriter); },
              "the rewrite callback is empty");
  // maxChain has no Less, so the empty callback is never needed and no error is raised.
  EXPECT_NO_THROW(RewritePattern(g.net, isOp<Less>(), nullptr, 10, rewriter));
}

TEST(Rewrite, MaximumOfOneValueBecomesAProbeAndTheNetworkRoundTrips) {
  // in(a, b) -> m1 = max(a, a) -> m2 = max(m1, b) -> m3 = max(m2, m2) -> out(m3, m1)
  Graph g;
  g.add("in", Input(Array<TensorType>({f32({4}), f32({4})})));
  const Value a = g.out("in", 0), b = g.out("in", 1);
  g.add("m1", Maximum(a, a));
  g.add("m2", Maximum(g.out("m1"), b));
  g.add("m3", Maximum(g.out("m2"), g.out("m2")));
  g.add("out", Output(Array<Value>({g.out("m3"), g.out("m1")})));

  // Only m1 and m3 pass at first. m2 = max(m1, b) has two different inputs.
  OpPattern same = isOp<Maximum>({Wildcard(), Wildcard()}).setConstraint(sameInputs);
  NetworkRewriter rewriter;
  int calls = 0;
  RewritePattern(
      g.net, same,
      [&](Network& net, const MatchGroup& group) {
        ++calls;
        const Operation max = group.at(same);
        // Replaces the Maximum in place with a probe of its first input, and moves every reader
        // onto the probe.
        net.replaceOpKeepUses(max, probe(max->inputs[0]));
      },
      10000, rewriter);
  // After both replacements m2 reads the m1 probe and b, still two different values, so there is
  // no third match.
  EXPECT_EQ(calls, 2);
  // Replacement keeps positions: in, probe, m2, probe, out.
  ASSERT_EQ(g.net->ops.size(), 5u);
  EXPECT_EQ(g.net[1]->typeKey(), TypeKeyOf<ProbeNode>());
  EXPECT_EQ(g.net[2]->typeKey(), TypeKeyOf<MaximumNode>());
  EXPECT_EQ(g.net[3]->typeKey(), TypeKeyOf<ProbeNode>());
  EXPECT_TRUE(g.net[2]->inputs[0].same_as(g.net[1][0]));  // uses moved to the probes
  EXPECT_TRUE(g.net[4]->inputs[0].same_as(g.net[3][0]));
  EXPECT_TRUE(g.net[4]->inputs[1].same_as(g.net[1][0]));
  EXPECT_NO_THROW(g.net.validate());

  const std::string dir =
      (std::filesystem::temp_directory_path() / ("orvane-pattern-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/net.json";
  g.net.dumpJsonToFile(path);
  Network loaded = Network::CreateFromJsonFile(path);
  // The reloaded network equals the rewritten one, and no Maximum of one value reappears in it.
  EXPECT_TRUE(sameNetwork(g.net, loaded));
  EXPECT_TRUE(SearchPattern(loaded, same).empty());
  std::filesystem::remove_all(dir);
}

TEST(Rewrite, ReplaceGroup) {
  // in(a) -> m = max(a, a) -> t = tanhshrink(m) -> l = less(t, a) -> out(l)
  auto build = [](bool m_used_outside) {
    Graph g;
    g.add("in", Input(Array<TensorType>({f32({4})})));
    const Value a = g.out("in");
    g.add("m", Maximum(a, a));
    g.add("t", Tanhshrink(g.out("m")));
    g.add("l", Less(g.out("t"), a));
    Array<Value> outs({g.out("l")});
    if (m_used_outside) outs.push_back(g.out("m"));
    g.add("out", Output(outs));
    return g;
  };
  OpPattern m = isOp<Maximum>();
  // Matches a Tanhshrink whose input is output 0 of a Maximum: in the built graph, t reading m.
  OpPattern t = isOp<Tanhshrink>({m[0]});
  for (bool used_outside : {false, true}) {
    SCOPED_TRACE(used_outside);
    Graph g = build(used_outside);
    MatchGroup group = SearchPatternOnce(g.net, t);
    // The group holds both m and t.
    ASSERT_EQ(group.size(), 2u);
    Operation dest = probe(g.out("in"));
    // ReplaceGroup returns the network it was given, not a copy.
    Network& same = ReplaceGroup(g.net, group, dest);
    EXPECT_EQ(&same, &g.net);
    std::vector<std::string_view> kinds;
    for (const Operation& op : g.net->ops) kinds.push_back(op->typeKey());
    std::vector<std::string_view> expected{TypeKeyOf<InputNode>()};
    // When out also reads m, m survives outside the group and only t is removed; otherwise both go
    // and the probe takes their place.
    if (used_outside) expected.push_back(TypeKeyOf<MaximumNode>());  // still read by out
    expected.insert(expected.end(), {TypeKeyOf<ProbeNode>(), TypeKeyOf<LessNode>(), TypeKeyOf<OutputNode>()});
    EXPECT_EQ(kinds, expected);
    // l's first input now comes from output 0 of the replacing operation.
    EXPECT_TRUE(g.ops["l"]->inputs[0].same_as(dest[0]));
    EXPECT_NO_THROW(g.net.validate());
  }

  Graph g = build(false);
  // A fresh graph for the refused calls, so the final size check shows none of them changed it.
  MatchGroup group = SearchPatternOnce(g.net, t);
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* message;
  };
  const Case cases[] = {
      {"empty group", [&] { ReplaceGroup(g.net, MatchGroup(), probe(g.out("in"))); },
       "cannot replace an empty MatchGroup"},
      {"empty dest", [&] { ReplaceGroup(g.net, group, Operation()); }, "by an empty operation"},
      {"dest reads the replaced operation", [&] { ReplaceGroup(g.net, group, probe(g.out("t"))); },
       "which it replaces"},
      {"operation of another network",
       [&] {
         Graph other = build(false);
         // The group comes from a different network, and the message names the target network "g".
         ReplaceGroup(g.net, SearchPatternOnce(other.net, t), probe(g.out("in")));
       },
       "of the MatchGroup is not in network \"g\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(c.act, c.message);
  }
  // Five operations remain: in, m, t, l and out.
  EXPECT_EQ(g.net->ops.size(), 5u);  // nothing changed
}

TEST(Rewrite, UsesInfoExceptMatch) {
  Graph g = richGraph();
  OpPattern less = isOp<Less>();
  MatchGroup group = SearchPatternOnce(g.net, less);
  // Uses of m3 group the reading operation with the set of input slots where it reads the value.
  const ValueUsesInfo all = g.net.getUsesInfo(g.out("m3"));
  // Leaves out uses by operations in the match group, here l1.
  const ValueUsesInfo rest = GetUsesInfoExceptMatch(g.net, g.out("m3"), group);
  ASSERT_EQ(all.size(), 3u);  // l1, p1, out
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(g.names.at(rest[0].first.get()), "p1");
  EXPECT_EQ(g.names.at(rest[1].first.get()), "out");
  // out reads m3 at input slot 1, since out's inputs are (m1, m3, l1, p1).
  EXPECT_EQ(rest[1].second, (std::set<int64_t>{1}));
}

TEST(Rewrite, EveryNetworkHasOneRewriter) {
  Graph g = maxChain();
  Network other_handle = g.net;
  // The rewriter belongs to the network node: two handles to one network get the same rewriter,
  // and separate networks get separate ones.
  EXPECT_EQ(&RewriterOf(g.net), &RewriterOf(other_handle));
  Graph h = maxChain();
  EXPECT_NE(&RewriterOf(g.net), &RewriterOf(h.net));
  EXPECT_EQ(messageOf([] { RewriterOf(Network()); }), emptyError("Network"));
}

}  // namespace pattest
}  // namespace zemi
}  // namespace orvane
