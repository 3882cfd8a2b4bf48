// A user pass library: loaded by Pass::Create, it registers its passes when
// it loads. It also turns one registration away (a name taken twice) and one
// failing creator, exports an entry function that registers one more pass,
// and a helper that asks the registry for a pass from a thread of its own.
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "orvane-zemi/core/network.h"
#include "orvane-zemi/core/pass.h"

namespace {

namespace z = orvane::zemi;

std::atomic<int> runs{0};

z::Pass countingPass(const char* name, uint64_t opt_level) {
  return z::NetworkPass(
      [](z::Network network, const z::PassContext&) {
        runs.fetch_add(1);
        return network;
      },
      z::PassInfo(z::String(name), opt_level));
}

ORVANE_REGISTER_PASS([] { return countingPass("plugin.count", 0); });
ORVANE_REGISTER_PASS([] { return countingPass("plugin.level5", 5); });
// The same name again: the first registration stays.
ORVANE_REGISTER_PASS([] { return countingPass("plugin.count", 7); });
// A creator that fails while the library loads must not take the process down.
ORVANE_REGISTER_PASS([]() -> z::Pass { throw std::runtime_error("plugin creator broke"); });

}  // namespace

extern "C" {

// How often the plugin's passes ran.
__attribute__((visibility("default"))) int orvane_test_pass_plugin_runs() { return runs.load(); }

// An entry function for Pass::Create.
__attribute__((visibility("default"))) void orvane_test_pass_plugin_entry() {
  z::PassRegistry::Register([] { return countingPass("plugin.entry", 0); });
}

// Asks the registry for `name` on a new thread (the caller may hold no
// interpreter lock) and returns 1 when a defined pass came back, 0 when the
// creator raised, -1 when it made an empty pass.
__attribute__((visibility("default"))) int orvane_test_create_on_thread(const char* name) {
  int outcome = 0;
  std::thread worker([&] {
    try {
      outcome = z::Pass::Create(name).defined() ? 1 : -1;
    } catch (...) {
      outcome = 0;
    }
  });
  worker.join();
  return outcome;
}

}  // extern "C"
