/*
 * Builds a pass sequence and runs it on a network. PassSequence starts from the caller's passes.
 * Unless no_integral is set, it appends the built-in list or the lines of default_config, then
 * adds pass_on names and strips pass_off names. excutePass checks the options, paths, network name
 * and every pass name before any pass runs. It then loads custom_config into the pass context,
 * runs the passes in order with timing lines and optional JSON dumps under log_path, and writes
 * the result under jr_path. checkServed is the last step of the "adapter" list and throws with one
 * line per unserved item.
 */
#include "orvane-adapter/adapter.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "orvane-adapter/opt_passes.h"
#include "orvane-utils/atomic_file.h"
#include "orvane-utils/files.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/core/pass.h"
#include "served_check.h"

namespace orvane {
namespace adapter {

namespace {

namespace fs = std::filesystem;
using zemi::Network;

// Text made only of blanks gives an empty string; "  a b \n" gives "a b".
std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Items of a ","-separated list, trimmed, empty ones left out.
std::vector<std::string> splitNames(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  // The "<=" lets the item after the last comma be read: "a,,b" yields "a", drops the empty middle
  // item, then yields "b"; an empty list yields nothing.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string name = trim(list.substr(start, end - start));
    if (!name.empty()) names.push_back(std::move(name));
    start = end + 1;
  }
  return names;
}

// The non-empty lines of a configuration file, trimmed, "#" comments removed.
std::vector<std::pair<int, std::string>> configLines(const std::string& file, const char* what) {
  std::istringstream in(ReadRegularFile(file, what));
  std::vector<std::pair<int, std::string>> lines;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines are counted too, so error messages give the line number as it is in
    // the file.
    ++number;
    const size_t hash = line.find('#');
    // A "#" anywhere starts a comment, so no name or value can contain one.
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (!line.empty()) lines.emplace_back(number, line);
  }
  return lines;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// The check that ends the "adapter" list: every operation runs on the host
// backend and has a record of the code generator for the network's target.
zemi::Network checkServed(zemi::Network network, const zemi::PassContext&) {
  const std::vector<std::string> unserved = UnservedOperations(network);
  if (!unserved.empty()) {
    std::string list;
    for (const std::string& line : unserved) list += "\n  " + line;
    ORVANE_THROW("network {}: {} item(s) not served by the host backend and the code generator:{}",
                 network->name, unserved.size(), list);
  }
  return network;
}

namespace {

// The result as jr_path/N.json and jr_path/N.raw, put in place together: a
// failure leaves the old pair whole. A network in swap mode keeps its
// parameters in a folder, which the network's own writer puts in place.
void saveResult(const zemi::Network& network, const std::string& folder, const std::string& name) {
  const fs::path json_path = fs::path(folder) / (name + ".json");
  const fs::path raw_path = fs::path(folder) / (name + ".raw");
  // In swap mode the pair is written by the network's own writer, not through the atomic files
  // below.
  if (network->swap_mode) {
    network.dumpJsonAndParams(json_path.string(), raw_path.string());
    return;
  }
  // Data read lazily from a file of this set would be read from the new file.
  if (!network->lazy_sources.empty()) const_cast<zemi::Network&>(network).loadLazyParams();
  AtomicFile raw(raw_path, "parameter file");
  AtomicFile json(json_path, "network file");  // a folder in the way is refused here already
  network.dumpJson(json.stream(), true, /*validate=*/true);  // what a reader would refuse, first
  network.dumpParams(raw.stream());
  AtomicFile::CommitAll({&raw, &json});
}

}  // namespace

std::vector<std::string> PassSequence(const std::vector<std::string>& passes,
                                      const AdapterOptions& options) {
  // The caller's passes always run first and keep their own duplicates.
  std::vector<std::string> sequence = passes;
  if (!options.no_integral) {
    // With no default_config, a function other than "adapter" (including an empty one) selects the
    // optimizer list.
    if (options.default_config.empty()) {
      for (const std::string& name : BuiltInPasses(options.function)) sequence.push_back(name);
    } else {
      for (const auto& line : configLines(options.default_config, "default_config")) {
        sequence.push_back(line.second);
      }
    }
  }
  // A pass_on name is appended only when absent, so it cannot run twice through this option.
  for (const std::string& name : splitNames(options.pass_on)) {
    if (!contains(sequence, name)) sequence.push_back(name);
  }
  // Every occurrence is removed, the caller's own passes included, so pass_off wins over pass_on:
  // passes {"a"}, no_integral, pass_on "b, a", pass_off "a" give {"b"}.
  const std::vector<std::string> off = splitNames(options.pass_off);
  sequence.erase(std::remove_if(sequence.begin(), sequence.end(),
                                [&](const std::string& name) { return contains(off, name); }),
                 sequence.end());
  return sequence;
}

Network excutePass(Network& network, const std::vector<std::string>& passes,
                   const AdapterOptions& options, int32_t level, uint64_t run_id) {
  // Everything is checked before the first pass runs.
  ORVANE_CHECK(options.function.empty() || options.function == "optimizer" ||
                   options.function == "adapter",
               "function must be \"optimizer\" or \"adapter\", not \"{}\"", options.function);
  ORVANE_CHECK(level >= 0, "the pass level must not be negative, got {}", level);
  const std::pair<const char*, const std::string*> paths[] = {{"jr_path", &options.jr_path},
                                                              {"log_path", &options.log_path},
                                                              {"custom_config", &options.custom_config},
                                                              {"default_config", &options.default_config}};
  // Empty paths are checked as well as set ones.
  for (const auto& [option, path] : paths) CheckPathHoldsNoNul(*path, option);
  const std::string name = network->name;
  // The network name becomes part of the log, dump and result file names, so it is checked only
  // when one of them will be written.
  const bool writes = !options.log_path.empty() || !options.jr_path.empty();
  if (writes) CheckFileNameComponent(name, "network name");

  const std::vector<std::string> sequence = PassSequence(passes, options);
  std::vector<zemi::Pass> runs;
  // All names are checked before any pass is created, so an unknown name fails before the network
  // is touched.
  for (const std::string& pass_name : sequence) {
    ORVANE_CHECK(zemi::PassRegistry::Contains(pass_name), "pass \"{}\" is not registered",
                 pass_name);
  }
  for (const std::string& pass_name : sequence) runs.push_back(zemi::PassRegistry::Create(pass_name));

  // The level was checked to be non-negative above, so this cast cannot wrap.
  zemi::PassContext ctx(static_cast<uint64_t>(level), zemi::Array<zemi::String>(),
                        zemi::Array<zemi::String>(), zemi::Map<zemi::String, zemi::ObjectRef>());
  if (!options.custom_config.empty()) {
    for (const auto& line : configLines(options.custom_config, "custom_config")) {
      // The line is split at the first "=", so a value may itself hold "=": "a = b=c" gives key
      // "a" and value "b=c"; an empty value is accepted.
      const size_t eq = line.second.find('=');
      ORVANE_CHECK(eq != std::string::npos, "custom_config {} line {}: expected key=value",
                   options.custom_config, line.first);
      const std::string key = trim(line.second.substr(0, eq));
      ORVANE_CHECK(!key.empty(), "custom_config {} line {}: the key is empty",
                   options.custom_config, line.first);
      // The context starts empty: a key it holds came from an earlier line.
      ORVANE_CHECK(!ctx.getConfig(key).defined(), "custom_config {} line {}: the key \"{}\" is given twice",
                   options.custom_config, line.first, key);
      ctx.setConfig(key, zemi::String(trim(line.second.substr(eq + 1))));
    }
  }

  // When log_path is empty, or the file fails to open, the stream stays closed and every "if
  // (log)" write below is skipped without an error.
  std::ofstream log;
  if (!options.log_path.empty()) {
    std::error_code error;
    fs::create_directories(options.log_path, error);
    ORVANE_CHECK(!error, "cannot create log_path {}: {}", options.log_path, error.message());
    // Append mode lets repeated runs on the same network name add to one log.
    log.open(fs::path(options.log_path) / (name + "_adapt.log"), std::ios::app);
    if (log) {
      log << "adapt: network " << name << ", function " << options.function << ", level "
          << level << ", run " << run_id << ", " << sequence.size() << " passes\n";
    }
  }

  for (size_t k = 0; k < runs.size(); ++k) {
    const auto start = std::chrono::steady_clock::now();
    // Each pass receives the previous pass's result, and the caller's network is replaced step by
    // step, so a pass that throws leaves the network as the last completed pass returned it.
    network = runs[k](network, ctx);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (log) log << "pass " << (k + 1) << " " << sequence[k] << ": " << ms << " ms\n";
    // Dumps need log_path as well; the second pass of network "n" is dumped as "n_2_" followed by
    // its sanitized pass name and ".json".
    if (options.debug_mode && !options.log_path.empty()) {
      const std::string file = name + "_" + std::to_string(k + 1) + "_" +
                               SanitizeFileName(sequence[k]) + ".json";
      network.dumpJsonToFile((fs::path(options.log_path) / file).string(), false);
    }
  }

  // The result is written only after every pass has succeeded.
  if (!options.jr_path.empty()) {
    std::error_code error;
    fs::create_directories(options.jr_path, error);
    ORVANE_CHECK(!error, "cannot create jr_path {}: {}", options.jr_path, error.message());
    saveResult(network, options.jr_path, name);
  }
  return network;
}

}  // namespace adapter
}  // namespace orvane
