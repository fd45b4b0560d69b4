#include "velora/id_linker/id_linker.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>
#include <utility>

#include "velora/core/datetime.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/logging.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/core/text.hpp"
#include "velora/id_linker/cluster_assignment.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/linkage_settings.hpp"
#include "velora/id_linker/profile_id_assignment.hpp"
#include "velora/id_linker/scrub_data.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace velora::id_linker {

namespace c = constants;

namespace {

constexpr const char* NOT_INITIALIZED = "DuckDB connection is not initialized.";

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void drop_scratch_table(Connection& con) {
  con.execute("DROP TABLE IF EXISTS " + std::string(detail::SOURCE_STAGING_TABLE));
}

// A value as the text the unique id is built from: text as it is, whole numbers in decimal,
// floats as the shortest text that reads back ("42.0"), a missing value as "None".
std::string id_text(const Column& column, size_t row) {
  if (column.is_null(row)) return "None";
  switch (column.type()) {
    case ColumnType::String: return column.strings()[row];
    case ColumnType::Int64: return std::to_string(column.ints()[row]);
    case ColumnType::Double: return display::float_repr(column.doubles()[row]);
    case ColumnType::Bool: return column.ints()[row] ? "True" : "False";
    default: return to_display(column.at(row));
  }
}

Column unique_id_column(const Column& source_dataset, const Column& source_id) {
  Column ids(c::UNIQUE_ID_COLUMN_NAME, ColumnType::String);
  const size_t rows = source_id.size();
  ids.resize(rows);
  auto& strings = ids.strings();
  auto& valid = ids.validity();
  for (size_t row = 0; row < rows; ++row) {
    strings[row] = id_text(source_dataset, row) + "__" + id_text(source_id, row);
    valid[row] = 1;
  }
  return ids;
}

// Two rows of one add with the same unique id would meet in one INSERT, where DuckDB keeps one
// of them and silently drops the other; refuse the dataset instead of losing a record.
void require_distinct_unique_ids(const Column& ids, const std::string& key) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  size_t repeated = 0;
  std::string_view example;
  for (const auto& id : ids.strings()) {
    if (!seen.insert(id).second) {
      if (repeated++ == 0) example = id;
    }
  }
  if (repeated > 0) {
    throw ValueError("Duplicate record ids: " + std::to_string(repeated) +
                     " row(s) repeat the unique id of another row of the same dataset (for example " +
                     display::repr(example) + "). Every record needs its own value in the key column '" + key +
                     "'.");
  }
}

}  // namespace

// --- lifecycle -------------------------------------------------------------------------------

IDLinker::IDLinker(IDLinkerOptions options)
    : id_graph_properties_(options.id_graph_properties.empty() ? DEFAULT_ID_GRAPH_PROPERTIES
                                                               : std::move(options.id_graph_properties)),
      logger_(options.logger ? std::move(options.logger) : get_logger("velora.id_linker.id_linker")),
      con_(io::connect_in_memory(options.duckdb_memory_limit, options.duckdb_temp_dir)) {
  try {
    create_temp_table();
  } catch (...) {
    con_.close();
    throw;
  }
}

IDLinker::~IDLinker() { close(); }

IDLinker& IDLinker::operator=(IDLinker&& other) noexcept {
  if (this != &other) {
    close();
    id_graph_properties_ = std::move(other.id_graph_properties_);
    logger_ = std::move(other.logger_);
    con_ = std::move(other.con_);
    result_ = std::move(other.result_);
    last_process_phase_timings_sec_ = std::move(other.last_process_phase_timings_sec_);
    blocking_diagnostics_ = std::move(other.blocking_diagnostics_);
    other.con_ = Connection();
    other.result_.reset();
    other.blocking_diagnostics_ = json::array();
  }
  return *this;
}

void IDLinker::close() noexcept {
  result_.reset();
  con_.close();
  last_process_phase_timings_sec_.reset();
  blocking_diagnostics_ = json::array();
}

void IDLinker::require_open() const {
  if (!con_.is_open()) throw ValueError(NOT_INITIALIZED);
}

