/*
 * Runs linkage results against a small in-memory person table and checks what leaves them: data
 * frames, Arrow tables, CSV and Parquet files, and the one-to-one check between profile ids and
 * ground-truth ids. Each test fills its table through `person_table`, wraps a query on it in a
 * `LinkageResult`, then reads the exports back through the same connection. The result reads its
 * data through that connection, so it has to stay open for as long as the result is used. The
 * export tests also look at the folder itself, since a leftover temporary file counts as a
 * failure.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "velora/core/errors.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/id_linker/linkage_result.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace velora::id_linker {
namespace {

// A person table with the internal columns, a ground-truth column and the given rows
// (profile id, ground-truth id).
Connection person_table(const std::vector<std::pair<const char*, const char*>>& rows) {
  Connection con = io::connect_in_memory();
  con.execute(
      "CREATE TABLE id_linker_person (record_uid VARCHAR, source_dataset VARCHAR, source_id VARCHAR, "
      "profile_id VARCHAR, created_date TIMESTAMPTZ, modified_date TIMESTAMPTZ, email VARCHAR, "
      "true_unique_id VARCHAR, cluster_id VARCHAR)");
  // The running number serves as source id and as the tail of the record uid, so the third row is
  // `crm__3` with source id `3`. Tests that single out a row rely on this numbering.
  int n = 0;
  for (const auto& [profile, truth] : rows) {
    ++n;
    // A null pointer for the profile or the truth is stored as SQL NULL, not as empty text. The
    // one-to-one test needs this for a record of unknown identity.
    con.execute("INSERT INTO id_linker_person VALUES (?, 'crm', ?, ?, TIMESTAMPTZ '2024-01-01 00:00:00+00', NULL, "
                "'a@b.c', ?, 'c1')",
                {"crm__" + std::to_string(n), std::to_string(n), profile ? Value{std::string(profile)} : Value{},
                 truth ? Value{std::string(truth)} : Value{}});
  }
  return con;
}

TEST(LinkageResult, ExportsHideInternalColumnsAndAgree) {
  Connection con = person_table({{"p1", "t1"}, {"p1", "t1"}, {"p2", "t2"}});
  LinkageResult result(con.sql("SELECT * FROM id_linker_person"));
  const DataFrame frame = result.to_df();
  // Nine columns go in and seven come out: `record_uid` and `cluster_id` are dropped, and the rest
  // keep their order.
  EXPECT_EQ(frame.column_names(), (std::vector<std::string>{"source_dataset", "source_id", "profile_id",
                                                            "created_date", "modified_date", "email",
                                                            "true_unique_id"}));
  EXPECT_EQ(frame.column("created_date").type(), ColumnType::TimestampTz);
  EXPECT_EQ(result.to_arrow().num_rows(), 3);

  TemporaryDirectory dir;
  const std::string csv = (dir.path() / "graph.csv").string();
  const std::string parquet = (dir.path() / "graph.parquet").string();
  result.to_csv(csv);
  result.to_parquet(parquet);
  // Parquet stores column types, so the whole frame can be compared. CSV holds plain text whose
  // types are worked out again on reading, so its row count is compared instead.
  EXPECT_EQ(con.query_df("SELECT * FROM read_parquet(?)", {parquet}), frame);
  EXPECT_EQ(con.query_df("SELECT count(*) AS n FROM read_csv(?)", {csv}).column(0).at(0), Value{int64_t{3}});
}

// An export that fails part way leaves the earlier export whole and no temporary file behind.
TEST(LinkageResult, AFailedExportKeepsTheEarlierFile) {
  Connection con = person_table({{"p1", "t1"}, {"p2", "t2"}, {"p3", "t3"}});
  TemporaryDirectory dir;
  const std::string csv = (dir.path() / "graph.csv").string();
  const std::string parquet = (dir.path() / "graph.parquet").string();
  LinkageResult(con.sql("SELECT * FROM id_linker_person")).to_csv(csv);
  LinkageResult(con.sql("SELECT * FROM id_linker_person")).to_parquet(parquet);
  const DataFrame written = con.query_df("SELECT * FROM read_parquet(?)", {parquet});

  // The query raises its error when it evaluates the row with source id 3, not when the relation
  // is made. This statement stands outside the throw checks, so the failure has to surface inside
  // the export.
  const LinkageResult failing(con.sql(
      "SELECT * REPLACE (CASE WHEN source_id = '3' THEN error('disk full') ELSE email END AS email) "
      "FROM id_linker_person"));
  EXPECT_THROW(failing.to_csv(csv), DuckDBError);
  EXPECT_THROW(failing.to_parquet(parquet), DuckDBError);
  EXPECT_EQ(con.query_df("SELECT * FROM read_parquet(?)", {parquet}), written);
  EXPECT_EQ(con.query_df("SELECT count(*) AS n FROM read_csv(?)", {csv}).column(0).at(0), Value{int64_t{3}});
  // Two entries are the two earlier exports. A third would be a temporary file left by a failed
  // one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// A run killed while it exported left a temporary file that a reader globbing *.csv would take
// for a second graph; the next export into the folder removes it.
TEST(LinkageResult, AnExportRemovesTheTemporaryFilesOfAKilledExport) {
  Connection con = person_table({{"p1", "t1"}, {"p2", "t2"}});
  TemporaryDirectory dir;
  // The name has to keep the prefix, id and target name of an export's own temporary files,
  // because the cleanup must recognise it.
  const auto stale = dir.path() / ".velora-tmp-1b4e28ba-2fa1-41d2-883f-0016d3cca427-graph.csv";
  std::ofstream(stale) << "source_dataset,source_id\ncrm,old\n";
  LinkageResult(con.sql("SELECT * FROM id_linker_person")).to_csv((dir.path() / "graph.csv").string());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Comparing the full list proves both that the stale file went and that the new export arrived
  // under its final name.
  EXPECT_EQ(names, std::vector<std::string>{"graph.csv"});
}

TEST(LinkageResult, EmptyGraphKeepsItsColumns) {
  Connection con = person_table({});
  LinkageResult result(con.sql("SELECT * FROM id_linker_person"));
  EXPECT_EQ(result.to_df().num_columns(), 7u);
  EXPECT_EQ(result.to_df().num_rows(), 0u);
  EXPECT_EQ(result.to_arrow().num_columns(), 7u);
  const OneToOneCheck check = result.verify_results();
  // With no rows there is nothing to contradict the rule, so an empty graph counts as one-to-one.
  EXPECT_TRUE(check.is_one_to_one);
  EXPECT_TRUE(check.profile_id_count.empty());
}

TEST(LinkageResult, OneToOneCheckReportsBothDirections) {
  // p1 holds two identities; t3 is spread over p3 and p4; p5 holds one identity plus an unknown one.
  Connection con = person_table(
      {{"p1", "t1"}, {"p1", "t2"}, {"p3", "t3"}, {"p4", "t3"}, {"p5", "t5"}, {"p5", nullptr}});
  LinkageResult result(con.sql("SELECT * FROM id_linker_person"));
  const OneToOneCheck check = result.verify_results();
  EXPECT_FALSE(check.is_one_to_one);
  // Just p1 is reported, with t1 and t2. The NULL beside t5 is not counted as an identity, so p5
  // stays at one.
  ASSERT_EQ(check.profile_id_count.size(), 1u);
  EXPECT_EQ(check.profile_id_count[0], (std::pair<std::optional<std::string>, int64_t>{"p1", 2}));
  ASSERT_EQ(check.true_unique_id_count.size(), 1u);
  EXPECT_EQ(check.true_unique_id_count[0], (std::pair<std::optional<std::string>, int64_t>{"t3", 2}));

  // Two records with the same pair p1 and t1 are no violation: distinct partners are counted, not
  // rows.
  Connection good = person_table({{"p1", "t1"}, {"p1", "t1"}, {"p2", "t2"}});
  EXPECT_TRUE(LinkageResult(good.sql("SELECT * FROM id_linker_person")).verify_results().is_one_to_one);
}

TEST(LinkageResult, MissingGroundTruthAndClosedConnectionFail) {
  Connection con = io::connect_in_memory();
  con.execute("CREATE TABLE id_linker_person (record_uid VARCHAR, profile_id VARCHAR, cluster_id VARCHAR)");
  LinkageResult result(con.sql("SELECT * FROM id_linker_person"));
  // Caught by hand because the exact message is compared, including its trailing blank.
  try {
    result.verify_results();
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "The 'id_linker_person' table does not contain the 'true_unique_id' column. ");
  }
  con.close();
  // The result was made while the connection was open, yet reading it now fails: the rows are
  // fetched on demand, not held by the result.
  EXPECT_THROW(result.to_df(), DuckDBError);
}

}  // namespace
}  // namespace velora::id_linker
