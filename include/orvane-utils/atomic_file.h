// Files replaced as a whole: written beside their target and renamed over it
// once complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "orvane-utils/files.h"

namespace orvane {

// What a file of a set is recognised by when its set is put back: its size
// and a checksum (CRC-32) of its bytes, which a copy of the file keeps.
struct FileContent {
  uint64_t size = 0;
  uint32_t crc = 0;
  // Takes `bytes` more bytes of the file, in order.
  void add(const void* data, uint64_t bytes);
  bool operator==(const FileContent& other) const { return size == other.size && crc == other.crc; }
};

// A new version of a file. The bytes go to a temporary file in the target's
// folder; commit() renames it over the target. Until then the target keeps its
// old content, so a reader (a file being read lazily, a concurrent loader)
// never sees a partial or truncated file, and a failure leaves it as it was.
// Dropping an AtomicFile that was not committed removes the temporary file.
// A target that is a symbolic link is resolved: the file it names is
// replaced and the link stays. The new file keeps the mode of the file it
// replaces (without set-user- or set-group-ID bits); a new one gets the usual
// mode of new files. Neither needs to be readable to be saved. The temporary
// file is flushed to the disk before the rename and the folder after it, so a
// power loss leaves the old or the new file, never an empty one. It keeps a
// descriptor only while it is written: close() lets go of it, so a save of
// many files holds a few descriptors at a time, whatever their count.
//
// A save holds the lock of every folder it writes in from before its first
// byte until its last file is dropped: an advisory lock (flock) on the folder
// itself, shared by every AtomicFile of the process in that folder (a folder
// is known by its device and inode, so one reached by several paths, a bind
// mount, is one folder), which the system lets go of when the process ends
// however it ends (killed, in any pid namespace, a power loss). So a second
// save into the folder, from another process, waits for the first. Folders
// are locked in the order of their device and inode; a save that needs a
// folder out of that order (one ordered before a folder it holds) waits for
// it a few seconds only, then gives up with an Error, so two saves never
// wait for each other. Network file systems (NFS, SMB, FUSE, ...), whose
// locks other machines do not see, count as having no locks, and so does a
// folder that may be written but not read: a save there takes none.
class AtomicFile {
 public:
  // Creates the temporary file; Error naming `what` and the target when it
  // cannot (a missing folder, no permission, a path holding a NUL byte) or
  // when the target exists and is not a regular file (a folder, a device, a
  // pipe), which is never replaced.
  explicit AtomicFile(const std::filesystem::path& target, std::string what = "file");
  // A file that exists already, `from`, moved whole into place of `target`:
  // it takes the place of the temporary file (nothing is written to it), so
  // commit() and CommitAll rename it over the target and putting back renames
  // it back to `from`; dropped uncommitted, it stays at `from`. `from` lies
  // on the target's file system. `content` is what it holds, where the
  // caller read it; without it, a copy of the folder after an interrupted
  // save cannot tell the moved file from another and is not put back.
  static AtomicFile Moving(const std::filesystem::path& from, const std::filesystem::path& target,
                           std::string what = "file", std::optional<FileContent> content = std::nullopt);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  ~AtomicFile();

  std::ostream& stream();
  // Writes `bytes` bytes; Error when the stream has failed. Every Error of
  // a write says why ("No space left on device", the system's word).
  void write(const void* data, uint64_t bytes);
  // Completes the temporary file and lets go of its descriptor (its bytes
  // start on their way to the disk; commit waits for them); Error when any
  // write failed. Nothing can be written after it.
  void close();
  // close(), then puts the file in place of the target; Error when either
  // fails, the target then being unchanged. What earlier saves of the target
  // left when they ended is removed first (see CommitAll).
  void commit();

  // The file that commit() replaces (the link resolved).
  const std::filesystem::path& target() const;
  // What tells the new file, once closed (a file moved whole: nothing).
  const FileIdentity& identity() const;

  // Error when writes to `stream` failed: for the stream() of an AtomicFile
  // "cannot write the <what> <target>: <why>", for another `otherwise`. For
  // writers into any stream, so that a full disk is named with its file.
  static void CheckWritten(const std::ostream& stream, const char* otherwise);

