/*
 * Checks named loggers that share one level and one set of sinks. LogCapture does the observing in
 * many tests: while it lives it records what the loggers emit, its start sets the level to trace,
 * and its end puts the earlier level back. Since the level is shared, a test that sets it outside
 * a capture has to restore it by hand, or later tests would run at the wrong level.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "support/log_capture.hpp"
#include "velora/core/logging.hpp"

namespace velora {
namespace {

using spdlog::level::level_enum;
using testing::LogCapture;

TEST(Logging, SameNameGivesTheSameLoggerAtTheCurrentLevel) {
  auto first = get_logger("velora.test.same");
  EXPECT_EQ(first, get_logger("velora.test.same"));
  EXPECT_NE(first, get_logger("velora.test.other"));
  EXPECT_EQ(first->name(), "velora.test.same");
  EXPECT_EQ(first->level(), log_level());
}

TEST(Logging, CaptureRecordsLevelLoggerAndMessageAsGiven) {
  LogCapture capture;
  auto logger = get_logger("velora.test.capture");
  logger->debug("debug {}", 1);
  // A lone string is taken as the message, not as a format, so its braces stay as they are.
  logger->warn(std::string("literal {braces} kept"));
  logger->error("n = {}", 42);

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, level_enum::debug);
  EXPECT_EQ(records[0].message, "debug 1");
  EXPECT_EQ(records[1].logger_name, "velora.test.capture");
  EXPECT_EQ(records[1].message, "literal {braces} kept");
  EXPECT_TRUE(capture.contains(level_enum::err, "n = 42"));
  EXPECT_FALSE(capture.contains(level_enum::warn, "n = 42"));  // level must match too
  EXPECT_EQ(capture.count(level_enum::warn), 1u);

  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST(Logging, LevelAppliesToExistingAndFutureLoggers) {
  LogCapture capture;
  auto existing = get_logger("velora.test.level.existing");
  // Has to come after the capture, whose start sets the level to trace. No restoring is needed
  // here, as the capture does that when it ends.
  set_log_level(level_enum::err);
  auto future = get_logger("velora.test.level.future");
  for (const auto& logger : {existing, future}) {
    logger->warn("dropped");
    logger->error("kept by {}", logger->name());
  }
  EXPECT_EQ(capture.count(level_enum::warn), 0u);
  EXPECT_TRUE(capture.contains(level_enum::err, "kept by velora.test.level.existing"));
  EXPECT_TRUE(capture.contains(level_enum::err, "kept by velora.test.level.future"));
}

TEST(Logging, NestedCapturesDetachInTurn) {
  auto logger = get_logger("velora.test.nested");
  LogCapture outer;
  {
    LogCapture inner;
    EXPECT_EQ(log_level(), level_enum::trace);
    EXPECT_EQ(logger->level(), level_enum::trace);
    logger->info("seen by both");
    EXPECT_TRUE(inner.contains(level_enum::info, "seen by both"));
  }
  logger->info("seen by outer only");
  EXPECT_TRUE(outer.contains(level_enum::info, "seen by both"));
  EXPECT_TRUE(outer.contains(level_enum::info, "seen by outer only"));
  EXPECT_EQ(log_level(), level_enum::trace);  // the outer capture's level is back
}

TEST(Logging, CaptureEndRestoresPreviousLevel) {
  auto logger = get_logger("velora.test.restore");
  const level_enum before = log_level();
  set_log_level(level_enum::critical);
  { LogCapture capture; }
  EXPECT_EQ(log_level(), level_enum::critical);
  EXPECT_EQ(logger->level(), level_enum::critical);
  set_log_level(before);
}

TEST(Logging, AddedSinkReachesEveryLoggerUntilRemoved) {
  std::ostringstream stream;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
  // Name and message alone, with no time, so that the whole output can be compared as one text.
  sink->set_pattern("%n|%v");
  auto existing = get_logger("velora.test.sink.existing");
  const level_enum before = log_level();
  set_log_level(level_enum::warn);

  add_sink(sink);
  existing->warn("one");
  get_logger("velora.test.sink.future")->warn("two");
  remove_sink(sink);
  existing->warn("after removal");
  remove_sink(sink);  // removing a detached sink is harmless

  set_log_level(before);
  EXPECT_EQ(stream.str(), "velora.test.sink.existing|one\nvelora.test.sink.future|two\n");
}

TEST(Logging, ConcurrentUseLosesNoRecord) {
  LogCapture capture;
  constexpr int THREADS = 8;
  constexpr int MESSAGES = 200;
  std::atomic<bool> stop{false};
  // Sized up front so that each worker writes its own element and no lock is needed.
  std::vector<std::shared_ptr<spdlog::logger>> seen(THREADS);

  // A thread that keeps attaching and detaching an extra sink while the others log.
  std::thread churn([&] {
    std::ostringstream sink_output;
    auto extra = std::make_shared<spdlog::sinks::ostream_sink_mt>(sink_output);
    // Each round ends with the sink removed, so it is not left attached when its stream goes away
    // with this thread.
    while (!stop) {
      add_sink(extra);
      remove_sink(extra);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; ++t) {
    workers.emplace_back([t, &seen] {
      for (int i = 0; i < MESSAGES; ++i) {
        // Fetched anew for each message, so that the 8 threads race to create and look up the same
        // 4 names.
        auto logger = get_logger("velora.test.concurrent." + std::to_string(i % 4));
        if (i == 0) seen[static_cast<std::size_t>(t)] = get_logger("velora.test.concurrent.0");
        logger->info("message {} {}", t, i);
      }
    });
  }
  // Workers are joined before stop is set, so the sinks keep changing for as long as anyone logs.
  for (auto& worker : workers) worker.join();
  stop = true;
  churn.join();

  // 8 threads times 200 messages make 1600 records, none lost or doubled.
  EXPECT_EQ(capture.count(level_enum::info), static_cast<std::size_t>(THREADS * MESSAGES));
  // Racing first calls must end with one logger per name, not one per thread.
  for (const auto& logger : seen) EXPECT_EQ(logger, seen.front());
}

}  // namespace
}  // namespace velora
