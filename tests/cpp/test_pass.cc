// Pass contexts, passes and the pass registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvane-adapter/adapter.h"
#include "orvane-zemi/core/compile_target.h"
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/core/pass.h"
#include "test_util.h"

namespace orvane {
namespace zemi {
namespace {

using testing_support::emptyError;
using testing_support::expectError;

// Turns a name array into plain strings, so EXPECT_EQ can compare and print it.
std::vector<std::string> texts(const Array<String>& names) {
  std::vector<std::string> out;
  for (const String& name : names) out.push_back(name.str());
  return out;
}

// Builds a name array exactly as given, repeats included, so constructors can be seen dropping
// them.
Array<String> names(std::initializer_list<const char*> items) {
  Array<String> out;
  for (const char* item : items) out.push_back(String(item));
  return out;
}

// A pass that appends its name to `trace` and returns the network it got.
NetworkPass tracingPass(const std::string& name, uint64_t opt_level,
                        std::vector<std::string>* trace) {
  // `name` is captured by value and `trace` by pointer, so the vector must outlive every call. The
  // body returns its input, which makes "same network" mean only that the pass ran or was skipped.
  return NetworkPass(
      [name, trace](Network network, const PassContext&) {
        trace->push_back(name);
        return network;
      },
      PassInfo(String(name), opt_level));
}

TEST(PassContext, ConstructionKeepsEachNameOnceInOrder) {
  // Repeated names are dropped and the order of first appearance is kept: "a", "b", "a" becomes
  // "a", "b".
  PassContext ctx(3, names({"a", "b", "a"}), names({"c", "c"}), Map<String, ObjectRef>());
  EXPECT_EQ(ctx->top_level, 3u);
  EXPECT_EQ(texts(ctx->required_passes), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts(ctx->disabled_passes), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(ctx->config.empty());
  EXPECT_EQ(ctx->typeKey(), "orvane::zemi::PassContextNode");

  // Init fills in the default top level and defined (here unchecked for content) name lists and
  // config.
  const PassContext made = PassContext::Init();
  EXPECT_EQ(made->top_level, PassContextNode::kDefaultTopLevel);
  EXPECT_TRUE(made->required_passes.defined() && made->disabled_passes.defined() &&
              made->config.defined());
}

TEST(PassContext, EditsChainAndKeepTheListsFreeOfRepeats) {
  PassContext ctx(1);
  // Each edit returns a reference to the same handle, so a chain mutates `ctx`; the second "a" is
  // ignored as a repeat.
  PassContext& self = ctx.requirePass("a").requirePass("b").requirePass("a").disablePass("x");
  EXPECT_EQ(&self, &ctx);
  EXPECT_EQ(texts(ctx->required_passes), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts(ctx->disabled_passes), (std::vector<std::string>{"x"}));

  // Removing a name that is not listed changes nothing.
  ctx.removeRequiredPass("zzz").removeDisabledPass("zzz");
  EXPECT_EQ(texts(ctx->required_passes), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts(ctx->disabled_passes), (std::vector<std::string>{"x"}));
  ctx.removeRequiredPass("a").removeDisabledPass("x");
  EXPECT_EQ(texts(ctx->required_passes), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(ctx->disabled_passes.empty());

  // A copy of the handle shares the node.
  PassContext other = ctx;
  other.disablePass("y");
  EXPECT_EQ(texts(ctx->disabled_passes), (std::vector<std::string>{"y"}));
}

TEST(PassContext, ConfigEntriesAreOrdinaryEntries) {
  PassContext ctx(100);
  const HostTarget target = MakeHostTarget();
  // Config values are arbitrary objects; here a target stands in as a value under two keys.
  ctx.setConfig("orvane.quantize.options", target).setConfig("orvane.quantize.logger", target);
  EXPECT_EQ(ctx->config.size(), 2u);
  EXPECT_TRUE(ctx.getConfig("orvane.quantize.options").value().same_as(target));
  EXPECT_FALSE(ctx.getConfig("missing").has_value());
  // Replacing keeps one entry per key.
  const PavoTarget pavo = MakeDefaultAiTarget();
  // Setting an existing key replaces its value, so the size stays 2.
  ctx.setConfig("orvane.quantize.logger", pavo);
  EXPECT_EQ(ctx->config.size(), 2u);
  // getConfigAs yields an empty optional for a missing key but raises when the stored node has
  // another type, naming both node types.
  EXPECT_TRUE(ctx.getConfigAs<PavoTarget>("orvane.quantize.logger").value().same_as(pavo));
  EXPECT_FALSE(ctx.getConfigAs<PavoTarget>("missing").has_value());
  expectError([&] { ctx.getConfigAs<PavoTarget>("orvane.quantize.options"); },
              "holds a orvane::zemi::HostTargetNode, not a orvane::zemi::PavoTargetNode");
}

TEST(PassContext, EnabledRules) {
  // Each case builds a context from `top_level`, `required` and `disabled` and asks whether a pass
  // named "p" at `opt_level` is enabled.
  struct Case {
    const char* what;
    uint64_t top_level;
    std::vector<const char*> required;
    std::vector<const char*> disabled;
    uint64_t opt_level;
    bool enabled;
  };
  // A pass runs when its level is at most the top level; being required overrides the level, and
  // being disabled overrides both, including a requirement. Another pass's name changes nothing.
  const std::vector<Case> cases = {
      {"level below the top", 2, {}, {}, 1, true},
      {"level at the top", 2, {}, {}, 2, true},
      {"level above the top", 2, {}, {}, 3, false},
      {"required above the top", 0, {"p"}, {}, 9, true},
      {"disabled below the top", 5, {}, {"p"}, 0, false},
      {"disabled and required", 5, {"p"}, {"p"}, 0, false},
      {"another name disabled", 5, {}, {"q"}, 0, true},
  };
  for (const Case& c : cases) {
    Array<String> required, disabled;
    for (const char* n : c.required) required.push_back(String(n));
    for (const char* n : c.disabled) disabled.push_back(String(n));
    const PassContext ctx(c.top_level, required, disabled, Map<String, ObjectRef>());
    EXPECT_EQ(ctx.isPassEnabled(PassInfo(String("p"), c.opt_level)), c.enabled) << c.what;
  }
}

TEST(PassContext, ScopesNestPerThreadOverOneRoot) {
  // With no scope entered, Current returns this thread's root context, and repeated calls return
  // the same one.
  PassContext& root = PassContext::Current();
  ASSERT_TRUE(root.defined());
  EXPECT_TRUE(PassContext::Current().same_as(root));

  const PassContext outer(1), inner(2);
  // Entering pushes onto this thread's scope stack; Current returns the innermost entry.
  outer._enterWithScope();
  EXPECT_TRUE(PassContext::Current().same_as(outer));
  inner._enterWithScope();
  EXPECT_TRUE(PassContext::Current().same_as(inner));

  // Another thread sees only the root.
  bool other_sees_root = false;
  // join() finishes before the flag is read, so the other thread's write is visible here.
  std::thread([&] { other_sees_root = PassContext::Current().same_as(root); }).join();
  EXPECT_TRUE(other_sees_root);

  // Leaving a scope that is not the innermost one changes nothing.
  expectError([&] { outer._exitWithScope(); }, "not the innermost one");
  EXPECT_TRUE(PassContext::Current().same_as(inner));
  inner._exitWithScope();
  EXPECT_TRUE(PassContext::Current().same_as(outer));
  outer._exitWithScope();
  EXPECT_TRUE(PassContext::Current().same_as(root));
  // With only the root left, leaving `outer` again raises the same error.
  expectError([&] { outer._exitWithScope(); }, "not the innermost one");

  // The same context may be entered twice.
  outer._enterWithScope();
  outer._enterWithScope();
  outer._exitWithScope();
  EXPECT_TRUE(PassContext::Current().same_as(outer));
  outer._exitWithScope();
  EXPECT_TRUE(PassContext::Current().same_as(root));
}

TEST(PassInfo, ConstructionAndChecks) {
  // Required names lose their repeats here as in a context; toText shows only the name and the
  // level.
  const PassInfo info(String("p"), 4, names({"a", "b", "a"}));
  EXPECT_EQ(info->name.str(), "p");
  EXPECT_EQ(info->opt_level, 4u);
  EXPECT_EQ(texts(info->required_passes), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(info->toText(), "PassInfo(p, 4)");
  expectError([] { PassInfo(String(), 0); }, "a pass needs a name");
}

TEST(Pass, NetworkPassRunsWhenEnabledAndReturnsWhatItsBodyMade) {
  std::vector<std::string> trace;
  const Network net = MakeHandle<Network>();
  const Network other = MakeHandle<Network>();
  // The body returns a network other than its input, so the result shows whether the body ran.
  const NetworkPass swap(
      [&](Network, const PassContext&) {
        trace.push_back("swap");
        return other;
      },
      PassInfo(String("swap"), 1));

  EXPECT_TRUE(swap(net, PassContext(1)).same_as(other));
  // At top level 0 a level-1 pass is skipped and the input comes back. The trace shows the body
  // ran only in the first call.
  EXPECT_TRUE(swap(net, PassContext(0)).same_as(net));  // level above the top: skipped
  PassContext disabled(5);
  disabled.disablePass("swap");
  EXPECT_TRUE(swap(net, disabled).same_as(net));
  EXPECT_EQ(trace, (std::vector<std::string>{"swap"}));

  // Without a context: the current one.
  PassContext low(0);
  low._enterWithScope();
  EXPECT_TRUE(swap(net).same_as(net));
  low._exitWithScope();
}

TEST(Pass, SequentialPassRunsItsPassesInOrderEachGated) {
  std::vector<std::string> trace;
  // "a" appears twice and "high" has level 3; the context gates each inner pass on its own.
  const SequentialPass seq(
      Array<Pass>({tracingPass("a", 0, &trace), tracingPass("high", 3, &trace),
                   tracingPass("b", 0, &trace), tracingPass("a", 0, &trace)}),
      PassInfo(String("seq"), 0));
  const Network net = MakeHandle<Network>();

  // At top level 2 "high" is skipped while both runs of "a" happen; the result is the input, since
  // every body returns it.
  EXPECT_TRUE(seq(net, PassContext(2)).same_as(net));
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "a"}));

  trace.clear();
  PassContext ctx(2);
  // Requiring "high" lifts its level limit, and disabling "b" skips it.
  ctx.disablePass("b").requirePass("high");
  seq(net, ctx);
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "high", "a"}));

