// The code generator: turns a network into an instruction stream and a weight
// blob (the format is described in docs/codegen-format.md).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "orvane-zemi/core/network.h"

namespace orvane {
namespace cg {

// Options of one generator run. The documented defaults are those a caller
// gets from a default-made record.
struct EmitraOptions {
  bool reserved = false;  // carried along by copies, read by nobody
  std::string json;       // network file (with `raw`), or
  std::string raw;
  std::filesystem::path jr_path;   // where the outputs go (created)
  std::filesystem::path log_path;  // where the log goes ("" for none)
  uint64_t ddr_base = 64 * 64;     // first address of the activations
  std::string path;                // folder of <network>.json and <network>.raw
  std::string network;
  int32_t rows = 4;   // 1..64
  int32_t cols = 4;   // 1..64
  int32_t cores = 1;  // 1..4
  int32_t xlmopt = 3;
  int32_t klmopt = 3;
  int32_t icropt = 1;
  int32_t ocmopt = -1;
  std::string device_info;
  bool no_mergeops = false;
  int32_t etmopt = -1;
};

// Where a run put the generated network.
struct EmitraOutputs {
  std::string gen_json;
  std::string gen_raw;
};

// Loads the network named by the options (json+raw or path+network, exactly
// one pair) and generates it for the family of its compile target.
void emitra(const EmitraOptions& options);

// Generates `network` for the family of its compile target into
// options.jr_path. `required_family` ("" for any) refuses other targets.
EmitraOutputs Generate(const zemi::Network& network, const EmitraOptions& options,
                       const std::string& required_family = "");

// The generator family of a compile target: "pavo", "ferro" or "pallas";
// Error for any other target.
std::string FamilyOf(const zemi::CompileTarget& target);

// Why the generator cannot take `op`, or none: what Generate asks of every
// operation of the network before it writes anything (its outputs of known
// size; for an operation with a record, its requantization scales, which a
// quantized Conv1d/2d/3d or Matmul result needs, and the one check of them,
// zemi::RequantizationScaleProblem; its parameters with data; its values,
// parameters and attributes as the records write them). Generate refuses the
// first operation that has one with an Error naming it and this reason.
// Neither the declared types (checked first, zemi::Operation::checkTypes) nor
// the network's target and the options are asked here.
std::optional<std::string> OperationRefusal(const zemi::Operation& op);

}  // namespace cg
}  // namespace orvane

// The Pavo family's entry (liborvane_pavo_emitra): generates `network`, then
// writes the generated network's files back into options.json/options.raw
// and, when it was empty, the network's name into options.network.
extern "C" void MakeNetworkEmitra(orvane::zemi::Network network,
                                  orvane::cg::EmitraOptions& options);
