#include "velora/id_linker/id_linker.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "velora/core/any_insertion_order.hpp"
#include "velora/core/cleanup.hpp"
#include "velora/core/datetime.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/logging.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/core/text.hpp"
#include "velora/id_linker/cluster_assignment.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/direct_staging.hpp"
#include "velora/id_linker/id_linker_internal.hpp"
#include "velora/id_linker/large_blocks_internal.hpp"
#include "velora/id_linker/linkage_settings.hpp"
#include "velora/id_linker/profile_id_assignment.hpp"
#include "velora/id_linker/scrub_data.hpp"
#include "velora/id_linker/staged_cleaning.hpp"
#include "velora/id_linker/unmatched_overrides.hpp"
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

bool holds_a_value(const Column& column) {
  for (size_t row = 0; row < column.size(); ++row) {
    if (!column.is_null(row)) return true;
  }
  return false;
}

// A record as its dataset and id texts (nullopt for a missing value), the pair the unique id is
// built from and the name messages give it.
struct RecordName {
  std::optional<std::string> source_dataset;
  std::optional<std::string> source_id;
  bool operator==(const RecordName&) const = default;
};

std::optional<std::string> text_or_missing(const Column& column, size_t row) {
  if (column.is_null(row)) return std::nullopt;
  return id_text(column, row);
}

std::string describe(const RecordName& record) {
  const auto shown = [](const std::optional<std::string>& value) {
    return value ? display::repr(std::string_view(*value)) : std::string("None");
  };
  return "(source_dataset " + shown(record.source_dataset) + ", source_id " + shown(record.source_id) + ")";
}

// The unique id joins dataset and id with "__", so two different records can make the same text
// (dataset "a__b" with id "c", dataset "a" with id "b__c"). Raw rows would then be dropped and
// graph rows would overwrite the other record; the stored id text stays as it is, so refuse.
[[noreturn]] void throw_unique_id_collision(const std::string& unique_id, const RecordName& incoming,
                                            const RecordName& other, bool other_is_staged) {
  throw ValueError("Unique id collision: the record " + describe(incoming) + " and the " +
                   (other_is_staged ? "staged " : "") + "record " + describe(other) + " both make the unique id " +
                   display::repr(std::string_view(unique_id)) +
                   ". Nothing of this dataset was staged; rename a dataset or an id so that they differ.");
}

// Two rows of one add with the same unique id would meet in one INSERT, where DuckDB keeps one
// of them and silently drops the other; refuse the dataset instead of losing a record.
void require_distinct_unique_ids(const Column& ids, const Column& source_dataset, const Column& source_id,
                                 const std::string& key) {
  const auto record = [&](size_t row) {
    return RecordName{text_or_missing(source_dataset, row), text_or_missing(source_id, row)};
  };
  std::unordered_map<std::string_view, size_t> first_row;
  first_row.reserve(ids.size());
  size_t repeated = 0;
  std::string_view example;
  const auto& strings = ids.strings();
  for (size_t row = 0; row < strings.size(); ++row) {
    const auto [seen, inserted] = first_row.emplace(strings[row], row);
    if (inserted) continue;
    const RecordName incoming = record(row);
    const RecordName other = record(seen->second);
    if (!(incoming == other)) throw_unique_id_collision(strings[row], incoming, other, false);
    if (repeated++ == 0) example = strings[row];
  }
  if (repeated > 0) {
    throw ValueError("Duplicate record ids: " + std::to_string(repeated) +
                     " row(s) repeat the unique id of another row of the same dataset (for example " +
                     display::repr(example) + "). Every record needs its own value in the key column '" + key +
                     "'.");
  }
}

constexpr size_t KEYLESS_ROWS_SHOWN = 10;

// Whether a key cell holds no id: missing, or text of blanks only.
bool lacks_a_key(const Column& column, size_t row) {
  if (column.is_null(row)) return true;
  return column.type() == ColumnType::String && velora::text::strip(column.strings()[row]).empty();
}

