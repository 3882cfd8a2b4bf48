// The decoder of the decoder fuzz target: whatever the data file says. Its
// first byte is the status to return, the next bytes fill the whole message
// buffer (no terminating NUL unless the file holds one), and the rest fills
// the tensors in order, as far as it goes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "orvane-ambra/custom_decoder.h"

extern "C" int orvane_custom_decode(const char* file_path, OrvaneDecodeTensor* tensors, int32_t count,
                                    char* message, uint64_t message_size) {
  FILE* file = std::fopen(file_path, "rb");
  if (file == nullptr) return 1;
  std::string bytes;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, got);
  std::fclose(file);
  if (bytes.empty()) return 0;
  const int status = static_cast<signed char>(bytes[0]);
  size_t at = 1;
  for (uint64_t i = 0; i < message_size && bytes.size() > 1; ++i) message[i] = bytes[1 + i % (bytes.size() - 1)];
  at += static_cast<size_t>(std::min<uint64_t>(message_size, bytes.size() - 1));
  for (int32_t i = 0; i < count && at < bytes.size(); ++i) {
    const size_t n = std::min<size_t>(static_cast<size_t>(tensors[i].byte_size), bytes.size() - at);
    std::memcpy(tensors[i].data, bytes.data() + at, n);
    at += n;
  }
  return status;
}