  trace.clear();
  // Disabling the sequence's own name skips it as a whole, so none of its passes run.
  ctx.disablePass("seq");  // the sequence itself
  seq(net, ctx);
  EXPECT_TRUE(trace.empty());
}

TEST(Pass, BodyExceptionsLeaveUnchanged) {
  struct Marker : std::exception {
    const char* what() const noexcept override { return "marker"; }
  };
  // The body throws a type that is not the library's Error, and the sequence lets it through with
  // its type intact.
  const NetworkPass thrower([](Network, const PassContext&) -> Network { throw Marker(); },
                            PassInfo(String("thrower"), 0));
  const SequentialPass seq(Array<Pass>({thrower}), PassInfo(String("seq"), 0));
  EXPECT_THROW(seq(MakeHandle<Network>(), PassContext(1)), Marker);
}

TEST(Pass, RefusedShapes) {
  const Network net = MakeHandle<Network>();
  // A pass without a function can be built; the missing function only raises when the pass runs
  // while enabled.
  const NetworkPass bodyless(PassFunction(), PassInfo(String("bodyless"), 0));
  expectError([&] { bodyless(net, PassContext(1)); }, "the network pass bodyless has no pass function");
  expectError([&] { NetworkPass(PassFunction(), PassInfo()); }, "empty PassInfo handle");
  // The error gives the position of the empty handle in the list, counting from 0.
  expectError([&] { SequentialPass(Array<Pass>({bodyless, Pass()}), PassInfo(String("s"), 0)); },
              "pass 1 of a sequential pass is an empty Pass handle");
  // A default node has no pass information: running it cannot decide.
  expectError([&] { MakeHandle<NetworkPass>()(net, PassContext(1)); }, "empty PassInfo handle");
}

