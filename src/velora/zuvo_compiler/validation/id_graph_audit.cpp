#include "velora/zuvo_compiler/validation/id_graph_audit.hpp"

#include <string>

#include "velora/core/errors.hpp"
#include "velora/zuvo_compiler/table_names.hpp"

namespace velora::zuvo_compiler::validation {

namespace {

constexpr const char* BUILDER_COLUMNS[] = {"source_dataset", "source_id", "profile_id"};

// How many profile ids the message lists for its example record.
constexpr int LISTED_PROFILES = 5;

void require_builder_columns(Connection& con) {
  for (const char* column : BUILDER_COLUMNS) {
    const int64_t found = std::get<int64_t>(con.query_value(
        "SELECT count(*) FROM information_schema.columns WHERE table_name = ? AND lower(column_name) = ?",
        {std::string(ID_GRAPH_TABLE), std::string(column)}));
    if (found == 0) {
      throw ValueError("The identity graph has no column '" + std::string(column) +
                       "', which the profile builders read");
    }
  }
}

}  // namespace

void check_one_row_per_record(Connection& con) {
  require_builder_columns(con);
  const DataFrame repeated = con.query_df(
      "WITH records AS (\n"
      "  SELECT CAST(source_dataset AS VARCHAR) AS dataset, CAST(source_id AS VARCHAR) AS id,\n"
      "         CAST(profile_id AS VARCHAR) AS profile\n"
      "  FROM " + std::string(ID_GRAPH_TABLE) + "\n"
      "  WHERE source_dataset IS NOT NULL AND source_id IS NOT NULL\n"
      // Counting alone finds the repeated records: a grouping whose states hold a count spills
      // under a memory limit; the lists that describe a repeated record are built for those only.
      "), repeated_keys AS (\n"
      "  SELECT upper(dataset) AS dataset_key, id FROM records GROUP BY upper(dataset), id HAVING count(*) > 1\n"
      "), repeated AS (\n"
      "  SELECT min(dataset) AS dataset, id, count(*) AS row_count, count(DISTINCT profile) AS profile_count,\n"
      "         array_to_string(list_slice(list_sort(list_distinct(list(profile))), 1, " +
      std::to_string(LISTED_PROFILES) + "), ''', ''') AS profiles\n"
      "  FROM records SEMI JOIN repeated_keys ON upper(records.dataset) = repeated_keys.dataset_key\n"
      "    AND records.id = repeated_keys.id\n"
      "  GROUP BY upper(dataset), id\n"
      ")\n"
      "SELECT dataset, id, row_count, profile_count, profiles, count(*) OVER () AS record_count\n"
      "FROM repeated ORDER BY profile_count > 1 DESC, dataset, id LIMIT 1");
  if (repeated.num_rows() == 0) return;

  const std::string dataset(*repeated.column(0).string_at(0));
  const std::string id(*repeated.column(1).string_at(0));
  const int64_t rows = repeated.column(2).ints()[0];
  const int64_t profiles = repeated.column(3).ints()[0];
  const int64_t records = repeated.column(5).ints()[0];
  const std::string record = "source_dataset '" + dataset + "', source_id '" + id + "'";
  std::string example;
  if (profiles > 1) {
    example = "The identity graph links one record to several profiles: " + record + " carries the profile ids '" +
              std::string(*repeated.column(4).string_at(0)) + "'" + (profiles > LISTED_PROFILES ? ", ..." : "");
  } else {
    example = "The identity graph holds one record on several rows: " + record + " is on " + std::to_string(rows) +
              " rows";
  }
  const std::string affected = records == 1 ? " record of the graph is" : " records of the graph are";
  throw ValueError(example + " (" + std::to_string(records) + affected +
                   " on more than one row). Each (source_dataset, source_id) must be on one row with one profile id, "
                   "or its facts would be counted once per row.");
}

}  // namespace velora::zuvo_compiler::validation
