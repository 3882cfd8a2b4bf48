#include "orvane-utils/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

void FileContent::add(const void* data, uint64_t bytes) {
  crc = static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), static_cast<z_size_t>(bytes)));
  size += bytes;
}

namespace detail {

// The bytes of a temporary file on their way to the disk, buffered. The
// first failure of a write to the system is kept with its errno, so that an
// Error can say why (a full disk, a file too large for the process's limit).
// What reaches the file is summed up as it goes (FileContent).
class FileBuffer : public std::streambuf {
 public:
  // `label` names the file in messages ("the dump /x/1_0.txt").
  FileBuffer(int fd, std::string label) : fd_(fd), buffer_(kSize), label_(std::move(label)) { reset(); }

  int error() const { return error_; }
  const std::string& label() const { return label_; }
  // What the file holds so far.
  const FileContent& written() const { return written_; }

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
      written_.add(data, static_cast<uint64_t>(done));
      data += done;
      bytes -= static_cast<size_t>(done);
    }
    return error_ == 0;
  }

  int fd_;
  std::vector<char> buffer_;
  std::string label_;
  int error_ = 0;
  FileContent written_;
};

namespace {

std::atomic<int64_t> commit_threads_left{-1};
std::atomic<int64_t> renames_left{-1};
std::atomic<void (*)(CommitStep, size_t)> commit_hook{nullptr};
std::atomic<int64_t> brief_wait_ms{5000};
std::atomic<bool> no_locks{false};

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
void SetBriefWait(std::chrono::milliseconds wait) { brief_wait_ms.store(wait.count()); }
void PretendNoLocks(bool none) { no_locks.store(none); }

}  // namespace detail

using detail::FileBuffer;