  // Puts a set of files in place together: every file is completed and
  // flushed to the disk first (side by side), and only when all are complete
  // are they renamed over their targets, each folder flushed once after.
  // Before the renames, what stands at each target gets a second, hidden
  // name beside it (".<name>.<pid>.<n>.old"; a copy where the file system has
  // no hard links), dropped once all are in place. Any failure leaves every
  // target as it was: one before the renames changes nothing, and one during
  // them (a rename, a folder's flush) puts back, last first, what was
  // renamed, the new files taking their temporary names again (a second
  // CommitAll may try again). Should a target not be put back either, the
  // Error names it and where its old file lies.
  //
  // A process that ends between the renames (killed, a power loss) cannot
  // undo them itself, so a set of two or more files is recorded first: a
  // hidden record ".<name>.<pid>.<n>.set" in each folder the set touches (a
  // target's, or that of a file moved into place), naming every file of the
  // set with the size and checksum of its new file, written whole under a
  // temporary name and then given its name, and flushed to the disk before
  // the first rename. The record in the first folder decides: once every file
  // is in place it is renamed ".<name>.<pid>.<n>.end", and from that one
  // rename on the set is new for every reader. Then the records go (that one
  // last) and the second names. A record found still ".set" whose folders'
  // locks are free marks a set whose save ended before that rename: the next
  // reader of one of its files (PutBackInterrupted) or the next CommitAll or
  // commit() onto one of its targets puts the whole set back as it was
  // before, every folder of it, recognising each file by what it holds (so a
  // folder copied or moved elsewhere is put back as in place). A file that
  // cannot be recognised (neither the new one nor the one it replaced) stops
  // the put-back before it changes anything, with an Error naming the record
  // and the old files it keeps. A set found ".end" is whole and new: what its
  // save left is removed. A record written by a save that held no lock of a
  // folder of its set says so, and cannot be judged: it is refused, never put
  // back. So a set is seen old or new, never mixed, never new and then old,
  // and nothing of the old set goes before the new one is whole. Before its
  // renames, a save also removes what ended saves of its targets left
  // (".<target>.<pid>.<n>.tmp" and ".old" that no record names); any other
  // hidden file stays.
  static void CommitAll(std::initializer_list<AtomicFile*> files);
  static void CommitAll(const std::vector<AtomicFile*>& files);

  // For readers of files: makes sure that no set whose save has not ended
  // whole holds `path` (a file), or any file in `path` (a folder). A set
  // whose save ended part-way is put back (or, past its decision, cleared
  // forward), as CommitAll describes; for a set whose save is still putting
  // its files in place the reader waits a few seconds for it to end. Error
  // naming `what`, the path and the record when that save is still running
  // then, when whether it runs cannot be told (a save or a file system
  // without locks), or when the set cannot be put back (a folder that cannot
  // be written, a file that cannot be recognised), or when `path` holds a
  // NUL byte. True when a record holding `path` was found and dealt with,
  // false when none was (a folder that cannot be listed has none) or when
  // each found is of a set in place left as it is (read from a path that
  // does not reach every folder of the set).
  static bool PutBackInterrupted(const std::filesystem::path& path, const std::string& what);

 private:
  // close(), then the rename, without flushing the folder.
  void rename();
  // The temporary file flushed to the disk (once).
  void sync();
  // Undoes rename(): the target gets back what `aside` (keepAside's second
  // name) holds, or is removed when `aside` is empty; the new file gets its
  // temporary name back. 0, or the errno of the rename that failed.
  int putBack(const std::filesystem::path& aside);

  struct Impl;
  explicit AtomicFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The locks of the folders of the files a save will write or move (their
// targets, resolved as AtomicFile resolves them), taken together in the
// order of their device and inode before it writes anything, and held while this
// object lives: the AtomicFiles of the save share them. A save that writes
// in several folders takes them so, and waits for a save of the same
// folders to end before it begins. Error naming `what` and a file when a
// folder is held by a save out of order that did not end within a few
// seconds.
class SaveLocks {
 public:
  SaveLocks(const std::vector<std::filesystem::path>& files, const std::string& what);
  ~SaveLocks();
  SaveLocks(const SaveLocks&) = delete;
  SaveLocks& operator=(const SaveLocks&) = delete;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> folders_;  // device and inode of each folder held
};

}  // namespace orvane
