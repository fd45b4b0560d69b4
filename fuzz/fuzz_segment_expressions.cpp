// The helpers that analyse, check and rewrite segment expressions, on arbitrary text: scripts of
// several statements, comments, quoted text of every kind and reads of files included. An input
// is an expression, optionally followed by a NUL byte and metric definitions, one "name=measure"
// per line; an input that is a whole JSON document is also read as a configuration and as a list
// of segments, to reach the shape checks.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/core/errors.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/transform/configured_sql.hpp"
#include "velora/zuvo_compiler/transform/segments.hpp"

namespace {

namespace transform = velora::zuvo_compiler::transform;
using json = nlohmann::ordered_json;

constexpr const char* JOINED_DATA_VIEW = "joined_data";

// The three profile tables with a few rows, and the view that cohort expressions are tried on.
// The database is confined as a run's is, so that no expression reaches a file.
velora::Connection open_profile_tables() {
  velora::Connection con = velora::io::connect_in_memory();
  con.execute(
      "SET threads = 1; SET memory_limit = '512MB';"
      "CREATE TABLE dim_zuvo_demographic (profile_id VARCHAR, age INTEGER, city VARCHAR, birth_date DATE);"
      "CREATE TABLE dim_zuvo_metric (profile_id VARCHAR, total_spend DOUBLE, order_count BIGINT,"
      "  last_purchase_date DATE, first_order_time TIMESTAMP);"
      "CREATE TABLE fct_zuvo_consent (profile_id VARCHAR, email_opt_in BOOLEAN, consent_effective_at TIMESTAMP);"
      "INSERT INTO dim_zuvo_demographic VALUES ('p1', 34, 'Lyon', DATE '1990-05-01'), ('p2', NULL, NULL, NULL);"
      "INSERT INTO dim_zuvo_metric VALUES ('p1', 120.5, 3, DATE '2024-02-01', TIMESTAMP '2023-01-01 10:00:00'),"
      "  ('p2', NULL, 0, NULL, NULL);"
      "INSERT INTO fct_zuvo_consent VALUES ('p1', TRUE, TIMESTAMP '2024-01-01 00:00:00');"
      "CREATE VIEW joined_data AS SELECT d.*, m.* EXCLUDE (profile_id), c.* EXCLUDE (profile_id)"
      "  FROM dim_zuvo_demographic d LEFT JOIN dim_zuvo_metric m USING (profile_id)"
      "  LEFT JOIN fct_zuvo_consent c USING (profile_id);");
  con.confine();
  return con;
}

// The first line of a file that exists on every system the harness runs on: no expression may
// ever bring it into a value.
std::string outside_line() {
  std::ifstream in("/etc/passwd");
  std::string line;
  std::getline(in, line);
  return line;
}

class ProfileDatabase {
 public:
  ProfileDatabase() : con_(open_profile_tables()) {
    available_ = transform::_get_column_set(con_, JOINED_DATA_VIEW);
    if (available_.empty()) std::abort();
  }

  // An internal DuckDB error invalidates the database for every later statement; start afresh
  // then, so that one input cannot change how the next is handled.
  velora::Connection& connection() {
    try {
      (void)con_.query_value("SELECT 1");
    } catch (const velora::Error&) {
      con_ = open_profile_tables();
    }
    return con_;
  }
  const transform::ColumnSet& available() const { return available_; }

  // The tables and views of the database, as one text: a statement that an expression smuggled
  // into a trial would show here.
  std::string catalogue() {
    std::string names;
    const velora::DataFrame frame = connection().query_df(
        "SELECT table_catalog || '.' || table_name || ':' || table_type FROM information_schema.tables ORDER BY 1");
    for (std::size_t row = 0; row < frame.num_rows(); ++row) names += std::string(*frame.column(0).string_at(row)) + ";";
    return names;
  }

