#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/frame_rows.hpp"
#include "velora/core/errors.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/row_key.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::transform {
namespace {

using testing_support::rows_of;

// The key function must give exactly the value of the SQL form, for NULLs, empty and multi-byte
// texts, values that look like the framing, non-text columns and keys of several blocks, over
// more rows than one chunk.
TEST(RowKey, SameValueAsTheSqlHashExpression) {
  Connection con = io::connect_in_memory();
  ensure_row_key_function(con);
  ensure_row_key_function(con);  // a second call finds it
  con.execute(
      "CREATE TABLE t AS SELECT i, "
      "CASE i % 6 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN 'naïve ĉol|' || i WHEN 3 THEN '3:a|~' "
      "  WHEN 4 THEN repeat('x', CAST(i % 150 AS INTEGER)) ELSE 'C' || i END AS id, "
      "CASE WHEN i % 5 = 0 THEN NULL ELSE DATE '2024-01-01' + CAST(i % 400 AS INTEGER) END AS day, "
      "CASE WHEN i % 3 = 0 THEN NULL ELSE i * 0.5 END AS amount "
      "FROM range(5000) r(i)");
  const std::vector<std::string> columns = {"id", "day", "amount", "'constant'"};
  const auto mismatches = rows_of(con, "SELECT COUNT(*) FROM (SELECT " + build_row_key_expr(columns, "fast") + ", " +
                                           build_deterministic_hash_expr(columns, "plain", "sha256") +
                                           " FROM t) WHERE fast IS DISTINCT FROM plain");
  EXPECT_EQ(mismatches, (std::vector<std::string>{"0"}));

  EXPECT_EQ(rows_of(con, "SELECT " + build_row_key_expr({"NULL"}, "k") + ", " +
                             build_deterministic_hash_expr({"NULL"}, "p", "sha256")),
            rows_of(con, "SELECT " + build_deterministic_hash_expr({"NULL"}, "k", "sha256") + ", " +
                             build_deterministic_hash_expr({"NULL"}, "p", "sha256")));
  const std::string a = "x", b = "y";
  EXPECT_EQ(row_key({&a, nullptr, &b}),
            std::get<std::string>(con.query_value("SELECT sha256('1:x|~|1:y')")));

  EXPECT_TRUE(build_row_key_expr({"x"}, "fact_pk").ends_with(" AS \"fact_pk\""));
  EXPECT_THROW(build_row_key_expr({}, "k"), ValueError);
}

}  // namespace
}  // namespace velora::zuvo_compiler::transform
