// Pass information and pass contexts, with the per-thread scopes of contexts.
#include <deque>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "orvane-zemi/base/type_name.h"
#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/pass.h"

namespace orvane {
namespace zemi {

namespace {

// A linear scan in which undefined items never match, so uniqueNames is quadratic in the list
// length.
bool listed(const Array<String>& names, std::string_view name) {
  for (const String& item : names) {
    if (item.defined() && item.view() == name) return true;
  }
  return false;
}

// The names in order, each once; undefined and empty names are refused.
Array<String> uniqueNames(const Array<String>& names, std::string_view what) {
  // An undefined input gives an empty array. Duplicates keep their first position: ["a", "b", "a"]
  // becomes ["a", "b"]. Only handles that are not defined fail the check, so the empty string ""
  // is kept.
  Array<String> result;
  if (!names.defined()) return result;
  for (const String& item : names) {
    ORVANE_CHECK(item.defined(), "{} holds an empty String handle", what);
    if (!listed(result, item.view())) result.push_back(item);
  }
  return result;
}

void addName(Array<String>& names, const std::string& name) {
  // A name already present stays where it is.
  if (!listed(names, name)) names.push_back(String(name));
}

void removeName(Array<String>& names, const std::string& name) {
  // An absent name leaves the array untouched. Otherwise every matching item is dropped, while
  // undefined items are kept.
  if (!listed(names, name)) return;
  Array<String> kept;
  for (const String& item : names) {
    if (!(item.defined() && item.view() == name)) kept.push_back(item);
  }
  names = std::move(kept);
}

// The contexts entered on this thread, innermost last. A deque keeps the
// references that Current() hands out valid while scopes are added.
std::deque<PassContext>& scopeStack() {
  // Each thread has its own stack, so a scope entered on one thread is never current on another.
  thread_local std::deque<PassContext> stack;
  return stack;
}

// Never destroyed: its configuration may hold objects whose release must not
// run after the interpreter that made them has gone.
PassContext& rootContext() {
  // Built once, on the first call that needs it.
  static PassContext* root = new PassContext(PassContext::Init());
  return *root;
}

}  // namespace

// ---------------------------------------------------------------------------
// PassInfo

PassInfoNode::~PassInfoNode() = default;

// Required passes are left out of the text, and an undefined name prints as empty, e.g.
// PassInfo(fold, 2).
std::string PassInfoNode::toText() const {
  return fmt::format("PassInfo({}, {})", name.defined() ? name.view() : std::string_view(),
                     opt_level);
}

PassInfo::PassInfo(String name, uint64_t opt_level, Array<String> required_passes) {
  // Only the handle must be defined; an empty string is accepted as a name.
  ORVANE_CHECK(name.defined(), "a pass needs a name, not an empty String handle");
  auto* node = new PassInfoNode();
  ObjectRef owner(node);  // released if a check fails
  node->name = std::move(name);
  node->opt_level = opt_level;
  node->required_passes = uniqueNames(required_passes, "required_passes");
  reset(node);
}

// ---------------------------------------------------------------------------
// PassContext

PassContextNode::~PassContextNode() = default;

void PassContextNode::accept(AttrVisitor* visitor) {
  visitor->visit("top_level", &top_level);
  visitor->visit("required_passes", &required_passes, TypeName<Array<String>>());
  visitor->visit("disabled_passes", &disabled_passes, TypeName<Array<String>>());
  visitor->visit("config", &config, TypeName<Map<String, ObjectRef>>());
}

PassContext::PassContext(uint64_t top_level, Array<String> required_passes,
                         Array<String> disabled_passes, Map<String, ObjectRef> config) {
  auto* node = new PassContextNode();
  ObjectRef owner(node);
  node->top_level = top_level;
  node->required_passes = uniqueNames(required_passes, "required_passes");
  // Both lists are deduplicated like PassInfo's, and an undefined config leaves the node's default
  // map.
  node->disabled_passes = uniqueNames(disabled_passes, "disabled_passes");
  if (config.defined()) node->config = std::move(config);
  reset(node);
}

PassContext PassContext::Init() { return MakeHandle<PassContext>(); }

PassContext& PassContext::Current() {
  std::deque<PassContext>& stack = scopeStack();
  // The reference points into the deque or at the root. It stays valid while scopes are added, but
  // not once its own scope is popped.
  return stack.empty() ? rootContext() : stack.back();
}

PassContext& PassContext::requirePass(const std::string& pass_name) {
  addName((*this)->required_passes, pass_name);
  return *this;
}

PassContext& PassContext::removeRequiredPass(const std::string& pass_name) {
  removeName((*this)->required_passes, pass_name);
  return *this;
}

PassContext& PassContext::disablePass(const std::string& pass_name) {
  addName((*this)->disabled_passes, pass_name);
  return *this;
}

PassContext& PassContext::removeDisabledPass(const std::string& pass_name) {
  removeName((*this)->disabled_passes, pass_name);
  return *this;
}

PassContext& PassContext::setConfig(const std::string& key, ObjectRef value) {
  (*this)->config.set(String(key), std::move(value));
  return *this;
}

Optional<ObjectRef> PassContext::getConfig(const std::string& key) const {
  return (*this)->config.find(String(key));
}

// The disabled list wins over the required list, which wins over the level. With top_level 2, a
// pass at level 3 runs only if it is required, and never if it is also disabled.
bool PassContext::isPassEnabled(const PassInfo& info) const {
  const PassContextNode* ctx = operator->();
  const PassInfoNode* pass = info.operator->();
  // A pass with an undefined name is looked up as the empty name.
  const std::string_view name = pass->name.defined() ? pass->name.view() : std::string_view();
  if (listed(ctx->disabled_passes, name)) return false;
  if (listed(ctx->required_passes, name)) return true;
  return pass->opt_level <= ctx->top_level;
}

void PassContext::_enterWithScope() const {
  operator->();  // an empty handle never becomes current
  scopeStack().push_back(*this);
}

void PassContext::_exitWithScope() const {
  operator->();
  std::deque<PassContext>& stack = scopeStack();
  // Exits must mirror enters: leaving a context that is not the innermost one fails, and nothing
  // is popped.
  ORVANE_CHECK(!stack.empty() && stack.back().same_as(*this),
               "this pass context is not the innermost one entered on this thread");
  stack.pop_back();
}

void PassContext::_clearScopes() {
  std::deque<PassContext> open;
  // Destructors of the released contexts run after the stack is already empty, so anything they
  // call sees the root context as current.
  open.swap(scopeStack());  // released here, after the stack is empty
}

}  // namespace zemi
}  // namespace orvane