namespace {

// ---------------------------------------------------------------------------
// The locks of folders. A save takes the lock of each folder it writes in
// (flock on the folder itself, exclusive) and keeps it until its last file
// is dropped; the AtomicFiles of one process share it (one descriptor per
// folder, counted), because locks of two descriptors of one process would
// keep each other out. A reader takes the locks of a set's folders only to
// judge a record it found (free: the save ended) and to put the set back.

// What a try for a folder's lock came to.
enum class LockState {
  kHeld,     // held by this process now (a folder that cannot be opened counts: no save holds it)
  kBusy,     // another process holds it still, after a brief wait
  kNoLocks,  // the folder's file system gives no locks that all its users see
};

struct HeldFolder {
  int fd = -1;        // the folder, locked; -1 where it could not be opened or gives no locks
  bool locks = true;  // false: its file system gives none
  int64_t users = 0;  // the files, sets and readers of this process that hold it
  pid_t pid = 0;      // the process that took it (a child made by fork() has its own table)
};

struct FolderLocks {
  std::mutex mutex;
  std::map<fs::path, HeldFolder> held;  // by resolved path
};

FolderLocks& folderLocks() {
  static auto* locks = new FolderLocks();
  return *locks;
}

std::chrono::milliseconds briefWait() { return std::chrono::milliseconds(detail::brief_wait_ms.load()); }

double briefSeconds() { return static_cast<double>(detail::brief_wait_ms.load()) / 1000.0; }

// Whether the file system of `fd` is shared between machines (a lock taken
// on one is not seen on another) or lets a user program decide about locks.
bool sharedBetweenMachines(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return false;
  switch (static_cast<uint32_t>(info.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x00C36400:  // Ceph
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x0000564C:  // NCP
    case 0x0BD00BD0:  // Lustre
    case 0x47504653:  // GPFS
    case 0x7461636F:  // OCFS2
    case 0x01161970:  // GFS2
      return true;
    default:
      return false;
  }
}

// flock(fd, operation), tried again when a signal interrupts it: 0 or the errno.
int flockOnce(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Whether this process holds the lock of `folder` now; one more share of it
// then (`state` telling what it is).
bool joinHeld(FolderLocks& table, const fs::path& folder, LockState* state) {
  const auto found = table.held.find(folder);
  if (found == table.held.end()) return false;
  ++found->second.users;
  *state = found->second.locks ? LockState::kHeld : LockState::kNoLocks;
  return true;
}

// Waits for the exclusive lock of `fd`, the folder `folder`, for `wait` at
// most (none: as long as it takes): 0 when taken, EEXIST when another thread
// of this process took the folder meanwhile (joined then, `state` telling
// what it is), EWOULDBLOCK when the wait is over, or another errno.
int awaitLock(int fd, const fs::path& folder, std::optional<std::chrono::milliseconds> wait, LockState* state) {
  const auto until = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int result = flockOnce(fd, LOCK_EX | LOCK_NB);
    if (result != EWOULDBLOCK) return result;
    {
      FolderLocks& table = folderLocks();
      std::lock_guard<std::mutex> guard(table.mutex);
      if (joinHeld(table, folder, state)) return EEXIST;
    }
    if (wait && std::chrono::steady_clock::now() >= until) return EWOULDBLOCK;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(32));
  }
}

// Takes the lock of the folder `folder` (resolved) for this process, or one
// more share of it where the process holds it already. Where the process
// holds the lock of a folder ordered after this one, or `brief` asks it, a
// save holding it is waited for a few seconds only (kBusy then, nothing
// taken); otherwise as long as it runs: locks taken in one order never wait
// for each other. Every result but kBusy is to be given back (releaseFolder).
LockState takeFolder(const fs::path& folder, bool brief) {
  FolderLocks& table = folderLocks();
  const pid_t self = ::getpid();
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    for (auto it = table.held.begin(); it != table.held.end();) {
      if (it->second.pid == self) {
        ++it;
        continue;
      }
      // Made before a fork(): the parent's lock, shared through the
      // descriptor, which is closed here without letting go of it.
      if (it->second.fd >= 0) ::close(it->second.fd);
      it = table.held.erase(it);
    }
    LockState state = LockState::kHeld;
    if (joinHeld(table, folder, &state)) return state;
    if (!table.held.empty() && folder < table.held.rbegin()->first) brief = true;
  }
  HeldFolder mine;
  mine.pid = self;
  mine.users = 1;
  mine.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mine.fd >= 0) {
    int result = 0;
    if (detail::no_locks.load() || sharedBetweenMachines(mine.fd)) {
      result = ENOLCK;
    } else {
      LockState joined = LockState::kHeld;
      result = awaitLock(mine.fd, folder, brief ? std::optional(briefWait()) : std::nullopt, &joined);
      if (result == EEXIST) {
        ::close(mine.fd);
        return joined;
      }
    }
    if (result == EWOULDBLOCK) {
      ::close(mine.fd);
      return LockState::kBusy;
    }
    if (result != 0) {  // ENOLCK, EOPNOTSUPP, ...: no locks there
      ::close(mine.fd);
      mine.fd = -1;
      mine.locks = false;
    }
  }
  std::lock_guard<std::mutex> guard(table.mutex);
  const auto entry = table.held.emplace(folder, mine);
  if (!entry.second) {  // another thread of this process took it meanwhile, or found it could not
    HeldFolder& known = entry.first->second;
    ++known.users;
    if (known.fd < 0 && mine.fd >= 0) std::swap(known.fd, mine.fd);
    if (mine.fd >= 0) ::close(mine.fd);
  }
  return entry.first->second.locks ? LockState::kHeld : LockState::kNoLocks;
}

// Gives back one share of the lock of `folder` taken by takeFolder; the last
// lets go of it.
void releaseFolder(const fs::path& folder) {
  FolderLocks& table = folderLocks();
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    const auto found = table.held.find(folder);
    if (found == table.held.end() || found->second.pid != ::getpid() || --found->second.users > 0) return;
    fd = found->second.fd;
    table.held.erase(found);
  }
  if (fd >= 0) {
    (void)flockOnce(fd, LOCK_UN);
    ::close(fd);
  }
}

