// Image files (PNG and JPEG, told apart by their first bytes), read at a small
// size and into a value's type.
#include "fuzz_support.h"
#include "orvane-ambra/utils.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/mem_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string path = fuzz::WriteScratch("image", data, size);
  fuzz::Refusable([&] { ambra::utils::Image2Tensor(path, 3, 5); });
  fuzz::Refusable([&] {
    const zemi::Value value("", zemi::TensorType(zemi::IntegerType::UInt8(), {1, 4, 4, 3}, zemi::Layout::NHWC()),
                            zemi::HostMem::Create());
    ambra::utils::Image2Tensor(path, value, true);
  });
  return 0;
}
