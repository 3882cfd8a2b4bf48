#include "orvane-utils/files.h"

#include "orvane-utils/atomic_file.h"
#include "orvane-utils/logging.h"

namespace orvane {

void CheckFileNameComponent(const std::string& name, const char* what) {
  ORVANE_CHECK(!name.empty(), "{} is empty; it cannot name a file", what);
  const bool plain = name != "." && name != ".." &&
                     name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
  if (!plain) {
    std::string shown;
    for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    ORVANE_THROW("{} \"{}\" cannot name a file: it would leave its folder", what, shown);
  }
}

std::string SanitizeFileName(const std::string& text) {
  std::string result = text;
  for (char& c : result) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return result;
}

void WriteFileAtomically(const std::filesystem::path& target, const std::string& bytes,
                         const char* what) {
  AtomicFile file(target, what);
  file.write(bytes.data(), bytes.size());
  file.commit();
}

}  // namespace orvane
