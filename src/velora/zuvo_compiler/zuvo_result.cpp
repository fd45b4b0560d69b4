/*
 * Turns a finished run's open DuckDB connection and its configuration into a queryable result:
 * table counts, relations, data frames and a printed summary. The constructor does the groundwork
 * once, settling the output names, the fact tables that exist and the input summary, and later
 * calls reuse these. Tables are always looked up in DuckDB by their fixed or configured table
 * names, while the configured output names serve only as labels and keys. Counts and frames are
 * read from the database at the time of the call, so those calls need the connection open, whereas
 * the input figures, check results and timings are held in memory.
 */
#include "velora/zuvo_compiler/zuvo_result.hpp"

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/logging.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/zuvo_compiler/io/config_values.hpp"
#include "velora/zuvo_compiler/io/duckdb_catalogue.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler {

namespace {

using json = nlohmann::ordered_json;

// The configuration is read in the shapes the configuration check accepts.
void require_lookup(const json& value, const std::string& what) {
  if (!value.is_object()) throw AttributeError(what + " must be a mapping, got " + io::described_value(value));
}

// A missing key and a falsy value such as null or an empty list both give an empty object, so the
// lookups fall back to their defaults. A truthy value that is not a mapping, such as a list with
// one name, raises instead.
json configured_output_names(const json& config) {
  auto found = config.find("output_names");
  if (found == config.end() || !display::truthy(*found)) return json::object();
  require_lookup(*found, "output_names");
  return *found;
}

// Keeps only the fact tables that exist: the fact step skips a source whose table it cannot read,
// and such a source has nothing to count, export or write.
FactTableMap existing_fact_tables(Connection& con, FactTableMap tables) {
  // The map is taken by value so that its strings can be moved out. Surviving entries keep their
  // relative order, which later fixes the order of the exported and printed facts.
  FactTableMap kept;
  for (auto& [name, table] : tables) {
    if (io::table_exists(con, table)) {
      kept.emplace_back(std::move(name), std::move(table));
    } else {
      get_logger("velora.zuvo_compiler.zuvo_result")
          ->warn("Fact table '{}' of fact source '{}' was not built; it is left out of the result", table, name);
    }
  }
  return kept;
}

}  // namespace

// The sign is cut from the text instead of negating the value, because the smallest int64_t has no
// positive counterpart and negating it would overflow.
std::string grouped_number(int64_t value) {
  const bool negative = value < 0;
  std::string digits = std::to_string(value);
  if (negative) digits.erase(0, 1);
  std::string grouped;
  // The first group takes the digits left over after splitting into threes. 1234567 has 7 digits,
  // so lead is 1 and the result is "1,234,567". For 123456 the remainder is 0 and lead becomes 3,
  // giving "123,456"; a lead of 0 would put a comma in front.
  const size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  grouped = digits.substr(0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) grouped += "," + digits.substr(i, 3);
  return negative ? "-" + grouped : grouped;
}

InputSummary collect_input_summary(Connection& con, const json& config) {
  io::require_dict(config, "config");
  json id_graph = json::object();
  if (auto found = config.find("id_graph"); found != config.end() && display::truthy(*found)) id_graph = *found;
  require_lookup(id_graph, "id_graph");
  // The default applies only when the key is absent. The name is sanitized before use because it
  // goes into the query as text, not as a bound parameter.
  const json profile_column = id_graph.contains("profile_id_column") ? id_graph.at("profile_id_column") : json("PROFILE_ID");
  const std::string column = transform::sanitize_sql_identifier(display::str(profile_column));

  // COUNT(DISTINCT) skips NULLs, so graph rows without a profile id count towards id_graph_rows
  // but not towards this number. Since this query runs before the sources are read, a missing
  // graph table stops the summary here.
  const Value distinct = con.query_value(std::string("SELECT COUNT(DISTINCT ") + column + ") FROM " + ID_GRAPH_TABLE);
  int64_t distinct_profiles = 0;
  if (const auto* n = std::get_if<int64_t>(&distinct)) distinct_profiles = *n;

  std::map<std::string, int64_t> source_rows;
  std::set<std::string> fact_names;
  if (auto sources = config.find("sources"); sources != config.end() && !sources->is_null()) {
    for (const json& source : *sources) {
      require_lookup(source, "each entry of sources");
      auto name = source.find("name");
      if (name == source.end() || !display::truthy(*name)) continue;
      const std::string text = display::str(*name);
      const std::string table = transform::sanitize_table_name(text);
      // The existence test has to come before the count, which fails on a missing table. A source
      // that was configured but never loaded is thus passed over, just like an empty one.
      if (!io::table_exists(con, table)) continue;
      const int64_t rows = io::table_row_count(con, table);
      if (rows <= 0) continue;
      // Rows are keyed by the configured name, not the sanitized table name, so two entries with
      // the same name share one line in the summary.
      source_rows[text] = rows;
      auto type = source.find("type");
      if (type != source.end() && type->is_string() && type->get<std::string>() == "fact") fact_names.insert(text);
    }
  }
  const int64_t id_graph_rows = io::table_row_count(con, ID_GRAPH_TABLE);
  return InputSummary(id_graph_rows, distinct_profiles, std::move(source_rows), std::move(fact_names));
}