TEST(Pass, SettersGiveThePassANewInfo) {
  const PassInfo shared(String("shared"), 1, names({"r"}));
  // Both passes hold the same info object, which shows whether the setters edit it or replace it.
  NetworkPass a(PassFunction(), shared), b(PassFunction(), shared);

  // The setters return the pass as Pass& for chaining. Each one gives the pass a new info built
  // from the old one, so the required passes carry over.
  Pass& same = a.setName(String("renamed")).setOptLevel(4);
  EXPECT_EQ(&same, static_cast<Pass*>(&a));
  EXPECT_EQ(a->pass_info->name.str(), "renamed");
  EXPECT_EQ(a->pass_info->opt_level, 4u);
  EXPECT_EQ(texts(a->pass_info->required_passes), (std::vector<std::string>{"r"}));
  a.setRequiredPasses(names({"x", "y"}));
  EXPECT_EQ(texts(a->pass_info->required_passes), (std::vector<std::string>{"x", "y"}));

  // The shared info and the other pass are untouched.
  EXPECT_EQ(shared->name.str(), "shared");
  EXPECT_EQ(shared->opt_level, 1u);
  EXPECT_TRUE(b->pass_info.same_as(shared));

  // A pass without info gets one.
  NetworkPass bare = MakeHandle<NetworkPass>();
  // A pass with no info gets a new one with an empty name and the given level.
  bare.setOptLevel(2);
  EXPECT_EQ(bare->pass_info->name.str(), "");
  EXPECT_EQ(bare->pass_info->opt_level, 2u);
  // setPassInfo swaps in the whole given info.
  b.setPassInfo(PassInfo(String("new"), 0));
  EXPECT_EQ(b->pass_info->name.str(), "new");
}

