// Seams in AtomicFile for the C++ tests: they make the threads that help
// flush a set of files fail to start, as when the system has none to give, the
// flushes of files and the renames that put them in place fail, as on a
// failing disk, a process stop at each step of putting a set in place, as a
// killed save does, the brief waits for a folder's lock shorter, and every
// folder one of a file system without locks; and the judgement of file
// systems by their type. No library code calls the seams.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvane {
namespace detail {

// The next `starts` threads CommitAll asks for start; every later one fails
// (std::system_error). A negative count lets every thread start (the default).
void FailCommitThreadsAfter(int64_t starts);

// The next `renames` renames of a file into place (commit, CommitAll) succeed;
// every later one fails (EIO). A negative count lets every rename through
// (the default). Putting back what a failed CommitAll renamed is not counted.
void FailRenamesAfter(int64_t renames);

// The next `flushes` flushes of a file written (commit, CommitAll: its
// fsync) succeed; every later one fails (EIO). A negative count lets every
// flush through (the default).
void FailFlushesAfter(int64_t flushes);

// The steps of CommitAll at which the hook below is called.
enum class CommitStep {
  kWritten,     // every file written and closed, before any is flushed to the disk
  kClosed,      // every file complete and flushed, before anything else
  kKeptAside,   // what stands at the targets kept aside, before the set is recorded
  kRenaming,    // before the rename of the set's file `index` (in the set's order)
  kRenamed,     // every file in place, before the deciding record is renamed (the set is in place)
  kCommitted,   // the set in place, before its records are removed
  kDropping,    // before the record `index` is removed (the deciding one, 0, last)
  kUnrecorded,  // the records removed, before what was kept aside is dropped
};

// Calls `hook` at every step of every CommitAll, on the committing thread;
// null (the default) calls nothing.
void SetCommitHook(void (*hook)(CommitStep step, size_t index));

// How long a brief wait for a folder's lock lasts (a reader of a set being
// put in place, a save taking a folder out of order); 5 s by default.
void SetBriefWait(std::chrono::milliseconds wait);

// Every folder counts as one on a file system without locks (true), or as
// its file system says (false, the default).
void PretendNoLocks(bool none);

// Whether a file system of the type fstatfs reports (f_type) counts as one
// without locks: one shared between machines, or one whose locks a user
// program decides.
bool KeepsNoLocks(uint32_t type);

}  // namespace detail
}  // namespace orvane
