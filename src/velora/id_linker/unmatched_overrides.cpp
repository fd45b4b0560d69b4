/*
 * Builds the warning text for override rows whose dataset and id match no staged record. The
 * override frame is registered as a temporary view, an anti join against the staged table finds
 * and counts the unmatched rows, and a second query lists the first few with at most one near miss
 * each. The message is then put together from that listing alone, after the view is unregistered.
 * Staged records and overrides are only read.
 */
#include "velora/id_linker/unmatched_overrides.hpp"

#include "velora/core/cleanup.hpp"
#include "velora/core/host_display.hpp"
#include "velora/id_linker/constants.hpp"

namespace velora::id_linker::detail {

namespace {

constexpr std::string_view OVERRIDE_ROWS_VIEW = "_id_linker_override_rows";
constexpr int ROWS_LISTED = 5;

// Text as compared for a near miss: without blanks, in lower case.
std::string loosened(const std::string& expression) {
  // Takes an SQL expression, not a value, and returns SQL. The 'g' option is needed because DuckDB
  // otherwise replaces only the first match: 'CRM  East 1' becomes 'crmeast1'.
  return "lower(regexp_replace(" + expression + ", '\\s', '', 'g'))";
}

std::string quoted(const Column& column, size_t row) {
  return display::repr(std::string_view(column.strings()[row]));
}

}  // namespace

// Returns nullopt when every override row matches a staged record. The staged table must already
// exist on this connection.
std::optional<std::string> unmatched_overrides_warning(Connection& connection, const DataFrame& overrides_df) {
  const std::string staged = constants::TEMP_TABLE_NAME;
  const std::string dataset = constants::SOURCE_DATASET_COLUMN_NAME;
  const std::string id = constants::SOURCE_ID_COLUMN_NAME;
  // The casts let a numeric override id 42 match the staged text '42'. Both queries below embed
  // this text, so the count and the listing follow the same rule.
  const std::string unmatched_rows =
      "SELECT CAST(o.override_type AS VARCHAR) AS override_type,\n"
      "    CAST(o.source_dataset AS VARCHAR) AS source_dataset,\n"
      "    CAST(o.source_id AS VARCHAR) AS source_id\n"
      "FROM " + std::string(OVERRIDE_ROWS_VIEW) + " o\n"
      "ANTI JOIN " + staged + " s ON s." + id + " = CAST(o.source_id AS VARCHAR)\n"
      "    AND s." + dataset + " = CAST(o.source_dataset AS VARCHAR)";
  // Set inside the callback, which can return only the frame.
  int64_t count = 0;
  connection.register_frame(OVERRIDE_ROWS_VIEW, overrides_df);
  const DataFrame listed_rows = run_then_clean_up(
      [&] {
        count = std::get<int64_t>(connection.query_value("SELECT count(*) FROM (" + unmatched_rows + ")"));
        if (count == 0) return DataFrame();
        // The near misses are looked for only for the rows listed, and only when there are any:
        // loosening every staged record's text costs a scan of its own.
        return connection.query_df(
            "WITH listed AS (\n"
            "    SELECT * FROM (" + unmatched_rows + ") ORDER BY source_dataset, source_id, override_type LIMIT " +
            std::to_string(ROWS_LISTED) + "\n"
            ")\n"
            "SELECT l.override_type, l.source_dataset, l.source_id, s." + dataset + " AS staged_dataset, s." + id + " AS staged_id\n"
            "FROM listed l\n"
            "LEFT JOIN " + staged + " s ON " + loosened("s." + dataset) + " = " + loosened("l.source_dataset") +
            "\n    AND " + loosened("s." + id) + " = " + loosened("l.source_id") + "\n"
            "QUALIFY row_number() OVER (PARTITION BY l.override_type, l.source_dataset, l.source_id\n"
            "    ORDER BY s." + dataset + ", s." + id + ") = 1\n"
            "ORDER BY l.source_dataset, l.source_id, l.override_type");
      },
      [&] { connection.unregister(OVERRIDE_ROWS_VIEW); });
  // Must come before the column lookups, since the frame is empty and has no columns when nothing
  // is unmatched.
  if (count == 0) return std::nullopt;

  const Column& types = listed_rows.column("override_type");
  const Column& datasets = listed_rows.column("source_dataset");
  const Column& ids = listed_rows.column("source_id");
  const Column& staged_datasets = listed_rows.column("staged_dataset");
  const Column& staged_ids = listed_rows.column("staged_id");
  std::string listed;
  for (size_t row = 0; row < listed_rows.num_rows(); ++row) {
    if (!listed.empty()) listed += "; ";
    listed += types.strings()[row] + " (" + quoted(datasets, row) + ", " + quoted(ids, row) + ")";
    // The left join leaves null here when there is no near miss. A staged pair that is present
    // can't be an exact match, because the anti join removed those rows.
    if (!staged_datasets.is_null(row)) {
      listed += ", which differs from the staged record (" + quoted(staged_datasets, row) + ", " +
                quoted(staged_ids, row) + ") only in letter case or blanks";
    }
  }
  // Subtracts the rows really listed, not ROWS_LISTED, because identical override rows collapse
  // into one in the listing: 8 unmatched with 5 listed gives "and 3 more", with 4 listed "and 4
  // more".
  if (count > static_cast<int64_t>(listed_rows.num_rows())) {
    listed += "; and " + std::to_string(count - static_cast<int64_t>(listed_rows.num_rows())) + " more";
  }
  return std::to_string(count) + " of " + std::to_string(overrides_df.num_rows()) +
         " override rows name no staged record and change nothing (source_dataset, source_id): " + listed;
}

}  // namespace velora::id_linker::detail
