#include "orvane-utils/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "orvane-utils/atomic_file.h"
#include "orvane-utils/logging.h"

namespace orvane {

void CheckFileNameComponent(const std::string& name, const char* what) {
  ORVANE_CHECK(!name.empty(), "{} is empty; it cannot name a file", what);
  const bool plain = name != "." && name != ".." &&
                     name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
  ORVANE_CHECK(plain, "{} \"{}\" cannot name a file: it would leave its folder", what, ShownPath(name));
}

std::string ShownPath(const std::string& path) {
  std::string shown;
  shown.reserve(path.size());
  for (char c : path) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return shown;
}

void CheckPathHoldsNoNul(const std::string& path, const std::string& what) {
  ORVANE_CHECK(path.find('\0') == std::string::npos,
               "{}: the path \"{}\" holds a NUL byte, which ends a file name for the system", what,
               ShownPath(path));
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

namespace fs = std::filesystem;

fs::path ResolvedPath(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) resolved = absolute.lexically_normal();
  if (resolved.has_relative_path() && resolved.filename().empty()) resolved = resolved.parent_path();
  return resolved;
}

bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat first {}, second {};
  if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  return ResolvedPath(a) == ResolvedPath(b);
}

bool PathInFolder(const fs::path& path, const fs::path& folder) {
  if (SameFile(path, folder)) return true;
  const fs::path inner = ResolvedPath(path), outer = ResolvedPath(folder);
  auto at = inner.begin();
  for (auto part = outer.begin(); part != outer.end(); ++part, ++at) {
    if (at == inner.end() || *at != *part) return false;
  }
  return true;
}

namespace {

FileIdentity identityOf(const struct stat& info) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(info.st_dev);
  id.inode = static_cast<uint64_t>(info.st_ino);
  id.size = static_cast<uint64_t>(info.st_size);
  id.modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return id;
}

// An open descriptor of a regular file, closed on leaving.
class RegularFile {
 public:
  // A set being put in place that holds the file is dealt with first
  // (AtomicFile::PutBackInterrupted).
  explicit RegularFile(const std::string& path, const char* what) {
    AtomicFile::PutBackInterrupted(path, what);
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd_ < 0 && errno == EINTR);
    ORVANE_CHECK(fd_ >= 0, "{}: cannot open {}: {}", what, path, std::strerror(errno));
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
      const int error = errno;
      ::close(fd_);
      ORVANE_THROW("{}: cannot open {}: {}", what, path, std::strerror(error));
    }
    if (!S_ISREG(info.st_mode)) {
      ::close(fd_);
      ORVANE_THROW("{}: {} is not a regular file", what, path);
    }
    identity_ = identityOf(info);
  }
  ~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  int fd() const { return fd_; }
  // What told the file when it was opened.
  const FileIdentity& identity() const { return identity_; }
  uint64_t size() const { return identity_.size; }
  // The descriptor, no longer closed by this object.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  FileIdentity identity_;
};

}  // namespace

std::string ReadRegularFile(const std::string& path, const char* what,
                            const std::function<void(uint64_t size)>& check_size) {
  RegularFile file(path, what);
  if (check_size) check_size(file.size());
  std::string bytes(file.size(), '\0');
  uint64_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(file.fd(), &bytes[done], bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    ORVANE_CHECK(got >= 0, "{}: cannot read {}: {}", what, path, std::strerror(errno));
    // A file that shrank while being read.
    ORVANE_CHECK(got > 0, "{}: cannot read {}: it ended after {} of {} bytes", what, path, done,
                 bytes.size());
    done += static_cast<uint64_t>(got);
  }
  return bytes;
}

OpenedFile OpenRegularFile(const std::string& path, const char* what) {
  RegularFile file(path, what);
  OpenedFile opened;
  opened.identity = file.identity();
  opened.stream.reset(::fdopen(file.fd(), "rb"));
  ORVANE_CHECK(opened.stream != nullptr, "{}: cannot open {}: {}", what, path, std::strerror(errno));
  file.release();
  return opened;
}

