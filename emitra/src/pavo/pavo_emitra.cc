// The Pavo family's entry of the code generator.
#include "orvane-emitra/emitra.h"

extern "C" void MakeNetworkEmitra(orvane::zemi::Network network,
                                  orvane::cg::EmitraOptions& options) {
  const orvane::cg::EmitraOutputs outputs = orvane::cg::Generate(network, options, "pavo");
  options.json = outputs.gen_json;
  options.raw = outputs.gen_raw;
  if (options.network.empty()) options.network = network->name;
}
