#include "orvane-utils/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <streambuf>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "atomic_file_seam.h"
#include "orvane-utils/files.h"
#include "orvane-utils/logging.h"

namespace orvane {

namespace fs = std::filesystem;

namespace detail {

// The bytes of a temporary file on their way to the disk, buffered. The
// first failure of a write to the system is kept with its errno, so that an
// Error can say why (a full disk, a file too large for the process's limit).
class FileBuffer : public std::streambuf {
 public:
  // `label` names the file in messages ("the dump /x/1_0.txt").
  FileBuffer(int fd, std::string label) : fd_(fd), buffer_(kSize), label_(std::move(label)) { reset(); }

  int error() const { return error_; }
  const std::string& label() const { return label_; }

  // Writes out what is buffered; false when a write failed (now or before).
  bool drain() {
    const auto bytes = static_cast<size_t>(pptr() - pbase());
    reset();
    return writeAll(buffer_.data(), bytes);
  }

 protected:
  int_type overflow(int_type ch) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  std::streamsize xsputn(const char* data, std::streamsize count) override {
    const auto bytes = static_cast<size_t>(count);
    if (bytes > static_cast<size_t>(epptr() - pptr())) {
      if (!drain()) return 0;
      if (bytes >= kSize) return writeAll(data, bytes) ? count : 0;
    }
    std::memcpy(pptr(), data, bytes);
    pbump(static_cast<int>(bytes));
    return count;
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  static constexpr size_t kSize = size_t{1} << 16;

  void reset() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

  bool writeAll(const char* data, size_t bytes) {
    while (bytes > 0 && error_ == 0) {
      const ssize_t done = ::write(fd_, data, bytes);
      if (done < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      data += done;
      bytes -= static_cast<size_t>(done);
    }
    return error_ == 0;
  }

  int fd_;
  std::vector<char> buffer_;
  std::string label_;
  int error_ = 0;
};

}  // namespace detail

using detail::FileBuffer;

struct AtomicFile::Impl {
  fs::path target;
  fs::path temp;
  std::string what;
  int fd = -1;  // the temporary file, open until close()
  std::unique_ptr<FileBuffer> buffer;
  std::ostream out{nullptr};
  bool closed = false;
  bool committed = false;
  bool moving = false;  // temp is a file of the caller's (Moving), not ours to remove

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (committed || moving) return;
    ::unlink(temp.c_str());
  }

