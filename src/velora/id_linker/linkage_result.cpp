/*
 * Wraps the person table in a query that hides its two internal columns, then exports that query
 * or checks it against a ground-truth id. Every method reads through the one stored relation, so
 * exports and check see the same columns. The check groups the graph once by profile and once by
 * ground-truth id, and passes when neither grouping finds an id with several partners.
 */
#include "velora/id_linker/linkage_result.hpp"

#include <algorithm>

#include "velora/core/errors.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/io/table_file_io.hpp"

namespace velora::id_linker {

namespace c = constants;

namespace {

// Expects the id in the first column and a 64-bit integer count in the second. A NULL id, which
// GROUP BY returns as a group of its own, becomes nullopt and keeps its count.
std::vector<std::pair<std::optional<std::string>, int64_t>> id_count_pairs(const DataFrame& frame) {
  std::vector<std::pair<std::optional<std::string>, int64_t>> pairs;
  const Column& ids = frame.column(0);
  const Column& counts = frame.column(1);
  for (size_t row = 0; row < frame.num_rows(); ++row) {
    std::optional<std::string> id;
    if (!ids.is_null(row)) id = to_display(ids.at(row));
    pairs.emplace_back(std::move(id), counts.ints()[row]);
  }
  return pairs;
}

}  // namespace

LinkageResult::LinkageResult(const Relation& result)
    : result_(result.connection(), "SELECT * EXCLUDE (" + std::string(c::CLUSTER_ID_COLUMN_NAME) + ", " +
                                       c::UNIQUE_ID_COLUMN_NAME + ") FROM (" + result.sql_text() + ")") {}

// Written beside the target and moved onto it once complete, so a failed export keeps an earlier
// graph file whole.
void LinkageResult::to_csv(const std::string& output_path) const {
  io::write_file_then_rename(output_path, [this](const std::filesystem::path& path) { result_.write_csv(path); });
}

void LinkageResult::to_parquet(const std::string& output_path) const {
  io::write_file_then_rename(output_path, [this](const std::filesystem::path& path) { result_.write_parquet(path); });
}

DataFrame LinkageResult::to_df() const { return result_.to_df(); }

ArrowTable LinkageResult::to_arrow() const { return result_.to_arrow(); }

OneToOneCheck LinkageResult::verify_results() const {
  const std::string truth = c::TRUE_UNIQUE_ID_COLUMN_NAME;
  const std::string profile = c::PROFILE_ID_COLUMN_NAME;
  const std::vector<std::string> columns = result_.column_names();
  // Looking for the column first gives the caller a clear ValueError in place of a database error
  // from the queries below.
  if (std::find(columns.begin(), columns.end(), truth) == columns.end()) {
    throw ValueError("The '" + std::string(c::PERSON_TABLE_NAME) + "' table does not contain the '" + truth +
                     "' column. ");
  }
  OneToOneCheck check;
  // COUNT(DISTINCT) skips NULL, so a profile holding ground-truth ids A and NULL counts 1 and is
  // not listed, while one holding A and B counts 2 and is.
  check.profile_id_count = id_count_pairs(result_.query(
      "person_view", "SELECT " + profile + ", COUNT(DISTINCT " + truth + ") AS unique_id_count FROM person_view GROUP BY " +
                         profile + " HAVING COUNT(DISTINCT " + truth + ") > 1"));
  check.true_unique_id_count = id_count_pairs(result_.query(
      "person_view", "SELECT " + truth + ", COUNT(DISTINCT " + profile + ") AS profile_count FROM person_view GROUP BY " +
                         truth + " HAVING COUNT(DISTINCT " + profile + ") > 1"));
  // Both directions are needed: if identity A is split over profiles 1 and 2, each profile holds
  // one identity and the first list stays empty, but the second lists A with 2.
  check.is_one_to_one = check.profile_id_count.empty() && check.true_unique_id_count.empty();
  return check;
}

}  // namespace velora::id_linker
