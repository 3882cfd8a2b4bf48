// Error types and the per-thread report entry behind every check of the tool chain.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

// The tool chain's error. what() is exactly the report text; where the report
// came from is kept beside it.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string file = {}, int32_t line = 0,
                 int32_t code = 0);
  ~Error() override;

  // The report without its check line ("Check failed: ..."), where it has
  // one: what the check says of the failure.
  std::string message() const;
  const std::string& file() const noexcept { return file_; }
  int32_t line() const noexcept { return line_; }
  int32_t code() const noexcept { return code_; }

 private:
  std::string file_;
  int32_t line_;
  int32_t code_;
};

// An invariant of the tool chain itself was broken (not the caller's input).
class InternalError : public Error {
 public:
  using Error::Error;
  ~InternalError() override;
};

namespace detail {
namespace LogExcept {

// One report entry per thread. A report is init(), then text appended to
// `stream`, then finalize(), which raises.
struct Entry {
  std::ostringstream stream;
  std::string file;
  int32_t line = 0;
  int32_t code = 0;
  int64_t internal = 0;  // non-zero: finalize raises InternalError

  void init(const char* file, int32_t line, int32_t code);
  // Always raises the report as an error; declared to return one so callers
  // may also construct it by hand.
  Error finalize();
};

}  // namespace LogExcept

// The calling thread's entry, built on first use.
LogExcept::Entry& threadLogEntry();
// Whether the calling thread's entry has been built (for tests).
bool threadLogEntryBuilt();

// Codes passed when a report is opened.
constexpr int32_t kCodeZemi = 1;

[[noreturn]] void finishReport(LogExcept::Entry& entry);

inline LogExcept::Entry& openReport(const char* file, int32_t line, int32_t code,
                                    const char* check_line) {
  LogExcept::Entry& entry = threadLogEntry();
  entry.init(file, line, code);
  if (check_line != nullptr) entry.stream << check_line << '\n';
  return entry;
}

[[noreturn]] inline void report(const char* file, int32_t line, int32_t code,
                                const char* check_line) {
  finishReport(openReport(file, line, code, check_line));
}

template <typename... Args>
[[noreturn]] void report(const char* file, int32_t line, int32_t code, const char* check_line,
                         fmt::format_string<Args...> format, Args&&... args) {
  LogExcept::Entry& entry = openReport(file, line, code, check_line);
  entry.stream << fmt::format(format, std::forward<Args>(args)...);
  finishReport(entry);
}

template <typename... Args>
[[noreturn]] void reportInternal(const char* file, int32_t line, const char* check_line,
                                 fmt::format_string<Args...> format, Args&&... args) {
  LogExcept::Entry& entry = openReport(file, line, kCodeZemi, check_line);
  entry.internal = 1;
  entry.stream << fmt::format(format, std::forward<Args>(args)...);
  finishReport(entry);
}

}  // namespace detail
}  // namespace orvane

#ifndef ORVANE_REPORT_CODE
#define ORVANE_REPORT_CODE ::orvane::detail::kCodeZemi
#endif

// Check with the standard check line "Check failed: (cond) is false" and an
// optional fmt message.
#define ORVANE_CHECK(cond, ...)                                                         \
  do {                                                                                  \
    if (!(cond))                                                                        \
      ::orvane::detail::report(__FILE__, __LINE__, ORVANE_REPORT_CODE,                  \
                               "Check failed: (" #cond ") is false", ##__VA_ARGS__);    \
  } while (0)

// The same with an explicit report code.
#define ORVANE_CHECK_CODE(code, cond, ...)                                              \
  do {                                                                                  \
    if (!(cond))                                                                        \
      ::orvane::detail::report(__FILE__, __LINE__, (code),                              \
                               "Check failed: (" #cond ") is false", ##__VA_ARGS__);    \
  } while (0)

// A check whose check line is written out by hand.
#define ORVANE_CHECK_LINE(cond, check_line, ...)                                        \
  do {                                                                                  \
    if (!(cond))                                                                        \
      ::orvane::detail::report(__FILE__, __LINE__, ORVANE_REPORT_CODE, check_line,      \
                               ##__VA_ARGS__);                                          \
  } while (0)

// A plain report without a check line, for a failure already detected.
#define ORVANE_THROW(...) \
  ::orvane::detail::report(__FILE__, __LINE__, ORVANE_REPORT_CODE, nullptr, __VA_ARGS__)

#define ORVANE_THROW_CODE(code, ...) \
  ::orvane::detail::report(__FILE__, __LINE__, (code), nullptr, __VA_ARGS__)

// A broken invariant of the tool chain: raises InternalError.
#define ORVANE_INTERNAL_CHECK(cond, ...)                                                 \
  do {                                                                                   \
    if (!(cond))                                                                         \
      ::orvane::detail::reportInternal(__FILE__, __LINE__,                               \
                                       "Check failed: (" #cond ") is false", __VA_ARGS__); \
  } while (0)
