#include "velora/core/logging.hpp"

#include <map>
#include <mutex>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace velora {
namespace {

// The one piece of global mutable state in the library. Each logger owns a single sink, the shared
// distributing sink: adding or removing a sink there is seen by all loggers at once, and the
// distributing sink's own lock makes that safe while other threads are logging.
class LoggerRegistry {
 public:
  LoggerRegistry() : fanout_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    auto stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    stderr_sink->set_pattern("[%l] %n: %v");
    fanout_->add_sink(std::move(stderr_sink));
  }

  std::shared_ptr<spdlog::logger> get(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = loggers_.find(name);
    if (found != loggers_.end()) return found->second;
    auto logger = std::make_shared<spdlog::logger>(name, fanout_);
    logger->set_level(level_);
    loggers_.emplace(name, logger);
    return logger;
  }

  void add_sink(spdlog::sink_ptr sink) { fanout_->add_sink(std::move(sink)); }
  void remove_sink(const spdlog::sink_ptr& sink) { fanout_->remove_sink(sink); }

  void set_level(spdlog::level::level_enum level) {
    std::lock_guard lock(mutex_);
    level_ = level;
    for (auto& [name, logger] : loggers_) logger->set_level(level);
  }

  spdlog::level::level_enum level() {
    std::lock_guard lock(mutex_);
    return level_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout_;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
  spdlog::level::level_enum level_ = spdlog::level::warn;
};

LoggerRegistry& registry() {
  static LoggerRegistry instance;
  return instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) { return registry().get(name); }

void add_sink(spdlog::sink_ptr sink) { registry().add_sink(std::move(sink)); }

void remove_sink(const spdlog::sink_ptr& sink) { registry().remove_sink(sink); }

void set_log_level(spdlog::level::level_enum level) { registry().set_level(level); }

spdlog::level::level_enum log_level() { return registry().level(); }

}  // namespace velora