// Members are initialised in the order the class declares them, and this list depends on it:
// output_names_ reads config_, the fact tables and input summary query con_, and the four names
// read output_names_. Moving a field in the class can make one of these read an uninitialised
// member. The comma expression checks the configuration before the connection is moved.
ZuvoResult::ZuvoResult(Connection con, json config, ValidationChecks validation_checks,
                       std::optional<PhaseTimings> phase_timings_sec)
    : con_((io::require_dict(config, "config"), std::move(con))),
      config_(std::move(config)),
      validation_checks_(std::move(validation_checks)),
      output_names_(configured_output_names(config_)),
      fact_duckdb_tables_(existing_fact_tables(con_, fact_duckdb_tables_from_config(config_))),
      phase_timings_sec_(std::move(phase_timings_sec)),
      input_summary_(collect_input_summary(con_, config_)),
      dim_name_(profile_output_name("dimensions", DUCKDB_DIMENSIONS)),
      metrics_name_(profile_output_name("metrics", DUCKDB_METRICS)),
      consent_name_(profile_output_name("consent", DUCKDB_CONSENT)),
      segments_name_(profile_output_name("segments", DUCKDB_SEGMENTS)) {}

// Without a configured name the DuckDB table name doubles as the output name. A configured value
// that is not a string is used in its display form.
std::string ZuvoResult::profile_output_name(const char* key, const char* duckdb_name) const {
  auto found = output_names_.find(key);
  if (found == output_names_.end()) return duckdb_name;
  return found->is_string() ? found->get<std::string>() : display::str(*found);
}

std::string ZuvoResult::fact_output_name(std::string_view suffix) const {
  return output_fact_table_name(output_names_, suffix);
}

std::vector<std::pair<std::string, ZuvoTableResult>> ZuvoResult::enriched_facts() const {
  std::vector<std::pair<std::string, ZuvoTableResult>> facts;
  for (const auto& [name, table] : fact_duckdb_tables_) facts.emplace_back(name, ZuvoTableResult(con_, table));
  return facts;
}

std::optional<PhaseTimings> ZuvoResult::phase_timings_sec() const {
  if (!phase_timings_sec_ || phase_timings_sec_->empty()) return std::nullopt;
  return phase_timings_sec_;
}

void ZuvoResult::update_phase_timings(const PhaseTimings& timings) {
  if (!phase_timings_sec_) {
    phase_timings_sec_ = timings;
  } else {
    phase_timings_sec_->merge(timings);
  }
}

int64_t ZuvoResult::table_count(std::string_view table_name) { return io::table_row_count(con_, table_name); }