void CheckRegularFile(const std::string& path, const char* what) { RegularFile file(path, what); }

namespace {

// The descriptors ReadableFiles of the process keep open.
std::atomic<int64_t> kept_descriptors{0};

// An eighth of the process's limit of open files, asked of the system again
// every 256 times (a limit changed meanwhile counts from then on).
int64_t descriptorShare() {
  static std::atomic<int64_t> share{-1};
  static std::atomic<uint32_t> asked{0};
  int64_t known = share.load();
  if (known >= 0 && asked++ % 256 != 0) return known;
  struct rlimit limit {};
  known = ::getrlimit(RLIMIT_NOFILE, &limit) != 0 ? 0
          : limit.rlim_cur == RLIM_INFINITY    ? std::numeric_limits<int64_t>::max()
                                               : static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur / 8, INT64_MAX));
  share.store(known);
  return known;
}

// Whether one more descriptor may be kept: below an eighth of the process's
// limit of open files.
bool mayKeepDescriptor() {
  const int64_t share = descriptorShare();
  int64_t kept = kept_descriptors.load();
  while (kept < share) {
    if (kept_descriptors.compare_exchange_weak(kept, kept + 1)) return true;
  }
  return false;
}

// Opens `name` from the folder `dir` (AT_FDCWD: `name` is a path) for
// reading, never waiting for what it finds there (a pipe without a writer).
int openForReading(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

struct OpenFolder {
  int fd = -1;
  bool kept = false;  // counted in the share
  ~OpenFolder() {
    if (fd >= 0) ::close(fd);
    if (kept) kept_descriptors.fetch_sub(1);
  }
};

namespace {

// Opens the name of `path` for reading: from `folder` where it is kept open
// and holds the name, else the path itself (a folder replaced by a copy of
// it, hard-linked, holds no names; what is found is judged as ever).
int openNamed(const OpenFolder* folder, const std::string& path) {
  if (folder != nullptr) {
    const int fd = openForReading(folder->fd, fs::path(path).filename().c_str());
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  return openForReading(AT_FDCWD, path.c_str());
}

// The folder `path` open (null when it cannot be opened), counted in the
// share when `keep` and a slot is free.
std::shared_ptr<OpenFolder> openFolder(const std::string& path, bool keep) {
  auto folder = std::make_shared<OpenFolder>();
  folder->kept = keep && mayKeepDescriptor();
  folder->fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return folder->fd >= 0 ? folder : nullptr;
}

}  // namespace

std::shared_ptr<const OpenFolder> KeepFolderOpen(const std::string& path) {
  std::shared_ptr<OpenFolder> folder = openFolder(path, true);
  return folder != nullptr && folder->kept ? folder : nullptr;
}

std::optional<FileIdentity> IdentityOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return identityOf(info);
}

uint32_t Crc32(uint32_t crc, const void* data, uint64_t bytes) {
  const auto* at = static_cast<const Bytef*>(data);
  return static_cast<uint32_t>(crc32_z(crc, at, static_cast<z_size_t>(bytes)));
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified_ns == other.modified_ns;
}

ReadableFile::ReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  const std::optional<FileIdentity> opened = IdentityOf(fd_);
  const int error = opened ? 0 : errno;
  if (!opened) ::close(fd_);
  ORVANE_CHECK(opened.has_value(), "cannot read {}: {}", path_, std::strerror(error));
  identity_ = *opened;
  if (!mayKeepDescriptor()) {
    ::close(fd_);
    fd_ = -1;
  }
}

ReadableFile::ReadableFile(std::string path, const FileIdentity& identity, std::shared_ptr<const OpenFolder> folder)
    : fd_(-1), path_(std::move(path)), identity_(identity), folder_(std::move(folder)) {
  if (!mayKeepDescriptor()) return;
  const int fd = openNamed(folder_.get(), path_);
  const std::optional<FileIdentity> opened = fd >= 0 ? IdentityOf(fd) : std::nullopt;
  if (opened && *opened == identity_) {
    fd_ = fd;
    folder_.reset();
    return;
  }
  if (fd >= 0) ::close(fd);
  kept_descriptors.fetch_sub(1);
}

