// What a decoder library gives back (status, message, tensor bytes), through
// a decoder that echoes the data file.
#include "fuzz_support.h"
#include "orvane-ambra/utils.h"
#include "orvane-zemi/core/quantized_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string path = fuzz::WriteScratch("decoded", data, size);
  const std::vector<zemi::TensorType> types = {
      zemi::TensorType(zemi::FloatType::FP32(), {2, 3}, zemi::Layout::Default(2)),
      zemi::TensorType(zemi::IntegerType::UInt8(), {5}, zemi::Layout::Default(1)),
  };
  fuzz::Refusable([&] { ambra::utils::DecodeWithDecoder(ORVANE_FUZZ_DECODER, path, types); });
  return 0;
}