// A record without a key value could not be told apart from another such record, nor found again
// by a later run or an override: refuse the dataset, naming the rows, before anything is staged.
void require_a_key_on_every_record(const Column& source_id, const std::string& dataset_name, const std::string& key) {
  std::vector<size_t> rows;
  size_t count = 0;
  for (size_t row = 0; row < source_id.size(); ++row) {
    if (!lacks_a_key(source_id, row)) continue;
    if (count++ < KEYLESS_ROWS_SHOWN) rows.push_back(row + 1);
  }
  if (count == 0) return;
  std::string shown;
  for (const size_t row : rows) shown += (shown.empty() ? "" : ", ") + std::to_string(row);
  if (count > rows.size()) shown += " and " + std::to_string(count - rows.size()) + " more";
  throw ValueError("Dataset " + display::repr(std::string_view(dataset_name)) + " has " + std::to_string(count) +
                   (count == 1 ? " record" : " records") + " without a value in the key column " +
                   display::repr(std::string_view(key)) + " (data " + (count == 1 ? "row " : "rows ") + shown +
                   "); every record needs an id of its own. Nothing of this dataset was staged.");
}

// Refuses the rows of `view` whose unique id is already staged for another record; otherwise the
// number of its rows that are staged already (same dataset and id).
int64_t require_no_staged_collision(Connection& con, std::string_view view) {
  const std::string table = c::TEMP_TABLE_NAME;
  const std::string uid = c::UNIQUE_ID_COLUMN_NAME;
  const std::string dataset = c::SOURCE_DATASET_COLUMN_NAME;
  const std::string id = c::SOURCE_ID_COLUMN_NAME;
  const std::string same_record = "s." + dataset + " IS NOT DISTINCT FROM CAST(v." + dataset + " AS VARCHAR) AND s." +
                                  id + " IS NOT DISTINCT FROM CAST(v." + id + " AS VARCHAR)";
  // One join counts both: the records staged already, and those whose unique id another record holds.
  const DataFrame matches = con.query_df("SELECT count(*), count(*) FILTER (WHERE NOT (" + same_record + ")) FROM " +
                                         table + " AS s JOIN " + sql::quote_identifier(view) + " AS v ON s." + uid +
                                         " = v." + uid);
  if (matches.column(1).ints()[0] == 0) return matches.column(0).ints()[0];
  const DataFrame clashes = con.query_df(
      "SELECT v." + uid + ", CAST(v." + dataset + " AS VARCHAR), CAST(v." + id + " AS VARCHAR), s." + dataset + ", s." +
      id + " FROM " + table + " AS s JOIN " + sql::quote_identifier(view) + " AS v ON s." + uid + " = v." + uid +
      " WHERE s." + dataset + " IS DISTINCT FROM CAST(v." + dataset + " AS VARCHAR) OR s." + id +
      " IS DISTINCT FROM CAST(v." + id + " AS VARCHAR) ORDER BY v." + uid + " LIMIT 1");
  const auto text = [&](size_t column) { return text_or_missing(clashes.column(column), 0); };
  throw_unique_id_collision(clashes.column(0).strings()[0], RecordName{text(1), text(2)}, RecordName{text(3), text(4)},
                            true);
}

// The columns that are read as the text written: identifiers, dates, every registered column and
// every column named like a property. Typed from a sample of a CSV file's rows, a zip code 01234
// would lose its zero, 1E5 become 100000.0 and 03/05/2024 be read day first before the date rules
// see it; a decimal of a Parquet file or an Arrow table (a warehouse's NUMBER(38,0)) would pass
// through a double, making the id 2 "2.0" and two neighbouring large ids one.
std::vector<std::string> text_columns(const std::string& key, const FieldRegistry* field_map,
                                      const std::vector<std::string>& properties) {
  std::vector<std::string> names = {key,
                                    c::SOURCE_ID_COLUMN_NAME,
                                    c::SOURCE_DATASET_COLUMN_NAME,
                                    c::PROFILE_ID_COLUMN_NAME,
                                    c::CREATED_DATE_COLUMN_NAME,
                                    c::MODIFIED_DATE_COLUMN_NAME};
  if (field_map != nullptr) {
    for (const auto& [name, metadata] : *field_map) names.push_back(name);
  }
  names.insert(names.end(), properties.begin(), properties.end());
  return names;
}

