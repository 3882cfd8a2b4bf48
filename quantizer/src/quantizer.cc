/*
 * Quantizing a network runs through Run in a fixed order. It checks the network, normalises the
 * options node in place (NUL checks on paths, the two index-list options, the mix-precision
 * strategy flags), then builds a pass context holding the options and a new QuantizerLogger under
 * two config keys, and applies the target's quantize pass looked up by name. The logger's
 * constructor checks log_path, the per-network folder and jr_path before it creates any folder,
 * then points its two loggers at files named after the network.
 */
#include "orvane-quantizer/quantizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "orvane-utils/files.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/core/pass.h"

namespace orvane {
namespace qt {

namespace logger {
const char* const kLayerPrecisionHead = "op_id,op_type,dtype,value_range_in_bits,saturation,per,order";
const char* const kAutotuningHead = "round,measure_type,avg_value";
}  // namespace logger

// Run stores the options and the logger in the pass context under these two keys.
const char* const kOptionsKey = "orvane.quantize.options";
const char* const kLoggerKey = "orvane.quantize.logger";

QuantizerOptionsNode::~QuantizerOptionsNode() = default;
QuantizerLoggerNode::~QuantizerLoggerNode() = default;

namespace {

// A folder the logger may use or create: a non-empty path whose existing part
// (the path itself, or its nearest existing parent) is a folder.
void CheckFolderPath(const std::filesystem::path& path, const char* what) {
  namespace fs = std::filesystem;
  ORVANE_CHECK(!path.empty(), "{} is empty: the quantizer needs a folder there", what);
  CheckPathHoldsNoNul(path.string(), what);
  std::error_code ec;
  // Walks from the path up through its parents and skips each one that does not exist, so only the
  // nearest existing part decides. With log_path "/a/b/c" where only "/a" exists, "/a" must be a
  // folder. A relative path none of whose parts exist ends at the empty parent and is accepted.
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    const fs::file_status st = fs::status(p, ec);
    // This test comes before the ec check because fs::status also sets ec for a missing path,
    // which is not an error here.
    if (st.type() == fs::file_type::not_found) {
      // At the root, parent_path returns the path itself, so without this break the walk would
      // never end.
      if (p == p.parent_path()) break;
      continue;
    }
    ORVANE_CHECK(!ec, "{} {}: {}", what, path.string(), ec.message());
    ORVANE_CHECK(fs::is_directory(st), "{} {}: {} is not a folder", what, path.string(), p.string());
    return;
  }
}

// create_directories makes every missing parent; a folder that already exists sets no error and is
// accepted.
void MakeFolder(const std::filesystem::path& path, const char* what) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  ORVANE_CHECK(!ec, "{} {} cannot be created: {}", what, path.string(), ec.message());
}

}  // namespace

QuantizerLogger::QuantizerLogger(const zemi::Network& network, const QuantizerOptions& options) {
  ORVANE_CHECK(network.defined(), "a quantizer logger needs a network");
  ORVANE_CHECK(options.defined(), "a quantizer logger needs options");
  const std::string name = network->name;
  // The name becomes a folder under log_path: refuse one that would leave it.
  if (!name.empty()) CheckFileNameComponent(name, "the network name");
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(options->log_path) / name;
  const fs::path jr(options->jr_path);
  // Both folders are checked before either is made, so a refused call creates nothing.
  CheckFolderPath(options->log_path, "log_path");
  CheckFolderPath(dir, "the log folder");
  CheckFolderPath(options->jr_path, "jr_path");
  MakeFolder(dir, "the log folder");
  MakeFolder(jr, "jr_path");
  auto node = zemi::MakeHandle<QuantizerLogger>();
  // Until the per-network files exist, lines go nowhere.
  node->autotuning_logger = Logger("quantize_autotuning_log", NullSink());
  node->quantize_logger = Logger("quantizer_log", NullSink());
  // With log_path "logs" and network "net", lines go to logs/net/net_quantize.log and
  // logs/net/net_quantize_autotuning.log.
  node->quantize_logger = Logger("quantize_log", FileSink(dir / (name + "_quantize.log")));
  node->log_dir = dir;
  node->network_name = name;
  node->autotuning_logger =
      Logger("quantize_autotuning_log", FileSink(dir / (name + "_quantize_autotuning.log")));
  *this = std::move(node);
}

// Both getters are const but return mutable references into the shared node, so C++ callers can
// fill the sheets through any copy of the handle.
std::map<int32_t, logger::FtmpInfo>& QuantizerLogger::getFtmpSheet() const {
  return (*this)->ftmp_sheet;
}
std::map<int32_t, logger::RawInfo>& QuantizerLogger::getRawSheet() const {
  return (*this)->raw_sheet;
}

