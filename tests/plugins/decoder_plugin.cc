// A decoder library for the tests: copies the data file's bytes into the
// tensors in order and fails (with a message) when the file cannot be opened
// or does not hold enough bytes.
#include <cstdio>
#include <cstring>

#include "orvane-ambra/custom_decoder.h"

extern "C" int orvane_custom_decode(const char* file_path, OrvaneDecodeTensor* tensors, int32_t count,
                                    char* message, uint64_t message_size) {
  FILE* file = std::fopen(file_path, "rb");
  if (file == nullptr) {
    std::snprintf(message, message_size, "cannot open %s", file_path);
    return 1;
  }
  int status = 0;
  for (int32_t i = 0; i < count && status == 0; ++i) {
    const size_t want = static_cast<size_t>(tensors[i].byte_size);
    if (std::fread(tensors[i].data, 1, want, file) != want) {
      std::snprintf(message, message_size, "too short for tensor %d (elem %d, ndim %d)", i, tensors[i].elem,
                    tensors[i].ndim);
      status = 2;
    }
  }
  std::fclose(file);
  return status;
}
