#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "velora/core/cleanup.hpp"

namespace velora {
namespace {

TEST(RunThenCleanUp, CleansUpOnEveryPathAndReportsTheBodysError) {
  std::vector<std::string> steps;
  const auto clean = [&] { steps.push_back("clean"); };
  const auto failing_clean = [&] {
    steps.push_back("clean");
    throw std::runtime_error("cleanup failed");
  };

  // Success: the body's value comes back, the cleanup ran once.
  EXPECT_EQ(run_then_clean_up([&] { steps.push_back("body"); return 42; }, clean), 42);
  EXPECT_EQ(steps, (std::vector<std::string>{"body", "clean"}));

  // The body fails: the cleanup runs once and the body's error reaches the caller, even when the
  // cleanup fails too.
  for (const bool cleanup_fails : {false, true}) {
    steps.clear();
    try {
      if (cleanup_fails) run_then_clean_up([] { throw std::logic_error("body failed"); }, failing_clean);
      else run_then_clean_up([] { throw std::logic_error("body failed"); }, clean);
      FAIL() << "no error";
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), "body failed");
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"clean"})) << cleanup_fails;
  }

  // The body succeeds and the cleanup fails: the cleanup's error is reported, once.
  steps.clear();
  EXPECT_THROW(run_then_clean_up([&] { steps.push_back("body"); }, failing_clean), std::runtime_error);
  EXPECT_EQ(steps, (std::vector<std::string>{"body", "clean"}));
}

}  // namespace
}  // namespace velora