void IDLinker::create_temp_table() {
  require_open();
  std::string properties;
  for (const auto& name : id_graph_properties_) {
    if (!properties.empty()) properties += ", ";
    properties += sql::quote_identifier(name) + " VARCHAR DEFAULT NULL";
  }
  con_.execute(std::string("CREATE OR REPLACE TABLE ") + c::TEMP_TABLE_NAME + " (\n    " +
               c::UNIQUE_ID_COLUMN_NAME + " VARCHAR UNIQUE,\n    " + c::SOURCE_DATASET_COLUMN_NAME +
               " VARCHAR,\n    " + c::SOURCE_ID_COLUMN_NAME + " VARCHAR,\n    " + c::PROFILE_ID_COLUMN_NAME +
               " VARCHAR DEFAULT NULL,\n    " + c::CREATED_DATE_COLUMN_NAME + " TIMESTAMPTZ DEFAULT NULL,\n    " +
               c::MODIFIED_DATE_COLUMN_NAME + " TIMESTAMPTZ DEFAULT NULL,\n    " + properties + "\n)");
}

// --- adding datasets -------------------------------------------------------------------------

void IDLinker::add(const io::InputSource& source, const std::string& dataset_name, const std::string& key,
                   const FieldRegistry* field_map) {
  require_open();
  const std::string lower_key = text::to_lower(key);

  // Source columns arrive lower-cased, so the registry's names must be too; a later name that
  // differs only in case replaces the earlier one's metadata at the earlier place.
  std::optional<FieldRegistry> lower_map;
  if (field_map != nullptr) {
    lower_map.emplace();
    for (const auto& [name, metadata] : *field_map) lower_map->set(text::to_lower(name), metadata);
  }

  drop_scratch_table(con_);
  DataFrame staged;
  try {
    // Identifiers are text whatever a CSV file's first rows suggest.
    source.load_into(con_, detail::SOURCE_STAGING_TABLE, {},
                     {lower_key, c::SOURCE_ID_COLUMN_NAME, c::SOURCE_DATASET_COLUMN_NAME, c::PROFILE_ID_COLUMN_NAME});
    staged = detail::read_staged_dataframe(con_, detail::SOURCE_STAGING_TABLE);
  } catch (...) {
    try {
      drop_scratch_table(con_);
    } catch (...) {
      // The load's own error is the one worth reporting.
    }
    throw;
  }
  drop_scratch_table(con_);

  add_dataframe(std::move(staged), dataset_name, lower_key, lower_map ? &*lower_map : nullptr);
}

