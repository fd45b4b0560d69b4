/*
 * Checks that a temporary directory is unique, open to its owner alone and deleted with its
 * contents at scope end, and that uuid4 gives distinct version 4 ids.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "velora/core/temp_directory.hpp"
#include "velora/core/uuid.hpp"

namespace velora {
namespace {

namespace fs = std::filesystem;

TEST(TemporaryDirectory, IsPrivateAndGoesWithItsContents) {
  fs::path kept;
  {
    TemporaryDirectory directory;
    kept = directory.path();
    EXPECT_EQ(kept.parent_path(), fs::temp_directory_path());
    ASSERT_TRUE(fs::is_directory(kept));
    EXPECT_TRUE(fs::is_empty(kept));
    // Masking with perms::all leaves the rwx bits, so an inherited setgid bit does not matter.
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
    TemporaryDirectory other;
    EXPECT_NE(other.path(), kept);
    fs::create_directory(kept / "sub");
    std::ofstream(kept / "sub" / "file.parquet") << "data";
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Uuid4, IsRandomVersionFourText) {
  // The fixed 4 is the version; [89ab] holds the variant bits, binary 10xx.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = uuid4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace velora