// The columns the run keeps for itself in the staging, person and graph tables. A property of
// such a name would shadow one of them (a "cluster_id" property leaves every profile id empty).
const std::vector<std::string>& run_owned_columns() {
  static const std::vector<std::string> names = {c::UNIQUE_ID_COLUMN_NAME,   c::SOURCE_DATASET_COLUMN_NAME,
                                                 c::SOURCE_ID_COLUMN_NAME,   c::PROFILE_ID_COLUMN_NAME,
                                                 c::CREATED_DATE_COLUMN_NAME, c::MODIFIED_DATE_COLUMN_NAME,
                                                 c::CLUSTER_ID_COLUMN_NAME};
  return names;
}

// The properties in use: the default list for none, else the given names, none of them a column
// the run owns (compared without regard to case, as DuckDB compares names).
std::vector<std::string> checked_properties(std::vector<std::string> given) {
  if (given.empty()) return IDLinker::DEFAULT_ID_GRAPH_PROPERTIES;
  const auto& reserved = run_owned_columns();
  for (const auto& name : given) {
    if (!contains(reserved, text::to_lower(name))) continue;
    std::string listed;
    for (const auto& column : reserved) listed += (listed.empty() ? "" : ", ") + column;
    throw ValueError("id_graph_properties must not name a column that the identity run uses itself: " +
                     display::repr(std::string_view(name)) + ". Reserved: " + listed + ".");
  }
  return given;
}

struct InsertedRecords {
  int64_t offered = 0;
  int64_t inserted = 0;
};

// Inserts the raw records of `from` (columns `column_list`) whose unique ids are not staged yet;
// records already staged stay as they are. Leaving them out before inserting gives the same rows
// as an INSERT OR IGNORE, without its row-by-row conflict handling, which costs a large share of
// staging at a million records. `offered`, the number of records `from` holds, is counted when
// the caller does not know it.
InsertedRecords insert_new_records(Connection& con, const std::string& from, const std::string& column_list,
                                   int64_t staged_already, std::optional<int64_t> offered = std::nullopt) {
  const std::string uid = c::UNIQUE_ID_COLUMN_NAME;
  InsertedRecords records;
  records.offered = offered ? *offered : std::get<int64_t>(con.query_value("SELECT count(*) FROM " + from));
  // Without records staged already, the anti-join would only build a hash table of every staged
  // record to find none.
  const std::string left_out =
      staged_already == 0 ? "" : " ANTI JOIN " + std::string(c::TEMP_TABLE_NAME) + " AS s ON s." + uid + " = v." + uid;
  records.inserted = std::get<int64_t>(con.query_value(std::string("INSERT INTO ") + c::TEMP_TABLE_NAME + " (" +
                                                       column_list + ") SELECT " + column_list + " FROM " + from +
                                                       " AS v" + left_out));
  return records;
}

// A second add of a dataset name whose ids repeat stages nothing of those records, which the run
// would otherwise never mention.
void warn_about_kept_records(spdlog::logger& logger, const std::string& dataset_name, const InsertedRecords& records) {
  const int64_t kept = records.offered - records.inserted;
  if (kept == 0) return;
  logger.warn("{} of the {} records added to dataset '{}' have ids that an earlier add staged already: the staged "
              "records were kept as they were, and these {} were not staged",
              kept, records.offered, dataset_name, kept);
}

