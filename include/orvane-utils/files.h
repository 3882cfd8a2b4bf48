// File names and file writing shared by the tool-chain libraries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// Error (naming `what` and the name) unless `name` is a single, plain path
// component: not empty, not "." or "..", no "/", "\\" or NUL, so joined to a
// folder it stays inside that folder.
void CheckFileNameComponent(const std::string& name, const char* what);

// `path` as messages show it: a NUL byte as "\\0" (bytes that are no UTF-8
// reach Python escaped by the package's exceptions).
std::string ShownPath(const std::string& path);

// Error starting with `what` unless `path` can name a file: a NUL byte ends a
// name for the system, so a path holding one would name another file. Every
// reader and writer of files asks it before it uses a path.
void CheckPathHoldsNoNul(const std::string& path, const std::string& what);

// `text` with every character outside [A-Za-z0-9._-] replaced by '_'.
std::string SanitizeFileName(const std::string& text);

// Writes `bytes` to a new file in the folder of `target` and renames it over
// `target` once complete, so no reader ever sees a partial file; on failure
// (Error naming `what` and the path) `target` is left as it was. See AtomicFile.
void WriteFileAtomically(const std::filesystem::path& target, const std::string& bytes,
                         const char* what = "file");

// The whole content of the regular file at `path`. `check_size`, when given,
// sees the file's size before any memory is taken for it and may raise. Error
// starting with `what` and naming the path when the file cannot be opened, is
// not a regular file (a folder, a device, a pipe) or cannot be read whole.
// A file of a set whose save was interrupted gets its set put back first
// (AtomicFile::PutBackInterrupted), so what is read is a whole set.
std::string ReadRegularFile(const std::string& path, const char* what,
                            const std::function<void(uint64_t size)>& check_size = {});

// What tells a file from another that takes its name, or from itself
// written since: its device and inode, its size and the time its data last
// changed (in nanoseconds). A change of its metadata alone (its mode, a hard
// link, its folder renamed) leaves it as it was.
struct FileIdentity {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileIdentity& other) const;
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The regular file at `path` open for one reader, which takes it piece by
// piece (buffered, or at any offset through its descriptor); closed when
// `stream` goes. `identity` tells the file when it was opened. Errors as
// ReadRegularFile's.
struct OpenedFile {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream{nullptr, &std::fclose};
  FileIdentity identity;
};
OpenedFile OpenRegularFile(const std::string& path, const char* what);

// Reads the bytes of the file open in `fd` from `offset` on straight into
// `into`, until `bytes` bytes or the end of the file; returns how many it
// read. Error starting with `what` and naming `path` when a read fails.
uint64_t ReadAt(int fd, uint64_t offset, uint64_t bytes, uint8_t* into, const char* what, const std::string& path);

// The Error of a reader that finds the file `path` it reads is not the file
// it checked: another was put in its place, or it was written, since.
[[noreturn]] void NotTheFileChecked(const char* what, const std::string& path);

// A folder kept open (one descriptor, counted in the share below), from which
// ReadableFiles of it open their files by name: they find them there after
// the folder is renamed or moved.
struct OpenFolder;

// The folder `path` kept open; null when the share is taken or it cannot be
// opened.
std::shared_ptr<const OpenFolder> KeepFolderOpen(const std::string& path);