ReadableFile::~ReadableFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  kept_descriptors.fetch_sub(1);
}

bool ReadableFile::isAt(const std::string& path) const {
  struct stat named {};
  return ::stat(path.c_str(), &named) == 0 && identityOf(named) == identity_;
}

int ReadableFile::checked(const char* what, bool crc_known, bool& owned) const {
  int fd = fd_;
  owned = fd < 0;
  if (owned) {
    fd = openNamed(folder_.get(), path_);
    ORVANE_CHECK(fd >= 0, "{}: cannot read {}: {}", what, path_, std::strerror(errno));
  }
  struct stat info {};
  const bool found = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const FileIdentity now = identityOf(info);
  // With the checksum of the bytes known, they tell whether it was written;
  // its time alone does not.
  const bool same = found && (crc_known ? now.device == identity_.device && now.inode == identity_.inode &&
                                              now.size == identity_.size
                                        : now == identity_);
  if (!same) {
    if (owned) ::close(fd);
    NotTheFileChecked(what, path_);
  }
  return fd;
}

void NotTheFileChecked(const char* what, const std::string& path) {
  ORVANE_THROW("{}: {} is no longer the file that was checked when it was loaded (another file was put in "
               "its place, or it was written, since): load it again", what, path);
}

namespace {

// Closes a descriptor ReadableFile::checked opened for one read.
struct Closer {
  int fd;
  bool own;
  ~Closer() {
    if (own) ::close(fd);
  }
};

}  // namespace

uint64_t ReadableFile::read(uint64_t offset, uint64_t bytes,
                            const std::function<void(const uint8_t*, uint64_t)>& chunk, const char* what,
                            std::optional<uint32_t> crc) const {
  bool owned = false;
  const int fd = checked(what, crc.has_value(), owned);
  const Closer closer{fd, owned};
  constexpr uint64_t kPiece = uint64_t{1} << 20;
  // Each byte is read into it, so nothing is written there before.
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(std::min(bytes, kPiece))]);
  uint64_t done = 0;
  uint32_t sum = 0;
  while (done < bytes) {
    const uint64_t got = ReadAt(fd, offset + done, std::min(bytes - done, kPiece), buffer.get(), what, path_);
    if (got == 0) break;  // the file ends here
    if (crc) sum = Crc32(sum, buffer.get(), got);
    chunk(buffer.get(), got);
    done += got;
  }
  if (crc && done == bytes && sum != *crc) NotTheFileChecked(what, path_);
  return done;
}

