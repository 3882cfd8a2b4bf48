// Ftmp files: the bytes of a tensor, read into values of a few types.
#include "fuzz_support.h"
#include "orvane-ambra/utils.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/mem_type.h"

// Writes the input once to a scratch file, then reads that same file as each type in turn; a
// refusal (orvane::Error) ends only that one read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string path = fuzz::WriteScratch("ftmp", data, size);
  // Sizes in bytes: 1*2*2*2 FP32 values make 32, 3*5 UInt8 values make 15, and the FP64 shape {0}
  // holds no elements at all.
  const std::vector<zemi::TensorType> types = {
      zemi::TensorType(zemi::FloatType::FP32(), {1, 2, 2, 2}, zemi::Layout::NCHW()),
      zemi::TensorType(zemi::IntegerType::UInt8(), {3, 5}, zemi::Layout::Default(2)),
      zemi::TensorType(zemi::FloatType::FP64(), {0}, zemi::Layout::Default(1)),
  };
  for (const zemi::TensorType& type : types) {
    // Each read gets its own new value of that type.
    fuzz::Refusable([&] { ambra::utils::Ftmp2Tensor(path, zemi::Value("", type, zemi::HostMem::Create())); });
  }
  return 0;
}
