// Passes: units of work on a network, run under a pass context.
//
// A PassContext says which passes may run: the highest optimisation level it
// admits, passes it requires (they run whatever their level) and passes it
// disables (they never run), plus configuration entries that passes read.
// Every thread has a stack of current contexts, entered and left with
// _enterWithScope/_exitWithScope, over one process-wide root context, so
// PassContext::Current() always answers.
//
// A pass is called with a network and a context; it returns the network
// unchanged when the context does not enable it. Passes run on the calling
// thread. A pass's own required_passes are a description for its users; the
// library does not run them by itself.
//
// The registry files pass creators by the name of the pass they make
// (ORVANE_REGISTER_PASS at load time, PassRegistry::Register at run time);
// Pass::Create makes a registered pass, after loading a user library first
// when given a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/map.h"
#include "orvane-zemi/base/object.h"
#include "orvane-zemi/core/reflection.h"
#include "orvane-zemi/base/optional.h"
#include "orvane-zemi/base/string.h"

namespace orvane {

namespace midware {

// The library's own path type: the bytes as given, without any conversion.
class path {
 public:
  path() = default;
  explicit path(std::string text) : text_(std::move(text)) {}

  const std::string& native() const noexcept { return text_; }
  const char* c_str() const noexcept { return text_.c_str(); }
  bool empty() const noexcept { return text_.empty(); }

 private:
  std::string text_;
};

}  // namespace midware

namespace zemi {

class Network;
class PassInfo;

// ---------------------------------------------------------------------------
// Pass information

class PassInfoNode : public ReflectedNodeBase<PassInfoNode> {
 public:
  String name{std::string()};
  uint64_t opt_level = 0;
  Array<String> required_passes;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("name", &PassInfoNode::name), Attr("opt_level", &PassInfoNode::opt_level),
                      Attr("required_passes", &PassInfoNode::required_passes));

  ~PassInfoNode() override;
  std::string toText() const override;  // "PassInfo(name, level)"
};

class PassInfo : public HandleBase<PassInfo, Handle, PassInfoNode> {
 public:
  using HandleBase::HandleBase;
  PassInfo() noexcept = default;  // empty handle
  // Error for an empty name handle or an empty name in required_passes.
  PassInfo(String name, uint64_t opt_level, Array<String> required_passes = Array<String>());
};

// ---------------------------------------------------------------------------
// Pass context

class PassContextNode : public NodeBase<PassContextNode, Node> {
 public:
  // The level of the root context and of a default node.
  static constexpr uint64_t kDefaultTopLevel = 2;

  uint64_t top_level = kDefaultTopLevel;
  Array<String> required_passes;
  Array<String> disabled_passes;
  Map<String, ObjectRef> config;

  ~PassContextNode() override;
  void accept(AttrVisitor* visitor) override;
};

class PassContext : public HandleBase<PassContext, Handle, PassContextNode> {
 public:
  using HandleBase::HandleBase;
  PassContext() noexcept = default;  // empty handle
  // A new context. The name lists lose repeated names (the first stays);
  // undefined containers count as empty.
  PassContext(uint64_t top_level, Array<String> required_passes, Array<String> disabled_passes,
              Map<String, ObjectRef> config);
  // Any integer level (a literal 0 would otherwise also name a null node).
  template <typename I,
            typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
  explicit PassContext(I top_level)
      : PassContext(checkedLevel(top_level), Array<String>(), Array<String>(),
                    Map<String, ObjectRef>()) {}

  // A new default node.
  static PassContext Init();
  // The innermost context entered on this thread, or the process-wide root.
  // The reference stays valid until this thread leaves that scope.
  static PassContext& Current();

  // Edits return the context itself. A name is never listed twice; removing
  // a name that is not listed changes nothing.
  PassContext& requirePass(const std::string& pass_name);
  PassContext& removeRequiredPass(const std::string& pass_name);
  PassContext& disablePass(const std::string& pass_name);
  PassContext& removeDisabledPass(const std::string& pass_name);
  // Stores (or replaces) the entry under `key`.
  PassContext& setConfig(const std::string& key, ObjectRef value);
  // The entry under `key`; empty when there is none.
  Optional<ObjectRef> getConfig(const std::string& key) const;
  // The entry as a T; empty when there is none, Error when it holds another class.
  template <typename T>
  Optional<T> getConfigAs(const std::string& key) const;

  // Not disabled, and required or of a level up to top_level. Error for an
  // empty PassInfo.
  bool isPassEnabled(const PassInfo& info) const;

  // Makes this context the current one of a new scope on this thread.
  void _enterWithScope() const;
  // Ends that scope; Error (and nothing changes) when this context is not the
  // innermost one entered on this thread.
  void _exitWithScope() const;
  // Leaves every scope still entered on this thread, for a host that shuts
  // down while scopes are open (their configuration may hold objects that
  // must be released while the host still runs).
  static void _clearScopes();