// Splits on delim after adding a trailing one if it is missing: "1,3" becomes "1,3," and yields
// {1, 3}. Empty text becomes "," and gives one empty token. Only a token's first character is
// tested, so "-1" is reported as an error, while "12x" passes the test and std::stoi reads it as
// 12.
std::vector<int32_t> ParseIndexList(std::string text, const std::string& delim) {
  // Only delim's first character is compared against the text's last.
  if (text.empty() || text.back() != delim.front()) text += delim;
  std::vector<int32_t> result;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t found = text.find(delim, pos);
    if (found == std::string::npos) {
      ++pos;
      continue;
    }
    const std::string token = text.substr(pos, found - pos);
    if (token.empty() || !std::isdigit(static_cast<unsigned char>(token[0]))) {
      detail::LogExcept::Entry& entry = detail::threadLogEntry();
      entry.init("python/py_module", 30, 1);
      entry.stream << "no_transinput/no_imagemake only support true,false,or ifm indexs";
      entry.finalize();
    }
    result.push_back(std::stoi(token));
    pos = found + delim.size();
  }
  return result;
}

namespace {

// Matching is case-sensitive, so "True" is treated as an index list. "true" and "false" leave the
// indices as they were; only a list replaces them.
void NormaliseIndexOption(const std::string& text, bool& all, std::vector<int32_t>& indices) {
  if (text == "true") {
    all = true;
  } else if (text == "false" || text.empty()) {
    // The empty text is the constructor's default and means the same as "false".
    all = false;
  } else {
    std::vector<int32_t> parsed = ParseIndexList(text, ",");
    indices = std::move(parsed);
    all = false;
  }
}

}  // namespace

// Any text containing ".csv", such as "layers.csv", names a file of layers; the match is
// case-sensitive.
bool MixPrecisionNamesFile(const std::string& mix_precision) {
  return mix_precision.find(".csv") != std::string::npos;
}

void CheckOptionPaths(const QuantizerOptionsNode& node) {
  const std::pair<const char*, const std::string*> paths[] = {
      {"forward_dir", &node.forward_dir}, {"forward_list", &node.forward_list}, {"ftmp_csv", &node.ftmp_csv},
      {"raw_csv", &node.raw_csv},         {"decode_dll", &node.decode_dll},     {"log_path", &node.log_path},
      {"jr_path", &node.jr_path}};
  for (const auto& [name, path] : paths) CheckPathHoldsNoNul(*path, name);
  if (MixPrecisionNamesFile(node.mix_precision)) CheckPathHoldsNoNul(node.mix_precision, "mix_precision");
}

// Flags are only ever set here, never cleared, so a flag passed as true stays true, and a second
// call changes nothing more. When mix_precision names a CSV file, the strategy flags are left
// untouched.
void NormaliseOptions(QuantizerOptionsNode& node) {
  CheckOptionPaths(node);
  NormaliseIndexOption(node.no_transinput, node.no_transinput_all, node.no_transinput_indices);
  NormaliseIndexOption(node.no_imgmake, node.no_imgmake_all, node.no_imgmake_indices);
  if (MixPrecisionNamesFile(node.mix_precision)) return;
  std::string mix = node.mix_precision;
  std::transform(mix.begin(), mix.end(), mix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (mix == "auto") {
    if (static_cast<int32_t>(node.target) != 0) {
      node.cosimilarity_strategy = true;
      node.lstm_strategy = true;
    } else {
      node.variance_strategy = true;
    }
  }
  // Substrings add flags after the lowercasing: "Variance+LSTM" sets variance_strategy and
  // lstm_strategy.
  if (mix.find("variance") != std::string::npos) node.variance_strategy = true;
  if (mix.find("cosimilarity") != std::string::npos) node.cosimilarity_strategy = true;
  if (mix.find("lstm") != std::string::npos) node.lstm_strategy = true;
}

std::string QuantizePassName(int32_t target) {
  // Target 2 gives "orvane.pallas.QuantizePass"; any value other than 0, 1 or 2 gives
  // "orvane..QuantizePass".
  const char* word = target == 0 ? "pavo" : target == 1 ? "ferro" : target == 2 ? "pallas" : "";
  return fmt::format("orvane.{}.QuantizePass", word);
}

void CheckNetworkToQuantize(const zemi::Network& network) {
  ORVANE_CHECK(network.defined(), "the network to quantize is empty");
  // The quality figure compares the network's outputs; without one there is
  // nothing to measure.
  ORVANE_CHECK(!network->outputs().empty(),
               "the network {} has no outputs: there is nothing to measure its quantization by (add an "
               "Output operation)",
               network->name);
  network.checkTypes();
}

zemi::Network Run(zemi::Network& network, QuantizerOptions& options) {
  ORVANE_CHECK(options.defined(), "quantizer options are empty");
  // Before the options change or the logger makes a folder.
  CheckNetworkToQuantize(network);
  // The caller's options node is changed in place, and it stays changed even if the logger or the
  // pass then fails.
  NormaliseOptions(*options.operator->());
  zemi::PassContext ctx(uint64_t{100}, zemi::Array<zemi::String>(), zemi::Array<zemi::String>(),
                        zemi::Map<zemi::String, zemi::ObjectRef>());
  ctx.setConfig(kOptionsKey, options);
  // Constructing the logger checks the paths and creates the log and jr folders, so a refused path
  // stops Run before the pass is made.
  QuantizerLogger logger(network, options);
  ctx.setConfig(kLoggerKey, logger);
  zemi::Pass pass = zemi::Pass::Create(QuantizePassName(static_cast<int32_t>(options->target)),
                                       midware::path(), std::string());
  return pass(network, ctx);
}

}  // namespace qt
}  // namespace orvane