TEST(Pass, TypeKeysAndClone) {
  const NetworkPass net_pass(PassFunction(), PassInfo(String("p"), 0));
  EXPECT_EQ(net_pass->typeKey(), "orvane::zemi::NetworkPassNode");
  const SequentialPass seq(Array<Pass>({net_pass}), PassInfo(String("s"), 0));
  EXPECT_EQ(seq->typeKey(), "orvane::zemi::SequentialPassNode");
  EXPECT_EQ(TypeKeyOf<PassNode>(), "orvane::zemi::PassNode");
  EXPECT_EQ(TypeKeyOf<PassInfoNode>(), "orvane::zemi::PassInfoNode");

  // The clone is a new node with a new pass_info object that carries the same name and the one
  // inner pass.
  const SequentialPass copy = Downcast<SequentialPass>(seq.clone(2));
  ASSERT_TRUE(copy.defined());
  EXPECT_FALSE(copy.same_as(seq));
  EXPECT_FALSE(copy->pass_info.same_as(seq->pass_info));
  EXPECT_EQ(copy->pass_info->name.str(), "s");
  ASSERT_EQ(copy->passes.size(), 1u);
}

TEST(Pass, EmptyHandlesRaise) {
  const Network net = MakeHandle<Network>();
  const PassContext ctx(1);
  // `klass` names the handle class the empty-handle error should mention; emptyError builds that
  // expected text.
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* klass;
  };
  const std::vector<Case> cases = {
      {"context edit", [] { PassContext().requirePass("a"); }, "PassContext"},
      {"context config", [] { PassContext().setConfig("a", MakeHostTarget()); }, "PassContext"},
      {"context read", [] { PassContext().getConfig("a"); }, "PassContext"},
      {"context enabled", [] { PassContext().isPassEnabled(PassInfo(String("p"), 0)); }, "PassContext"},
      {"info enabled", [&] { ctx.isPassEnabled(PassInfo()); }, "PassInfo"},
      {"enter", [] { PassContext()._enterWithScope(); }, "PassContext"},
      {"exit", [] { PassContext()._exitWithScope(); }, "PassContext"},
      {"call", [&] { Pass()(net, ctx); }, "Pass"},
      {"call with an empty context",
       [&] { NetworkPass(PassFunction(), PassInfo(String("p"), 0))(net, PassContext()); },
       "PassContext"},
      {"setName", [] { Pass().setName(String("x")); }, "Pass"},
      {"setOptLevel", [] { Pass().setOptLevel(1); }, "Pass"},
      {"setRequiredPasses", [] { Pass().setRequiredPasses(Array<String>()); }, "Pass"},
      {"setPassInfo", [] { Pass().setPassInfo(PassInfo(String("p"), 0)); }, "Pass"},
  };
  // Each call must throw the library's Error; returning normally is recorded as a failure.
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no Error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), emptyError(c.klass)) << c.what;
    }
  }
  // The failed enter and exit calls with empty handles must leave this thread's root context in
  // place.
  EXPECT_TRUE(PassContext::Current().defined());  // no failed enter left a scope behind
}