// Stages a raw dataset's rows straight from the loaded table; nullopt, having staged nothing, when
// a unique id repeats or a record has no id (the frame path then refuses the dataset with the
// records named). The ids are checked on their own first, so the cleaned records are written
// once, into the staging table.
std::optional<InsertedRecords> stage_directly(Connection& con, const detail::DirectStaging& staging) {
  const std::string table = std::string(detail::DIRECT_STAGING_TABLE);
  const std::string uid = c::UNIQUE_ID_COLUMN_NAME;
  std::string column_list;
  for (const auto& name : staging.columns) column_list += (column_list.empty() ? "" : ", ") + sql::quote_identifier(name);
  return run_then_clean_up(
      [&]() -> std::optional<InsertedRecords> {
        {
          const AnyInsertionOrder any_order(con);
          con.execute("CREATE OR REPLACE TEMP TABLE " + table + " AS " + staging.record_ids);
        }
        // A unique id made twice, or a record without an id: the frame path names the records in
        // its refusal. One pass over the records finds both; only an id that does not start with a
        // visible ASCII character is trimmed, which costs as much as the pass itself.
        const std::string id = c::SOURCE_ID_COLUMN_NAME;
        const std::string keyless = "CASE WHEN " + id + " IS NULL THEN true WHEN ord(" + id + ") > 32 AND ord(" + id +
                                    ") < 128 THEN false ELSE trim(" + id + ", " +
                                    sql::quote_literal(velora::text::whitespace_characters()) + ") = '' END";
        const DataFrame counts =
            con.query_df("SELECT count(*) FILTER (WHERE faulty), CAST(COALESCE(sum(records), 0) AS BIGINT) FROM "
                         "(SELECT count(*) AS records, count(*) > 1 OR bool_or(" + keyless + ") AS faulty FROM " +
                         table + " GROUP BY " + uid + ")");
        if (counts.column(0).ints()[0] > 0) return std::nullopt;
        const int64_t staged_already = require_no_staged_collision(con, table);
        return insert_new_records(con, "(" + staging.select + ")", column_list, staged_already,
                                  counts.column(1).ints()[0]);
      },
      [&] { con.execute("DROP TABLE IF EXISTS " + table); });
}

}  // namespace

// --- lifecycle -------------------------------------------------------------------------------

IDLinker::IDLinker(IDLinkerOptions options)
    : id_graph_properties_(checked_properties(std::move(options.id_graph_properties))),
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
  // The unique ids are unique without an index: every add checks its records' ids among
  // themselves and against the staged ones before it inserts. An index would be kept up row by
  // row on every insert, on one thread, which costs more than cleaning the records.
  con_.execute(std::string("CREATE OR REPLACE TABLE ") + c::TEMP_TABLE_NAME + " (\n    " +
               c::UNIQUE_ID_COLUMN_NAME + " VARCHAR,\n    " + c::SOURCE_DATASET_COLUMN_NAME +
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
  std::vector<std::string> cleaned_columns;
  std::optional<InsertedRecords> staged_directly;
  std::vector<detail::UnreadableDates> unreadable_dates;
  run_then_clean_up(
      [&] {
        source.load_into(con_, detail::SOURCE_STAGING_TABLE, {},
                         text_columns(lower_key, lower_map ? &*lower_map : nullptr, id_graph_properties_));
        if (!lower_map) {
          staged = detail::read_staged_dataframe(con_, detail::SOURCE_STAGING_TABLE, &unreadable_dates);
          return;
        }
        // The registered columns are cleaned inside DuckDB, on its worker threads, as they are
        // read back; the dates are parsed first, so a registered date column is cleaned afterwards.
        // A registered key column is cleaned after its raw values are taken as the records' ids.
        std::vector<std::string> left_raw = {c::CREATED_DATE_COLUMN_NAME, c::MODIFIED_DATE_COLUMN_NAME};
        if (lower_map->get(lower_key) != nullptr) left_raw.push_back(lower_key);
        detail::CleaningSelect select =
            detail::cleaning_select(con_, detail::SOURCE_STAGING_TABLE, *lower_map, left_raw);
        const auto direct = detail::direct_staging(select, *lower_map, id_graph_properties_, dataset_name, lower_key);
        if (direct && (staged_directly = stage_directly(con_, *direct))) return;
        staged = detail::read_staged_query(con_, select.sql, &unreadable_dates);
        cleaned_columns = std::move(select.cleaned_columns);
      },
      [&] { drop_scratch_table(con_); });
  if (staged_directly) {
    warn_about_kept_records(*logger_, dataset_name, *staged_directly);
    return;
  }

  add_dataframe(std::move(staged), dataset_name, lower_key, lower_map ? &*lower_map : nullptr, cleaned_columns);
  // Once staged: a refused dataset is reported by its refusal alone.
  detail::warn_about_unreadable_dates(*logger_, dataset_name, unreadable_dates);
}

