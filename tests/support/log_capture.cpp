/*
 * Records pass from the loggers through a sink shared with them into a mutex-guarded vector, and
 * the queries work on copies of that vector, so threads may keep logging meanwhile.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "velora/core/logging.hpp"

namespace velora::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  // base_sink holds mutex_ while calling these.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message's name and payload are views valid only during this call, so both are copied
    // into owned strings.
    records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

// The old level is read in the initializer list, before the body overwrites it with trace.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_level_(log_level()) {
  sink_->set_level(spdlog::level::trace);
  add_sink(sink_);
  set_log_level(spdlog::level::trace);
}

// Nested captures must end in reverse order: if the outer saved info and the inner trace, ending
// the outer first leaves the level at trace.
LogCapture::~LogCapture() {
  set_log_level(previous_level_);
  remove_sink(sink_);
}

std::vector<LogRecord> LogCapture::records() const { return sink_->records(); }

// An empty substring matches any record of that level.
bool LogCapture::contains(spdlog::level::level_enum level, std::string_view substring) const {
  auto all = records();
  return std::any_of(all.begin(), all.end(), [&](const LogRecord& record) {
    return record.level == level && record.message.find(substring) != std::string::npos;
  });
}

std::size_t LogCapture::count(spdlog::level::level_enum level) const {
  auto all = records();
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const LogRecord& record) { return record.level == level; }));
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace velora::testing
