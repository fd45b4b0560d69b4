#include "velora/zuvo_compiler/validation/id_graph_audit.hpp"

#include <string>
#include <utility>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/zuvo_compiler/table_names.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::validation {

namespace {

using json = nlohmann::ordered_json;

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

std::string text_at(const DataFrame& frame, size_t column) {
  const auto value = frame.column(column).string_at(0);
  return value ? std::string(*value) : std::string();
}

// A source's patterns may select rows of several datasets that share an id: the builders join the
// source's rows to all of them.
void check_one_row_per_source_id(Connection& con, const std::string& source, const json& source_config) {
  const DataFrame repeated = con.query_df(
      "WITH selected AS (\n"
      "  SELECT CAST(ig.source_id AS VARCHAR) AS id,\n"
      "         struct_pack(p := CAST(ig.profile_id AS VARCHAR), d := CAST(ig.source_dataset AS VARCHAR)) AS row_key\n"
      "  FROM " + std::string(ID_GRAPH_TABLE) + " ig\n"
      "  WHERE ig.source_dataset IS NOT NULL AND ig.source_id IS NOT NULL AND " +
      transform::build_source_dataset_match(source, source_config) + "\n"
      // Counting alone finds the repeated ids (a grouping whose states hold a count is cheap and
      // spills under a memory limit); the rows that describe one are picked for those ids only.
      "), repeated_ids AS (\n"
      "  SELECT id FROM selected GROUP BY id HAVING count(*) > 1\n"
      "), repeated AS (\n"
      "  SELECT id, count(*) AS row_count, count(DISTINCT row_key.p) AS profile_count, min(row_key) AS first_row,\n"
      "         max(row_key) AS last_row\n"
      "  FROM selected SEMI JOIN repeated_ids USING (id) GROUP BY id\n"
      ")\n"
      "SELECT id, row_count, profile_count, first_row.d, first_row.p, last_row.d, last_row.p,\n"
      "       count(*) OVER () AS id_count\n"
      "FROM repeated ORDER BY profile_count > 1 DESC, id LIMIT 1");
  if (repeated.num_rows() == 0) return;

  const std::string id = text_at(repeated, 0);
  const int64_t rows = repeated.column(1).ints()[0];
  const int64_t profiles = repeated.column(2).ints()[0];
  const int64_t ids = repeated.column(7).ints()[0];
  const auto row = [&](size_t dataset, size_t profile) {
    return "source_dataset '" + text_at(repeated, dataset) + "' with profile id '" + text_at(repeated, profile) + "'";
  };
  const std::string through = "through dimension source '" + source + "': its dataset_pattern selects source_id '" +
                              id + "' on " + std::to_string(rows) + " rows, among them " + row(3, 4) + " and " +
                              row(5, 6);
  const std::string example = profiles > 1 ? "The identity graph links one record to several profiles " + through
                                           : "The identity graph holds one record on several rows " + through;
  const std::string affected = ids == 1 ? " id of the source is" : " ids of the source are";
  throw ValueError(example + " (" + std::to_string(ids) + affected +
                   " on more than one row). Every id that a source's datasets select must be on one row with one "
                   "profile id, or its facts would be counted once per row.");
}

// Per source, whether its patterns select rows of more than one dataset (compared without regard
// to letter case, as the record check compares them). Within one dataset every id is on one row
// once the record check has passed, so only such a source can select an id twice. The graph is
// read once for its few dataset names; the patterns are matched against those.
std::vector<bool> spans_several_datasets(Connection& con, const std::vector<std::pair<std::string, const json*>>& sources) {
  if (sources.empty()) return {};
  std::string counts;
  for (const auto& [name, config] : sources) {
    if (!counts.empty()) counts += ", ";
    counts += "count(DISTINCT upper(ig.source_dataset)) FILTER (WHERE " +
              transform::build_source_dataset_match(name, *config) + ") > 1";
  }
  const DataFrame found = con.query_df(
      "SELECT " + counts + " FROM (SELECT DISTINCT CAST(source_dataset AS VARCHAR) AS source_dataset FROM " +
      std::string(ID_GRAPH_TABLE) + " WHERE source_dataset IS NOT NULL AND source_id IS NOT NULL) ig");
  std::vector<bool> spanning;
  for (size_t i = 0; i < sources.size(); ++i) spanning.push_back(std::get<bool>(found.column(i).at(0)));
  return spanning;
}

bool has_dataset_pattern(const json& source) {
  const auto pattern = source.find("dataset_pattern");
  return pattern != source.end() && (pattern->is_string() || (pattern->is_array() && !pattern->empty()));
}

}  // namespace

void check_one_row_per_record(Connection& con, const json& config) {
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
  if (repeated.num_rows() == 0) {
    const auto sources = config.is_object() ? config.find("sources") : config.end();
    if (!config.is_object() || sources == config.end() || !sources->is_array()) return;
    std::vector<std::pair<std::string, const json*>> patterned;
    for (const json& source : *sources) {
      if (!source.is_object() || !has_dataset_pattern(source)) continue;
      const auto type = source.find("type");
      const auto name = source.find("name");
      if (type == source.end() || *type != "dimension" || name == source.end() || !name->is_string()) continue;
      patterned.emplace_back(name->get<std::string>(), &source);
    }
    const std::vector<bool> spanning = spans_several_datasets(con, patterned);
    for (size_t i = 0; i < patterned.size(); ++i) {
      if (spanning[i]) check_one_row_per_source_id(con, patterned[i].first, *patterned[i].second);
    }
    return;
  }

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
