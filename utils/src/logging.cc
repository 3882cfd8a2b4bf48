/*
 * Error carries the source file, line and code beside the message. Each thread lazily owns one
 * report Entry whose stream collects text: init resets it, and finalize throws it as an
 * InternalError or an Error.
 */
#include "orvane-utils/logging.h"

#include <memory>

namespace orvane {

Error::Error(const std::string& message, std::string file, int32_t line, int32_t code)
    : std::runtime_error(message), file_(std::move(file)), line_(line), code_(code) {}
Error::~Error() = default;

std::string Error::message() const {
  const std::string text = what();
  const std::size_t newline = text.find('\n');
  // For text that starts with "Check failed" and has a line break, drops the first line and keeps
  // the rest.
  if (newline != std::string::npos && text.rfind("Check failed", 0) == 0) return text.substr(newline + 1);
  return text;
}
InternalError::~InternalError() = default;

namespace detail {
namespace {
thread_local std::unique_ptr<LogExcept::Entry> t_entry;
}  // namespace

LogExcept::Entry& threadLogEntry() {
  if (!t_entry) t_entry = std::make_unique<LogExcept::Entry>();
  return *t_entry;
}

// Tells whether this thread's entry exists, without creating it.
bool threadLogEntryBuilt() { return static_cast<bool>(t_entry); }

namespace LogExcept {

void Entry::init(const char* file_name, int32_t line_no, int32_t report_code) {
  stream.str(std::string());
  stream.clear();
  file = file_name != nullptr ? file_name : "";
  line = line_no;
  code = report_code;
  internal = 0;
}

Error Entry::finalize() {
  std::string text = stream.str();
  // Emptying the stream before throwing leaves the entry ready for reuse.
  stream.str(std::string());
  if (internal != 0) {
    internal = 0;
    throw InternalError(text, file, line, code);
  }
  throw Error(text, file, line, code);
}

}  // namespace LogExcept

void finishReport(LogExcept::Entry& entry) {
  throw entry.finalize();  // finalize raises; this only keeps the contract [[noreturn]]
}

}  // namespace detail
}  // namespace orvane
