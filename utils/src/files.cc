#include "orvane-utils/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

void WriteFileAtomically(const std::filesystem::path& target, const std::string& bytes) {
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  ORVANE_CHECK(fd >= 0, "cannot write {}: {}", target.string(), std::strerror(errno));
  const char* data = bytes.data();
  size_t left = bytes.size();
  bool ok = ::fchmod(fd, 0644) == 0;  // as a plain new file, not mkstemp's 0600
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      break;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  const int saved = ok ? 0 : errno;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = std::rename(name.data(), target.c_str()) == 0;
  if (!ok) {
    const int error = saved != 0 ? saved : errno;
    ::unlink(name.data());
    ORVANE_THROW("cannot write {}: {}", target.string(), std::strerror(error));
  }
}

}  // namespace orvane
