#include "orvane-utils/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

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
  crc = Crc32(crc, data, bytes);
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
  FileBuffer(int fd, std::string label) : fd_(fd), buffer_(new char[kSize]), label_(std::move(label)) { reset(); }

  int error() const { return error_; }
  const std::string& label() const { return label_; }
  // What the file holds so far.
  const FileContent& written() const { return written_; }

  // Writes out what is buffered; false when a write failed (now or before).
  bool drain() {
    const auto bytes = static_cast<size_t>(pptr() - pbase());
    reset();
    return writeAll(buffer_.get(), bytes);
  }

  // drain(), and no more writes: the buffer's memory goes.
  bool finish() {
    const bool drained = drain();
    buffer_.reset();
    setp(nullptr, nullptr);
    return drained;
  }

 protected:
  int_type overflow(int_type ch) override {
    if (buffer_ == nullptr || !drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  std::streamsize xsputn(const char* data, std::streamsize count) override {
    if (buffer_ == nullptr) return 0;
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

  void reset() { setp(buffer_.get(), buffer_ == nullptr ? nullptr : buffer_.get() + kSize); }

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
  std::unique_ptr<char[]> buffer_;
  std::string label_;
  int error_ = 0;
  FileContent written_;
};

namespace {

std::atomic<int64_t> commit_threads_left{-1};
std::atomic<int64_t> renames_left{-1};
std::atomic<int64_t> flushes_left{-1};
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
void FailFlushesAfter(int64_t flushes) { flushes_left.store(flushes); }
void SetCommitHook(void (*hook)(CommitStep step, size_t index)) { commit_hook.store(hook); }
void SetBriefWait(std::chrono::milliseconds wait) { brief_wait_ms.store(wait.count()); }
void PretendNoLocks(bool none) { no_locks.store(none); }

bool KeepsNoLocks(uint32_t type) {
  switch (type) {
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

}  // namespace detail

using detail::FileBuffer;

namespace {

// ---------------------------------------------------------------------------
// The locks of folders. A save takes the lock of each folder it writes in
// (flock on the folder itself, exclusive) and keeps it until its last file
// is dropped; the AtomicFiles of one process share it (one descriptor per
// folder, counted), because locks of two descriptors of one process would
// keep each other out. A folder is known by its device and inode, whatever
// path reaches it. A reader takes the locks of a set's folders only to judge
// a record it found (free: the save ended) and to put the set back.

using FolderKey = std::pair<uint64_t, uint64_t>;  // a folder's device and inode

std::optional<FolderKey> folderKeyOf(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return FolderKey(info.st_dev, info.st_ino);
}

// What a try for a folder's lock came to.
enum class LockState {
  kHeld,     // held by this process now
  kBusy,     // another process holds it still, after the wait
  kNoLocks,  // none can be taken: its file system gives none that all its users see, or it cannot be read
};

struct HeldFolder {
  int fd = -1;        // the folder, locked; -1 where it gives no locks
  bool locks = true;  // false: none could be taken
  int64_t users = 0;  // the files, sets and readers of this process that hold it
  pid_t pid = 0;      // the process that took it (a child made by fork() has its own table)
};

struct FolderLocks {
  std::mutex mutex;
  std::map<FolderKey, HeldFolder> held;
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
  return ::fstatfs(fd, &info) == 0 && detail::KeepsNoLocks(static_cast<uint32_t>(info.f_type));
}

// flock(fd, operation), tried again when a signal interrupts it: 0 or the errno.
int flockOnce(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Whether this process holds the lock of `key` now; one more share of it
// then (`state` telling what it is). Entries made before a fork() are the
// parent's: dropped (their descriptors closed without letting go of the
// lock, which the parent's descriptor shares).
bool joinHeld(FolderLocks& table, const FolderKey& key, LockState* state) {
  const pid_t self = ::getpid();
  for (auto it = table.held.begin(); it != table.held.end();) {
    if (it->second.pid == self) {
      ++it;
      continue;
    }
    if (it->second.fd >= 0) ::close(it->second.fd);
    it = table.held.erase(it);
  }
  const auto found = table.held.find(key);
  if (found == table.held.end()) return false;
  ++found->second.users;
  *state = found->second.locks ? LockState::kHeld : LockState::kNoLocks;
  return true;
}

// Waits for the exclusive lock of `fd`, the folder `key`, for `wait` at most
// (none: as long as it takes): 0 when taken, EEXIST when another thread of
// this process took the folder meanwhile (joined then, `state` telling what
// it is), EWOULDBLOCK when the wait is over, or another errno.
int awaitLock(int fd, const FolderKey& key, std::optional<std::chrono::milliseconds> wait, LockState* state) {
  const auto until = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int result = flockOnce(fd, LOCK_EX | LOCK_NB);
    if (result != EWOULDBLOCK) return result;
    {
      FolderLocks& table = folderLocks();
      std::lock_guard<std::mutex> guard(table.mutex);
      if (joinHeld(table, key, state)) return EEXIST;
    }
    if (wait && std::chrono::steady_clock::now() >= until) return EWOULDBLOCK;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(32));
  }
}

// What takeFolder came to, and the folder to give back (none: nothing taken).
struct Taken {
  LockState state = LockState::kHeld;
  std::optional<FolderKey> key;
};

// Takes the lock of the folder `folder` for this process, or one more share
// of it where the process holds it already. A save holding it is waited for
// `wait` at most (kBusy then, nothing taken); without `wait`, as long as it
// runs, but a few seconds only where the process holds the lock of a folder
// ordered after this one: locks taken in one order never wait for each
// other. No folder there, nothing to hold. Every key returned is to be given
// back (releaseFolder).
Taken takeFolder(const fs::path& folder, std::optional<std::chrono::milliseconds> wait) {
  FolderLocks& table = folderLocks();
  std::optional<FolderKey> key = folderKeyOf(folder);
  if (!key) return {};
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    LockState state = LockState::kHeld;
    if (joinHeld(table, *key, &state)) return {state, key};
    if (!wait && !table.held.empty() && *key < table.held.rbegin()->first) wait = briefWait();
  }
  HeldFolder mine;
  mine.pid = ::getpid();
  mine.users = 1;
  mine.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // a folder that may not be read: no lock
  struct stat opened {};
  if (mine.fd >= 0 && ::fstat(mine.fd, &opened) == 0) key = FolderKey(opened.st_dev, opened.st_ino);
  mine.locks = mine.fd >= 0 && !detail::no_locks.load() && !sharedBetweenMachines(mine.fd);
  if (mine.locks) {
    LockState joined = LockState::kHeld;
    const int result = awaitLock(mine.fd, *key, wait, &joined);
    if (result == EEXIST || result == EWOULDBLOCK) {
      ::close(mine.fd);
      return result == EEXIST ? Taken{joined, key} : Taken{LockState::kBusy, std::nullopt};
    }
    mine.locks = result == 0;  // ENOLCK, EOPNOTSUPP, ...: no locks there
  }
  if (!mine.locks && mine.fd >= 0) {
    ::close(mine.fd);
    mine.fd = -1;
  }
  std::lock_guard<std::mutex> guard(table.mutex);
  const auto entry = table.held.emplace(*key, mine);
  if (!entry.second) {  // another thread found meanwhile that it gives none
    ++entry.first->second.users;
    if (mine.fd >= 0) ::close(mine.fd);
  }
  return {entry.first->second.locks ? LockState::kHeld : LockState::kNoLocks, key};
}

// Gives back one share of the lock of `key` taken by takeFolder; the last
// lets go of it.
void releaseFolder(const FolderKey& key) {
  FolderLocks& table = folderLocks();
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    const auto found = table.held.find(key);
    if (found == table.held.end() || found->second.pid != ::getpid() || --found->second.users > 0) return;
    fd = found->second.fd;
    table.held.erase(found);
  }
  if (fd >= 0) {
    (void)flockOnce(fd, LOCK_UN);
    ::close(fd);
  }
}

// Whether this process holds the lock of `key`, so that no save of another
// process runs in it.
bool holdsLocked(const FolderKey& key) {
  FolderLocks& table = folderLocks();
  std::lock_guard<std::mutex> guard(table.mutex);
  const auto found = table.held.find(key);
  return found != table.held.end() && found->second.pid == ::getpid() && found->second.locks;
}

// Takes the lock of the folder `folder` for a save of the `what` `file`, to
// be given back; Error when a save holding it out of order did not end
// within the brief wait.
Taken lockForSave(const fs::path& folder, const std::string& what, const fs::path& file) {
  const Taken taken = takeFolder(folder, std::nullopt);
  ORVANE_CHECK(taken.state != LockState::kBusy, "cannot write the {} {}: another save into {} did not end within {:g} s",
               what, file.string(), folder.string(), briefSeconds());
  return taken;
}

// The temporary files of this process's AtomicFiles still alive (their
// folders and names): a save clearing what ended saves left passes them by.
struct LiveNames {
  std::mutex mutex;
  std::multiset<std::pair<FolderKey, std::string>> names;
};

LiveNames& liveNames() {
  static auto* names = new LiveNames();
  return *names;
}

bool isLive(const FolderKey& folder, const std::string& name) {
  LiveNames& live = liveNames();
  std::lock_guard<std::mutex> guard(live.mutex);
  return live.names.count({folder, name}) != 0;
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
    for (const FolderKey& folder : folders_) releaseFolder(folder);
  }
  void add(const std::optional<FolderKey>& folder) {
    if (folder) folders_.push_back(*folder);
  }

 private:
  std::vector<FolderKey> folders_;
};

}  // namespace detail

