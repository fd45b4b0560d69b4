#include <gtest/gtest.h>

#include "velora/core/errors.hpp"

namespace velora {
namespace {

TEST(Errors, ChainedCauseIsKeptAndDescribed) {
  try {
    try {
      throw DuckDBError("Catalog Error: Table with name x does not exist!");
    } catch (const std::exception&) {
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

TEST(Errors, KindsAreDistinctAndShareTheBase) {
  EXPECT_THROW(throw ValueError("v"), Error);
  EXPECT_THROW(throw KeyError("k"), Error);
  EXPECT_STREQ(TypeError("t").kind(), "TypeError");
  EXPECT_EQ(cause_of(ValueError("plain")), nullptr);
}

}  // namespace
}  // namespace velora