// Whether this process holds the lock of `folder` (resolved) on a file system
// with locks, so that no save of another process runs in it.
bool holdsLocked(const fs::path& folder) {
  FolderLocks& table = folderLocks();
  std::lock_guard<std::mutex> guard(table.mutex);
  const auto found = table.held.find(folder);
  return found != table.held.end() && found->second.pid == ::getpid() && found->second.locks &&
         found->second.fd >= 0;
}

// The key of the lock of the folder `folder`.
fs::path lockKey(const fs::path& folder) { return ResolvedPath(folder); }

// Takes the lock of the folder `key` (a lockKey) for a save of the `what`
// `file`, to be given back (releaseFolder); Error when a save holding it out
// of order did not end within the brief wait.
void lockForSave(const fs::path& key, const std::string& what, const fs::path& file) {
  const LockState state = takeFolder(key, false);
  ORVANE_CHECK(state != LockState::kBusy, "cannot write the {} {}: another save into {} did not end within {:g} s",
               what, file.string(), key.string(), briefSeconds());
}

// The temporary files of this process's AtomicFiles still alive (whole
// paths, folders resolved): a save clearing what ended saves left passes
// them by.
struct LiveNames {
  std::mutex mutex;
  std::multiset<fs::path> names;
};

LiveNames& liveNames() {
  static auto* names = new LiveNames();
  return *names;
}

bool isLive(const fs::path& path) {
  LiveNames& live = liveNames();
  std::lock_guard<std::mutex> guard(live.mutex);
  return live.names.count(path) != 0;
}

// The commits of this process one at a time (from what earlier saves left
// to the last rename), and a reader's put-back after them: a record found
// is then never one of a commit of this process still running.
std::mutex& commitMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

fs::path folderOf(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// The file a write to `target` lands in: a symbolic link is followed.
fs::path resolve(const fs::path& target) {
  std::error_code error;
  if (!fs::is_symlink(target, error)) return target;
  fs::path resolved = fs::weakly_canonical(target, error);
  return error ? target : resolved;
}

}  // namespace

namespace detail {

// Folder locks held, given back when this goes.
class HeldFolders {
 public:
  HeldFolders() = default;
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;
  ~HeldFolders() {
    for (const fs::path& folder : folders_) releaseFolder(folder);
  }
  // `folder` taken (any result of takeFolder but kBusy).
  void add(fs::path folder) { folders_.push_back(std::move(folder)); }

 private:
  std::vector<fs::path> folders_;
};

}  // namespace detail

using detail::HeldFolders;

struct AtomicFile::Impl {
  HeldFolders locks;  // the folders written in (given back last)
  fs::path target;
  fs::path temp;
  fs::path live;  // temp as the live names hold it; empty when not held there
  std::string what;
  int fd = -1;  // the temporary file, open until close()
  std::unique_ptr<FileBuffer> buffer;
  std::ostream out{nullptr};
  bool closed = false;
  bool committed = false;
  bool moving = false;  // temp is a file of the caller's (Moving), not ours to remove
  std::optional<FileContent> content;  // of a file moved whole, where the caller gave it
  bool keep_readable = false;
  std::shared_ptr<const ReadableFile> readable;

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (!committed && !moving) ::unlink(temp.c_str());
    if (!live.empty()) {
      LiveNames& names = liveNames();
      std::lock_guard<std::mutex> guard(names.mutex);
      const auto found = names.names.find(live);
      if (found != names.names.end()) names.names.erase(found);
    }
  }

  // Why a write failed: the system's word, or else the stream's state (a
  // caller's formatting that failed).
  std::string whyWritesFailed() const {
    if (buffer != nullptr && buffer->error() != 0) return std::strerror(buffer->error());
    return "a write to its stream failed";
  }
};