using detail::HeldFolders;

struct AtomicFile::Impl {
  HeldFolders locks;  // the folders written in (given back last)
  fs::path target;
  fs::path temp;
  std::optional<std::pair<FolderKey, std::string>> live;  // temp as the live names hold it
  std::string what;
  int fd = -1;  // the temporary file, open until close()
  mode_t mode = S_IRUSR | S_IWUSR;  // the one it takes once flushed (createTemp)
  std::unique_ptr<FileBuffer> buffer;
  std::ostream out{nullptr};
  bool closed = false;
  bool synced = false;
  bool committed = false;
  bool moving = false;  // temp is a file of the caller's (Moving), not ours to remove
  std::optional<FileContent> content;  // of a file moved whole, where the caller gave it
  FileIdentity identity;  // of the temporary file: its device and inode once closed, all once synced

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (!committed && !moving) ::unlink(temp.c_str());
    if (live) {
      LiveNames& names = liveNames();
      std::lock_guard<std::mutex> guard(names.mutex);
      const auto found = names.names.find(*live);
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
// uses, open for writing in `fd`, readable by its owner until sync() gives it
// `mode`: the replaced file's, or the one the umask gave it (never set-id).
fs::path createTemp(const fs::path& target, const std::string& what, int* fd, mode_t* mode) {
  struct stat old {};
  const bool exists = replaceable(target, what, &old);
  return besideTarget(target, "tmp", [&](const fs::path& temp, bool may_retry) {
    // Mode 0666 as for any new file: the process's umask applies.
    *fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (*fd < 0 && errno == EEXIST && may_retry) return false;
    ORVANE_CHECK(*fd >= 0, "cannot write the {} {}: {}", what, target.string(), std::strerror(errno));
    if (exists || ::fstat(*fd, &old) == 0) *mode = old.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID};
    (void)::fchmod(*fd, S_IRUSR | S_IWUSR);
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
  std::string kind;  // "tmp", "old", "set" or "end"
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
  Leftover left{entry.substr(1, pid_dot - 1), entry.substr(kind_dot + 1)};
  if (!allDigits(entry.substr(pid_dot + 1, n_dot - pid_dot - 1)) ||
      !allDigits(entry.substr(n_dot + 1, kind_dot - n_dot - 1))) {
    return std::nullopt;
  }
  if (left.kind != "tmp" && left.kind != "old" && left.kind != "set" && left.kind != "end") return std::nullopt;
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

// The folders of paths (and the folders' keys), each looked up once.
class FolderKeys {
 public:
  std::optional<FolderKey> of(const fs::path& file) {
    const fs::path folder = folderOf(file);
    auto found = keys_.find(folder);
    if (found == keys_.end()) found = keys_.emplace(folder, folderKeyOf(folder)).first;
    return found->second;
  }

 private:
  std::map<fs::path, std::optional<FolderKey>> keys_;
};

// Whether `file` lies in the folder `key` under one of `names` (under any
// name when `names` is null).
bool liesIn(const fs::path& file, const FolderKey& key, const std::set<std::string>* names, FolderKeys& keys) {
  if (file.empty() || (names != nullptr && names->count(file.filename().string()) == 0)) return false;
  return keys.of(file) == key;
}

// ---------------------------------------------------------------------------
// The record of a set being put in place.

// One file of a set. Paths are whole (each folder by one resolved path) in
// memory, and relative to the record's folder in its file, so a tree moved
// or copied as a whole keeps them.
struct Member {
  fs::path target;
  fs::path temp;   // the new file, under its hidden name or where it is moved from
  fs::path aside;  // what stood at the target, under its second name; empty when nothing did
  bool moving = false;
  std::optional<FileContent> content;  // of the new file; none where the save did not read it
  FileId fresh;  // the new file where it was made (for a new file without `content`)

  bool holds(const FolderKey& folder, const std::set<std::string>* names, FolderKeys& keys) const {
    return liesIn(target, folder, names, keys) || liesIn(temp, folder, names, keys);
  }
};

struct SetRecord {
  int version = 3;
  int64_t pid = 0;  // the process that saved
  fs::path unlocked;  // a folder of the set whose lock the save did not hold; empty when it held all
  std::vector<fs::path> copies;  // the record's files, one in each folder of the set; the first decides
  std::vector<Member> members;
};

// The headers of records: "1" (the owner's process and its files' inodes),
// "2" (files known by what they hold) and "3" (a deciding copy, and the
// folders saved without a lock) are all read.
const char* const kRecordHeaders[] = {"orvane-set 1\n", "orvane-set 2\n", "orvane-set 3\n"};

std::string recordText(const SetRecord& record, const fs::path& folder) {
  std::string text = kRecordHeaders[2];
  const auto field = [&text](const std::string& value) {
    text += value;
    text += '\0';
  };
  const auto relative = [&folder](const fs::path& path) {
    return path.empty() ? std::string() : path.lexically_relative(folder).string();
  };
  field(std::to_string(record.pid));
  field(relative(record.unlocked));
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
// not a whole record (one cut short by an earlier version, or not ours).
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
  SetRecord record;
  record.version = 0;
  for (int v = 0; v < 3; ++v) {
    const std::string header = kRecordHeaders[v];
    if (text.compare(0, header.size(), header) == 0) record.version = v + 1;
  }
  if (record.version == 0 || text.back() != '\0') return std::nullopt;
  size_t at = std::strlen(kRecordHeaders[0]);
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
  // Relative to the folder's whole path, as the save wrote it: from a
  // symbolic link to it, "../b" names what the save's "../b" named.
  const fs::path base = ResolvedPath(folder);
  const auto path_at = [&](fs::path& value) {
    std::string relative;
    if (!next(relative)) return false;
    value = relative.empty() ? fs::path() : (base / relative).lexically_normal();
    return true;
  };
  uint64_t pid = 0, copies = 0, members = 0;
  std::string unused;
  if (!number(pid)) return std::nullopt;
  for (int k = 0; k < (record.version == 1 ? 4 : 0); ++k) {  // the first records' start, machine, boot and pid namespace
    if (!next(unused)) return std::nullopt;
  }
  if ((record.version == 3 && !path_at(record.unlocked)) || !number(copies) || copies > text.size()) {
    return std::nullopt;
  }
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
        (record.version > 1 && (!next(size) || !next(crc))) || !number(m.fresh.device) ||
        !number(m.fresh.inode) || m.target.empty() || m.temp.empty()) {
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

// The name a set's deciding record takes once every file of the set is in place.
fs::path endedName(const fs::path& record) {
  fs::path ended = record;
  return ended.replace_extension(".end");
}

// Whether the set of `record` (found at `found`) is in place: its deciding
// record is ".end". A record of an earlier version, or one whose deciding
// record is nowhere (a folder of the set copied alone), is judged by itself.
bool inPlace(const SetRecord& record, const fs::path& found) {
  if (found.extension() == ".end") return true;
  if (record.version < 3 || record.copies.empty() || standsAt(record.copies.front())) return false;
  return standsAt(endedName(record.copies.front()));
}

// Whether `path` is the file a save made (or moved) as `m`'s new file: its
// inode, whatever the device number (which a remount or a reboot changes).
bool madeBySave(const fs::path& path, const Member& m) {
  const std::optional<FileId> id = fileId(path);
  return id && id->inode == m.fresh.inode;
}

// Whether every folder of the set of `record` is reached by the paths it
// names: its copy of the record stands there (the deciding one as ".set" or
// ".end"), or, that copy not there (not written yet when the save was
// killed, removed already at its end, the deciding one last, or put back
// through another path), a file the save wrote stands there at its target
// or temporary name, or the folder, where files were only moved away from
// or are still to be moved into (each still where it was moved from), is
// there. A folder seen through another path (a bind mount), or one that may
// not be searched, leaves the paths naming another folder, or none.
bool reached(const SetRecord& record) {
  for (size_t k = 0; k < record.copies.size(); ++k) {
    const fs::path folder = record.copies[k].parent_path();
    if (standsAt(record.copies[k]) || (k == 0 && standsAt(endedName(record.copies[k])))) continue;
    bool targets = false, made = false;
    for (const Member& m : record.members) {
      const bool to_move = m.moving && madeBySave(m.temp, m);
      targets = targets || (m.target.parent_path() == folder && !to_move);
      made = made || (m.target.parent_path() == folder && madeBySave(m.target, m)) ||
             (m.temp.parent_path() == folder && madeBySave(m.temp, m));
    }
    if (!made && (targets || !folderKeyOf(folder))) return false;
  }
  return true;
}

// Removes what the save of a set in place left: the old files under their
// second names, then its records, the deciding one last. What cannot be
// removed (a folder that may not be written) stays: the set is whole. A set
// not every folder of which is reached from here stays as it is (false): it
// is read new, and what is left goes when it is met through the folders' own
// paths.
bool clearForward(const SetRecord& record) {
  if (!reached(record)) return false;
  for (const Member& m : record.members) {
    if (!m.aside.empty()) ::unlink(m.aside.c_str());
  }
  for (size_t k = record.copies.size(); k-- > 0;) {
    ::unlink(record.copies[k].c_str());
    if (k == 0) ::unlink(endedName(record.copies[k]).c_str());
  }
  return true;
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
// temporary files, second names and records are removed (the deciding
// record last). Every file is looked at first: when one cannot be
// recognised (a target holding neither the new file nor the old one while
// the old one is kept, a new file whose old one is gone, a moved file whose
// place is taken), nothing is changed and the Error names the record and
// the old files it keeps. A target that holds something else where nothing
// was kept stays. Each step looks before it acts, so a put-back that
// stopped part-way ends the same. Error for `what` `path` naming the record
// when a step fails.
void putBackSet(const SetRecord& record, const fs::path& found, const std::string& what, const fs::path& path) {
  const std::string saved = fmt::format("the {} {} belongs to a set of files whose save by process {} was "
                                        "interrupted (recorded in {})",
                                        what, path.string(), record.pid, found.string());
  const auto fail = [&](const fs::path& at, int error) {
    ORVANE_THROW("{}, and its old files cannot be put back: {}: {}", saved, at.string(), std::strerror(error));
  };
  // Seen from a path that does not reach every folder of the set, the files
  // here are put back only when they are a copy (judged by themselves): the
  // very files the save wrote belong to a set whose other files are out of
  // sight, and putting back half of it would mix the two sets.
  if (!reached(record)) {
    const std::optional<FolderKey> here = folderKeyOf(folderOf(found));
    FolderKeys keys;
    std::string seen;
    for (const Member& m : record.members) {
      for (const fs::path* file : {&m.target, &m.temp}) {
        if (here && liesIn(*file, *here, nullptr, keys) && madeBySave(*file, m)) seen = file->string();
      }
    }
    ORVANE_CHECK(seen.empty(), "{}, and not every folder of that set can be reached from {} (a folder seen through "
                 "another path, such as a bind mount, or one that may not be searched): nothing was changed; where "
                 "a folder of that set was renamed or moved since that save, put it back where it was saved (its "
                 "files are read once it is); else read it through the paths it was saved by; only where this "
                 "folder is a copy of its own (it holds {} as that save wrote it), remove {}",
                 saved, folderOf(found).string(), seen, found.string());
  }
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
  // The folders hold the old set again before the records that say so go.
  std::set<fs::path> folders;
  for (const Member& m : record.members) {
    folders.insert(folderOf(m.target));
    folders.insert(folderOf(m.temp));
  }
  for (const fs::path& folder : folders) syncFolder(folder, what, path);
  std::vector<fs::path> records = record.copies;
  if (std::find(records.begin(), records.end(), found) == records.end()) records.push_back(found);
  for (size_t k = records.size(); k-- > 0;) {
    if (::unlink(records[k].c_str()) != 0 && errno != ENOENT) fail(records[k], errno);
  }
}

// The folders of the set of `record`, each once, by device and inode; those
// that are gone are passed by.
std::map<FolderKey, fs::path> foldersOf(const SetRecord& record) {
  std::map<FolderKey, fs::path> folders;
  FolderKeys keys;
  const auto add = [&](const fs::path& file) {
    if (const std::optional<FolderKey> key = keys.of(file)) folders.emplace(*key, folderOf(file));
  };
  for (const Member& m : record.members) {
    add(m.target);
    add(m.temp);
  }
  for (const fs::path& copy : record.copies) add(copy);
  return folders;
}

// Deals with the record `named` of a set that holds the `what` `path`, which
// a reader is about to read or a save to replace. A set in place is cleared
// forward; one whose save ended before (its folders' locks are free) is put
// back. While the save still runs, a reader waits up to the brief wait for
// it, looking in turn at the record (gone, or its set in place: the save
// ended) and at the locks, so that saves following each other do not keep
// it waiting. Error when that save has not ended then, when whether it ended
// cannot be told (a save that took no lock of a folder, or a file system
// without locks), or when the set cannot be put back. False when a set in
// place was left as it is (clearForward), true otherwise.
bool settle(const fs::path& named, const std::string& what, const fs::path& path) {
  const fs::path found = ResolvedPath(named);  // as the record names its own copies
  std::optional<SetRecord> record = readRecord(found, folderOf(found));
  if (!record) return true;
  const std::string unended = fmt::format("the {} {} belongs to a set of files whose save by process {} did not end "
                                          "(recorded in {}), and whether that save still runs cannot be told",
                                          what, path.string(), record->pid, found.string());
  const auto until = std::chrono::steady_clock::now() + briefWait();
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (inPlace(*record, found)) return clearForward(*record);
    if (!standsAt(found)) return true;  // its save ended whole, or another put it back
    ORVANE_CHECK(record->unlocked.empty(), "{}: it took no lock of the folder {} (a file system whose locks not "
                 "every machine sees, or a folder it could not read)", unended, record->unlocked.string());
    HeldFolders held;
    bool ended = true;
    for (const auto& [key, folder] : foldersOf(*record)) {
      const Taken taken = takeFolder(folder, std::chrono::milliseconds(0));
      ended = taken.state != LockState::kBusy;
      if (!ended) break;
      held.add(taken.key);
      ORVANE_CHECK(taken.state != LockState::kNoLocks,
                   "{}: the file system of {} gives no locks that every machine sees", unended, folder.string());
    }
    if (ended) {
      record = readRecord(found, folderOf(found));
      if (!record) return true;
      if (inPlace(*record, found)) return clearForward(*record);
      putBackSet(*record, found, what, path);
      return true;
    }
    ORVANE_CHECK(std::chrono::steady_clock::now() < until,
                 "the {} {} belongs to a set of files that process {} is putting in place (recorded in {}), "
                 "and that save did not end within {:g} s; try again once it has",
                 what, path.string(), record->pid, found.string(), briefSeconds());
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(4));
  }
}

// Before a save puts its files in place at `targets` (the first a `what`),
// holding the locks of their folders: every set holding one of them whose
// save did not end whole is settled, and what ended saves of those targets
// left beside them (temporary files, second names) is removed. Files that
// another record names stay; so does every hidden file that is not named
// after a target or is no record, and everything in a folder whose lock the
// save does not hold (no one can tell what ended there).
void clearLeftovers(const std::vector<fs::path>& targets, const std::string& what) {
  std::map<FolderKey, std::pair<fs::path, std::set<std::string>>> by_folder;  // the targets' names in each
  for (const fs::path& target : targets) {
    const std::optional<FolderKey> key = folderKeyOf(folderOf(target));
    if (!key) continue;
    by_folder.emplace(*key, std::make_pair(folderOf(target), std::set<std::string>()))
        .first->second.second.insert(target.filename().string());
  }
  for (const auto& entry : by_folder) {
    const FolderKey& key = entry.first;
    const fs::path& folder = entry.second.first;
    const std::set<std::string>& names = entry.second.second;
    std::vector<std::string> leftovers;
    std::set<std::string> named;  // files of other records, which stay
    FolderKeys keys;
    for (const std::string& name : hiddenNames(folder)) {
      const std::optional<Leftover> left = leftoverOf(name);
      if (!left) continue;
      if (left->kind == "tmp" || left->kind == "old") {
        if (names.count(left->name) != 0) leftovers.push_back(name);
        continue;
      }
      const std::optional<SetRecord> record = readRecord(folder / name, folder);
      if (!record) continue;  // no record of a save: not ours to touch
      if (std::any_of(record->members.begin(), record->members.end(),
                      [&](const Member& m) { return m.holds(key, &names, keys); })) {
        settle(folder / name, what, targets.front());
        continue;
      }
      for (const Member& m : record->members) {
        for (const fs::path* file : {&m.temp, &m.aside}) {
          if (liesIn(*file, key, nullptr, keys)) named.insert(file->filename().string());
        }
      }
    }
    if (!holdsLocked(key)) continue;
    for (const std::string& name : leftovers) {
      if (named.count(name) == 0 && !isLive(key, name)) ::unlink((folder / name).c_str());
    }
  }
}

// Folders seen without any record, and the time they were last changed
// then: a reader passes them by until they change.
struct QuietFolders {
  std::mutex mutex;
  std::map<FolderKey, struct timespec> seen;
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
  const Taken folder = lockForSave(folderOf(impl_->target), impl_->what, impl_->target);
  impl_->locks.add(folder.key);
  impl_->temp = createTemp(impl_->target, impl_->what, &impl_->fd, &impl_->mode);
  if (folder.key) {
    impl_->live.emplace(*folder.key, impl_->temp.filename().string());
    LiveNames& live = liveNames();
    std::lock_guard<std::mutex> guard(live.mutex);
    live.names.insert(*impl_->live);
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
  // Both folders belong to the set (its record goes in each), in the order of their keys.
  std::map<FolderKey, fs::path> folders;
  for (const fs::path& folder : {folderOf(impl->target), folderOf(from)}) {
    if (const std::optional<FolderKey> key = folderKeyOf(folder)) folders.emplace(*key, folder);
  }
  for (const auto& entry : folders) impl->locks.add(lockForSave(entry.second, impl->what, impl->target).key);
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
  const bool written = !f.out.fail() && f.buffer->finish();
  ORVANE_CHECK(written, "cannot write the {} {}: {}", f.what, f.target.string(), f.whyWritesFailed());
  const std::optional<FileIdentity> identity = IdentityOf(f.fd);
  ORVANE_CHECK(identity.has_value(), "cannot write the {} {}: {}", f.what, f.target.string(), std::strerror(errno));
  f.identity = *identity;
  (void)::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // on its way to the disk meanwhile
  const int closed = ::close(f.fd) == 0 ? 0 : errno;
  f.fd = -1;
  ORVANE_CHECK(closed == 0 || closed == EINTR, "cannot write the {} {}: {}", f.what, f.target.string(),
               std::strerror(closed));
}

void AtomicFile::sync() {
  close();
  Impl& f = *impl_;
  if (f.synced || f.moving) return;
  // Opened again by its name: a save keeps no descriptor of a file written.
  const int fd = ::open(f.temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  ORVANE_CHECK(fd >= 0, "cannot replace the {} {}: {}", f.what, f.target.string(), std::strerror(errno));
  std::optional<FileIdentity> now = IdentityOf(fd);
  int error = now && now->device == f.identity.device && now->inode == f.identity.inode ? 0 : ESTALE;
  if (error == 0) (void)::fchmod(fd, f.mode);  // its final mode, on the disk with its bytes
  if (error == 0 && !detail::seamAllows(detail::flushes_left)) error = EIO;
  if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) error = errno;
  if (error == 0) now = IdentityOf(fd);
  ::close(fd);
  ORVANE_CHECK(error == 0, "cannot write the {} {}: {}", f.what, f.target.string(),
               error == ESTALE ? "its temporary file was replaced while it was saved" : std::strerror(error));
  if (now) f.identity = *now;
  f.synced = true;
}

const FileIdentity& AtomicFile::identity() const { return impl_->identity; }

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

// Writes the record of a set in every folder it touches, each whole under a
// temporary name before it gets its own, and flushes each to the disk with
// its folder; returns the record's files, the deciding one first. Error
// naming the first file when a record cannot be written (those made are
// removed).
std::vector<fs::path> recordSet(SetRecord& record, const std::string& what, const fs::path& target) {
  static std::atomic<uint64_t> counter{0};
  std::vector<fs::path> firsts;  // the set's first file in each folder: its record is named after it
  std::set<fs::path> folders;
  for (const Member& m : record.members) {
    for (const fs::path* file : {&m.target, &m.temp}) {
      if (folders.insert(file->parent_path()).second) firsts.push_back(*file);
    }
  }
  const auto failed = [&](int error) {
    ORVANE_THROW("cannot write the {} {}: its set cannot be recorded: {}", what, target.string(),
                 std::strerror(error));
  };
  std::vector<fs::path> made;  // records named, and a temporary one being written
  try {
    for (int attempt = 0;; ++attempt) {
      const uint64_t n = counter++;
      record.copies.clear();
      for (const fs::path& first : firsts) {
        record.copies.push_back(first.parent_path() /
                                fmt::format(".{}.{}.{}.set", first.filename().string(), ::getpid(), n));
      }
      bool taken = false;  // a name stands already: a process of the same pid elsewhere
      for (size_t k = 0; k < firsts.size() && !taken; ++k) {
        int fd = -1;
        made.push_back(besideTarget(firsts[k], "tmp", [&](const fs::path& temp, bool may_retry) {
          fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0 && errno == EEXIST && may_retry) return false;
          if (fd < 0) failed(errno);
          struct stat made {};  // read by its owner's later loads, whatever the umask
          if (::fstat(fd, &made) == 0) (void)::fchmod(fd, (made.st_mode & 0777) | S_IRUSR);
          return true;
        }));
        const std::string text = recordText(record, record.copies[k].parent_path());
        FileBuffer buffer(fd, record.copies[k].string());
        const bool written = buffer.sputn(text.data(), static_cast<std::streamsize>(text.size())) ==
                                 static_cast<std::streamsize>(text.size()) &&
                             buffer.drain();
        int error = !written ? (buffer.error() != 0 ? buffer.error() : EIO) : (::fsync(fd) == 0 ? 0 : errno);
        ::close(fd);
        if (error == 0 || error == EINVAL || error == EROFS) error = renameNoReplace(made.back(), record.copies[k]);
        taken = error == EEXIST && attempt < 100;
        if (error != 0 && !taken) failed(error);
        if (!taken) made.back() = record.copies[k];
      }
      if (!taken) break;
      for (const fs::path& path : made) ::unlink(path.c_str());
      made.clear();
    }
    for (const fs::path& copy : record.copies) syncFolder(copy.parent_path(), what, target);
  } catch (...) {
    for (const fs::path& path : made) ::unlink(path.c_str());
    throw;
  }
  return record.copies;
}

}  // namespace

void AtomicFile::commit() {
  sync();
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
  // Every file complete (its descriptor let go of), then flushed to the disk
  // side by side by a few threads, this one among them (each flush waits on
  // the disk, not on the processor; a thread that cannot be started leaves
  // its share to the others); the first failure is reported once all are
  // done, before anything is renamed.
  for (AtomicFile* file : files) file->close();
  detail::step(detail::CommitStep::kWritten);
  std::vector<std::exception_ptr> failures(files.size());
  std::atomic<size_t> next{0};
  const auto flush = [&] {
    for (size_t k; (k = next++) < files.size();) {
      try {
        files[k]->sync();
      } catch (...) {
        failures[k] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < std::min<size_t>(files.size(), 8); ++k) {
    try {
      helpers.push_back(startThread(flush));
    } catch (const std::exception&) {  // std::system_error, or no memory for the thread's state
      break;
    }
  }
  flush();
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  if (files.empty()) return;
  detail::step(detail::CommitStep::kClosed);
  std::lock_guard<std::mutex> guard(commitMutex());
  const Impl& front = *files.front()->impl_;
  std::vector<fs::path> targets;
  for (AtomicFile* file : files) targets.push_back(file->impl_->target);
  clearLeftovers(targets, front.what);
  // What stands at each target gets a second name first; a set of several
  // files is recorded, so that a process ending between the renames leaves
  // a record of what to put back; then the files are renamed into place and
  // each folder flushed once. The rename of the deciding record puts the set
  // in place. A failure before it puts back, last first, what was renamed,
  // so the old set is whole again.
  std::vector<fs::path> kept;
  std::vector<fs::path> records;
  const auto drop_kept = [&kept] {
    for (const fs::path& aside : kept) {
      if (!aside.empty()) ::unlink(aside.c_str());
    }
  };
  size_t renamed = 0;
  try {
    for (AtomicFile* file : files) kept.push_back(keepAside(file->impl_->target, file->impl_->what));
    detail::step(detail::CommitStep::kKeptAside);
    if (files.size() > 1) {
      // Each folder by one path, resolved: one reached by several paths is one folder.
      std::map<fs::path, fs::path> resolved;
      std::map<FolderKey, fs::path> by_key;
      const auto whole = [&](const fs::path& path) {
        if (path.empty()) return path;
        auto found = resolved.find(folderOf(path));
        if (found == resolved.end()) {
          fs::path folder = ResolvedPath(folderOf(path));
          if (const std::optional<FolderKey> key = folderKeyOf(folder)) {
            folder = by_key.emplace(*key, folder).first->second;
          }
          found = resolved.emplace(folderOf(path), folder).first;
        }
        return found->second / path.filename();
      };
      SetRecord record;
      record.pid = ::getpid();
      for (size_t k = 0; k < files.size(); ++k) {
        const Impl& f = *files[k]->impl_;
        const std::optional<FileId> fresh = fileId(f.temp);
        ORVANE_CHECK(fresh.has_value(), "cannot replace the {} {}: {}", f.what, f.target.string(),
                     std::strerror(errno));
        const std::optional<FileContent> content = f.moving ? f.content : f.buffer->written();
        record.members.push_back(
            Member{whole(f.target), whole(f.temp), whole(kept[k]), f.moving, content, *fresh});
      }
      for (const auto& [key, folder] : by_key) {
        if (record.unlocked.empty() && !holdsLocked(key)) record.unlocked = folder;
      }
      records = recordSet(record, front.what, front.target);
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
    detail::step(detail::CommitStep::kRenamed);
    if (!records.empty()) {
      const bool allowed = detail::seamAllows(detail::renames_left);
      ORVANE_CHECK(allowed && std::rename(records.front().c_str(), endedName(records.front()).c_str()) == 0,
                   "cannot replace the {} {}: {}", front.what, front.target.string(),
                   std::strerror(allowed ? errno : EIO));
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
    // This process knows what is where, and says so: the records go, the deciding one last.
    for (size_t k = records.size(); k-- > 0;) ::unlink(records[k].c_str());
    drop_kept();
    if (lost.empty()) throw;
    try {
      throw;
    } catch (const Error& error) {
      throw Error(error.what() + lost, error.file(), error.line(), error.code());
    }
  }
  // The set is in place. What it leaves goes: the records (the deciding one
  // last), then the old files under their second names.
  if (!records.empty()) {
    try {
      syncFolder(folderOf(records.front()), front.what, front.target);
    } catch (const Error&) {  // in place whatever the disk says of the folder now
    }
    detail::step(detail::CommitStep::kCommitted);
    for (size_t k = records.size(); k-- > 0;) {
      detail::step(detail::CommitStep::kDropping, k);
      ::unlink((k == 0 ? endedName(records[k]) : records[k]).c_str());
    }
  }
  detail::step(detail::CommitStep::kUnrecorded);
  drop_kept();
}

bool AtomicFile::PutBackInterrupted(const fs::path& path, const std::string& what) {
  CheckPathHoldsNoNul(path.string(), what);
  struct stat info {};
  const bool is_folder = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  const fs::path file = is_folder ? fs::path() : resolve(path);
  const fs::path folder = is_folder ? path : folderOf(file);
  struct stat seen {};
  if (::stat(folder.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) return false;
  const FolderKey key(seen.st_dev, seen.st_ino);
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
  FolderKeys keys;
  for (const std::string& entry : hiddenNames(folder)) {
    const std::optional<Leftover> left = leftoverOf(entry);
    if (!left || (left->kind != "set" && left->kind != "end")) continue;
    any_record = true;
    const std::optional<SetRecord> record = readRecord(folder / entry, folder);
    if (!record) continue;  // no record of a save
    const bool holds = std::any_of(record->members.begin(), record->members.end(), [&](const Member& m) {
      return m.holds(key, is_folder ? nullptr : &names, keys);
    });
    if (holds) holding.push_back(folder / entry);
  }
  if (!holding.empty()) {
    // A commit of this process ends first; then every record found belongs
    // to a save of another process, alive when it holds a folder of its set.
    std::lock_guard<std::mutex> guard(commitMutex());
    bool dealt = false;  // a set in place left as it is changes nothing for the reader
    for (const fs::path& found : holding) dealt = settle(found, what, path) || dealt;
    return dealt;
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
  std::map<FolderKey, std::pair<fs::path, fs::path>> folders;  // each folder, with the first file in it
  for (const fs::path& file : files) {
    CheckPathHoldsNoNul(file.string(), "cannot write the " + what);
    const fs::path folder = folderOf(resolve(file));
    if (const std::optional<FolderKey> key = folderKeyOf(folder)) folders.emplace(*key, std::make_pair(folder, file));
  }
  try {
    for (const auto& entry : folders) {
      const Taken taken = lockForSave(entry.second.first, what, entry.second.second);
      if (taken.key) folders_.push_back(*taken.key);
    }
  } catch (...) {
    for (const FolderKey& folder : folders_) releaseFolder(folder);
    throw;
  }
}

SaveLocks::~SaveLocks() {
  for (const FolderKey& folder : folders_) releaseFolder(folder);
}

}  // namespace orvane
