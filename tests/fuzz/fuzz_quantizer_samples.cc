// Sample lists of the quantizer: the input is the forward list of a quantize
// run over a small network, its lines naming ftmp files (relative to the
// forward folder, which holds x.bin and y.bin, or absolute), comma-separated
// per input.
#include <sys/stat.h>

#include "fuzz_support.h"
#include "orvane-quantizer/quantizer.h"
#include "orvane-zemi/core/compile_target.h"
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/ops/arithmetic.h"

namespace {

const std::string& SampleDir() {
  static const std::string dir = [] {
    const std::string path = orvane::fuzz::ScratchDir() + "/samples";
    ::mkdir(path.c_str(), 0700);
    // One item of the input's batch (its first axis) each.
    const float x[2] = {1, -2}, y[2] = {8, 0.5f};
    orvane::fuzz::WriteScratch("samples/x.bin", reinterpret_cast<const uint8_t*>(x), sizeof(x));
    orvane::fuzz::WriteScratch("samples/y.bin", reinterpret_cast<const uint8_t*>(y), sizeof(y));
    return path;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string& dir = SampleDir();
  const std::string list = fuzz::WriteScratch("list.txt", data, size);
  fuzz::Refusable([&] {
    zemi::Network network("net", zemi::Framework::ONNX, "1.0", false, false, zemi::MakeDefaultAiTarget());
    zemi::Input input(zemi::Array<zemi::TensorType>(
        {zemi::TensorType(zemi::FloatType::FP32(), {2, 2}, zemi::Layout::Default(2))}));
    network.addOp(input);
    zemi::Add add(input[0], input[0]);
    network.addOp(add);
    network.addOp(zemi::Output(zemi::Array<zemi::Value>({add[0]})));
    qt::QuantizerOptions options = zemi::MakeHandle<qt::QuantizerOptions>();
    options->forward_dir = dir;
    options->forward_list = list;
    options->target = qt::options::Target::pavo;  // the network's target (the default one)
    options->log_path = fuzz::ScratchDir() + "/log";
    options->jr_path = fuzz::ScratchDir() + "/jr";
    options->qdtype = zemi::IntegerType::SInt8();
    options->n = 2;
    qt::Run(network, options);
  });
  return 0;
}