void IDLinker::add_dataframe(DataFrame df, const std::string& dataset_name, const std::string& key,
                             const FieldRegistry* field_map) {
  require_open();
  DataFrame cleaned = scrub_dataframe(std::move(df), field_map, id_graph_properties_);

  const std::vector<std::string> profile_columns = {c::PROFILE_ID_COLUMN_NAME, c::CREATED_DATE_COLUMN_NAME,
                                                    c::MODIFIED_DATE_COLUMN_NAME};
  if (field_map == nullptr) {
    std::vector<std::string> required = id_graph_properties_;
    for (const std::string& name : {text::to_lower(key), std::string(c::SOURCE_ID_COLUMN_NAME),
                                    std::string(c::SOURCE_DATASET_COLUMN_NAME)}) {
      required.push_back(name);
    }
    required.insert(required.end(), profile_columns.begin(), profile_columns.end());
    std::vector<std::string> missing;
    for (const auto& name : required) {
      if (!cleaned.has_column(name) && !contains(missing, name)) missing.push_back(name);
    }
    if (!missing.empty()) {
      throw ValueError("Missing columns in resolved ID graph dataset: " + display::set_display(missing) + ".");
    }

    const Column created = detail::parse_staged_timestamp_series(cleaned.column(c::CREATED_DATE_COLUMN_NAME));
    const Column modified = detail::parse_staged_timestamp_series(cleaned.column(c::MODIFIED_DATE_COLUMN_NAME));
    size_t violations = 0;
    for (size_t row = 0; row < created.size(); ++row) {
      if (!created.is_null(row) && !modified.is_null(row) && modified.ints()[row] < created.ints()[row]) ++violations;
    }
    if (violations > 0) {
      throw ValueError("Invalid data: modified_date cannot be before created_date. Found " +
                       std::to_string(violations) + " row(s) with this violation.");
    }
  }

  if (key != c::SOURCE_ID_COLUMN_NAME && cleaned.has_column(key)) {
    // Both would be source_id afterwards, and the unique id needs one value per row.
    if (cleaned.has_column(c::SOURCE_ID_COLUMN_NAME)) {
      throw ValueError("The dataset has both the key column '" + key +
                       "' and a 'source_id' column; add a resolved identity graph with the key 'source_id'.");
    }
    cleaned.rename_column(key, c::SOURCE_ID_COLUMN_NAME);
  }
  if (cleaned.has_column(c::CLUSTER_ID_COLUMN_NAME)) cleaned.drop_column(c::CLUSTER_ID_COLUMN_NAME);
  if (!cleaned.has_column(c::SOURCE_DATASET_COLUMN_NAME)) {
    Column source_dataset(c::SOURCE_DATASET_COLUMN_NAME, ColumnType::String);
    source_dataset.resize(cleaned.num_rows());
    std::fill(source_dataset.strings().begin(), source_dataset.strings().end(), dataset_name);
    std::fill(source_dataset.validity().begin(), source_dataset.validity().end(), uint8_t{1});
    cleaned.set_column(std::move(source_dataset));
  }
  Column ids = unique_id_column(cleaned.column(c::SOURCE_DATASET_COLUMN_NAME), cleaned.column(c::SOURCE_ID_COLUMN_NAME));
  require_distinct_unique_ids(ids, key);
  cleaned.set_column(std::move(ids));

  std::vector<std::string> insert_columns = {c::UNIQUE_ID_COLUMN_NAME, c::SOURCE_DATASET_COLUMN_NAME,
                                             c::SOURCE_ID_COLUMN_NAME};
  insert_columns.insert(insert_columns.end(), id_graph_properties_.begin(), id_graph_properties_.end());
  insert_columns.insert(insert_columns.end(), profile_columns.begin(), profile_columns.end());
  bool carries_profile_data = false;
  for (const auto& name : profile_columns) carries_profile_data |= cleaned.has_column(name);

  // Only the inserted columns travel into DuckDB; the rest of the frame is not needed again.
  std::vector<Column> view_columns;
  std::string column_list;
  for (const auto& name : insert_columns) {
    const auto index = cleaned.find(name);
    if (!index) continue;
    view_columns.push_back(std::move(cleaned.column(*index)));
    if (!column_list.empty()) column_list += ", ";
    column_list += sql::quote_identifier(name);
  }
  const DataFrame view(std::move(view_columns));

  con_.register_frame(detail::CLEAN_DF_VIEW, view);
  try {
    con_.execute(std::string(carries_profile_data ? "INSERT OR REPLACE INTO " : "INSERT OR IGNORE INTO ") +
                 c::TEMP_TABLE_NAME + " (" + column_list + ") SELECT " + column_list + " FROM " +
                 std::string(detail::CLEAN_DF_VIEW));
  } catch (...) {
    try {
      con_.unregister(detail::CLEAN_DF_VIEW);
    } catch (...) {
      // The insert's own error is the one worth reporting.
    }
    throw;
  }
  con_.unregister(detail::CLEAN_DF_VIEW);
}

// --- linkage -------------------------------------------------------------------------------

LinkageResult IDLinker::process(const json& splink_config, const ProcessOptions& options) {
  detail::require_settings_mapping(splink_config);
  require_open();
  last_process_phase_timings_sec_.reset();
  blocking_diagnostics_ = json::array();
  if (options.phase_timings_sec != nullptr) options.phase_timings_sec->clear();

  PhaseTimings timings;
  std::optional<DataFrame> merges, splits, assigns;
  if (options.overrides != nullptr) {
    merges = options.overrides->merges_df();
    splits = options.overrides->splits_df();
    assigns = options.overrides->assigns_df();
  }
  // Merges first, so that a record named by both ends with its split's profile id.
  if (merges) {
    PhaseTimer timer(timings, "apply_merge_overrides");
    apply_manual_merges(*merges);
  }
  if (splits) {
    PhaseTimer timer(timings, "apply_split_overrides");
    apply_splits_to_temp_table(*splits);
  }

  std::vector<LargeBlockReport> large_blocks;
  {
    PhaseTimer timer(timings, "check_large_blocks");
    large_blocks = check_for_large_blocks(splink_config, options.max_block_size);
  }
  if (!large_blocks.empty()) throw RuntimeError(large_block_refusal_message(large_blocks));

  PhaseTimings step_timings;
  {
    PhaseTimer timer(timings, "assign_clusters");
    json diagnostics = assign_clusters(con_, splink_config, options.match_threshold, step_timings);
    blocking_diagnostics_ = diagnostics.is_array() ? std::move(diagnostics) : json::array();
  }
  timings.merge(step_timings);

  {
    PhaseTimer timer(timings, "assign_profile_ids");
    assign_profile_ids(con_, merges, splits, assigns);
  }

  std::optional<LinkageResult> result;
  {
    PhaseTimer timer(timings, "build_linkage_result");
    result_ = con_.sql(std::string("SELECT * FROM ") + c::PERSON_TABLE_NAME);
    result.emplace(*result_);
  }

  if (options.phase_timings_sec != nullptr) *options.phase_timings_sec = timings;
  last_process_phase_timings_sec_ = std::move(timings);
  return std::move(*result);
}

