// Shared by the fuzz targets: each target hands the fuzzer's bytes to one
// loader of outside data. A loader may refuse the bytes with orvane::Error;
// anything else (a crash, a sanitizer report, another exception, memory out
// of proportion to the input) is a finding.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "orvane-utils/logging.h"

namespace orvane {
namespace fuzz {

// A folder of this process's own for the files the loaders read by name,
// removed when the process exits.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvane-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }();
  static const bool cleaned = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }) == 0;
  (void)cleaned;
  return dir;
}

// Writes the bytes to the file `name` in the scratch folder; returns its path.
inline std::string WriteScratch(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = ScratchDir() + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || (size != 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  return path;
}

// Runs `load`; an orvane::Error is the loader's refusal of bad bytes.
template <typename Load>
void Refusable(Load&& load) {
  try {
    load();
  } catch (const orvane::Error&) {
  }
}

}  // namespace fuzz
}  // namespace orvane