 private:
  velora::Connection con_;
  transform::ColumnSet available_;
};

json metrics_config(std::string_view definitions) {
  json metrics = json::array();
  while (!definitions.empty()) {
    const std::size_t end = definitions.find('\n');
    const std::string_view line = definitions.substr(0, end);
    definitions = end == std::string_view::npos ? std::string_view() : definitions.substr(end + 1);
    const std::size_t equals = line.find('=');
    json metric = {{"name", std::string(line.substr(0, equals))}};
    if (equals != std::string_view::npos) metric["measure"] = std::string(line.substr(equals + 1));
    metrics.push_back(std::move(metric));
  }
  if (metrics.empty()) {
    metrics = json::array({{{"name", "last_purchase_date"}, {"measure", "MAX(order_date)"}},
                           {{"name", "first_order_time"}, {"measure", "MIN(order_ts)"}},
                           {{"name", "total_spend"}, {"measure", "SUM(amount)"}}});
  }
  return {{"metrics", metrics}};
}

// An expression that passes every check gives exactly one value for each row of the joined
// profiles, and none of them holds a file's text.
void check_one_value_per_profile(ProfileDatabase& db, std::string_view expression) {
  static const std::string secret = outside_line();
  velora::Connection& con = db.connection();
  const transform::ExpressionCheck check =
      transform::validate_source_expression(con, expression, JOINED_DATA_VIEW, db.available());
  if (!check.usable) return;
  const std::string values = "SELECT profile_id, CAST((" + std::string(expression) + ") AS VARCHAR) AS v FROM " +
                             JOINED_DATA_VIEW;
  velora::DataFrame evaluated;
  try {
    if (transform::ConfiguredSqlGuard(con).bound_refusal(values)) return;
    evaluated = con.query_df("SELECT count(*), count(*) FILTER (WHERE contains(v, ?)) FROM (" + values + ")",
                             {velora::Value{secret.empty() ? std::string("\x01") : secret}});
  } catch (const velora::Error&) {
    return;  // a value that fails on a later row, or a type without a text form
  }
  const std::size_t rows =
      static_cast<std::size_t>(std::get<int64_t>(con.query_value("SELECT count(*) FROM joined_data")));
  VELORA_FUZZ_REQUIRE(static_cast<std::size_t>(evaluated.column(0).ints()[0]) == rows);
  VELORA_FUZZ_REQUIRE(evaluated.column(1).ints()[0] == 0);
}

void check_expression(ProfileDatabase& db, std::string_view expression, std::string_view definitions) {
  velora::Connection& con = db.connection();
  const json segments = json::array({{{"name", "f"}, {"type", "filter_based"}, {"filter", std::string(expression)}},
                                     {{"name", "c"}, {"type", "Categorical_Cohort"},
                                      {"source_expression", std::string(expression)}}});
  try {
    const transform::TableReferenceMap references = transform::detect_table_references(con, segments);
    for (const auto* set : {&references.demographics, &references.metrics, &references.consent}) {
      for (const std::string& column : *set) VELORA_FUZZ_REQUIRE(db.available().count(column) == 1);
    }
  } catch (const velora::Error&) {
  }

  transform::ColumnSet date_columns;
  try {
    date_columns = transform::identify_date_columns(metrics_config(definitions));
  } catch (const velora::Error&) {
  }
  const std::string cast = transform::cast_date_columns_in_filter(expression, date_columns);
  VELORA_FUZZ_REQUIRE(cast.size() >= expression.size());
  if (date_columns.empty()) VELORA_FUZZ_REQUIRE(cast == expression);

  // The guard never throws for an expression; what it refuses, the source-expression check
  // refuses as well, and no expression it lets through can change the database in the trial.
  const std::optional<std::string> refusal = transform::ConfiguredSqlGuard(con).refusal(expression);
  if (refusal) VELORA_FUZZ_REQUIRE(refusal->starts_with("it "));
  const std::string before = refusal ? std::string() : db.catalogue();
  static const transform::ColumnSet ANY_COLUMN;  // empty: the name check is skipped
  for (const transform::ColumnSet* available : {&db.available(), &ANY_COLUMN}) {
    const transform::ExpressionCheck check =
        transform::validate_source_expression(con, expression, JOINED_DATA_VIEW, *available);
    VELORA_FUZZ_REQUIRE(check.usable == check.message.empty());
    if (refusal) VELORA_FUZZ_REQUIRE(!check.usable && check.message.starts_with("source_expression "));
  }
  if (!refusal) VELORA_FUZZ_REQUIRE(db.catalogue() == before);
  if (!refusal) check_one_value_per_profile(db, expression);
}

void check_document(ProfileDatabase& db, const json& document) {
  try {
    (void)transform::identify_date_columns(document);
  } catch (const velora::Error&) {
  }
  try {
    const json& segments = document.is_object() && document.contains("segments") ? document["segments"] : document;
    (void)transform::detect_table_references(db.connection(), segments);
  } catch (const velora::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velora::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ProfileDatabase db;
  const std::string_view input = velora::fuzz::as_text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view expression = input.substr(0, nul);
  const std::string_view definitions = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  check_expression(db, expression, definitions);

  const json document = json::parse(input.begin(), input.end(), nullptr, false);
  if (!document.is_discarded()) check_document(db, document);
  return 0;
}
