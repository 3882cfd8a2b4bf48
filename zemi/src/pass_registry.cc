// The pass registry and the creation of passes by name.
#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvane-utils/files.h"
#include "orvane-utils/registry.h"
#include "orvane-zemi/core/pass.h"

namespace orvane {
namespace zemi {

namespace {

// Creators are held through shared pointers, so that a creator can be called
// and dropped with the registry's lock released: a creator may wait for locks
// of its own (an interpreter lock) that another thread holds while it waits
// for the registry. Never destroyed: creators made by an interpreter must not
// be released after it has shut down, and libraries may register while the
// process exits.
using SharedCreator = std::shared_ptr<const PassCreator>;

Registry<SharedCreator>& registry() {
  static auto* instance = new Registry<SharedCreator>("a pass", "name");
  return *instance;
}

// The name of the pass a creator makes.
std::string nameOfCreated(const PassCreator& creator) {
  ORVANE_CHECK(static_cast<bool>(creator), "a pass creator must be callable");
  const Pass pass = creator();
  ORVANE_CHECK(pass.defined(), "the pass creator made an empty Pass handle");
  ORVANE_CHECK(pass->pass_info.defined(), "the pass creator made a pass without pass information");
  return pass->pass_info->name.str();
}

// The pass entries run so far, by library and name.
struct EntriesRun {
  std::mutex mutex;
  std::set<std::pair<void*, std::string>> entries;
};

// Runs `extern "C" void entry()` of the library (of the process when
// `library` is null), once per library and name.
void runEntry(void* library, const std::string& entry) {
  static auto* run = new EntriesRun();  // never destroyed, like the registry
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    if (run->entries.count({library, entry}) != 0) return;
  }
  dlerror();
  void* symbol = dlsym(library == nullptr ? RTLD_DEFAULT : library, entry.c_str());
  const char* why = dlerror();
  ORVANE_CHECK(symbol != nullptr && why == nullptr, "cannot find the pass entry {}: {}", entry,
               why != nullptr ? why : "null symbol");
  reinterpret_cast<void (*)()>(symbol)();
  std::lock_guard<std::mutex> lock(run->mutex);
  run->entries.insert({library, entry});
}

}  // namespace

std::string PassRegistry::Register(PassCreator creator, bool replace) {
  std::string name = nameOfCreated(creator);
  auto shared = std::make_shared<const PassCreator>(std::move(creator));
  if (replace) {
    registry().replace(name, std::move(shared));  // the replaced creator goes after the lock
  } else {
    registry().add(name, std::move(shared));
  }
  return name;
}

bool PassRegistry::RegisterAtLoad(PassCreator creator) noexcept {
  try {
    std::string name = nameOfCreated(creator);
    return registry().addAtLoad(name, std::make_shared<const PassCreator>(std::move(creator)));
  } catch (const std::exception& e) {
    registry().noteAtLoad(fmt::format("a pass creator failed: {}", e.what()));
  } catch (...) {
    registry().noteAtLoad("a pass creator failed");
  }
  return false;
}

bool PassRegistry::Remove(const std::string& name) {
  return registry().take(name).has_value();  // the creator goes after the lock
}

bool PassRegistry::Contains(const std::string& name) { return registry().find(name) != nullptr; }

std::vector<std::string> PassRegistry::Names() { return registry().keys(); }

Pass PassRegistry::Create(const std::string& name) {
  const SharedCreator creator = registry().get(name);
  if (creator == nullptr) ORVANE_THROW("no pass is registered under the name {}{}", name, registry().problemsNote());
  Pass pass = (*creator)();
  ORVANE_CHECK(pass.defined(), "the creator of the pass {} made an empty Pass handle", name);
  return pass;
}

std::vector<std::string> PassRegistry::LoadProblems() { return registry().problems(); }

// ---------------------------------------------------------------------------
// Pass::Create

Pass Pass::Create(const std::string& name, const std::filesystem::path& dll_path,
                  const std::string& entry) {
  void* library = nullptr;
  if (!dll_path.empty()) {
    CheckLibraryPath(dll_path.native(), "the pass library");
    library = dlopen(dll_path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    const char* why = library == nullptr ? dlerror() : nullptr;
    ORVANE_CHECK(library != nullptr, "cannot load the pass library {}: {}", dll_path.native(),
                 why != nullptr ? why : "unknown error");
  }
  if (!entry.empty()) runEntry(library, entry);
  return PassRegistry::Create(name);
}

Pass Pass::Create(const std::string& name, const midware::path& dll_path,
                  const std::string& entry) {
  return Create(name, std::filesystem::path(dll_path.native()), entry);
}

}  // namespace zemi
}  // namespace orvane
