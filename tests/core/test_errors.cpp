/*
 * Checks how errors are linked to their causes, put into words and classified. The tests throw one
 * error, catch it and throw a second from inside the handler, so that the first becomes the cause
 * of the second. The chain is then read back with cause_of, describe_error and is_out_of_memory.
 */
#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "velora/core/errors.hpp"

namespace velora {
namespace {

TEST(Errors, ChainedCauseIsKeptAndDescribed) {
  try {
    try {
      throw DuckDBError("Catalog Error: Table with name x does not exist!");
    } catch (const std::exception&) {
      // Takes the new error alone: the cause is the exception being handled, so the call has to
      // stay inside this catch block.
      throw_chained(RuntimeError("Failed to load"));
    }
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.kind(), "RuntimeError");
    ASSERT_NE(cause_of(error), nullptr);
    EXPECT_EQ(describe_error(error),
              "Failed to load\ncaused by: Catalog Error: Table with name x does not exist!");
    return;
  }
  FAIL() << "no RuntimeError";
}

// A parse error quotes the parser's error whole and keeps it as its cause: described once.
TEST(Errors, ACauseQuotedWholeIsDescribedOnce) {
  try {
    try {
      throw DuckDBError("yaml-cpp: error at line 4, column 1: the key 'a' is repeated");
    } catch (const std::exception& cause) {
      throw_chained(ValueError(std::string("Failed to parse YAML configuration: c.yml: ") + cause.what()));
    }
  } catch (const ValueError& error) {
    EXPECT_EQ(describe_error(error),
              "Failed to parse YAML configuration: c.yml: yaml-cpp: error at line 4, column 1: the key 'a' is repeated");
  }
}

TEST(Errors, KindsAreDistinctAndShareTheBase) {
  EXPECT_THROW(throw ValueError("v"), Error);
  EXPECT_THROW(throw KeyError("k"), Error);
  EXPECT_STREQ(TypeError("t").kind(), "TypeError");
  // An error made outside a handler has no cause, and cause_of says so with null.
  EXPECT_EQ(cause_of(ValueError("plain")), nullptr);
}

// Running out of memory is told apart wherever it sits in a chain of causes, so that no step
// reports it as an error of its own kind.
TEST(Errors, RunningOutOfMemoryIsFoundInTheChain) {
  const auto chained = [](const DuckDBError& cause, const RuntimeError& outer) -> std::exception_ptr {
    try {
      try {
        throw cause;
      } catch (const std::exception&) {
        // The thrown object is both a RuntimeError and a std::nested_exception that holds the
        // DuckDBError, which lets a search walk inwards.
        std::throw_with_nested(outer);
      }
    } catch (...) {
      // The pointer keeps the whole chain alive after both handlers have ended, so it can sit in
      // the table below.
      return std::current_exception();
    }
  };
  const DuckDBError duckdb("Out of Memory Error: could not allocate block of size 30.5 MiB (1.3 MiB/7.6 MiB used)");
  // DuckDBError appears with both answers, so its type settles nothing and the message must: "Out
  // of Memory Error" counts, "Conversion Error" does not.
  const std::vector<std::pair<std::exception_ptr, bool>> cases = {
      {std::make_exception_ptr(duckdb), true},
      {std::make_exception_ptr(std::bad_alloc()), true},
      {std::make_exception_ptr(OutOfMemoryError("Out of memory in staging", "staging")), true},
      {chained(duckdb, RuntimeError("Failed to execute DuckDB query")), true},
      {std::make_exception_ptr(DuckDBError("Conversion Error: could not convert string 'x' to INT64")), false},
      {chained(DuckDBError("Catalog Error: no table"), RuntimeError("Failed to load")), false},
  };
  for (const auto& [error, out_of_memory] : cases) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& caught) {
      EXPECT_EQ(is_out_of_memory(caught), out_of_memory) << caught.what();
    }
  }
  const OutOfMemoryError error("Out of memory in the metrics step", "the metrics step");
  EXPECT_STREQ(error.kind(), "OutOfMemoryError");
  EXPECT_EQ(error.step(), "the metrics step");
  EXPECT_THROW(throw error, RuntimeError);
}

}  // namespace
}  // namespace velora
