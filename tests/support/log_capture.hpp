#pragma once
// Captures what velora loggers emit for the lifetime of the object, so a test can assert that a
// warning (or any other record) was logged. Everything down to trace is captured; the previous
// level is restored and the sink detached on destruction.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace velora::testing {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string logger_name;
  std::string message;  // the rendered message alone, without level or logger name
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Whether a record of exactly `level` has `substring` in its message.
  bool contains(spdlog::level::level_enum level, std::string_view substring) const;
  std::size_t count(spdlog::level::level_enum level) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace velora::testing
