// The quantizer's option texts: the input's lines are the index lists of
// no_transinput and no_imgmake and the mix_precision text, normalised as a
// run does first. An index beyond 32 bits is refused with the standard
// out-of-range exception ("stoi", IndexError in Python), as documented.
#include <sstream>
#include <stdexcept>

#include "fuzz_support.h"
#include "orvane-quantizer/quantizer.h"

namespace {

template <typename Load>
void RefusableOrOutOfRange(Load&& load) {
  try {
    orvane::fuzz::Refusable(load);
  } catch (const std::out_of_range& e) {
    if (std::string(e.what()) != "stoi") throw;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  std::string lines[3];
  for (std::string& line : lines) std::getline(text, line);
  RefusableOrOutOfRange([&] { qt::ParseIndexList(lines[0], lines[1].empty() ? std::string(",") : lines[1]); });
  RefusableOrOutOfRange([&] {
    qt::QuantizerOptions options = zemi::MakeHandle<qt::QuantizerOptions>();
    options->no_transinput = lines[0];
    options->no_imgmake = lines[1];
    options->mix_precision = lines[2];
    qt::NormaliseOptions(*options.operator->());
  });
  return 0;
}
