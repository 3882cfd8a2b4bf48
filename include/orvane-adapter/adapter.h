// The adapter: runs a sequence of registered passes on a network (the rules
// are described in docs/adapter.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane-zemi/core/network.h"

namespace orvane {
namespace adapter {

struct AdapterOptions {
  std::string json;
  std::string raw;
  std::string jr_path;   // the result is saved here as <name>.json and <name>.raw
  std::string log_path;  // the log and the debug dumps go here ("" for none)
  std::string function = "optimizer";  // "optimizer", "adapter" or ""
  std::string reserved;                // carried along, read by nobody
  std::string custom_config;           // a file of key=value lines for the pass context
  std::string default_config;          // a file naming the built-in passes, one a line
  std::string pass_on;                 // names to add, separated by ","
  std::string pass_off;                // names to leave out, separated by ","
  bool debug_mode = false;             // dump the network after every pass
  bool no_integral = false;            // leave out the built-in passes
};

// The library's built-in list for `function`: the optimisation passes of
// OptimizerPasses() in order, for "adapter" followed by the check that the
// host backend and the code generator serve every operation.
std::vector<std::string> BuiltInPasses(const std::string& function);

// The names to run, in order: the given names, then (unless no_integral) the
// built-in ones (those of the file default_config when it is set, else
// BuiltInPasses(function)), then the pass_on names not yet listed, without
// the pass_off names.
std::vector<std::string> PassSequence(const std::vector<std::string>& passes,
                                      const AdapterOptions& options);

// Runs the sequence under a new pass context of top level `level` holding the
// custom_config entries; `network` holds the last pass's result, which is
// also returned. `run_id` is recorded in the log.
zemi::Network excutePass(zemi::Network& network, const std::vector<std::string>& passes,
                         const AdapterOptions& options, int32_t level, uint64_t run_id);

}  // namespace adapter
}  // namespace orvane