// ---------------------------------------------------------------------------
// Registry

TEST(PassRegistry, RegisterCreateAndDuplicates) {
  int calls = 0;
  // Register calls the creator once to read the name from its pass info, and returns that name.
  const std::string name = PassRegistry::Register([&calls] {
    ++calls;
    return Pass(NetworkPass(PassFunction(), PassInfo(String("cpp.test.registered"), 0)));
  });
  EXPECT_EQ(name, "cpp.test.registered");
  EXPECT_EQ(calls, 1);  // once, to learn the name
  EXPECT_TRUE(PassRegistry::Contains(name));

  // Create calls the creator again for each pass it makes.
  const Pass made = Pass::Create(name);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(made.isInstance<NetworkPassNode>());
  EXPECT_FALSE(made.same_as(Pass::Create(name)));  // a new pass on every call

  // The duplicate raises; its creator is not the counted one, so `calls` reaches 4 only from the
  // Create on the next line after the 3 above.
  expectError(
      [] {
        PassRegistry::Register(
            [] { return Pass(NetworkPass(PassFunction(), PassInfo(String("cpp.test.registered"), 0))); });
      },
      "a pass is already registered under the name cpp.test.registered");
  Pass::Create(name);
  EXPECT_EQ(calls, 4);  // the duplicate did not replace the first

  // replace: the new creator takes the name.
  PassRegistry::Register(
      [] { return Pass(NetworkPass(PassFunction(), PassInfo(String("cpp.test.registered"), 9))); },
      true);
  EXPECT_EQ(Pass::Create(name)->pass_info->opt_level, 9u);

  // Remove reports whether the name was present: true the first time, false once it is gone.
  EXPECT_TRUE(PassRegistry::Remove(name));
  EXPECT_FALSE(PassRegistry::Remove(name));
  expectError([&] { Pass::Create(name); }, "no pass is registered under the name cpp.test.registered");
}

TEST(PassRegistry, RefusedCreators) {
  // The creator's result is checked at registration: an empty handle and a pass without info are
  // both refused.
  expectError([] { PassRegistry::Register([] { return Pass(); }); },
              "the pass creator made an empty Pass handle");
  expectError([] { PassRegistry::Register([] { return Pass(MakeHandle<NetworkPass>()); }); },
              "the pass creator made a pass without pass information");
  expectError([] { PassRegistry::Register(PassCreator()); }, "a pass creator must be callable");
  // An exception thrown by the creator itself propagates with its own type.
  EXPECT_THROW(
      PassRegistry::Register([]() -> Pass { throw std::out_of_range("creator broke"); }),
      std::out_of_range);
}

TEST(PassRegistry, CreatorsRunWithoutTheRegistryLock) {
  // A creator that asks the registry itself would deadlock under the lock.
  const std::string name = PassRegistry::Register([] {
    // The creator queries the registry, so this test finishes only if creators run outside the
    // registry lock.
    PassRegistry::Contains("anything");
    return Pass(NetworkPass(PassFunction(), PassInfo(String("cpp.test.reentrant"), 0)));
  });
  EXPECT_TRUE(Pass::Create(name).defined());
  PassRegistry::Remove(name);
}