  // Why a write failed: the system's word, or else the stream's state (a
  // caller's formatting that failed).
  std::string whyWritesFailed() const {
    if (buffer != nullptr && buffer->error() != 0) return std::strerror(buffer->error());
    return "a write to its stream failed";
  }
};

namespace {

// The file a write to `target` lands in: a symbolic link is followed.
fs::path resolve(const fs::path& target) {
  std::error_code error;
  if (!fs::is_symlink(target, error)) return target;
  fs::path resolved = fs::weakly_canonical(target, error);
  return error ? target : resolved;
}

fs::path folderOf(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// A hidden name beside `target` that no other writer of this process uses:
// ".<name>.<pid>.<n>.<kind>". `make` tries to create it (false when the name
// is taken); past 100 taken names, or on another failure, Error.
template <typename Make>
fs::path besideTarget(const fs::path& target, const char* kind, Make make) {
  static std::atomic<uint64_t> counter{0};
  const fs::path folder = folderOf(target);
  for (int attempt = 0;; ++attempt) {
    const fs::path path =
        folder / fmt::format(".{}.{}.{}.{}", target.filename().string(), ::getpid(), counter++, kind);
    if (make(path, attempt < 100)) return path;
  }
}

// Whether a file stands at `target` (its mode in `old`). Only a regular file
// is replaced: a folder, a device or a pipe in the way is refused before
// anything is written.
bool replaceable(const fs::path& target, const std::string& what, struct stat* old) {
  const bool exists = ::stat(target.c_str(), old) == 0;
  ORVANE_CHECK(!exists || S_ISREG(old->st_mode), "cannot write the {} {}: not a regular file", what,
               target.string());
  return exists;
}

// Creates a new, empty file beside `target` with a name no other writer
// uses, open for writing in `fd`.
fs::path createTemp(const fs::path& target, const std::string& what, int* fd) {
  struct stat old {};
  const bool exists = replaceable(target, what, &old);
  return besideTarget(target, "tmp", [&](const fs::path& temp, bool may_retry) {
    // Mode 0666 as for any new file: the process's umask applies.
    *fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (*fd < 0 && errno == EEXIST && may_retry) return false;
    ORVANE_CHECK(*fd >= 0, "cannot write the {} {}: {}", what, target.string(), std::strerror(errno));
    if (exists) (void)::fchmod(*fd, old.st_mode & 07777);
    return true;
  });
}

// Flushes a folder to the disk; Error naming the target when the disk
// refuses (a folder that cannot be opened for it is passed over: some file
// systems do not allow it, and the rename has happened by then).
void syncFolder(const fs::path& folder, const std::string& what, const fs::path& target) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  ORVANE_CHECK(result == 0 || error == EINVAL || error == EROFS, "cannot write the {} {}: {}",
               what, target.string(), std::strerror(error));
}

// ---------------------------------------------------------------------------
// Processes that ended, and what their saves left.

// The first line of a small system file; empty when it cannot be read.
std::string firstLine(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[256];
  const ssize_t got = ::read(fd, chunk, sizeof(chunk));
  ::close(fd);
  if (got > 0) text.assign(chunk, static_cast<size_t>(got));
  return text.substr(0, text.find('\n'));
}

// The state letter and the start time (in clock ticks after boot) of the
// process `pid`, from /proc; none when it has no entry there.
std::optional<std::pair<char, std::string>> processState(int64_t pid) {
  std::string text;
  const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char chunk[1024];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof(chunk))) > 0;) text.append(chunk, static_cast<size_t>(got));
  ::close(fd);
  // "pid (name) S ppid ..."; the name may hold spaces and parentheses.
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  size_t at = name_end + 1;
  while (fields.size() < 20) {
    at = text.find_first_not_of(' ', at);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = std::min(text.find(' ', at), text.size());
    fields.push_back(text.substr(at, end - at));
    at = end;
  }
  return std::make_pair(fields[0].empty() ? '?' : fields[0][0], fields[19]);
}

// What tells a process from every other, now and later: its pid with the
// time it started (pids are used again), the machine and its boot (a record
// may be read after a restart, or from another machine sharing the folder)
// and its pid namespace (another container's pids mean nothing here).
struct Process {
  int64_t pid = 0;
  std::string start, host, boot, pids;
};

Process thisProcess() {
  Process self;
  self.pid = ::getpid();
  if (auto state = processState(self.pid)) self.start = state->second;
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) == 0) self.host = host;
  self.boot = firstLine("/proc/sys/kernel/random/boot_id");
  char link[256] = {};
  if (::readlink("/proc/self/ns/pid", link, sizeof(link) - 1) > 0) self.pids = link;
  return self;
}

bool isZombie(int64_t pid) {
  const auto state = processState(pid);
  return state && (state->first == 'Z' || state->first == 'X');
}

// Whether the process `pid` of this machine has ended (an exited process
// not yet waited for counts as ended).
bool pidEnded(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX || pid == ::getpid()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return isZombie(pid);
  return errno == ESRCH;
}

// Whether the process that wrote a record has ended; false where that
// cannot be told (another machine, another pid namespace).
bool processEnded(const Process& owner) {
  const Process self = thisProcess();
  if (owner.host != self.host) return false;
  if (owner.boot != self.boot) return true;  // this machine started again since
  if (owner.pids != self.pids) return false;
  if (self.start.empty()) return pidEnded(owner.pid);  // no /proc to ask
  if (owner.pid == self.pid) return owner.start != self.start;
  const auto state = processState(owner.pid);
  return !state || state->first == 'Z' || state->first == 'X' || state->second != owner.start;
}

// A hidden file of the name form besideTarget makes.
struct Leftover {
  std::string name;  // the file it was made beside
  int64_t pid = 0;
  std::string kind;  // "tmp", "old" or "set"
};

