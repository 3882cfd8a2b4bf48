// The pass registry and the creation of passes by name.
#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvane-zemi/core/pass.h"

namespace orvane {
namespace zemi {

namespace {

// Creators are held through shared pointers, so that a creator can be called
// and dropped with the mutex released: a creator may wait for locks of its
// own (an interpreter lock) that another thread holds while it waits here.
struct CreatorTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const PassCreator>> creators;
  std::vector<std::string> load_problems;
  std::set<std::pair<void*, std::string>> entries_run;
};

// Never destroyed: creators made by an interpreter must not be released after
// it has shut down, and libraries may register while the process exits.
CreatorTable& registry() {
  static auto* instance = new CreatorTable();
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

void noteLoadProblem(std::string line) {
  CreatorTable& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.load_problems.push_back(std::move(line));
}

// Runs `extern "C" void entry()` of the library (of the process when
// `library` is null), once per library and name.
void runEntry(void* library, const std::string& entry) {
  CreatorTable& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.entries_run.count({library, entry}) != 0) return;
  }
  dlerror();
  void* symbol = dlsym(library == nullptr ? RTLD_DEFAULT : library, entry.c_str());
  const char* why = dlerror();
  ORVANE_CHECK(symbol != nullptr && why == nullptr, "cannot find the pass entry {}: {}", entry,
               why != nullptr ? why : "null symbol");
  reinterpret_cast<void (*)()>(symbol)();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.entries_run.insert({library, entry});
}

}  // namespace

std::string PassRegistry::Register(PassCreator creator, bool replace) {
  std::string name = nameOfCreated(creator);
  auto shared = std::make_shared<const PassCreator>(std::move(creator));
  std::shared_ptr<const PassCreator> previous;  // dropped after the mutex
  {
    CreatorTable& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.creators.find(name);
    if (it == r.creators.end()) {
      r.creators.emplace(name, std::move(shared));
    } else {
      ORVANE_CHECK(replace, "a pass is already registered under the name {}", name);
      previous = std::exchange(it->second, std::move(shared));
    }
  }
  return name;
}

bool PassRegistry::RegisterAtLoad(PassCreator creator) noexcept {
  try {
    std::string name = nameOfCreated(creator);
    auto shared = std::make_shared<const PassCreator>(std::move(creator));
    CreatorTable& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.creators.emplace(name, std::move(shared)).second) return true;
    r.load_problems.push_back(
        fmt::format("{}: a pass is already registered under this name", name));
    return false;
  } catch (const std::exception& e) {
    noteLoadProblem(fmt::format("a pass creator failed: {}", e.what()));
  } catch (...) {
    noteLoadProblem("a pass creator failed");
  }
  return false;
}

bool PassRegistry::Remove(const std::string& name) {
  std::shared_ptr<const PassCreator> removed;  // dropped after the mutex
  CreatorTable& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.creators.find(name);
  if (it == r.creators.end()) return false;
  removed = std::move(it->second);
  r.creators.erase(it);
  return true;
}

bool PassRegistry::Contains(const std::string& name) {
  CreatorTable& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.creators.count(name) != 0;
}

std::vector<std::string> PassRegistry::Names() {
  CreatorTable& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> names;
  names.reserve(r.creators.size());
  for (const auto& entry : r.creators) names.push_back(entry.first);
  return names;
}

Pass PassRegistry::Create(const std::string& name) {
  std::shared_ptr<const PassCreator> creator;
  std::vector<std::string> problems;
  {
    CreatorTable& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.creators.find(name);
    if (it != r.creators.end()) {
      creator = it->second;
    } else {
      problems = r.load_problems;
    }
  }
  if (creator == nullptr) {
    if (problems.empty()) ORVANE_THROW("no pass is registered under the name {}", name);
    ORVANE_THROW("no pass is registered under the name {} (turned away while libraries loaded: {})",
                 name, fmt::join(problems, "; "));
  }
  Pass pass = (*creator)();
  ORVANE_CHECK(pass.defined(), "the creator of the pass {} made an empty Pass handle", name);
  return pass;
}

std::vector<std::string> PassRegistry::LoadProblems() {
  CreatorTable& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.load_problems;
}

// ---------------------------------------------------------------------------
// Pass::Create

Pass Pass::Create(const std::string& name, const std::filesystem::path& dll_path,
                  const std::string& entry) {
  void* library = nullptr;
  if (!dll_path.empty()) {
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