uint64_t ReadAt(int fd, uint64_t offset, uint64_t bytes, uint8_t* into, const char* what, const std::string& path) {
  uint64_t done = 0;
  while (done < bytes) {
    const ssize_t got = ::pread(fd, into + done, static_cast<size_t>(std::min<uint64_t>(bytes - done, SSIZE_MAX)),
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    ORVANE_CHECK(got >= 0, "{}: cannot read {}: {}", what, path, std::strerror(errno));
    if (got == 0) break;  // the file ends here
    done += static_cast<uint64_t>(got);
  }
  return done;
}

namespace {

// The regular file `path` to read, as stat() finds it at `name` from the
// folder `dir` (AT_FDCWD: `path` itself): a file of a set, which the set's
// second look at its files finds replaced should it be replaced meanwhile.
// `folder`, when given, is the folder `dir` kept open, which the file opens
// its name from when it keeps no descriptor.
std::shared_ptr<const ReadableFile> openReadable(int dir, const char* name, const std::string& path, const char* what,
                                                 const std::shared_ptr<const OpenFolder>& folder) {
  CheckPathHoldsNoNul(path, what);
  struct stat info {};
  ORVANE_CHECK(::fstatat(dir, name, &info, 0) == 0, "{}: cannot open {}: {}", what, path, std::strerror(errno));
  ORVANE_CHECK(S_ISREG(info.st_mode), "{}: {} is not a regular file", what, path);
  return std::make_shared<const ReadableFile>(path, identityOf(info), folder);
}

}  // namespace

std::shared_ptr<const ReadableFile> OpenReadableFile(const std::string& path, const char* what) {
  RegularFile file(path, what);  // opened first: what it tells is the file open
  return std::make_shared<const ReadableFile>(file.release(), path);
}

std::vector<std::shared_ptr<const ReadableFile>> OpenReadableFiles(const std::string& folder,
                                                                   const std::vector<std::string>& paths,
                                                                   const char* what) {
  // A save that starts after the look for sets being put in place and
  // replaces some of the files while they are opened shows: a file no longer
  // at its name, or the record of its set. Then they are opened again. The
  // files are looked up from the folder (opened once), not each by its path,
  // and those that keep no descriptor of their own open their names from it
  // later where it may be kept open (its descriptor taken before theirs).
  CheckPathHoldsNoNul(folder, what);
  const std::shared_ptr<const OpenFolder> dir = openFolder(folder, true);
  const std::shared_ptr<const OpenFolder> kept = dir != nullptr && dir->kept ? dir : nullptr;
  std::vector<std::string> names;
  for (const std::string& path : paths) names.push_back(dir != nullptr ? fs::path(path).filename().string() : path);
  const int from = dir != nullptr ? dir->fd : AT_FDCWD;
  constexpr int kTries = 5;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    AtomicFile::PutBackInterrupted(folder, what);
    std::vector<std::shared_ptr<const ReadableFile>> files;
    files.reserve(paths.size());
    for (size_t k = 0; k < paths.size(); ++k) {
      files.push_back(openReadable(from, names[k].c_str(), paths[k], what, kept));
    }
    bool still = true;
    for (size_t k = 0; k < paths.size() && still; ++k) {
      struct stat info {};
      still = ::fstatat(from, names[k].c_str(), &info, 0) == 0 && identityOf(info) == files[k]->identity();
    }
    if (still && !AtomicFile::PutBackInterrupted(folder, what)) return files;
  }
  ORVANE_THROW("{}: the files of {} kept being replaced while they were opened; load them again", what, folder);
}

void CheckLibraryPath(const std::string& path, const char* what) {
  ORVANE_CHECK(path.find('/') != std::string::npos,
               "{} '{}' must be named by a path (with a '/', e.g. './{}'), not looked up by name", what, path, path);
  CheckRegularFile(path, what);
}

PathKind KindOfPath(const std::string& path, const char* what) {
  CheckPathHoldsNoNul(path, what);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    ORVANE_CHECK(errno == ENOENT || errno == ENOTDIR, "{}: cannot read {}: {}", what, path, std::strerror(errno));
    return PathKind::kNothing;
  }
  if (S_ISREG(info.st_mode)) return PathKind::kFile;
  return S_ISDIR(info.st_mode) ? PathKind::kFolder : PathKind::kOther;
}

std::vector<fs::path> RegularFilesIn(const fs::path& folder, const char* what) {
  CheckPathHoldsNoNul(folder.string(), what);
  DIR* dir = ::opendir(folder.c_str());
  ORVANE_CHECK(dir != nullptr, "{}: cannot read the folder {}: {}", what, folder.string(), std::strerror(errno));
  std::vector<fs::path> files;
  std::string failure;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failure = fmt::format("cannot read the folder {}: {}", folder.string(), std::strerror(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = folder / name;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      if (S_ISREG(info.st_mode)) files.push_back(path);
    } else if (errno != ENOENT) {
      failure = fmt::format("cannot read {}: {}", path.string(), std::strerror(errno));
      break;
    }
  }
  ::closedir(dir);
  ORVANE_CHECK(failure.empty(), "{}: {}", what, failure);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace orvane
