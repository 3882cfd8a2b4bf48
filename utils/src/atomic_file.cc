#include "orvane-utils/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "atomic_file_seam.h"
#include "orvane-utils/logging.h"

namespace orvane {

namespace fs = std::filesystem;

struct AtomicFile::Impl {
  fs::path target;
  fs::path temp;
  std::string what;
  std::ofstream out;
  bool closed = false;
  bool committed = false;
  bool moving = false;  // temp is a file of the caller's (Moving), not ours to remove

  ~Impl() {
    if (committed || moving) return;
    if (out.is_open()) out.close();
    ::unlink(temp.c_str());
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

// A hidden name beside `target` that no other writer of this process uses:
// ".<name>.<pid>.<n>.<kind>". `make` tries to create it (false when the name
// is taken); past 100 taken names, or on another failure, Error.
template <typename Make>
fs::path besideTarget(const fs::path& target, const char* kind, Make make) {
  static std::atomic<uint64_t> counter{0};
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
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

// Creates a new, empty file beside `target` with a name no other writer uses.
fs::path createTemp(const fs::path& target, const std::string& what) {
  struct stat old {};
  const bool exists = replaceable(target, what, &old);
  return besideTarget(target, "tmp", [&](const fs::path& temp, bool may_retry) {
    // Mode 0666 as for any new file: the process's umask applies.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST && may_retry) return false;
    ORVANE_CHECK(fd >= 0, "cannot write the {} {}: {}", what, target.string(), std::strerror(errno));
    if (exists) (void)::fchmod(fd, old.st_mode & 07777);
    ::close(fd);
    return true;
  });
}

// Flushes a file or folder to the disk; Error naming the target when the disk
// refuses (a folder that cannot be opened for it is passed over: some file
// systems do not allow it, and the rename has happened by then).
void syncPath(const fs::path& path, int flags, const std::string& what, const fs::path& target) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    ORVANE_CHECK((flags & O_DIRECTORY) != 0, "cannot write the {} {}: {}", what, target.string(),
                 std::strerror(errno));
    return;
  }
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  ORVANE_CHECK(result == 0 || error == EINVAL || error == EROFS, "cannot write the {} {}: {}",
               what, target.string(), std::strerror(error));
}

}  // namespace

AtomicFile::AtomicFile(const fs::path& target, std::string what) : impl_(std::make_unique<Impl>()) {
  ORVANE_CHECK(!target.empty(), "cannot write the {}: the path is empty", what);
  impl_->target = resolve(target);
  impl_->what = std::move(what);
  impl_->temp = createTemp(impl_->target, impl_->what);
  impl_->out.open(impl_->temp, std::ios::binary | std::ios::trunc);
  ORVANE_CHECK(impl_->out.is_open(), "cannot write the {} {}", impl_->what, impl_->target.string());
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
  ORVANE_CHECK(!impl_->out.fail(), "cannot write the {} {}", impl_->what, impl_->target.string());
}

void AtomicFile::close() {
  if (impl_->closed) return;
  impl_->out.close();
  impl_->closed = true;
  ORVANE_CHECK(!impl_->out.fail(), "cannot write the {} {}", impl_->what, impl_->target.string());
  syncPath(impl_->temp, O_RDONLY, impl_->what, impl_->target);
}

namespace detail {
namespace {

std::atomic<int64_t> commit_threads_left{-1};
std::atomic<int64_t> renames_left{-1};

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

}  // namespace

void FailCommitThreadsAfter(int64_t starts) { commit_threads_left.store(starts); }
void FailRenamesAfter(int64_t renames) { renames_left.store(renames); }

}  // namespace detail

namespace {

fs::path folderOf(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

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

}  // namespace

void AtomicFile::commit() {
  rename();
  syncPath(folderOf(impl_->target), O_RDONLY | O_DIRECTORY, impl_->what, impl_->target);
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
  // What stands at each target gets a second name first; then the files are
  // renamed into place and each folder flushed once. A failure there puts
  // back, last first, what was renamed, so the old set is whole again.
  std::vector<fs::path> kept;
  const auto drop_kept = [&kept] {
    for (const fs::path& aside : kept) {
      if (!aside.empty()) ::unlink(aside.c_str());
    }
  };
  size_t renamed = 0;
  try {
    for (AtomicFile* file : files) kept.push_back(keepAside(file->impl_->target, file->impl_->what));
    std::vector<const AtomicFile*> folders;  // the first file of each folder
    for (; renamed < files.size(); ++renamed) {
      AtomicFile* file = files[renamed];
      file->rename();
      const auto same_folder = [&](const AtomicFile* other) {
        return folderOf(other->impl_->target) == folderOf(file->impl_->target);
      };
      if (std::none_of(folders.begin(), folders.end(), same_folder)) folders.push_back(file);
    }
    for (const AtomicFile* file : folders) {
      syncPath(folderOf(file->impl_->target), O_RDONLY | O_DIRECTORY, file->impl_->what,
               file->impl_->target);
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
    drop_kept();
    if (lost.empty()) throw;
    try {
      throw;
    } catch (const Error& error) {
      throw Error(error.what() + lost, error.file(), error.line(), error.code());
    }
  }
  drop_kept();
}

const fs::path& AtomicFile::target() const { return impl_->target; }

}  // namespace orvane