void IDLinker::add_dataframe(DataFrame df, const std::string& dataset_name, const std::string& key,
                             const FieldRegistry* field_map, const std::vector<std::string>& cleaned_columns) {
  require_open();
  // A key column that is also registered, or named like a property, is the record's id as written
  // and its property besides: its values are kept aside before cleaning changes or relabels them.
  std::optional<Column> raw_key;
  if (field_map != nullptr && key != c::SOURCE_ID_COLUMN_NAME && df.has_column(key) &&
      (field_map->get(key) != nullptr || contains(id_graph_properties_, key))) {
    raw_key = df.column(key);
  }
  DataFrame cleaned =
      field_map != nullptr
          ? scrub_partly_cleaned_dataframe(std::move(df), *field_map, id_graph_properties_, cleaned_columns)
          : scrub_dataframe(std::move(df), nullptr, id_graph_properties_);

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

  if (key != c::SOURCE_ID_COLUMN_NAME && (raw_key || cleaned.has_column(key))) {
    // Both would be source_id afterwards, and the unique id needs one value per row.
    if (cleaned.has_column(c::SOURCE_ID_COLUMN_NAME)) {
      throw ValueError("The dataset has both the key column '" + key +
                       "' and a 'source_id' column; add a resolved identity graph with the key 'source_id'.");
    }
    if (raw_key) {
      raw_key->set_name(c::SOURCE_ID_COLUMN_NAME);
      cleaned.set_column(std::move(*raw_key));
    } else {
      cleaned.rename_column(key, c::SOURCE_ID_COLUMN_NAME);
    }
  }
  if (cleaned.has_column(c::SOURCE_ID_COLUMN_NAME)) {
    require_a_key_on_every_record(cleaned.column(c::SOURCE_ID_COLUMN_NAME), dataset_name, key);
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
  require_distinct_unique_ids(ids, cleaned.column(c::SOURCE_DATASET_COLUMN_NAME), cleaned.column(c::SOURCE_ID_COLUMN_NAME),
                              key);
  cleaned.set_column(std::move(ids));

  std::vector<std::string> insert_columns = {c::UNIQUE_ID_COLUMN_NAME, c::SOURCE_DATASET_COLUMN_NAME,
                                             c::SOURCE_ID_COLUMN_NAME};
  insert_columns.insert(insert_columns.end(), id_graph_properties_.begin(), id_graph_properties_.end());
  insert_columns.insert(insert_columns.end(), profile_columns.begin(), profile_columns.end());
  // A profile column only brings profile data when it holds a value: a raw file that merely has an
  // empty profile_id or date column must not erase the ids and dates of an earlier graph.
  bool carries_profile_data = false;
  for (const auto& name : profile_columns) {
    const auto index = cleaned.find(name);
    carries_profile_data |= index && holds_a_value(cleaned.column(*index));
  }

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
  run_then_clean_up(
      [&] {
        const int64_t staged_already = require_no_staged_collision(con_, detail::CLEAN_DF_VIEW);
        const std::string select =
            " (" + column_list + ") SELECT " + column_list + " FROM " + std::string(detail::CLEAN_DF_VIEW);
        if (carries_profile_data) {
          // A graph's record brings its profile id and dates, so it replaces the raw record staged
          // under the same unique id (every row does, including rows whose own cells are empty):
          // the staged ones go and these come, in one transaction, so a failed insert keeps them.
          con_.execute("BEGIN TRANSACTION");
          try {
            if (staged_already > 0) {
              con_.execute(std::string("DELETE FROM ") + c::TEMP_TABLE_NAME + " WHERE " + c::UNIQUE_ID_COLUMN_NAME +
                           " IN (SELECT " + c::UNIQUE_ID_COLUMN_NAME + " FROM " +
                           std::string(detail::CLEAN_DF_VIEW) + ")");
            }
            con_.execute(std::string("INSERT INTO ") + c::TEMP_TABLE_NAME + select);
            con_.execute("COMMIT");
          } catch (...) {
            try {
              con_.execute("ROLLBACK");
            } catch (const std::exception&) {
              // The transaction ended with the failure.
            }
            throw;
          }
          return;
        }
        // A raw record already staged stays as it is.
        warn_about_kept_records(
            *logger_, dataset_name,
            insert_new_records(con_, std::string(detail::CLEAN_DF_VIEW), column_list, staged_already));
      },
      [&] { con_.unregister(detail::CLEAN_DF_VIEW); });
}

// --- linkage -------------------------------------------------------------------------------

LinkageResult IDLinker::process(const json& splink_config, const ProcessOptions& options) {
  detail::require_settings_mapping(splink_config);
  require_open();
  // Read whole before any override is forced: settings refused leave the staged records as they were.
  const detail::LinkageSettings settings = detail::read_linkage_settings(splink_config);
  last_process_phase_timings_sec_.reset();
  blocking_diagnostics_ = json::array();
  if (options.phase_timings_sec != nullptr) options.phase_timings_sec->clear();

  PhaseTimings timings;
  std::optional<DataFrame> merges, splits, assigns;
  if (options.overrides != nullptr) {
    if (const auto& rows = options.overrides->overrides_df()) {
      if (const auto warning = detail::unmatched_overrides_warning(con_, *rows)) logger_->warn("{}", *warning);
    }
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

  // Each blocking rule's groups are counted once, here, and read again by the linkage and the
  // blocking diagnostics; they are dropped once clustering is done.
  std::optional<linkage::BlockGroups> groups;
  std::vector<LargeBlockReport> large_blocks;
  {
    PhaseTimer timer(timings, "check_large_blocks");
    groups.emplace(con_, c::TEMP_TABLE_NAME, detail::column_lists(settings.blocking_rules));
    large_blocks = id_linker::detail::check_for_large_blocks(con_, *groups, settings.blocking_rules, options.max_block_size);
  }
  if (!large_blocks.empty()) throw RuntimeError(large_block_refusal_message(large_blocks));

  PhaseTimings step_timings;
  {
    PhaseTimer timer(timings, "assign_clusters");
    json diagnostics = assign_clusters(con_, settings, options.match_threshold, step_timings, &*groups);
    blocking_diagnostics_ = diagnostics.is_array() ? std::move(diagnostics) : json::array();
  }
  timings.merge(step_timings);
  groups.reset();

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

// Blank text and the missing markers ("NaT", "none", "null") read as no date, like any other
// text that no date form reads.
std::optional<int64_t> parse_text_timestamp(std::string_view raw, datetime::DayMonthOrder order) {
  const auto parsed = datetime::parse_timestamp_text(velora::text::strip(raw), order);
  if (!parsed) return std::nullopt;
  return parsed->micros;
}

// 0001-01-01 00:00 UTC: a typed value before it holds year 0 or a year BC, which, as in text,
// is a placeholder and no date.
constexpr int64_t FIRST_INSTANT = -62'135'596'800 * datetime::MICROS_PER_SECOND;

std::optional<int64_t> from_first_year(int64_t micros) {
  if (micros < FIRST_INSTANT) return std::nullopt;
  return micros;
}

// The one order of day and month for a column of date texts, so that "03/05/2024" means one
// day wherever it stands: the order that the values readable only one way show, month first
// (as the default region reads phones) when none does. A column showing both cannot be read
// right and is refused.
datetime::DayMonthOrder day_month_order(const Column& column) {
  if (column.type() != ColumnType::String) return datetime::DayMonthOrder::MonthFirst;
  const std::string* day_first = nullptr;
  const std::string* month_first = nullptr;
  const auto& texts = column.strings();
  for (size_t row = 0; row < texts.size() && !(day_first && month_first); ++row) {
    if (column.is_null(row)) continue;
    const auto order = datetime::only_day_month_order(velora::text::strip(texts[row]));
    if (!order) continue;
    const std::string*& first_seen = *order == datetime::DayMonthOrder::DayFirst ? day_first : month_first;
    if (first_seen == nullptr) first_seen = &texts[row];
  }
  if (day_first && month_first) {
    throw ValueError("The column " + display::repr(std::string_view(column.name())) +
                     " holds dates written day first (" + display::repr(std::string_view(*day_first)) +
                     ") and dates written month first (" + display::repr(std::string_view(*month_first)) +
                     "); write every date of one column in one order.");
  }
  return day_first ? datetime::DayMonthOrder::DayFirst : datetime::DayMonthOrder::MonthFirst;
}

std::optional<int64_t> parse_staged_timestamp(const Column& column, size_t row, datetime::DayMonthOrder order) {
  if (column.is_null(row)) return std::nullopt;
  switch (column.type()) {
    case ColumnType::Timestamp:
    case ColumnType::TimestampTz: return from_first_year(column.ints()[row]);
    case ColumnType::Date: return from_first_year(column.ints()[row] * datetime::MICROS_PER_DAY);
    case ColumnType::String: return parse_text_timestamp(column.strings()[row], order);
    case ColumnType::Double:
      if (column.doubles()[row] != column.doubles()[row]) return std::nullopt;  // NaN
      return parse_text_timestamp(display::float_repr(column.doubles()[row]), order);
    default: return parse_text_timestamp(to_display(column.at(row)), order);
  }
}

constexpr size_t UNREADABLE_DATES_SHOWN = 3;

// Whether the value stands for a date at all: not missing, blank or a missing marker.
bool holds_a_date(const Column& column, size_t row) {
  if (column.is_null(row)) return false;
  if (column.type() == ColumnType::Double) return column.doubles()[row] == column.doubles()[row];
  if (column.type() != ColumnType::String) return true;
  const std::string stripped = velora::text::ascii_lower(velora::text::strip(column.strings()[row]));
  return !stripped.empty() && stripped != "nat" && stripped != "none" && stripped != "null";
}

std::string value_text(const Column& column, size_t row) {
  if (column.type() == ColumnType::String) return column.strings()[row];
  if (column.type() == ColumnType::Double) return display::float_repr(column.doubles()[row]);
  return to_display(column.at(row));
}

// What the run does with a record whose date does not read, as with one that has none.
std::string unreadable_date_consequence(std::string_view column) {
  if (column == c::CREATED_DATE_COLUMN_NAME) {
    return "those records are taken as created by this run, like records without a date";
  }
  return "those records are taken as never modified, like records without a date";
}

}  // namespace

Column parse_staged_timestamp_series(const Column& column, UnreadableDates* unreadable) {
  const datetime::DayMonthOrder order = day_month_order(column);
  Column parsed(column.name(), ColumnType::TimestampTz);
  const size_t rows = column.size();
  parsed.resize(rows);
  auto& micros = parsed.ints();
  auto& valid = parsed.validity();
  for (size_t row = 0; row < rows; ++row) {
    const auto value = parse_staged_timestamp(column, row, order);
    if (value) {
      micros[row] = *value;
      valid[row] = 1;
    }
    if (unreadable == nullptr || !holds_a_date(column, row)) continue;
    ++unreadable->given;
    if (value) continue;
    if (unreadable->unreadable++ < static_cast<int64_t>(UNREADABLE_DATES_SHOWN)) {
      unreadable->examples.push_back({value_text(column, row), static_cast<int64_t>(row) + 1});
    }
  }
  return parsed;
}

DataFrame read_staged_dataframe(Connection& con, std::string_view table_name, std::vector<UnreadableDates>* unreadable) {
  return read_staged_query(con, "SELECT * FROM " + sql::quote_identifier(table_name), unreadable);
}

DataFrame read_staged_query(Connection& con, std::string_view select_sql, std::vector<UnreadableDates>* unreadable) {
  DataFrame frame = con.query_df(select_sql);
  for (const char* name : {c::CREATED_DATE_COLUMN_NAME, c::MODIFIED_DATE_COLUMN_NAME}) {
    const auto index = frame.find(name);
    if (!index) continue;
    UnreadableDates found{.column = name, .examples = {}};
    frame.columns()[*index] = parse_staged_timestamp_series(frame.column(*index), unreadable ? &found : nullptr);
    if (unreadable != nullptr && found.unreadable > 0) unreadable->push_back(std::move(found));
  }
  return frame;
}

void warn_about_unreadable_dates(spdlog::logger& logger, const std::string& dataset_name,
                                 const std::vector<UnreadableDates>& unreadable) {
  for (const UnreadableDates& column : unreadable) {
    logger.warn("{}", unreadable_dates_message("Dataset " + display::repr(std::string_view(dataset_name)),
                                               column.unreadable, column.given, "column", column.column,
                                               column.examples, unreadable_date_consequence(column.column)));
  }
}

}  // namespace detail

}  // namespace velora::id_linker
