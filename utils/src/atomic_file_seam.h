// A seam in AtomicFile::CommitAll for the C++ tests: it makes the threads
// that flush a set of files fail to start, as when the system has none to
// give. No library code calls it.
#pragma once

#include <cstdint>

namespace orvane {
namespace detail {

// The next `starts` threads CommitAll asks for start; every later one fails
// (std::system_error). A negative count lets every thread start (the default).
void FailCommitThreadsAfter(int64_t starts);

}  // namespace detail
}  // namespace orvane
