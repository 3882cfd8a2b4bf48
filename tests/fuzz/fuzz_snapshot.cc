// Session snapshots, read back with the host backend on the host device.
#include "fuzz_support.h"
#include "orvane-ambra/ambra.h"
#include "orvane-qorm/core/host.h"
#include "orvane-qorm/core/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string path = fuzz::WriteScratch("snapshot", data, size);
  fuzz::Refusable([&] {
    qorm::Session::CreateWithSnapshot(path, {zemi::MakeHandle<qorm::Ambra>()}, {qorm::HostDevice::Default()});
  });
  return 0;
}
