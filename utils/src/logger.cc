/*
 * Wraps spdlog. Each sink holds a shared spdlog sink, and a Logger built on one writes every line
 * at info level as bare message text, flushing after each line.
 */
#include "orvane-utils/logger.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>

#include "orvane-utils/files.h"
#include "orvane-utils/logging.h"

namespace orvane {

BasicSink::~BasicSink() = default;
void BasicSink::setColor(LogLevel, LogColor) {}

FileSink::FileSink(const std::filesystem::path& file) {
  CheckPathHoldsNoNul(file.string(), "cannot open the log file");
  try {
    // false opens the file without truncating it, so existing content is kept. An spdlog open
    // failure is rethrown as a library error naming the file.
    impl_ = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
  } catch (const spdlog::spdlog_ex& e) {
    ORVANE_THROW("cannot open the log file {}: {}", file.string(), e.what());
  }
  impl_->set_pattern("%v");
}
FileSink::~FileSink() = default;

NullSink::NullSink() { impl_ = std::make_shared<spdlog::sinks::null_sink_mt>(); }
NullSink::~NullSink() = default;

// The default logger discards everything it is given.
Logger::Logger() : Logger("", NullSink()) {}

Logger::Logger(const std::string& name, const BasicSink& sink)
    : name_(name), impl_(std::make_shared<spdlog::logger>(name, sink.impl())) {
  impl_->set_level(spdlog::level::info);
  impl_->flush_on(spdlog::level::info);
}

void Logger::write(const std::string& line) const { impl_->info(line); }
void Logger::flush() const { impl_->flush(); }

}  // namespace orvane
