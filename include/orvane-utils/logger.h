// Named loggers writing through shared sinks (a file, or nowhere).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}  // namespace sinks
}  // namespace spdlog

namespace orvane {

enum class LogLevel : int32_t { TRACE = 0, DEBUG, INFO, WARN, ERROR, CRITICAL, OFF };
enum class LogColor : int32_t { DEFAULT = 0, RED, GREEN, YELLOW, BLUE, MAGENTA, CYAN, WHITE };

// Where log lines go. Copies share the destination.
class BasicSink {
 public:
  virtual ~BasicSink();
  // Colours only matter to terminal sinks; file and null sinks ignore them.
  virtual void setColor(LogLevel level, LogColor color);

  const std::shared_ptr<spdlog::sinks::sink>& impl() const { return impl_; }

 protected:
  BasicSink() = default;
  std::shared_ptr<spdlog::sinks::sink> impl_;
};

// Appends to a file, opened (and created) when the sink is made; Error naming
// the file when it cannot be opened, or, before anything is created, when its
// path holds a NUL byte (CheckPathHoldsNoNul).
class FileSink : public BasicSink {
 public:
  explicit FileSink(const std::filesystem::path& file);
  ~FileSink() override;
};

// Discards every line.
class NullSink : public BasicSink {
 public:
  NullSink();
  ~NullSink() override;
};

// A named logger. Each line is written (and flushed) as it comes, one line
// per call, without decoration. Copies share the sink.
class Logger {
 public:
  Logger();  // writes nowhere
  Logger(const std::string& name, const BasicSink& sink);

  const std::string& name() const { return name_; }
  void write(const std::string& line) const;
  void flush() const;

 private:
  std::string name_;
  int32_t level_ = static_cast<int32_t>(LogLevel::INFO);
  std::shared_ptr<spdlog::logger> impl_;
};

}  // namespace orvane