 private:
  template <typename I>
  static uint64_t checkedLevel(I top_level) {
    if constexpr (std::is_signed_v<I>) {
      ORVANE_CHECK_CODE(::orvane::detail::kCodeZemi, top_level >= 0,
                        "a pass context level cannot be negative: {}", top_level);
    }
    return static_cast<uint64_t>(top_level);
  }
};

template <typename T>
Optional<T> PassContext::getConfigAs(const std::string& key) const {
  Optional<ObjectRef> found = getConfig(key);
  if (!found.has_value()) return Optional<T>();
  ObjectRef value = found.value();
  ORVANE_CHECK_CODE(::orvane::detail::kCodeZemi,
                    value.template isInstance<typename T::ContainerType>(),
                    "pass config {} holds a {}, not a {}", key, value.typeKey(),
                    TypeKeyOf<typename T::ContainerType>());
  return Optional<T>(UncheckedCast<T>(std::move(value)));
}

// ---------------------------------------------------------------------------
// Passes

// The node base of every pass.
class PassNode : public NodeBase<PassNode, Node> {
 public:
  PassInfo pass_info;

  ~PassNode() override;
  void accept(AttrVisitor* visitor) override;
  // Only the override hook (under "orvane::zemi::PassNode"); otherwise two
  // passes reduce as equal.
  bool reduceAccept(const Node* other, ReduceVisitor* visitor) const override;

  // The pass's own work, once the context has enabled it.
  virtual Network run(Network network, const PassContext& ctx) const = 0;

 protected:
  PassNode() = default;
  PassNode(const PassNode&) = default;
};

class Pass : public VirtualBase<Pass, Handle, PassNode> {
 public:
  using VirtualBase::VirtualBase;
  Pass() noexcept = default;

  // Runs the pass when `ctx` enables it; otherwise returns `network` as it is.
  Network operator()(Network network, const PassContext& ctx) const;
  // Under PassContext::Current().
  Network operator()(Network network) const;

  // The pass registered under `name`. A non-empty `dll_path` is loaded first
  // (its registrations join the registry); a non-empty `entry` names a
  // function `extern "C" void entry()` of that library (or of the process,
  // without a path) that is called once, before the name is looked up.
  static Pass Create(const std::string& name, const std::filesystem::path& dll_path,
                     const std::string& entry);
  static Pass Create(const std::string& name, const midware::path& dll_path = midware::path(),
                     const std::string& entry = std::string());

  // The setters give the pass a new PassInfo (one shared with others is
  // never changed) and return the pass itself.
  Pass& setName(String name);
  Pass& setOptLevel(uint64_t opt_level);
  Pass& setRequiredPasses(Array<String> required_passes);
  Pass& setPassInfo(PassInfo pass_info);
};

// The body of a network pass.
using PassFunction = std::function<Network(Network, const PassContext&)>;

class NetworkPassNode : public NodeBase<NetworkPassNode, PassNode> {
 public:
  PassFunction pass_func;

  ~NetworkPassNode() override;
  // Error when the pass has no body.
  Network run(Network network, const PassContext& ctx) const override;
};

class NetworkPass : public HandleBase<NetworkPass, Pass, NetworkPassNode> {
 public:
  using HandleBase::HandleBase;
  NetworkPass() noexcept = default;
  NetworkPass(PassFunction pass_func, PassInfo pass_info);
};

class SequentialPassNode : public NodeBase<SequentialPassNode, PassNode> {
 public:
  Array<Pass> passes;

  ~SequentialPassNode() override;
  void accept(AttrVisitor* visitor) override;
  // Each pass in order, each one gated by the context.
  Network run(Network network, const PassContext& ctx) const override;
};

class SequentialPass : public HandleBase<SequentialPass, Pass, SequentialPassNode> {
 public:
  using HandleBase::HandleBase;
  SequentialPass() noexcept = default;
  // Error when an element is an empty handle.
  SequentialPass(Array<Pass> passes, PassInfo pass_info);
};

// ---------------------------------------------------------------------------
// Registry

// Makes a new pass (or hands out a kept one) each time it is called.
using PassCreator = std::function<Pass()>;

class PassRegistry {
 public:
  // Calls the creator once to learn the name of its pass and files the
  // creator under that name. Error when the creator makes no named pass, or
  // when the name is taken and `replace` is false. Returns the name.
  // Creators are called, copied and destroyed without any lock of the
  // registry held, so a creator may take locks of its own.
  static std::string Register(PassCreator creator, bool replace = false);
  // The same for registrations made while a library loads: never raises.
  // The first registration of a name stays; a later one, or a creator that
  // fails, is noted (LoadProblems) and false is returned.
  static bool RegisterAtLoad(PassCreator creator) noexcept;
  // Takes the creator filed under `name` out of the registry; false when there is none.
  static bool Remove(const std::string& name);
  static bool Contains(const std::string& name);
  // Names in sorted order.
  static std::vector<std::string> Names();
  // A new pass from the creator filed under `name`; Error naming it when there is none.
  static Pass Create(const std::string& name);
  // What RegisterAtLoad turned away, one line each.
  static std::vector<std::string> LoadProblems();
};

}  // namespace zemi
}  // namespace orvane

#ifndef ORVANE_CONCAT_
#define ORVANE_CONCAT_IMPL_(a, b) a##b
#define ORVANE_CONCAT_(a, b) ORVANE_CONCAT_IMPL_(a, b)
#endif

// Registers at load time a creator (a callable without arguments returning a
// Pass) under the name of the pass it makes.
// Variadic, so that a lambda with commas in its captures needs no parentheses.
#define ORVANE_REGISTER_PASS(...)                                                 \
  static const bool ORVANE_CONCAT_(orvane_pass_creator_, __COUNTER__) =             \
      ::orvane::zemi::PassRegistry::RegisterAtLoad(::orvane::zemi::PassCreator(__VA_ARGS__))