bool allDigits(const std::string& text) {
  return !text.empty() && text.size() < 19 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Leftover> leftoverOf(const std::string& entry) {
  if (entry.size() < 8 || entry[0] != '.') return std::nullopt;
  const size_t kind_dot = entry.rfind('.');
  const size_t n_dot = entry.rfind('.', kind_dot - 1);
  if (n_dot == std::string::npos || n_dot == 0) return std::nullopt;
  const size_t pid_dot = entry.rfind('.', n_dot - 1);
  if (pid_dot == std::string::npos || pid_dot < 2) return std::nullopt;
  Leftover left{entry.substr(1, pid_dot - 1), 0, entry.substr(kind_dot + 1)};
  const std::string pid = entry.substr(pid_dot + 1, n_dot - pid_dot - 1);
  if (!allDigits(pid) || !allDigits(entry.substr(n_dot + 1, kind_dot - n_dot - 1))) return std::nullopt;
  if (left.kind != "tmp" && left.kind != "old" && left.kind != "set") return std::nullopt;
  left.pid = std::stoll(pid);
  return left;
}

// The hidden names in `folder`; none when it cannot be listed.
std::vector<std::string> hiddenNames(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name[0] == '.' && name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};

// The file `path` names itself (a symbolic link is not followed).
std::optional<FileId> fileId(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// ---------------------------------------------------------------------------
// The record of a set being put in place.

// One file of a set. Paths are whole (resolved) in memory, and relative to
// the record's folder in its file, so a tree moved as a whole keeps them.
struct Member {
  fs::path target;
  fs::path temp;   // the new file, under its hidden name or where it is moved from
  fs::path aside;  // what stood at the target, under its second name; empty when nothing did
  bool moving = false;
  FileId fresh;  // the new file
};

struct SetRecord {
  Process owner;
  std::vector<fs::path> copies;  // the record's files, one in each folder of the set
  std::vector<Member> members;
};

constexpr char kRecordHeader[] = "orvane-set 1\n";

std::string recordText(const SetRecord& record, const fs::path& folder) {
  std::string text = kRecordHeader;
  const auto field = [&text](const std::string& value) {
    text += value;
    text += '\0';
  };
  const auto relative = [&folder](const fs::path& path) {
    return path.empty() ? std::string() : path.lexically_relative(folder).string();
  };
  field(std::to_string(record.owner.pid));
  for (const std::string* part : {&record.owner.start, &record.owner.host, &record.owner.boot, &record.owner.pids}) {
    field(*part);
  }
  field(std::to_string(record.copies.size()));
  for (const fs::path& copy : record.copies) field(relative(copy));
  field(std::to_string(record.members.size()));
  for (const Member& m : record.members) {
    field(relative(m.target));
    field(relative(m.temp));
    field(relative(m.aside));
    field(m.moving ? "1" : "0");
    field(std::to_string(m.fresh.device));
    field(std::to_string(m.fresh.inode));
  }
  return text;
}

// The record in the file `path` (found in `folder`); none when the file is
// not a whole record (one cut short, or not ours).
std::optional<SetRecord> readRecord(const fs::path& path, const fs::path& folder) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size < (int64_t{1} << 30)) {
    text.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t got = ::read(fd, &text[done], text.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    text.resize(done);
  }
  ::close(fd);
  const std::string header = kRecordHeader;
  if (text.compare(0, header.size(), header) != 0 || text.empty() || text.back() != '\0') return std::nullopt;
  size_t at = header.size();
  const auto next = [&](std::string& value) {
    const size_t end = text.find('\0', at);
    if (end == std::string::npos) return false;
    value = text.substr(at, end - at);
    at = end + 1;
    return true;
  };
  const auto number = [&](uint64_t& value) {
    std::string digits;
    if (!next(digits) || !allDigits(digits)) return false;
    value = std::stoull(digits);
    return true;
  };
  const auto path_at = [&](fs::path& value) {
    std::string relative;
    if (!next(relative)) return false;
    value = relative.empty() ? fs::path() : (folder / relative).lexically_normal();
    return true;
  };
  SetRecord record;
  uint64_t pid = 0, copies = 0, members = 0;
  if (!number(pid) || !next(record.owner.start) || !next(record.owner.host) || !next(record.owner.boot) ||
      !next(record.owner.pids) || !number(copies) || copies > text.size()) {
    return std::nullopt;
  }
  record.owner.pid = static_cast<int64_t>(pid);
  record.copies.resize(static_cast<size_t>(copies));
  for (fs::path& copy : record.copies) {
    if (!path_at(copy)) return std::nullopt;
  }
  if (!number(members) || members > text.size()) return std::nullopt;
  record.members.resize(static_cast<size_t>(members));
  for (Member& m : record.members) {
    std::string moving;
    if (!path_at(m.target) || !path_at(m.temp) || !path_at(m.aside) || !next(moving) ||
        !number(m.fresh.device) || !number(m.fresh.inode) || m.target.empty() || m.temp.empty()) {
      return std::nullopt;
    }
    m.moving = moving == "1";
  }
  if (at != text.size()) return std::nullopt;
  return record;
}

// Puts back what the interrupted set of `record` (found at `found`) had
// renamed, in every folder of it: a new file at its target goes back to its
// temporary name (or where it was moved from), what was kept aside takes
// its target's name again, and the set's temporary files, second names and
// records are removed. Each step looks before it acts, so a put-back that
// stopped part-way (or runs beside another) ends the same. A target that
// holds neither the set's new file nor nothing (a file written there since)
// stays. Error for `what` `path` naming the record when a step fails.
void putBackSet(const SetRecord& record, const fs::path& found, const std::string& what, const fs::path& path) {
  const auto fail = [&](const fs::path& at, int error) {
    ORVANE_THROW(
        "the {} {} belongs to a set of files whose save by process {} was interrupted (recorded in {}), "
        "and its old files cannot be put back: {}: {}",
        what, path.string(), record.owner.pid, found.string(), at.string(), std::strerror(error));
  };
  for (const Member& m : record.members) {
    if (fileId(m.target) == std::optional<FileId>(m.fresh)) {
      if (m.moving && fileId(m.temp)) fail(m.temp, EEXIST);  // never over a file of the caller's
      if (std::rename(m.target.c_str(), m.temp.c_str()) != 0 && errno != ENOENT) fail(m.target, errno);
    }
    if (!m.aside.empty() && fileId(m.aside)) {
      const bool free = !fileId(m.target);
      const int result = free ? std::rename(m.aside.c_str(), m.target.c_str()) : ::unlink(m.aside.c_str());
      if (result != 0 && errno != ENOENT) fail(free ? m.target : m.aside, errno);
    }
    if (!m.moving && ::unlink(m.temp.c_str()) != 0 && errno != ENOENT) fail(m.temp, errno);
  }
  // The folders hold the old set again before the record that says so goes.
  std::set<fs::path> folders;
  for (const Member& m : record.members) {
    folders.insert(folderOf(m.target));
    folders.insert(folderOf(m.temp));
  }
  for (const fs::path& folder : folders) syncFolder(folder, what, path);
  for (const fs::path& copy : record.copies) {
    if (copy != found && ::unlink(copy.c_str()) != 0 && errno != ENOENT) fail(copy, errno);
  }
  if (::unlink(found.c_str()) != 0 && errno != ENOENT) fail(found, errno);
}

bool namesFileIn(const Member& m, const fs::path& folder, const std::set<std::string>& names) {
  for (const fs::path* file : {&m.target, &m.temp}) {
    if (file->parent_path() == folder && names.count(file->filename().string()) != 0) return true;
  }
  return false;
}

bool inFolder(const Member& m, const fs::path& folder) {
  return m.target.parent_path() == folder || m.temp.parent_path() == folder;
}

// Before a save puts its files in place at `targets` (the first a `what`):
// every set holding one of them whose save was interrupted is put back, and
// what ended saves of those targets left beside them (temporary files,
// second names, records cut short) is removed. Files a record names that is
// not put back (a live save's, or one of another machine) stay.
void clearLeftovers(const std::vector<fs::path>& targets, const std::string& what) {
  std::map<fs::path, std::set<std::string>> by_folder;  // the names of the targets in each folder
  for (const fs::path& target : targets) {
    by_folder[ResolvedPath(folderOf(target))].insert(target.filename().string());
  }
  for (const auto& entry_of_folder : by_folder) {
    const fs::path& folder = entry_of_folder.first;
    const std::set<std::string>& names = entry_of_folder.second;
    std::vector<std::pair<fs::path, Leftover>> leftovers;
    std::set<fs::path> named;  // files of records that stay
    for (const std::string& entry : hiddenNames(folder)) {
      const std::optional<Leftover> left = leftoverOf(entry);
      if (!left) continue;
      const fs::path path = folder / entry;
      if (left->kind != "set") {
        if (names.count(left->name) != 0) leftovers.emplace_back(path, *left);
        continue;
      }
      const std::optional<SetRecord> record = readRecord(path, folder);
      if (!record) {
        // Cut short while it was written, before any rename of its set.
        if (pidEnded(left->pid)) ::unlink(path.c_str());
        continue;
      }
      const bool ours = std::any_of(record->members.begin(), record->members.end(),
                                    [&](const Member& m) { return namesFileIn(m, folder, names); });
      if (ours && processEnded(record->owner)) {
        putBackSet(*record, path, what, targets.front());
        continue;
      }
      for (const Member& m : record->members) {
        named.insert(m.temp);
        named.insert(m.aside);
      }
    }
    for (const auto& [path, left] : leftovers) {
      if (named.count(path) == 0 && pidEnded(left.pid)) ::unlink(path.c_str());
    }
  }
}

// Folders seen without any record, and the time they were last changed
// then: a reader passes them by until they change.
struct QuietFolders {
  std::mutex mutex;
  std::map<std::pair<uint64_t, uint64_t>, struct timespec> seen;
};

QuietFolders& quietFolders() {
  static auto* folders = new QuietFolders();
  return *folders;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

AtomicFile::AtomicFile(const fs::path& target, std::string what) : impl_(std::make_unique<Impl>()) {
  ORVANE_CHECK(!target.empty(), "cannot write the {}: the path is empty", what);
  impl_->target = resolve(target);
  impl_->what = std::move(what);
  impl_->temp = createTemp(impl_->target, impl_->what, &impl_->fd);
  impl_->buffer = std::make_unique<FileBuffer>(impl_->fd, fmt::format("the {} {}", impl_->what,
                                                                    impl_->target.string()));
  impl_->out.rdbuf(impl_->buffer.get());
}

AtomicFile::AtomicFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AtomicFile AtomicFile::Moving(const fs::path& from, const fs::path& target, std::string what) {
  auto impl = std::make_unique<Impl>();
  ORVANE_CHECK(!target.empty(), "cannot write the {}: the path is empty", what);
  impl->target = resolve(target);
  impl->what = std::move(what);
  struct stat old {};
  (void)replaceable(impl->target, impl->what, &old);
  impl->temp = from;
  impl->closed = true;
  impl->moving = true;
  return AtomicFile(std::move(impl));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept = default;
AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept = default;
AtomicFile::~AtomicFile() = default;

std::ostream& AtomicFile::stream() { return impl_->out; }

void AtomicFile::write(const void* data, uint64_t bytes) {
  impl_->out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  ORVANE_CHECK(!impl_->out.fail(), "cannot write the {} {}: {}", impl_->what, impl_->target.string(),
               impl_->whyWritesFailed());
}

void AtomicFile::close() {
  Impl& f = *impl_;
  if (f.closed) return;
  f.closed = true;
  const bool written = !f.out.fail() && f.buffer->drain();
  ORVANE_CHECK(written, "cannot write the {} {}: {}", f.what, f.target.string(), f.whyWritesFailed());
  // On the disk before it can take the target's place.
  const int synced = ::fsync(f.fd) == 0 ? 0 : errno;
  ORVANE_CHECK(synced == 0 || synced == EINVAL || synced == EROFS, "cannot write the {} {}: {}", f.what,
               f.target.string(), std::strerror(synced));
  const int closed = ::close(f.fd) == 0 ? 0 : errno;
  f.fd = -1;
  ORVANE_CHECK(closed == 0 || closed == EINTR, "cannot write the {} {}: {}", f.what, f.target.string(),
               std::strerror(closed));
}

namespace detail {
namespace {

std::atomic<int64_t> commit_threads_left{-1};
std::atomic<int64_t> renames_left{-1};
std::atomic<void (*)(CommitStep, size_t)> commit_hook{nullptr};

// Whether the seam lets one more start (or rename) through: always while the
// count is negative, else while it is above 0, counting it down.
bool seamAllows(std::atomic<int64_t>& left) {
  int64_t now = left.load();
  while (now >= 0) {
    if (now == 0) return false;
    if (left.compare_exchange_weak(now, now - 1)) break;
  }
  return true;
}

void step(CommitStep at, size_t index = 0) {
  if (auto* hook = commit_hook.load()) hook(at, index);
}

}  // namespace

void FailCommitThreadsAfter(int64_t starts) { commit_threads_left.store(starts); }
void FailRenamesAfter(int64_t renames) { renames_left.store(renames); }
void SetCommitHook(void (*hook)(CommitStep step, size_t index)) { commit_hook.store(hook); }

}  // namespace detail

namespace {

// A thread running `work`; std::system_error when none can be started.
template <typename F>
std::thread startThread(F work) {
  if (!detail::seamAllows(detail::commit_threads_left)) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return std::thread(std::move(work));
}

// A second name beside `target` for what stands there now, so that it can be
// put back after `target` is replaced; empty when nothing stands there. A
// copy where the file system has no hard links. Error (nothing kept) when it
// cannot be kept, or when a folder, device or pipe stands there (it would not
// be replaced either).
fs::path keepAside(const fs::path& target, const std::string& what) {
  struct stat old {};
  if (::lstat(target.c_str(), &old) != 0) {
    ORVANE_CHECK(errno == ENOENT, "cannot write the {} {}: {}", what, target.string(), std::strerror(errno));
    return fs::path();
  }
  ORVANE_CHECK(S_ISREG(old.st_mode) || S_ISLNK(old.st_mode), "cannot write the {} {}: not a regular file",
               what, target.string());
  return besideTarget(target, "old", [&](const fs::path& aside, bool may_retry) {
    // link() makes a second name for a symbolic link itself, not for its file.
    if (::link(target.c_str(), aside.c_str()) == 0) return true;
    int error = errno;
    if (error != EEXIST) {
      std::error_code copy_error;
      if (fs::copy_file(target, aside, fs::copy_options::none, copy_error)) return true;
      error = copy_error.value();
    }
    if (error == EEXIST && may_retry) return false;
    ORVANE_THROW("cannot write the {} {}: what stands there cannot be kept aside ({})", what,
                 target.string(), std::strerror(error));
  });
}

// Writes the record of a set in every folder it touches and flushes each to
// the disk with its folder; returns the record's files. Error naming the
// first file when a record cannot be written (those made are removed).
std::vector<fs::path> recordSet(SetRecord& record, const std::string& what, const fs::path& target) {
  // One file per folder, named after the set's first file in it.
  std::vector<std::pair<fs::path, int>> made;
  const auto drop = [&made] {
    for (const auto& [path, fd] : made) {
      ::close(fd);
      ::unlink(path.c_str());
    }
  };
  try {
    std::set<fs::path> folders;
    for (const Member& m : record.members) {
      for (const fs::path* file : {&m.target, &m.temp}) {
        if (!folders.insert(file->parent_path()).second) continue;
        int fd = -1;
        const fs::path path = besideTarget(*file, "set", [&](const fs::path& p, bool may_retry) {
          fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0 && errno == EEXIST && may_retry) return false;
          ORVANE_CHECK(fd >= 0, "cannot write the {} {}: its set cannot be recorded: {}", what,
                       target.string(), std::strerror(errno));
          return true;
        });
        made.emplace_back(path, fd);
      }
    }
    for (const auto& entry : made) record.copies.push_back(entry.first);
    for (const auto& [path, fd] : made) {
      const std::string text = recordText(record, path.parent_path());
      FileBuffer buffer(fd, path.string());
      const bool written = buffer.sputn(text.data(), static_cast<std::streamsize>(text.size())) ==
                               static_cast<std::streamsize>(text.size()) &&
                           buffer.drain();
      const int error = written ? (::fsync(fd) == 0 ? 0 : errno) : buffer.error();
      ORVANE_CHECK(error == 0 || error == EINVAL || error == EROFS,
                   "cannot write the {} {}: its set cannot be recorded: {}", what, target.string(),
                   std::strerror(error));
    }
    for (const auto& entry : made) syncFolder(entry.first.parent_path(), what, target);
  } catch (...) {
    drop();
    throw;
  }
  for (const auto& entry : made) ::close(entry.second);
  return record.copies;
}

}  // namespace

void AtomicFile::commit() {
  close();
  clearLeftovers({impl_->target}, impl_->what);
  rename();
  syncFolder(folderOf(impl_->target), impl_->what, impl_->target);
}

void AtomicFile::rename() {
  ORVANE_CHECK(!impl_->committed, "the {} {} is already in place", impl_->what,
               impl_->target.string());
  close();
  const bool allowed = detail::seamAllows(detail::renames_left);
  ORVANE_CHECK(allowed && std::rename(impl_->temp.c_str(), impl_->target.c_str()) == 0,
               "cannot replace the {} {}: {}", impl_->what, impl_->target.string(),
               std::strerror(allowed ? errno : EIO));
  impl_->committed = true;
}

int AtomicFile::putBack(const fs::path& aside) {
  Impl& f = *impl_;
  // The new file gets its temporary name back (a later commit may try again)
  // and what was kept aside its old name; with nothing kept, the target was new.
  if (aside.empty()) {
    if (std::rename(f.target.c_str(), f.temp.c_str()) != 0) return errno;
  } else {
    const bool linked = ::link(f.target.c_str(), f.temp.c_str()) == 0;
    if (std::rename(aside.c_str(), f.target.c_str()) != 0) {
      const int error = errno;
      if (linked) ::unlink(f.temp.c_str());
      return error;
    }
  }
  f.committed = false;
  return 0;
}

void AtomicFile::CommitAll(std::initializer_list<AtomicFile*> files) {
  CommitAll(std::vector<AtomicFile*>(files));
}

void AtomicFile::CommitAll(const std::vector<AtomicFile*>& files) {
  // The files still open reach the disk side by side, a few at a time (each
  // flush waits on the disk, not on the processor); the first failure is
  // reported once all are done, before anything is renamed. A thread that
  // cannot be started is a failure too, reported once the started ones are
  // joined.
  constexpr size_t kSideBySide = 8;
  std::vector<AtomicFile*> open;
  for (AtomicFile* file : files) {
    if (!file->impl_->closed) open.push_back(file);
  }
  std::vector<std::exception_ptr> failures(open.size());
  for (size_t first = 0; first < open.size(); first += kSideBySide) {
    std::vector<std::thread> closing;
    closing.reserve(kSideBySide);
    const Impl* not_started = nullptr;
    std::string why;
    for (size_t k = first; k < std::min(open.size(), first + kSideBySide); ++k) {
      try {
        closing.push_back(startThread([file = open[k], failure = &failures[k]] {
          try {
            file->close();
          } catch (...) {
            *failure = std::current_exception();
          }
        }));
      } catch (const std::exception& e) {  // std::system_error, or no memory for the thread's state
        not_started = open[k]->impl_.get();
        why = e.what();
        break;
      }
    }
    for (std::thread& t : closing) t.join();
    if (not_started != nullptr) {
      ORVANE_THROW("cannot write the {} {}: no thread to flush it ({})", not_started->what,
                   not_started->target.string(), why);
    }
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  if (files.empty()) return;
  detail::step(detail::CommitStep::kClosed);
  std::vector<fs::path> targets;
  for (AtomicFile* file : files) targets.push_back(file->impl_->target);
  clearLeftovers(targets, files.front()->impl_->what);
  // What stands at each target gets a second name first; a set of several
  // files is recorded, so that a process ending between the renames leaves
  // a record of what to put back; then the files are renamed into place and
  // each folder flushed once. A failure there puts back, last first, what
  // was renamed, so the old set is whole again.
  std::vector<fs::path> kept;
  std::vector<fs::path> records;
  const auto drop_kept = [&kept] {
    for (const fs::path& aside : kept) {
      if (!aside.empty()) ::unlink(aside.c_str());
    }
  };
  const auto drop_records = [&records] {
    for (const fs::path& record : records) ::unlink(record.c_str());
    records.clear();
  };
  size_t renamed = 0;
  try {
    for (AtomicFile* file : files) kept.push_back(keepAside(file->impl_->target, file->impl_->what));
    detail::step(detail::CommitStep::kKeptAside);
    if (files.size() > 1) {
      SetRecord record;
      record.owner = thisProcess();
      for (size_t k = 0; k < files.size(); ++k) {
        const Impl& f = *files[k]->impl_;
        const std::optional<FileId> fresh = fileId(f.temp);
        ORVANE_CHECK(fresh.has_value(), "cannot replace the {} {}: {}", f.what, f.target.string(),
                     std::strerror(errno));
        const auto whole = [](const fs::path& path) {
          return path.empty() ? path : ResolvedPath(folderOf(path)) / path.filename();
        };
        record.members.push_back(Member{whole(f.target), whole(f.temp), whole(kept[k]), f.moving, *fresh});
      }
      records = recordSet(record, files.front()->impl_->what, files.front()->impl_->target);
    }
    std::vector<const AtomicFile*> folders;  // the first file of each folder
    for (; renamed < files.size(); ++renamed) {
      AtomicFile* file = files[renamed];
      detail::step(detail::CommitStep::kRenaming, renamed);
      file->rename();
      const auto same_folder = [&](const AtomicFile* other) {
        return folderOf(other->impl_->target) == folderOf(file->impl_->target);
      };
      if (std::none_of(folders.begin(), folders.end(), same_folder)) folders.push_back(file);
    }
    for (const AtomicFile* file : folders) {
      syncFolder(folderOf(file->impl_->target), file->impl_->what, file->impl_->target);
    }
  } catch (...) {
    std::string lost;
    for (size_t k = renamed; k-- > 0;) {
      const int error = files[k]->putBack(kept[k]);
      if (error != 0) {
        const Impl& f = *files[k]->impl_;
        lost += fmt::format("; the {} {} could not be put back ({})", f.what, f.target.string(),
                            std::strerror(error));
        if (!kept[k].empty()) lost += fmt::format(": its old file is {}", kept[k].string());
      }
      kept[k].clear();  // the target again, or left where the message says
    }
    drop_records();  // this process knows what is where, and says so
    drop_kept();
    if (lost.empty()) throw;
    try {
      throw;
    } catch (const Error& error) {
      throw Error(error.what() + lost, error.file(), error.line(), error.code());
    }
  }
  detail::step(detail::CommitStep::kRenamed);
  drop_records();
  detail::step(detail::CommitStep::kUnrecorded);
  drop_kept();
}

void AtomicFile::PutBackInterrupted(const fs::path& path, const std::string& what) {
  struct stat info {};
  const bool is_folder = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  const fs::path file = is_folder ? fs::path() : ResolvedPath(path);
  const fs::path folder = is_folder ? ResolvedPath(path) : folderOf(file);
  struct stat seen {};
  if (::stat(folder.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) return;
  const std::pair<uint64_t, uint64_t> key(seen.st_dev, seen.st_ino);
  QuietFolders& quiet = quietFolders();
  {
    std::lock_guard<std::mutex> lock(quiet.mutex);
    const auto known = quiet.seen.find(key);
    if (known != quiet.seen.end() && sameTime(known->second, seen.st_mtim)) return;
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::set<std::string> names = {file.filename().string()};
  bool any_record = false;
  for (const std::string& entry : hiddenNames(folder)) {
    const std::optional<Leftover> left = leftoverOf(entry);
    if (!left || left->kind != "set") continue;
    any_record = true;
    const std::optional<SetRecord> record = readRecord(folder / entry, folder);
    if (!record || !processEnded(record->owner)) continue;
    const bool holds = std::any_of(record->members.begin(), record->members.end(), [&](const Member& m) {
      return is_folder ? inFolder(m, folder) : namesFileIn(m, folder, names);
    });
    if (holds) putBackSet(*record, folder / entry, what, path);
  }
  // A folder without records, unchanged for a while (so that nothing made
  // in the same tick of its clock goes unseen), is passed by next time.
  if (!any_record && now.tv_sec - seen.st_mtim.tv_sec >= 2) {
    std::lock_guard<std::mutex> lock(quiet.mutex);
    if (quiet.seen.size() >= 4096) quiet.seen.clear();
    quiet.seen[key] = seen.st_mtim;
  }
}

const fs::path& AtomicFile::target() const { return impl_->target; }

void AtomicFile::CheckWritten(const std::ostream& stream, const char* otherwise) {
  if (!stream.fail()) return;
  const auto* buffer = dynamic_cast<const FileBuffer*>(stream.rdbuf());
  if (buffer != nullptr && buffer->error() != 0) {
    ORVANE_THROW("cannot write {}: {}", buffer->label(), std::strerror(buffer->error()));
  }
  ORVANE_THROW("{}", otherwise);
}

}  // namespace orvane
