// Seams in AtomicFile for the C++ tests: they make the threads that flush a
// set of files fail to start, as when the system has none to give, and the
// renames that put files in place fail, as on a failing disk. No library code
// calls them.
#pragma once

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

}  // namespace detail
}  // namespace orvane