Relation ZuvoResult::to_relation(std::string_view table_name) {
  std::string qualified;
  size_t start = 0;
  while (true) {
    const size_t dot = table_name.find('.', start);
    if (!qualified.empty()) qualified += ".";
    // Each part is quoted on its own, so "main.orders" becomes "main"."orders", not one identifier
    // containing a dot. The last part has no dot after it, and passing npos as the length takes
    // the rest of the name.
    qualified += sql::quote_identifier(table_name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  Relation relation(con_, "SELECT * FROM " + qualified);
  relation.column_names();  // fails now, as a lookup of a missing table does
  return relation;
}

std::vector<std::pair<std::string, DataFrame>> ZuvoResult::to_dict() {
  std::vector<std::pair<std::string, DataFrame>> frames;
  // The linear search keeps insertion order, which a sorted map would lose. If demographics and
  // metrics are both named "p", the metrics frame replaces the first one at position 0 and no
  // second entry is added.
  auto store = [&frames](std::string key, DataFrame frame) {
    for (auto& entry : frames) {
      if (entry.first == key) {
        entry.second = std::move(frame);
        return;
      }
    }
    frames.emplace_back(std::move(key), std::move(frame));
  };
  store(dim_name_, demographics().to_df());
  store(metrics_name_, metrics().to_df());
  store(consent_name_, consent().to_df());
  store(segments_name_, segments().to_df());
  for (const auto& [name, table] : enriched_facts()) {
    // The output name is built from the suffix of the DuckDB table, not from the source name, so
    // the table is first looked up by source name.
    std::string suffix;
    for (const auto& entry : fact_duckdb_tables_) {
      if (entry.first == name) suffix = fact_suffix_from_table(entry.second);
    }
    DataFrame frame = table.to_df();
    store(fact_output_name(suffix), std::move(frame));
  }
  return frames;
}

void ZuvoResult::print_summary(std::ostream& out) {
  const std::string rule(80, '=');
  out << "\n" << rule << "\n";
  out << "Zuvo Compiler - Processing Summary\n";
  out << rule << "\n";

  out << "\nInput Data:\n";
  out << "  ID Graph rows: " << grouped_number(input_summary_.id_graph_rows()) << "\n";
  out << "  ID Graph unique profile_ids: " << grouped_number(input_summary_.id_graph_distinct_profiles()) << "\n";
  const auto& source_rows = input_summary_.source_rows();
  const auto& fact_names = input_summary_.fact_source_names();
  // Sources that are not facts come first and facts follow in a second pass, each group in name
  // order.
  for (const auto& [name, rows] : source_rows) {
    if (!fact_names.contains(name)) out << "  " << name << " rows: " << grouped_number(rows) << "\n";
  }
  for (const std::string& name : fact_names) {
    auto found = source_rows.find(name);
    if (found != source_rows.end()) out << "  " << name << " rows: " << grouped_number(found->second) << "\n";
  }
  // Flushing here gets the input section out before the counts below, which can throw, for example
  // when the result was closed.
  out.flush();

  out << "\nOutput Data:\n";
  const std::pair<const std::string*, const char*> profile_tables[] = {{&dim_name_, DUCKDB_DIMENSIONS},
                                                                       {&metrics_name_, DUCKDB_METRICS},
                                                                       {&consent_name_, DUCKDB_CONSENT},
                                                                       {&segments_name_, DUCKDB_SEGMENTS}};
  // Each line is printed once its count is known, so a failing count leaves no half line.
  for (const auto& [label, table] : profile_tables) {
    const int64_t rows = table_count(table);
    out << "  " << *label << " rows: " << grouped_number(rows) << "\n";
  }
  // Facts are labelled with their source name here, while to_dict uses their output name as key.
  for (const auto& [name, table] : fact_duckdb_tables_) {
    const int64_t rows = table_count(table);
    out << "  " << name << " rows: " << grouped_number(rows) << "\n";
  }

  out << "\nValidation Results:\n";
  size_t passed = 0;
  // Each true entry adds one, so three passes out of four print "3/4" and then list the failed
  // check. With no entries both numbers are 0 and the branch for full success is taken.
  for (const auto& entry : validation_checks_.entries()) passed += entry.second ? 1 : 0;
  const size_t total = validation_checks_.size();
  out << "  Checks passed: " << passed << "/" << total << "\n";
  if (passed < total) {
    out << "\n  Failed checks:\n";
    for (const auto& [name, ok] : validation_checks_.entries()) {
      if (!ok) out << "    - " << name << ": FAILED\n";
    }
  } else {
    out << "  All checks passed!\n";
  }
  out << "\n" << rule << "\n";
  out.flush();
}

}  // namespace velora::zuvo_compiler
