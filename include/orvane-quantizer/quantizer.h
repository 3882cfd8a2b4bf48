// The quantizer's options, its logger and records, and `Run`, which hands a
// network to the quantize pass of the options' target. docs/quantizer.md
// describes the passes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "orvane-utils/logger.h"
#include "orvane-zemi/core/data_type.h"
#include "orvane-zemi/core/network.h"

namespace orvane {
namespace qt {

using zemi::Handle;
using zemi::Node;
using zemi::NodeBase;

namespace options {
enum class ForwardMode : int32_t { ftmp = 0, image = 1 };
enum class Target : int32_t { pavo = 0, ferro = 1 };
enum class Saturation : int32_t { null = 0, kld = 1, ems = 2 };
enum class Per : int32_t { tensor = 0, channel = 1 };
}  // namespace options

class QuantizerOptionsNode : public NodeBase<QuantizerOptionsNode, Node> {
 public:
  options::ForwardMode forward_mode = options::ForwardMode::ftmp;
  std::string forward_dir;
  std::string forward_list;
  std::string ftmp_csv;
  std::string raw_csv;
  std::string decode_dll;
  std::string input_norm;
  options::Target target = options::Target::pavo;
  std::string mix_precision;
  std::string log_path;
  std::string jr_path;
  options::Saturation saturation = options::Saturation::null;
  options::Per per = options::Per::tensor;
  zemi::ScalarType qdtype;
  int32_t axis = 0;
  int32_t batch = 1;
  int32_t bin_num = 4096;
  int32_t reserved_int = 0;
  float smooth_alpha = 0;
  bool before_relu = false;
  bool normalize = false;
  bool debug = false;
  bool precheck = false;
  bool variance_strategy = false;
  bool cosimilarity_strategy = false;
  bool lstm_strategy = false;
  std::string reserved_text;
  bool asymmetric = false;
  int32_t n = 1;
  std::string no_transinput;
  std::string no_imgmake;
  bool no_imgmake_all = false;
  bool no_transinput_all = false;
  std::vector<int32_t> no_transinput_indices;
  std::vector<int32_t> no_imgmake_indices;
  std::vector<int64_t> reserved_values;

  ~QuantizerOptionsNode() override;
};

class QuantizerOptions : public zemi::HandleBase<QuantizerOptions, Handle, QuantizerOptionsNode> {
 public:
  using HandleBase::HandleBase;
  QuantizerOptions() noexcept = default;
};

namespace logger {

struct FtmpInfo {
  std::vector<int64_t> dims;
  std::vector<float> true_min;
  std::vector<float> true_max;
  std::vector<float> max;
  std::vector<float> sat;
  std::vector<float> normratio;
  std::vector<int64_t> zero_point;
  float scale = 0;
  int32_t exp = 0;
};

struct RawInfo {
  std::vector<int64_t> dims;
  std::vector<float> max;
  std::vector<float> sat;
  std::vector<float> scale;
  std::vector<int32_t> exp;
};

// Column heads of the quantizer's CSV output.
extern const char* const kLayerPrecisionHead;
extern const char* const kAutotuningHead;

}  // namespace logger

class QuantizerLoggerNode : public NodeBase<QuantizerLoggerNode, Node> {
 public:
  std::map<int32_t, logger::FtmpInfo> ftmp_sheet;
  std::map<int32_t, logger::RawInfo> raw_sheet;
  std::filesystem::path log_dir;
  std::string network_name;
  bool finished = false;
  Logger autotuning_logger;
  Logger quantize_logger;

  ~QuantizerLoggerNode() override;
};

class QuantizerLogger : public zemi::HandleBase<QuantizerLogger, Handle, QuantizerLoggerNode> {
 public:
  using HandleBase::HandleBase;
  QuantizerLogger() noexcept = default;
  // Creates log_path/<name> and jr_path when missing, and the two log files
  // <name>_quantize.log and <name>_quantize_autotuning.log in the former.
  // Error (before anything is created) for an empty handle, a name that is
  // not a plain path component, or log_path or jr_path empty, holding a NUL
  // byte or with a file in the way; an empty name logs in log_path itself.
  QuantizerLogger(const zemi::Network& network, const QuantizerOptions& options);

  std::map<int32_t, logger::FtmpInfo>& getFtmpSheet() const;
  std::map<int32_t, logger::RawInfo>& getRawSheet() const;
};

// The configuration keys under which the quantize pass finds its inputs.
extern const char* const kOptionsKey;
extern const char* const kLoggerKey;

// Tokens of `text` split at `delim`, each read as a decimal index.
std::vector<int32_t> ParseIndexList(std::string text, const std::string& delim);

// Error naming the option unless every path the options hold can name a file
// (CheckPathHoldsNoNul): forward_dir, forward_list, ftmp_csv, raw_csv,
// decode_dll, log_path, jr_path, and mix_precision when it names a file.
void CheckOptionPaths(const QuantizerOptionsNode& node);

// Whether mix_precision names a file of listed precisions (it holds ".csv")
// rather than strategies.
bool MixPrecisionNamesFile(const std::string& mix_precision);

// Checks the paths (CheckOptionPaths), then normalises no_transinput,
// no_imgmake and mix_precision in place: the all-inputs flags and index lists,
// and the strategy flags (only ever set). The same texts give the same fields,
// so normalising twice changes nothing; a refused path changes none.
void NormaliseOptions(QuantizerOptionsNode& node);

// Error unless the network can be quantized at all: a network (not an empty
// handle) with an output (the quality figure is measured by the outputs)
// whose declared types agree with inference. Run and the quantize pass call
// it before anything changes.
void CheckNetworkToQuantize(const zemi::Network& network);

// "orvane.<word>.QuantizePass" for the target.
std::string QuantizePassName(int32_t target);

// Checks the network (CheckNetworkToQuantize), normalises the options in
// place, then runs the target's quantize pass under a new pass context that
// carries the options and a new logger.
zemi::Network Run(zemi::Network& network, QuantizerOptions& options);

}  // namespace qt
}  // namespace orvane
