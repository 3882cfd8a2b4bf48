// Files replaced as a whole: written beside their target and renamed over it
// once complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace orvane {

// A new version of a file. The bytes go to a temporary file in the target's
// folder; commit() renames it over the target. Until then the target keeps its
// old content, so a reader (a file being read lazily, a concurrent loader)
// never sees a partial or truncated file, and a failure leaves it as it was.
// Dropping an AtomicFile that was not committed removes the temporary file.
// A target that is a symbolic link is resolved: the file it names is
// replaced and the link stays. The new file keeps the mode of the file it
// replaces; a new one gets the usual mode of new files. close() flushes the
// temporary file to the disk and commit() the folder after the rename, so a
// power loss leaves the old or the new file, never an empty one.
class AtomicFile {
 public:
  // Creates the temporary file; Error naming `what` and the target when it
  // cannot (a missing folder, no permission) or when the target exists and
  // is not a regular file (a folder, a device, a pipe), which is never replaced.
  explicit AtomicFile(const std::filesystem::path& target, std::string what = "file");
  // A file that exists already, `from`, moved whole into place of `target`:
  // it takes the place of the temporary file (nothing is written to it), so
  // commit() and CommitAll rename it over the target and putting back renames
  // it back to `from`; dropped uncommitted, it stays at `from`. `from` lies
  // on the target's file system.
  static AtomicFile Moving(const std::filesystem::path& from, const std::filesystem::path& target,
                           std::string what = "file");
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  ~AtomicFile();

  std::ostream& stream();
  // Writes `bytes` bytes; Error when the stream has failed. Every Error of
  // a write says why ("No space left on device", the system's word).
  void write(const void* data, uint64_t bytes);
  // Completes the temporary file; Error when any write failed.
  void close();
  // close(), then puts the file in place of the target; Error when either
  // fails, the target then being unchanged. What earlier saves of the target
  // left when their processes ended is removed first (see CommitAll).
  void commit();

  // The file that commit() replaces (the link resolved).
  const std::filesystem::path& target() const;

  // Error when writes to `stream` failed: for the stream() of an AtomicFile
  // "cannot write the <what> <target>: <why>", for another `otherwise`. For
  // writers into any stream, so that a full disk is named with its file.
  static void CheckWritten(const std::ostream& stream, const char* otherwise);

  // Puts a set of files in place together: every file is closed first (its
  // bytes complete and on the disk; the files are flushed side by side), and
  // only when all are complete are they renamed over their targets, each
  // folder flushed once after. Before the renames, what stands at each target
  // gets a second, hidden name beside it (".<name>.<pid>.<n>.old"; a copy
  // where the file system has no hard links), dropped once all are in place.
  // Any failure leaves every target as it was: one before the renames
  // changes nothing, and one during or after them (a rename, a folder's
  // flush) puts back, last first, what was renamed, the new files taking
  // their temporary names again (a second CommitAll may try again). Should a
  // target not be put back either, the Error names it and where its old file
  // lies.
  //
  // A process that ends between the renames (killed, a power loss) cannot
  // undo them itself, so a set of two or more files is recorded first: a
  // hidden record ".<name>.<pid>.<n>.set" in each folder the set touches (a
  // target's, or that of a file moved into place), flushed to the disk
  // before the first rename and removed after the last. A record whose
  // process has ended marks an interrupted set: the next reader of one of
  // its files (PutBackInterrupted) or the next CommitAll or commit() onto
  // one of its targets puts the whole set back as it was before, every
  // folder of it. So a set is seen old or new, never mixed. Before its
  // renames, a save also removes what earlier saves of its targets left
  // when their processes ended (".<target>.<pid>.<n>.tmp" and ".old" of
  // processes no longer alive).
  static void CommitAll(std::initializer_list<AtomicFile*> files);
  static void CommitAll(const std::vector<AtomicFile*>& files);

  // Puts back, as CommitAll describes, every set whose CommitAll was
  // interrupted by the end of its process and that holds `path` (a file), or
  // any file in `path` (a folder), so that what a reader finds there next is
  // a whole set. Readers of files call it before they open them. Error
  // naming `what`, the path and the record when a set cannot be put back
  // (a folder that cannot be written, say); nothing, when none is found or
  // the folder cannot be listed.
  static void PutBackInterrupted(const std::filesystem::path& path, const std::string& what);

 private:
  // close(), then the rename, without flushing the folder.
  void rename();
  // Undoes rename(): the target gets back what `aside` (keepAside's second
  // name) holds, or is removed when `aside` is empty; the new file gets its
  // temporary name back. 0, or the errno of the rename that failed.
  int putBack(const std::filesystem::path& aside);

  struct Impl;
  explicit AtomicFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