namespace {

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
// uses, open for writing (and reading back) in `fd`.
fs::path createTemp(const fs::path& target, const std::string& what, int* fd) {
  struct stat old {};
  const bool exists = replaceable(target, what, &old);
  return besideTarget(target, "tmp", [&](const fs::path& temp, bool may_retry) {
    // Mode 0666 as for any new file: the process's umask applies.
    *fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
// What saves left.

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

bool standsAt(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Reads the regular file `path` a piece at a time into `piece`; false when it
// cannot be read whole.
template <typename Piece>
bool readPieces(const fs::path& path, Piece piece) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::vector<char> buffer(size_t{1} << 20);
  bool whole = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      whole = got == 0;
      break;
    }
    piece(buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  return whole;
}

std::optional<FileContent> contentOf(const fs::path& path) {
  FileContent content;
  if (!readPieces(path, [&](const char* data, size_t bytes) { content.add(data, bytes); })) return std::nullopt;
  return content;
}

// Whether the files `a` and `b` (of one size) hold the same bytes.
bool sameBytes(const fs::path& a, const fs::path& b) {
  const int fd = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::vector<char> other;
  bool same = true;
  const bool whole = readPieces(a, [&](const char* data, size_t bytes) {
    if (!same) return;
    other.resize(bytes);
    size_t done = 0;
    while (done < bytes) {
      const ssize_t got = ::read(fd, other.data() + done, bytes - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    same = done == bytes && std::memcmp(data, other.data(), bytes) == 0;
  });
  char more = 0;
  same = same && whole && ::read(fd, &more, 1) == 0;
  ::close(fd);
  return same;
}

// rename(2) that never replaces what stands at `to` (EEXIST then).
int renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without that kind of rename: looked at, then renamed.
  if (standsAt(to)) return EEXIST;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------------------
// The record of a set being put in place.

// One file of a set. Paths are whole (resolved) in memory, and relative to
// the record's folder in its file, so a tree moved or copied as a whole
// keeps them.
struct Member {
  fs::path target;
  fs::path temp;   // the new file, under its hidden name or where it is moved from
  fs::path aside;  // what stood at the target, under its second name; empty when nothing did
  bool moving = false;
  std::optional<FileContent> content;  // of the new file; none where the save did not read it
  FileId fresh;  // the new file where it was made (for a new file without `content`)
};

struct SetRecord {
  int64_t pid = 0;  // the process that saved
  std::vector<fs::path> copies;  // the record's files, one in each folder of the set
  std::vector<Member> members;
};

// Records of saves since their files are known by what they hold; "1" (the
// owner's process and its files' inodes) is still read.
constexpr char kRecordHeader[] = "orvane-set 2\n";
constexpr char kFirstRecordHeader[] = "orvane-set 1\n";

std::string recordText(const SetRecord& record, const fs::path& folder) {
  std::string text = kRecordHeader;
  const auto field = [&text](const std::string& value) {
    text += value;
    text += '\0';
  };
  const auto relative = [&folder](const fs::path& path) {
    return path.empty() ? std::string() : path.lexically_relative(folder).string();
  };
  field(std::to_string(record.pid));
  field(std::to_string(record.copies.size()));
  for (const fs::path& copy : record.copies) field(relative(copy));
  field(std::to_string(record.members.size()));
  for (const Member& m : record.members) {
    field(relative(m.target));
    field(relative(m.temp));
    field(relative(m.aside));
    field(m.moving ? "1" : "0");
    field(m.content ? std::to_string(m.content->size) : std::string());
    field(m.content ? std::to_string(m.content->crc) : std::string());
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
  const std::string header = kRecordHeader, first = kFirstRecordHeader;
  const bool second = text.compare(0, header.size(), header) == 0;
  if (text.empty() || (!second && text.compare(0, first.size(), first) != 0) || text.back() != '\0') {
    return std::nullopt;
  }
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
  std::string unused;
  if (!number(pid)) return std::nullopt;
  for (int k = 0; k < (second ? 0 : 4); ++k) {  // the first records' start, machine, boot and pid namespace
    if (!next(unused)) return std::nullopt;
  }
  if (!number(copies) || copies > text.size()) return std::nullopt;
  record.pid = static_cast<int64_t>(pid);
  record.copies.resize(static_cast<size_t>(copies));
  for (fs::path& copy : record.copies) {
    if (!path_at(copy)) return std::nullopt;
  }
  if (!number(members) || members > text.size()) return std::nullopt;
  record.members.resize(static_cast<size_t>(members));
  for (Member& m : record.members) {
    std::string moving, size, crc;
    if (!path_at(m.target) || !path_at(m.temp) || !path_at(m.aside) || !next(moving) ||
        (second && (!next(size) || !next(crc))) || !number(m.fresh.device) || !number(m.fresh.inode) ||
        m.target.empty() || m.temp.empty()) {
      return std::nullopt;
    }
    m.moving = moving == "1";
    if (allDigits(size) && allDigits(crc) && std::stoull(crc) <= UINT32_MAX) {
      m.content = FileContent{std::stoull(size), static_cast<uint32_t>(std::stoull(crc))};
    }
  }
  if (at != text.size()) return std::nullopt;
  return record;
}

// What stands at a member's target, as putting its set back sees it.
enum class AtTarget {
  kNothing,
  kNew,    // the file the save put there (or a copy of it)
  kOld,    // the file kept aside (or a copy of it): put back already
  kOther,  // neither
};

AtTarget atTarget(const Member& m, bool aside) {
  struct stat info {};
  if (::lstat(m.target.c_str(), &info) != 0) return errno == ENOENT ? AtTarget::kNothing : AtTarget::kOther;
  if (!S_ISREG(info.st_mode)) return AtTarget::kOther;
  const bool fresh = m.content ? static_cast<uint64_t>(info.st_size) == m.content->size && contentOf(m.target) == m.content
                               : FileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)} == m.fresh;
  if (fresh) return AtTarget::kNew;
  struct stat old {};
  if (aside && ::lstat(m.aside.c_str(), &old) == 0 &&
      ((old.st_dev == info.st_dev && old.st_ino == info.st_ino) ||
       (old.st_size == info.st_size && sameBytes(m.target, m.aside)))) {
    return AtTarget::kOld;
  }
  return AtTarget::kOther;
}

// Puts back what the interrupted set of `record` (found at `found`) had
// renamed, in every folder of it: a new file at its target is removed (or,
// moved, goes back where it was moved from, never over a file standing
// there), what was kept aside takes its target's name again, and the set's
// temporary files, second names and records are removed. Every file is
// looked at first: when one cannot be recognised (a target holding neither
// the new file nor the old one while the old one is kept, a new file whose
// old one is gone, a moved file whose place is taken), nothing is changed
// and the Error names the record and the old files it keeps. A target that
// holds something else where nothing was kept stays. Each step looks before
// it acts, so a put-back that stopped part-way ends the same. Error for
// `what` `path` naming the record when a step fails.
void putBackSet(const SetRecord& record, const fs::path& found, const std::string& what, const fs::path& path) {
  const std::string saved = fmt::format("the {} {} belongs to a set of files whose save by process {} was "
                                        "interrupted (recorded in {})",
                                        what, path.string(), record.pid, found.string());
  const auto fail = [&](const fs::path& at, int error) {
    ORVANE_THROW("{}, and its old files cannot be put back: {}: {}", saved, at.string(), std::strerror(error));
  };
  std::vector<AtTarget> states;
  std::vector<bool> kept;  // whether the member's old file is there under its second name
  std::string why;
  for (const Member& m : record.members) {
    const bool aside = !m.aside.empty() && standsAt(m.aside);
    const AtTarget state = atTarget(m, aside);
    if (state == AtTarget::kNew && !m.aside.empty() && !aside) {
      why = fmt::format("{} holds the new file, and {}, which kept the old one, is gone", m.target.string(),
                        m.aside.string());
    } else if (state == AtTarget::kNew && m.moving && standsAt(m.temp)) {
      why = fmt::format("{} holds the file moved from {}, and a file stands there now", m.target.string(),
                        m.temp.string());
    } else if (state == AtTarget::kOther && aside) {
      why = fmt::format("{} holds neither the file that save wrote nor the one it replaced", m.target.string());
    }
    if (!why.empty()) break;
    states.push_back(state);
    kept.push_back(aside);
  }
  if (!why.empty()) {
    std::string old_files;
    for (const Member& m : record.members) {
      if (m.aside.empty() || !standsAt(m.aside)) continue;
      old_files += fmt::format("{}{} (the old {})", old_files.empty() ? "" : ", ", m.aside.string(),
                               m.target.filename().string());
    }
    ORVANE_THROW("{}, and it cannot be put back: {}; nothing was changed{}", saved, why,
                 old_files.empty() ? std::string() : ": the old files are kept as " + old_files);
  }
  for (size_t k = 0; k < record.members.size(); ++k) {
    const Member& m = record.members[k];
    if (states[k] == AtTarget::kNew) {
      const int error = m.moving ? renameNoReplace(m.target, m.temp)
                                 : (::unlink(m.target.c_str()) == 0 ? 0 : errno);
      if (error != 0 && error != ENOENT) fail(m.moving ? m.temp : m.target, error);
    }
    if (kept[k]) {
      const bool in_place = states[k] == AtTarget::kOld;
      const int result = in_place ? ::unlink(m.aside.c_str()) : std::rename(m.aside.c_str(), m.target.c_str());
      if (result != 0 && errno != ENOENT) fail(in_place ? m.aside : m.target, errno);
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

// Puts back the set recorded in `found` (in `folder`) once its save is known
// to have ended: the locks of every folder of the set are taken, in the
// order of their paths, waiting briefly for a save that holds one. Error for
// `what` `path` when that save still runs then, when its file system cannot
// tell (no locks), or when the set cannot be put back. Nothing, when the
// record is no whole record or is gone meanwhile (its save ended whole, or
// another put the set back).
void putBackEnded(const fs::path& found, const fs::path& folder, const std::string& what, const fs::path& path) {
  std::optional<SetRecord> record = readRecord(found, folder);
  if (!record) return;
  std::set<fs::path> folders;
  for (const Member& m : record->members) {
    folders.insert(lockKey(folderOf(m.target)));
    folders.insert(lockKey(folderOf(m.temp)));
  }
  for (const fs::path& copy : record->copies) folders.insert(lockKey(folderOf(copy)));
  HeldFolders held;
  for (const fs::path& lock : folders) {
    const LockState state = takeFolder(lock, true);
    ORVANE_CHECK(state != LockState::kBusy,
                 "the {} {} belongs to a set of files that process {} is putting in place (recorded in {}), "
                 "and that save did not end within {:g} s; try again once it has",
                 what, path.string(), record->pid, found.string(), briefSeconds());
    held.add(lock);
    ORVANE_CHECK(state != LockState::kNoLocks,
                 "the {} {} belongs to a set of files whose save by process {} did not end (recorded in {}), "
                 "and whether that save still runs cannot be told: the file system of {} gives no locks that "
                 "every machine sees",
                 what, path.string(), record->pid, found.string(), lock.string());
  }
  record = readRecord(found, folder);
  if (record) putBackSet(*record, found, what, path);
}

// Before a save puts its files in place at `targets` (the first a `what`),
// holding the locks of their folders: every set holding one of them whose
// save ended part-way is put back, and what ended saves of those targets left
// beside them (temporary files, second names, records cut short) is removed.
// Files that another record names stay, and so does everything in a folder
// whose file system has no locks (no one can tell what ended there).
void clearLeftovers(const std::vector<fs::path>& targets, const std::string& what) {
  std::map<fs::path, std::set<std::string>> by_folder;  // the names of the targets in each folder
  for (const fs::path& target : targets) {
    by_folder[ResolvedPath(folderOf(target))].insert(target.filename().string());
  }
  for (const auto& entry_of_folder : by_folder) {
    const fs::path& folder = entry_of_folder.first;
    const std::set<std::string>& names = entry_of_folder.second;
    const bool judged = holdsLocked(lockKey(folder));
    std::vector<fs::path> leftovers;
    std::set<fs::path> named;  // files of records that stay
    for (const std::string& entry : hiddenNames(folder)) {
      const std::optional<Leftover> left = leftoverOf(entry);
      if (!left) continue;
      const fs::path path = folder / entry;
      if (left->kind != "set") {
        if (names.count(left->name) != 0) leftovers.push_back(path);
        continue;
      }
      const std::optional<SetRecord> record = readRecord(path, folder);
      if (!record) {
        // Cut short while it was written, before any rename of its set.
        if (judged) ::unlink(path.c_str());
        continue;
      }
      const bool ours = std::any_of(record->members.begin(), record->members.end(),
                                    [&](const Member& m) { return namesFileIn(m, folder, names); });
      if (ours) {
        putBackEnded(path, folder, what, targets.front());
        continue;
      }
      for (const Member& m : record->members) {
        named.insert(m.temp);
        named.insert(m.aside);
      }
    }
    if (!judged) continue;
    for (const fs::path& path : leftovers) {
      if (named.count(path) == 0 && !isLive(path)) ::unlink(path.c_str());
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
  CheckPathHoldsNoNul(target.string(), "cannot write the " + what);
  impl_->target = resolve(target);
  impl_->what = std::move(what);
  const fs::path folder = lockKey(folderOf(impl_->target));
  lockForSave(folder, impl_->what, impl_->target);
  impl_->locks.add(folder);
  impl_->temp = createTemp(impl_->target, impl_->what, &impl_->fd);
  impl_->live = ResolvedPath(folderOf(impl_->temp)) / impl_->temp.filename();
  {
    LiveNames& live = liveNames();
    std::lock_guard<std::mutex> guard(live.mutex);
    live.names.insert(impl_->live);
  }
  impl_->buffer = std::make_unique<FileBuffer>(impl_->fd, fmt::format("the {} {}", impl_->what,
                                                                    impl_->target.string()));
  impl_->out.rdbuf(impl_->buffer.get());
}

AtomicFile::AtomicFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AtomicFile AtomicFile::Moving(const fs::path& from, const fs::path& target, std::string what,
                              std::optional<FileContent> content) {
  auto impl = std::make_unique<Impl>();
  ORVANE_CHECK(!target.empty(), "cannot write the {}: the path is empty", what);
  CheckPathHoldsNoNul(target.string(), "cannot write the " + what);
  CheckPathHoldsNoNul(from.string(), "cannot move the " + what);
  impl->target = resolve(target);
  impl->what = std::move(what);
  // Both folders belong to the set (its record goes in each), in the order of their paths.
  std::set<fs::path> folders = {lockKey(folderOf(impl->target)), lockKey(folderOf(from))};
  for (const fs::path& folder : folders) {
    lockForSave(folder, impl->what, impl->target);
    impl->locks.add(folder);
  }
  struct stat old {};
  (void)replaceable(impl->target, impl->what, &old);
  impl->temp = from;
  impl->closed = true;
  impl->moving = true;
  impl->content = content;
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
  if (f.keep_readable) {
    const int copy = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
    ORVANE_CHECK(copy >= 0, "cannot write the {} {}: {}", f.what, f.target.string(), std::strerror(errno));
    f.readable = std::make_shared<const ReadableFile>(copy, f.target.string(), f.buffer->written().size);
  }
  const int closed = ::close(f.fd) == 0 ? 0 : errno;
  f.fd = -1;
  ORVANE_CHECK(closed == 0 || closed == EINTR, "cannot write the {} {}: {}", f.what, f.target.string(),
               std::strerror(closed));
}

void AtomicFile::keepReadable() { impl_->keep_readable = true; }

std::shared_ptr<const ReadableFile> AtomicFile::readable() const { return impl_->readable; }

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
  std::lock_guard<std::mutex> guard(commitMutex());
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
  std::lock_guard<std::mutex> guard(commitMutex());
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
      record.pid = ::getpid();
      for (size_t k = 0; k < files.size(); ++k) {
        const Impl& f = *files[k]->impl_;
        const std::optional<FileId> fresh = fileId(f.temp);
        ORVANE_CHECK(fresh.has_value(), "cannot replace the {} {}: {}", f.what, f.target.string(),
                     std::strerror(errno));
        const auto whole = [](const fs::path& path) {
          return path.empty() ? path : ResolvedPath(folderOf(path)) / path.filename();
        };
        const std::optional<FileContent> content = f.moving ? f.content : f.buffer->written();
        record.members.push_back(
            Member{whole(f.target), whole(f.temp), whole(kept[k]), f.moving, content, *fresh});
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

bool AtomicFile::PutBackInterrupted(const fs::path& path, const std::string& what) {
  CheckPathHoldsNoNul(path.string(), what);
  struct stat info {};
  const bool is_folder = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  const fs::path file = is_folder ? fs::path() : ResolvedPath(path);
  const fs::path folder = is_folder ? ResolvedPath(path) : folderOf(file);
  struct stat seen {};
  if (::stat(folder.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) return false;
  const std::pair<uint64_t, uint64_t> key(seen.st_dev, seen.st_ino);
  QuietFolders& quiet = quietFolders();
  {
    std::lock_guard<std::mutex> lock(quiet.mutex);
    const auto known = quiet.seen.find(key);
    if (known != quiet.seen.end() && sameTime(known->second, seen.st_mtim)) return false;
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::set<std::string> names = {file.filename().string()};
  bool any_record = false;
  std::vector<fs::path> holding;  // the records of sets holding `path`
  for (const std::string& entry : hiddenNames(folder)) {
    const std::optional<Leftover> left = leftoverOf(entry);
    if (!left || left->kind != "set") continue;
    any_record = true;
    const std::optional<SetRecord> record = readRecord(folder / entry, folder);
    if (!record) continue;  // cut short: its save renamed nothing, or is writing it now
    const bool holds = std::any_of(record->members.begin(), record->members.end(), [&](const Member& m) {
      return is_folder ? inFolder(m, folder) : namesFileIn(m, folder, names);
    });
    if (holds) holding.push_back(folder / entry);
  }
  if (!holding.empty()) {
    // A commit of this process ends first; then every record found belongs
    // to a save of another process, alive when it holds a folder of its set.
    std::lock_guard<std::mutex> guard(commitMutex());
    for (const fs::path& found : holding) putBackEnded(found, folder, what, path);
    return true;
  }
  // A folder without records, unchanged for a while (so that nothing made
  // in the same tick of its clock goes unseen), is passed by next time.
  if (!any_record && now.tv_sec - seen.st_mtim.tv_sec >= 2) {
    std::lock_guard<std::mutex> lock(quiet.mutex);
    if (quiet.seen.size() >= 4096) quiet.seen.clear();
    quiet.seen[key] = seen.st_mtim;
  }
  return false;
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

SaveLocks::SaveLocks(const std::vector<fs::path>& files, const std::string& what) {
  std::map<fs::path, fs::path> folders;  // each folder, with the first file in it
  for (const fs::path& file : files) {
    CheckPathHoldsNoNul(file.string(), "cannot write the " + what);
    folders.emplace(lockKey(folderOf(resolve(file))), file);
  }
  try {
    for (const auto& [folder, file] : folders) {
      lockForSave(folder, what, file);
      folders_.push_back(folder);
    }
  } catch (...) {
    for (const fs::path& folder : folders_) releaseFolder(folder);
    throw;
  }
}

SaveLocks::~SaveLocks() {
  for (const fs::path& folder : folders_) releaseFolder(folder);
}

}  // namespace orvane