void IDLinker::apply_manual_merges(const DataFrame& merges_df) { force_profile_ids("merges_df", merges_df, ""); }

void IDLinker::apply_splits_to_temp_table(const DataFrame& splits_df) {
  force_profile_ids("splits_df", splits_df, ";");
}

// Registers `overrides` under `view` and gives each staged record it names (by source id and
// dataset) the override's forced profile id.
void IDLinker::force_profile_ids(const std::string& view, const DataFrame& overrides, const char* terminator) {
  require_open();
  con_.register_frame(view, overrides);
  const std::string table = c::TEMP_TABLE_NAME;
  con_.execute("UPDATE " + table + "\nSET profile_id = " + view + ".forced_profile_id\nFROM " + view + "\nWHERE " +
               table + ".source_id = " + view + ".source_id\nAND " + table + ".source_dataset = " + view +
               ".source_dataset" + terminator);
}

// --- large blocks ----------------------------------------------------------------------------

std::vector<LargeBlockReport> IDLinker::check_for_large_blocks(const json& splink_config, int64_t max_block_size) {
  return id_linker::check_for_large_blocks(con_, splink_config, max_block_size);
}

// --- reading staged rows back ----------------------------------------------------------------

namespace detail {

namespace {

bool is_missing_marker(const std::string& lowered) {
  return lowered.empty() || lowered == "nat" || lowered == "none" || lowered == "null";
}

std::optional<int64_t> parse_text_timestamp(std::string_view raw) {
  const std::string text = velora::text::strip(raw);
  std::string lowered = text;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (is_missing_marker(lowered)) return std::nullopt;

  // The date reader takes "YYYY-MM-DD", an optional time after " " or "T", and an optional
  // "Z" or signed offset after the time. Also accept a lower-case "t"/"z" and an offset (or Z)
  // right after a bare date, which read as midnight of that date in that zone.
  std::string normalised = text;
  if (normalised.size() > 10 && normalised[10] == 't') normalised[10] = 'T';
  if (!normalised.empty() && normalised.back() == 'z') normalised.back() = 'Z';
  if (normalised.size() > 10 && (normalised[10] == '+' || normalised[10] == '-' || normalised[10] == 'Z')) {
    normalised.insert(10, " 00:00:00");
  }
  const auto parsed = datetime::parse_timestamp(normalised);
  if (!parsed) return std::nullopt;
  return parsed->micros;
}

}  // namespace

std::optional<int64_t> parse_staged_timestamp(const Column& column, size_t row) {
  if (column.is_null(row)) return std::nullopt;
  switch (column.type()) {
    case ColumnType::Timestamp:
    case ColumnType::TimestampTz: return column.ints()[row];
    case ColumnType::Date: return column.ints()[row] * datetime::MICROS_PER_DAY;
    case ColumnType::String: return parse_text_timestamp(column.strings()[row]);
    case ColumnType::Double:
      if (column.doubles()[row] != column.doubles()[row]) return std::nullopt;  // NaN
      return parse_text_timestamp(display::float_repr(column.doubles()[row]));
    default: return parse_text_timestamp(to_display(column.at(row)));
  }
}

Column parse_staged_timestamp_series(const Column& column) {
  Column parsed(column.name(), ColumnType::TimestampTz);
  const size_t rows = column.size();
  parsed.resize(rows);
  auto& micros = parsed.ints();
  auto& valid = parsed.validity();
  for (size_t row = 0; row < rows; ++row) {
    const auto value = parse_staged_timestamp(column, row);
    if (value) {
      micros[row] = *value;
      valid[row] = 1;
    }
  }
  return parsed;
}

DataFrame read_staged_dataframe(Connection& con, std::string_view table_name) {
  DataFrame frame = con.query_df("SELECT * FROM " + sql::quote_identifier(table_name));
  for (const char* name : {c::CREATED_DATE_COLUMN_NAME, c::MODIFIED_DATE_COLUMN_NAME}) {
    if (const auto index = frame.find(name)) frame.columns()[*index] = parse_staged_timestamp_series(frame.column(*index));
  }
  return frame;
}

}  // namespace detail

}  // namespace velora::id_linker