// A regular file to read at any offset, which several readers may share:
// the file it was checked as, never another. A file of the process keeps its
// descriptor while those kept stay within an eighth of the process's limit of
// open files (so that files read lazily never starve the rest of it), and
// then reads the file it was opened on whatever is renamed over its path
// later; one beyond that opens its name for each read, from its folder where
// the folder is kept open (KeepFolderOpen) and holds the name still (a
// folder replaced by a copy since holds none), else by its path. What it opens
// then is never waited for (a pipe, a device) and is read only when it is a
// regular file. Every read first looks at the file it reads: one put in its
// place since, or written since (another size or time of its last change),
// is an Error, never read. Where the reader knows a checksum of the bytes it
// asks for (their CRC-32, kept from a read of them when they were checked),
// the bytes read are compared with it too, which also sees a write that put
// the time back; a change of the time alone then is no reason to refuse.
class ReadableFile {
 public:
  // Takes `fd` over (kept within the limit, else closed at once): the file
  // it is open on; `path` names it in messages.
  ReadableFile(int fd, std::string path);
  // The file at `path` that `identity` tells (as the system saw it, or as a
  // save left it): opened now and kept open within the limit when it is that
  // file, otherwise opened by its name for each read (from `folder`, the
  // folder of `path` kept open, when given).
  ReadableFile(std::string path, const FileIdentity& identity,
               std::shared_ptr<const OpenFolder> folder = nullptr);
  ~ReadableFile();
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  const std::string& path() const { return path_; }
  // Its size when it was opened.
  uint64_t size() const { return identity_.size; }
  const FileIdentity& identity() const { return identity_; }
  // Whether `path` names this file now, as it was checked.
  bool isAt(const std::string& path) const;
  // Calls `chunk` with the bytes from `offset` on, a piece at a time, until
  // `bytes` bytes or the end of the file; returns how many it gave. `crc`,
  // when given, is the CRC-32 the `bytes` bytes must have. Error starting
  // with `what` and naming the file when it is not the file it was checked
  // as, or when a read fails.
  uint64_t read(uint64_t offset, uint64_t bytes, const std::function<void(const uint8_t*, uint64_t)>& chunk,
                const char* what, std::optional<uint32_t> crc = std::nullopt) const;
  // Whether it keeps its descriptor (else it opens its name for each read).
  bool keepsDescriptor() const { return fd_ >= 0; }

 private:
  // The descriptor to read from (its own, or one opened now, which `owned`
  // says the caller closes), the file checked as this one first.
  int checked(const char* what, bool crc_known, bool& owned) const;

  int fd_;
  std::string path_;
  FileIdentity identity_;
  std::shared_ptr<const OpenFolder> folder_;  // while it keeps no descriptor
};

// What tells the file open in `fd` now; none when the system cannot say.
std::optional<FileIdentity> IdentityOf(int fd);

// The CRC-32 of `bytes` bytes following the CRC-32 `crc` of what came before.
uint32_t Crc32(uint32_t crc, const void* data, uint64_t bytes);

// The regular file at `path` open for reading; errors as ReadRegularFile's.
std::shared_ptr<const ReadableFile> OpenReadableFile(const std::string& path, const char* what);

// The regular files `paths` of the folder `folder` open for reading, as one
// set: a set being put in place there is waited for or put back first
// (AtomicFile::PutBackInterrupted), and should files be replaced while they
// are opened, they are opened again, so that what is open is the files of
// one save. Errors as ReadRegularFile's; Error naming the folder when its
// files keep changing.
std::vector<std::shared_ptr<const ReadableFile>> OpenReadableFiles(const std::string& folder,
                                                                   const std::vector<std::string>& paths,
                                                                   const char* what);

// Where `path` leads: absolute, with "." and ".." gone and the symbolic links
// of the part that exists followed (as a write to it follows them), without
// a trailing separator.
std::filesystem::path ResolvedPath(const std::filesystem::path& path);

// Whether the paths `a` and `b` name the same file, seen through ".", "..",
// symbolic links and hard links. A path that does not exist yet is taken as
// where writing to it would create the file.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `path` names the folder `folder` itself or anything inside it, seen
// as SameFile sees paths.
bool PathInFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Error as ReadRegularFile's unless `path` names a regular file that can be
// opened for reading: for files that another library opens by name.
void CheckRegularFile(const std::string& path, const char* what);

// Error unless `path` names a library to load at run time by a path (it holds
// a '/'), never by a name the loader would look up through the search path
// (where the package's run path would find a sibling library), and names a
// regular file; `what` begins the message ("the pass library").
void CheckLibraryPath(const std::string& path, const char* what);

// What stands at a path, its symbolic links followed.
enum class PathKind { kNothing, kFile, kFolder, kOther };

// The kind of what stands at `path`; kNothing when it, or a folder on its
// way, does not exist (or leads nowhere). Error starting with `what` and
// naming the path when the system cannot tell (a path too long, a loop of
// symbolic links, a folder on the way that may not be searched).
PathKind KindOfPath(const std::string& path, const char* what);

// The regular files in the folder `folder` (symbolic links followed), in the
// order of their names; an entry that leads nowhere is passed by. Error
// starting with `what` and naming the folder or the entry when the folder
// cannot be listed or an entry cannot be told (a loop of symbolic links).
std::vector<std::filesystem::path> RegularFilesIn(const std::filesystem::path& folder, const char* what);

}  // namespace orvane