TEST(PassRegistry, PluginLibraryJoinsTheRegistry) {
  const Network net = MakeHandle<Network>();
  expectError([] { Pass::Create("plugin.count"); }, "no pass is registered under the name plugin.count");

  // Loading the library registers its passes; problems met during registration are kept rather
  // than thrown.
  const Pass counted = Pass::Create("plugin.count", std::filesystem::path(testing_support::besideTests(ORVANE_TEST_PASS_PLUGIN)), "");
  ASSERT_TRUE(counted.defined());
  // The first registration of the name stayed; the later one was noted.
  EXPECT_EQ(counted->pass_info->opt_level, 0u);
  EXPECT_TRUE(PassRegistry::Contains("plugin.level5"));
  const std::vector<std::string> problems = PassRegistry::LoadProblems();
  auto noted = [&](const std::string& part) {
    for (const std::string& line : problems) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(noted("plugin.count: a pass is already registered under this name"));
  EXPECT_TRUE(noted("a pass creator failed: plugin creator broke"));
  // An unknown name now tells what loading turned away.
  expectError([] { Pass::Create("plugin.none"); }, "turned away while libraries loaded");

  // Already loaded: a name alone finds its passes.
  EXPECT_TRUE(Pass::Create("plugin.level5", midware::path()).defined());
  // At top level 0 the level-0 pass runs and returns the same network.
  EXPECT_TRUE(counted(net, PassContext(0)).same_as(net));

  // The entry function runs once and registers one more pass.
  EXPECT_FALSE(PassRegistry::Contains("plugin.entry"));
  // Naming an entry function makes it run and register "plugin.entry"; asking again with the same
  // library and entry also succeeds.
  EXPECT_TRUE(Pass::Create("plugin.entry", std::filesystem::path(testing_support::besideTests(ORVANE_TEST_PASS_PLUGIN)),
                           "orvane_test_pass_plugin_entry")
                  .defined());
  EXPECT_TRUE(Pass::Create("plugin.entry", midware::path(testing_support::besideTests(ORVANE_TEST_PASS_PLUGIN)),
                           "orvane_test_pass_plugin_entry")
                  .defined());
  // An entry name the library does not have raises.
  expectError(
      [] { Pass::Create("plugin.entry", std::filesystem::path(testing_support::besideTests(ORVANE_TEST_PASS_PLUGIN)), "no_such_entry"); },
      "cannot find the pass entry no_such_entry");
  // A library that cannot be opened raises with its path in the message.
  expectError([] { Pass::Create("x", std::filesystem::path("/nonexistent/libnothing.so"), ""); },
              "the pass library: cannot open /nonexistent/libnothing.so");
}

TEST(PassRegistry, AdapterRegistersTheListedPasses) {
  // The adapter library's passes are those of its "adapter" list, no more and no fewer.
  std::vector<std::string> listed = adapter::BuiltInPasses("adapter");
  // The sorted list must equal the filtered names in the order Names() lists them.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> registered;
  for (const std::string& name : PassRegistry::Names()) {
    if (name.rfind("orvane.opt.", 0) == 0 || name.rfind("orvane.adapt.", 0) == 0) registered.push_back(name);
  }
  EXPECT_EQ(registered, listed);
  // Each listed pass can be created, carries its registered name and has level 0.
  for (const std::string& name : listed) {
    const Pass pass = Pass::Create(name);
    EXPECT_EQ(pass->pass_info->name.str(), name);
    EXPECT_EQ(pass->pass_info->opt_level, 0u) << name;
  }
  // No load problem may mention a pass from these two prefixes.
  for (const std::string& line : PassRegistry::LoadProblems()) {
    EXPECT_EQ(line.find("orvane.opt."), std::string::npos) << line;
    EXPECT_EQ(line.find("orvane.adapt."), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zemi
}  // namespace orvane
