// File sources whose paths look like patterns.

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"

#include "support/temp_dir.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/io/input_source.hpp"

namespace velora::io {
namespace {

using testing_support::error_of;
using testing_support::TempDir;

int64_t count(Connection& con, const std::string& sql) { return std::get<int64_t>(con.query_value(sql)); }

// A file source reads the one file its path names, whatever characters the path holds.
TEST(FileSourcePath, NamesExactlyOneFile) {
  for (const std::string extension : {"csv", "parquet"}) {
    SCOPED_TRACE(extension);
    TempDir dir;
    const auto file = [&](const std::string& name) { return dir.path() / (name + "." + extension); };
    Connection scratch = connect_in_memory();
    const auto write = [&](const std::filesystem::path& path, const std::string& tag) {
      std::filesystem::create_directories(path.parent_path());
      scratch.execute("COPY (SELECT '" + tag + "' AS tag) TO " + sql::quote_literal(path.string()) +
                      (extension == "csv" ? " (FORMAT CSV, HEADER)" : " (FORMAT PARQUET)"));
    };
    for (const std::string name : {"a", "[a]", "ab", "ac", "a?", "a*", "bc", "[!a]", "e\\f"}) write(file(name), name);
    write(dir.path() / "d1" / ("x." + extension), "d1");
    write(dir.path() / "d[1]" / ("x." + extension), "d[1]");

    const auto source = [&](const std::filesystem::path& path) {
      return extension == "csv" ? InputSource::from_csv(path) : InputSource::from_parquet(path);
    };
    const std::pair<std::filesystem::path, const char*> exact[] = {
        {file("[a]"), "[a]"}, {file("a?"), "a?"}, {file("a*"), "a*"}, {file("[!a]"), "[!a]"}, {file("e\\f"), "e\\f"},
        {dir.path() / "d[1]" / ("x." + extension), "d[1]"}};
    for (const auto& [path, tag] : exact) {
      Connection con = connect_in_memory();
      source(path).load_into(con, "t");
      EXPECT_EQ(count(con, "SELECT count(*) FROM t"), 1) << path;
      EXPECT_EQ(std::get<std::string>(con.query_value("SELECT tag FROM t")), tag) << path;
    }
    // No file of that name: not found, though the name read as a pattern would match others.
    for (const std::string pattern : {"b?", "b*", "[b]c", "[!x]c"}) {
      Connection con = connect_in_memory();
      EXPECT_EQ(error_of([&] { source(file(pattern)).load_into(con, "t"); }),
                "File not found: " + file(pattern).string());
      EXPECT_THROW(source(file(pattern)).load_into(con, "t"), FileNotFoundError);
    }
    // DuckDB splits a path at backslashes too, so no pattern names this file: refused, not misread.
    write(file("e\\[f]"), "e\\[f]");
    Connection con = connect_in_memory();
    EXPECT_EQ(error_of([&] { source(file("e\\[f]")).load_into(con, "t"); }),
              "Cannot read '" + file("e\\[f]").string() +
                  "': a path holding a backslash and one of *, ? or [ cannot name a single file");
  }
}

}  // namespace
}  // namespace velora::io
