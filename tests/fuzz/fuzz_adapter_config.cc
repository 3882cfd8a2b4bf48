// The adapter's configuration files: the same bytes read as the list of
// built-in passes (default_config) and as key=value lines for the pass
// context (custom_config, on a network run through no pass).
#include "fuzz_support.h"
#include "orvane-adapter/adapter.h"
#include "orvane-zemi/core/compile_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string path = fuzz::WriteScratch("config", data, size);
  fuzz::Refusable([&] {
    adapter::AdapterOptions options;
    options.default_config = path;
    options.pass_off = "a,b";
    adapter::PassSequence({"x"}, options);
  });
  fuzz::Refusable([&] {
    adapter::AdapterOptions options;
    options.custom_config = path;
    options.no_integral = true;
    zemi::Network network("n", zemi::Framework::ONNX, "1.0", false, false, zemi::MakeDefaultAiTarget());
    adapter::excutePass(network, {}, options, 0, 0);
  });
  return 0;
}
