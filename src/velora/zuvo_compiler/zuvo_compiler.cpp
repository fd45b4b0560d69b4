/*
 * Drives a run from input files or warehouse queries to finished profile tables. Inputs are loaded
 * into one in-memory DuckDB connection, the table builders run on it, the output is checked, and
 * the connection then passes to a ZuvoResult that the writers read from. The identity graph and at
 * least one source must be loaded before a builder runs, and the first builder confines the
 * connection so that no more files can be loaded. Calling extract() again drops the earlier result
 * and starts on a fresh database. The writers stage every table before they replace any earlier
 * output.
 */
#include "velora/zuvo_compiler/zuvo_compiler.hpp"

#include <array>
#include <cctype>
#include <fstream>
#include <utility>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/logging.hpp"
#include "velora/core/text.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/io/output_folder.hpp"
#include "velora/io/table_file_io.hpp"
#include "velora/snowflake/object_name.hpp"
#include "velora/zuvo_compiler/benchmark_flags.hpp"
#include "velora/zuvo_compiler/io/config_reader.hpp"
#include "velora/zuvo_compiler/io/config_reader_internal.hpp"
#include "velora/zuvo_compiler/io/config_values.hpp"
#include "velora/zuvo_compiler/io/duckdb_catalogue.hpp"
#include "velora/zuvo_compiler/io/duckdb_filters.hpp"
#include "velora/zuvo_compiler/io/output_bridge.hpp"
#include "velora/zuvo_compiler/transform/consent.hpp"
#include "velora/zuvo_compiler/transform/demographics.hpp"
#include "velora/zuvo_compiler/transform/facts.hpp"
#include "velora/zuvo_compiler/transform/measure_columns.hpp"
#include "velora/zuvo_compiler/transform/metrics.hpp"
#include "velora/zuvo_compiler/transform/segments.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"
#include "velora/zuvo_compiler/validation/config_audit.hpp"
#include "velora/zuvo_compiler/validation/id_graph_audit.hpp"
#include "velora/zuvo_compiler/zuvo_compiler_internal.hpp"

namespace velora::zuvo_compiler {

namespace {

using json = nlohmann::ordered_json;
using velora::io::InputSource;

const char* const LOGGER_NAME = "velora.zuvo_compiler.zuvo_compiler";
const char* const SNOWFLAKE_SOURCE_CON_REQUIRED =
    "snowflake_con is required when source_type is 'snowflake'; pass a caller-owned "
    "snowflake.connector.SnowflakeConnection.";
const char* const SNOWFLAKE_TARGET_CON_REQUIRED =
    "snowflake_con is required when target_type is 'snowflake'; pass a caller-owned "
    "snowflake.connector.SnowflakeConnection.";
constexpr std::array<std::string_view, 3> IO_TYPES{"csv", "parquet", "snowflake"};
// Shared by the constructor and reset_inputs(), so an out-of-memory error names the step alike in
// both.
constexpr std::string_view OPENING_THE_DATABASE = "opening its database";

const json& empty_mapping() {
  static const json value = json::object();
  return value;
}

[[noreturn]] void throw_argument_type(std::string_view argument, std::string_view expected, const json& value) {
  throw TypeError("Argument '" + std::string(argument) + "' has incorrect type (expected " + std::string(expected) +
                  ", got " + display::type_name(value) + ")");
}

// The value under `key` of a mapping, or null when the key is absent.
const json& value_of(const json& mapping, std::string_view key) {
  // A `mapping` that is itself null or of another kind also gives this shared null, so nested
  // lookups need no test in between. Otherwise the reference points into `mapping`, which must
  // outlive it.
  static const json none;
  if (!mapping.is_object()) return none;
  const auto found = mapping.find(key);
  return found == mapping.end() ? none : *found;
}

// A configured value that must be text when it is given (a dataset, a source name); `key` is its
// key path in the configuration.
std::string text_value(const json& value, const std::string& key) {
  if (!value.is_string()) throw TypeError(key + " must be text, got " + io::described_value(value));
  return value.get<std::string>();
}

// The `sources` list, or an empty list when the key is absent or null.
const json& sources_of(const json& config) {
  static const json none = json::array();
  const json& sources = value_of(config, "sources");
  return sources.is_null() ? none : sources;
}

// A database NULL becomes an empty optional, which callers can tell from empty text; a value that
// is not text is rendered as text.
std::optional<std::string> optional_text(const Value& value) {
  if (is_null(value)) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return to_display(value);
}

// The identity graph's identifier columns, read as text from a CSV file whatever its first rows
// suggest: the names the table builders read, and the configured id columns. They are all the run
// reads of the graph.
std::vector<std::string> id_graph_text_columns(const json& id_graph_config) {
  // Read as a number, an id such as 00123 would become 123 and no longer match the same id held as
  // text. A configured column that repeats one of the fixed names appears twice in the list.
  std::vector<std::string> columns = {"source_dataset", "source_id", "profile_id"};
  for (const char* key : {"profile_id_column", "source_dataset_column", "source_id_column"}) {
    const json& column = value_of(id_graph_config, key);
    if (column.is_string()) columns.push_back(column.get<std::string>());
  }
  return columns;
}

// A folder, or a file without even a header line, would be read as a table of one made-up column
// and then fail on the columns it lacks, naming the working table instead of the input.
void check_file_dataset(const InputSource& source, const std::string& label) {
  const auto& path = source.fields().file_path;
  const auto* kind = std::get_if<velora::io::SourceKind>(&source.kind());
  // Only CSV and Parquet paths are looked at; a warehouse query has no file to test and passes
  // straight through.
  if (!path || kind == nullptr || (*kind != velora::io::SourceKind::CSV && *kind != velora::io::SourceKind::PARQUET)) {
    return;
  }
  // The expanded path is used to look at the disk, while the messages keep the path as the caller
  // gave it.
  const std::filesystem::path file = velora::io::expand_user(*path);
  std::error_code ignored;
  if (std::filesystem::is_directory(file, ignored)) {
    throw ValueError(label + " cannot be read from '" + path->string() + "': it is a folder, not a file");
  }
  if (!std::filesystem::is_regular_file(file, ignored)) return;  // the load names a missing file
  std::ifstream in(file, std::ios::binary);
  char byte = 0;
  // Stops at the first byte that is not white space, so a large file normally costs one short
  // read. A file of blank lines alone counts as empty. The cast is needed because isspace is
  // undefined for negative char values.
  while (in.get(byte)) {
    if (!std::isspace(static_cast<unsigned char>(byte))) return;
  }
  throw ValueError(label + " cannot be read from '" + path->string() +
                   "': the file is empty (not even a header line with the column names)");
}

// A database that a table builder has run on reads no files any more (Connection::confine).
void refuse_file_after_confinement(const Connection& con, const InputSource& source, const std::string& label) {
  const auto& path = source.fields().file_path;
  // A source without a file path, such as a warehouse query, is let through even after
  // confinement.
  if (!path || !con.is_confined()) return;
  throw ValueError(label + " cannot be loaded from '" + path->string() +
                   "' now: a table builder has run on this compiler's database, which then reads no more files. "
                   "Load every input before the first table builder, or call extract() to start over.");
}

// "Dimension source 'crm'" / "Fact source 'orders'".
std::string load_label(const std::string& kind, const std::string& name) {
  std::string label = kind;
  if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  return label + " source '" + name + "'";
}

bool is_io_type(std::string_view type) {
  for (const auto& known : IO_TYPES) {
    if (type == known) return true;
  }
  return false;
}

// The output name of one table: the configured name, the DuckDB name when the key is absent or
// null (a null name has no meaning as a file or table name).
std::string output_name(const json& output_names, std::string_view key, std::string_view default_name) {
  const json& configured = value_of(output_names, key);
  if (configured.is_null()) return std::string(default_name);
  if (!configured.is_string()) {
    throw TypeError("output_names." + std::string(key) + " must be text, the name of its output table; got " +
                    io::described_value(configured));
  }
  return configured.get<std::string>();
}

// One output table of a result: the table, the name it is written under, and the configuration
// key that gives that name, for messages.
struct OutputTable {
  ZuvoTableResult table;
  std::string name;
  std::string key;
};

// Every output table of a result with its output name: the four profile tables, then the
// enriched fact tables in fact order.
std::vector<OutputTable> output_tables(ZuvoResult& result) {
  const json output_names = result.output_names();
  std::vector<OutputTable> tables;
  tables.push_back({result.demographics(), output_name(output_names, "dimensions", DUCKDB_DIMENSIONS),
                    "output_names.dimensions"});
  tables.push_back({result.metrics(), output_name(output_names, "metrics", DUCKDB_METRICS), "output_names.metrics"});
  tables.push_back({result.consent(), output_name(output_names, "consent", DUCKDB_CONSENT), "output_names.consent"});
  tables.push_back(
      {result.segments(), output_name(output_names, "segments", DUCKDB_SEGMENTS), "output_names.segments"});
  // Results are keyed by fact source name, but the output name is built from the suffix of the
  // fact's DuckDB table, so that table is looked up first. A fact missing from the map falls back
  // to its own name.
  const FactTableMap fact_tables = result.fact_duckdb_tables();
  for (auto& [fact_name, table] : result.enriched_facts()) {
    std::string duckdb_table = fact_name;
    for (const auto& [name, fact_table] : fact_tables) {
      if (name == fact_name) {
        duckdb_table = fact_table;
        break;
      }
    }
    tables.push_back({std::move(table), output_fact_table_name(output_names, fact_suffix_from_table(duckdb_table)),
                      "output_names.fact and the suffix of fact source '" + fact_name + "'"});
  }
  return tables;
}

std::string named(const OutputTable& table) { return "'" + table.name + "' (" + table.key + ")"; }

// The configuration check refuses these names, but the caller's document may change after it, so
// the writers check the names they are handed once more before they write anything.
void check_output_name(const OutputTable& table) {
  if (auto problem = output_name_problem(table.name)) {
    throw ValueError("Output name " + display::repr(std::string_view(table.name)) + " (" + table.key +
                     ") is not a table name: " + *problem + ". Nothing was written.");
  }
}

// File names are compared as a file system that ignores letter case would compare them.
void check_output_file_names(const std::vector<OutputTable>& tables) {
  // Compares each name with all the earlier ones. Metrics and metrics would be one file on a file
  // system that ignores letter case, and the second table would replace the first. Runs before any
  // file is staged.
  for (size_t i = 0; i < tables.size(); ++i) {
    check_output_name(tables[i]);
    for (size_t earlier = 0; earlier < i; ++earlier) {
      if (text::to_lower(tables[earlier].name) == text::to_lower(tables[i].name)) {
        throw ValueError("Output names " + named(tables[earlier]) + " and " + named(tables[i]) +
                         " name the same table: names are compared without regard to letter case. Nothing was "
                         "written.");
      }
    }
  }
}

// The dot-separated parts of a warehouse output name as the warehouse reads them, or why it
// cannot read them: one to three parts, none empty, except "database..table", which names the
// database's PUBLIC schema.
struct WarehouseName {
  // When `problem` is set the parts may be incomplete, so callers must look at `problem` before
  // they use them.
  std::vector<std::string> parts;
  std::optional<std::string> problem;
};

WarehouseName split_warehouse_name(const std::string& name) {
  WarehouseName split;
  split.parts.emplace_back();
  bool quoted = false;  // a dot inside double quotes belongs to its part
  for (const char c : name) {
    if (c == '"') quoted = !quoted;
    if (c == '.' && !quoted) {
      split.parts.emplace_back();
    } else {
      split.parts.back() += c;
    }
  }
  // Tested before the number of parts, because dots after an unclosed quote were not split and the
  // count would mean nothing.
  if (quoted) {
    split.problem = "a double quote opens a part that it does not close";
    return split;
  }
  if (split.parts.size() > 3) {
    split.problem = "it has more than three dot-separated parts; a warehouse table is named database.schema.table";
    return split;
  }
  for (size_t i = 0; i < split.parts.size(); ++i) {
    // Only the middle of three parts may be empty. So db..orders passes, while ..orders fails on
    // its first part and db. on its second.
    const bool public_schema = split.parts.size() == 3 && i == 1;
    if (split.parts[i].empty() && !public_schema) {
      split.problem = "it has an empty part before, between or after its dots (only database..table, for the "
                      "database's PUBLIC schema, may leave a part out)";
      return split;
    }
  }
  if (split.parts.size() == 3 && split.parts[1].empty()) split.parts[1] = "PUBLIC";
  return split;
}

// With `held_lock` the staging works under the lock the caller already has; with null, StagedFiles
// is created without one. A target other than csv is written as Parquet, so callers must not pass
// the warehouse here.
void write_file_outputs(ZuvoResult& result, const IOType& target_type, const std::filesystem::path& output_dir,
                        const velora::io::OutputFolderLock* held_lock) {
  const std::string_view type = target_type == "csv" ? "csv" : "parquet";
  const std::string extension = "." + std::string(type);
  const auto tables = output_tables(result);
  check_output_file_names(tables);
  // Every table goes to a temporary file in the output folder first, with the folder locked; only
  // when all of them are written do they replace the previous run's files, so a failed run leaves
  // that set whole.
  auto files = held_lock ? std::make_unique<velora::io::StagedFiles>(*held_lock)
                         : std::make_unique<velora::io::StagedFiles>();
  for (const auto& table : tables) table.table.stage_file(*files, output_dir / (table.name + extension), type);
  files->commit();
}

}  // namespace

// --- construction and lifecycle ------------------------------------------------------------------

ZuvoCompiler::ZuvoCompiler(CompilerConfig config, CompilerOptions options)
    : ZuvoCompiler(std::make_shared<CompilerConfig>(std::move(config)), std::move(options)) {}

// The configuration is shared, not copied, and is validated only here, so a caller that keeps the
// pointer can change it afterwards. The database is opened last because an out-of-memory message
// from run_step reads the memory limit and the spill folder, which must already be set.
ZuvoCompiler::ZuvoCompiler(std::shared_ptr<CompilerConfig> config, CompilerOptions options) {
  if (!config) throw_argument_type("config", "dict", json());
  if (!config->is_object()) throw_argument_type("config", "dict", *config);
  validation::validate_config(*config);
  config_ = std::move(config);
  logger_ = options.logger ? std::move(options.logger) : get_logger(LOGGER_NAME);
  benchmark_ = is_benchmark_enabled(options.benchmark);
  duckdb_memory_limit_ = std::move(options.duckdb_memory_limit);
  duckdb_temp_dir_ = std::move(options.duckdb_temp_dir);
  run_step(OPENING_THE_DATABASE, [&] { con_ = velora::io::connect_in_memory(duckdb_memory_limit_, duckdb_temp_dir_); });
}

// The benchmark choice is settled once and written back into the options, so the constructor works
// with the same answer as the timing here. The recorded phase covers reading the file, validating
// it and opening the database; it can only be stored once the compiler exists.
ZuvoCompiler ZuvoCompiler::from_config_folder(const std::filesystem::path& config_folder,
                                              const std::string& config_filename, CompilerOptions options) {
  const bool bench = is_benchmark_enabled(options.benchmark);
  const double started_at = bench ? monotonic_seconds() : 0.0;
  const std::filesystem::path& folder = config_folder;
  std::error_code ignored;
  if (!std::filesystem::is_directory(folder, ignored)) {
    throw FileNotFoundError("Configuration directory not found: " + folder.string());
  }
  const std::filesystem::path config_path = folder / config_filename;
  if (!std::filesystem::is_regular_file(config_path, ignored)) {
    throw FileNotFoundError("Configuration file not found: " + config_path.string());
  }
  CompilerConfig config = io::load_config(config_path.string());
  options.benchmark = bench;
  ZuvoCompiler compiler(std::move(config), std::move(options));
  if (bench) compiler.phase_timings_sec_.set("phase_config_total", monotonic_seconds() - started_at);
  return compiler;
}

// The connection is taken with std::exchange because a moved-from optional still counts as filled;
// the other compiler's destructor would then try to close a connection it no longer owns. The
// moved-from `config_` is left null, which is how configuration() recognises a compiler that was
// moved from.
ZuvoCompiler::ZuvoCompiler(ZuvoCompiler&& other) noexcept
    : config_(std::move(other.config_)),
      logger_(std::move(other.logger_)),
      benchmark_(other.benchmark_),
      duckdb_memory_limit_(std::move(other.duckdb_memory_limit_)),
      duckdb_temp_dir_(std::move(other.duckdb_temp_dir_)),
      con_(std::exchange(other.con_, std::nullopt)),
      result_(std::move(other.result_)),
      phase_timings_sec_(std::move(other.phase_timings_sec_)),
      id_graph_checked_(other.id_graph_checked_) {}

ZuvoCompiler& ZuvoCompiler::operator=(ZuvoCompiler&& other) noexcept {
  // Without this test, assigning a compiler to itself would close its own result and connection.
  // For any other source, close() releases what this compiler holds before the members are
  // overwritten.
  if (this != &other) {
    close();
    config_ = std::move(other.config_);
    logger_ = std::move(other.logger_);
    benchmark_ = other.benchmark_;
    duckdb_memory_limit_ = std::move(other.duckdb_memory_limit_);
    duckdb_temp_dir_ = std::move(other.duckdb_temp_dir_);
    con_ = std::exchange(other.con_, std::nullopt);
    result_ = std::move(other.result_);
    phase_timings_sec_ = std::move(other.phase_timings_sec_);
    id_graph_checked_ = other.id_graph_checked_;
  }
  return *this;
}

// Also closes the result handed out by transform() or run(), since both sides share one object.
// Callers must finish with that result before the compiler is destroyed.
ZuvoCompiler::~ZuvoCompiler() { close(); }

// May be called repeatedly, because each part is released only if it is still there. The
// configuration is kept, so extract() can start over on a closed compiler.
void ZuvoCompiler::close() {
  if (result_) {
    result_->close();
    result_.reset();
  }
  release_pipeline_connection();
  phase_timings_sec_ = PhaseTimings();
}

const CompilerConfig& ZuvoCompiler::config() const { return configuration(); }

const CompilerConfig& ZuvoCompiler::configuration() const {
  // Only a move takes the configuration away: every constructor sets it.
  if (!config_) throw ValueError(MOVED_FROM_MESSAGE);
  return *config_;
}

// The configuration is tested first so that a compiler that was moved from reports that, and not a
// transferred connection. The connection is absent once a result has been built or the compiler
// closed, until extract() opens a new one.
Connection& ZuvoCompiler::connection() {
  configuration();
  if (!con_) throw RuntimeError(CONNECTION_TRANSFERRED_MESSAGE);
  return *con_;
}

void ZuvoCompiler::release_pipeline_connection() {
  if (!con_) return;
  con_->close();
  con_.reset();
}

// The result's own timings come first, because run() copies the write and task phases into them.
// Without a result the compiler's timings so far are returned, or nothing when benchmarking is off
// or no phase was recorded.
std::optional<PhaseTimings> ZuvoCompiler::last_phase_timings_sec() const {
  if (result_) {
    if (auto timings = result_->phase_timings_sec()) return timings;
  }
  if (!benchmark_ || phase_timings_sec_.empty()) return std::nullopt;
  return phase_timings_sec_;
}

// Gives 0.0 without reading the clock when benchmarking is off; bench_record() then ignores the
// value, so callers can use the pair without testing the flag.
double ZuvoCompiler::bench_start() const { return benchmark_ ? monotonic_seconds() : 0.0; }

void ZuvoCompiler::bench_record(const std::string& key, double started_at) {
  if (benchmark_) phase_timings_sec_.set(key, monotonic_seconds() - started_at);
}

// Turns a memory failure of any kind into an OutOfMemoryError that names the step and carries
// advice. Other exceptions pass through with their type unchanged, so callers can still catch a
// ValueError from a load.
void ZuvoCompiler::run_step(std::string_view step, const std::function<void()>& work) {
  try {
    work();
  } catch (const OutOfMemoryError&) {
    throw;  // named by the step inside this one
  } catch (const std::exception& error) {
    if (!is_out_of_memory(error)) throw;
    throw_chained(OutOfMemoryError(out_of_memory_message(step), std::string(step)));
  }
}

// With a limit of 4GB and no spill folder the message reads: the run needs more than its DuckDB
// memory limit of 4GB. Raise duckdb_memory_limit or set duckdb_temp_dir to a folder to spill to.
// With a spill folder it names that folder and asks for more room there.
std::string ZuvoCompiler::out_of_memory_message(std::string_view step) {
  std::string limit;
  if (duckdb_memory_limit_) {
    limit = "its DuckDB memory limit of " + *duckdb_memory_limit_;
  } else {
    limit = "DuckDB's default memory limit";
    try {
      // The connection may be missing, as when opening the database is the step that failed, and
      // the query itself may fail while memory is short. Either way the message goes out without
      // the size.
      if (con_) limit += " of " + to_display(con_->query_value("SELECT current_setting('memory_limit')"));
    } catch (const std::exception&) {
      // The limit's size only completes the message.
    }
  }
  const std::string spill = duckdb_temp_dir_ ? ", even spilling to '" + *duckdb_temp_dir_ + "'" : std::string();
  return "Out of memory in " + std::string(step) + ": the run needs more than " + limit + spill +
         ". Raise duckdb_memory_limit" + (duckdb_temp_dir_ ? std::string(" or give duckdb_temp_dir more room")
                                                            : std::string(" or set duckdb_temp_dir to a folder to spill to")) +
         ".";
}

// --- loading -------------------------------------------------------------------------------------

void ZuvoCompiler::extract(const IOType& source_type, snowflake::Connection* snowflake_con) {
  // Fails on a compiler that was moved from before anything is reset.
  configuration();
  reset_inputs();
  logger_->info("Extracting data...");
  const double started_total = bench_start();
  const double started_id_graph = bench_start();
  run_step("loading the identity graph", [&] { extract_id_graph(source_type, snowflake_con); });
  bench_record("phase_extract_id_graph", started_id_graph);
  const double started_sources = bench_start();
  // Not wrapped in run_step here: each source is loaded in a step of its own, so a memory failure
  // names the source that caused it.
  extract_sources(source_type, snowflake_con);
  bench_record("phase_extract_sources", started_sources);
  bench_record("phase_extract_total", started_total);
}

// Closes the previous result, which callers may still hold, and drops everything loaded so far.
// The graph has to be checked again because the new database starts empty.
void ZuvoCompiler::reset_inputs() {
  if (result_) {
    result_->close();
    result_.reset();
  }
  // Forget the old connection before opening the new one, so that a failed open leaves a
  // compiler that the next extract can still start over from.
  release_pipeline_connection();
  id_graph_checked_ = false;
  run_step(OPENING_THE_DATABASE, [&] { con_ = velora::io::connect_in_memory(duckdb_memory_limit_, duckdb_temp_dir_); });
}

// Loads the graph and keeps only the rows that the dimension sources' dataset patterns select. For
// the warehouse the filter goes into the query; for files the rows are loaded first and then
// deleted.
void ZuvoCompiler::extract_id_graph(const IOType& source_type, snowflake::Connection* snowflake_con) {
  const json& config = configuration();
  const json& configured = value_of(config, "id_graph");
  const json& id_graph_config = display::truthy(configured) ? configured : empty_mapping();
  const json& dataset = value_of(id_graph_config, "dataset");
  if (!display::truthy(dataset)) throw ValueError("id_graph.dataset not specified in config");
  const std::string id_graph_dataset = text_value(dataset, "id_graph.dataset");

  const std::vector<std::string> expected = io::get_expected_columns(config, "id_graph");
  const std::vector<std::string> patterns = io::get_id_graph_dimension_patterns(config);
  const std::optional<std::string> where_clause =
      patterns.empty() ? std::nullopt : io::build_id_graph_where_clause(id_graph_config, patterns);
  // For file sources the clause is left unused and the patterns are applied to the loaded table
  // further down, where the number of removed rows can be counted.
  const bool push_down_filter = source_type == "snowflake" && where_clause.has_value();

  const InputSource source = _input_source_for_extract(id_graph_dataset, source_type, snowflake_con,
                                                       push_down_filter ? where_clause : std::nullopt);
  // An identity run's export carries names, dates and contact columns that no builder reads:
  // a graph file is read for its identifier columns only.
  const std::vector<std::string> columns = id_graph_text_columns(id_graph_config);
  // The column list is passed twice: once as the columns to read as text, once as the only columns
  // to read. `.second` is the table's total, which here equals the rows just loaded because
  // extract() started on an empty database.
  int64_t total = append_source(source, ID_GRAPH_TABLE, expected, "ID Graph", columns, columns).second;
  const int64_t loaded = total;

  if (!patterns.empty() && !push_down_filter) {
    // An unset (or empty) column means the identity graph's own column name.
    const json& column = value_of(id_graph_config, "source_dataset_column");
    const std::string column_name =
        display::truthy(column) ? text_value(column, "id_graph.source_dataset_column") : std::string("source_dataset");
    io::filter_table_by_like_patterns(connection(), ID_GRAPH_TABLE, column_name, patterns);
    total = io::table_row_count(connection(), ID_GRAPH_TABLE);
  }
  if (!patterns.empty()) {
    // With 1000 rows loaded and 700 left after the filter, the pair is (300, 1000). A filter
    // inside the warehouse query leaves nothing to compare, so no pair is passed.
    warn_about_sources_without_pattern(patterns, push_down_filter ? std::nullopt
                                                                  : std::optional(std::pair(loaded - total, loaded)));
  }
  // append_source() already refuses a load that adds no rows, so this catches a filter that
  // removed all of them.
  if (total == 0) throw ValueError("ID Graph is empty after loading from " + source_type);
  logger_->info("Loaded ID graph from {}: {} rows", source_type, total);
}

// Concerns configurations where some dimension sources have a pattern and others have none: the
// filter keeps only matching rows, so the records of the others can vanish from the graph. It
// warns and does not fail, because their dataset may still match another source's pattern.
void ZuvoCompiler::warn_about_sources_without_pattern(const std::vector<std::string>& patterns,
                                                      std::optional<std::pair<int64_t, int64_t>> removed_of) {
  std::vector<std::string> names;
  for (const json& entry : sources_of(configuration())) {
    const json& name = value_of(entry, "name");
    const json& type = value_of(entry, "type");
    if (!display::truthy(name) || !type.is_string() || type.get<std::string>() != "dimension") continue;
    // Each entry is put into a configuration of its own, so the pattern helper answers for that
    // source alone and not for the whole list.
    const json alone = {{"sources", json::array({entry})}};
    if (io::get_id_graph_dimension_patterns(alone).empty()) names.push_back("'" + display::str(name) + "'");
  }
  if (names.empty()) return;
  const std::string counted =
      removed_of ? "The filter removed " + std::to_string(removed_of->first) + " of " +
                       std::to_string(removed_of->second) + " identity-graph rows."
                 : "The filter ran inside the warehouse query; how many rows it removed is not known.";
  logger_->warn(
      "Dimension sources without dataset_pattern ({}) beside sources with one: the identity graph keeps only the rows "
      "whose source_dataset matches a configured pattern ({}), so the records of these sources are dropped unless "
      "their dataset matches one of those patterns. {}",
      display::join(names, ", "), display::join(patterns, ", "), counted);
}

void ZuvoCompiler::extract_sources(const IOType& source_type, snowflake::Connection* snowflake_con) {
  // Copied: a failing load must not leave us walking a list the caller may change.
  const json sources = sources_of(configuration());
  if (!sources.is_array()) {
    throw TypeError("sources must be a list of source mappings, got " + io::described_value(sources));
  }
  for (size_t index = 0; index < sources.size(); ++index) {
    const json& entry = sources[index];
    const std::string key = "sources[" + std::to_string(index) + "]";
    if (!entry.is_object()) throw AttributeError(key + " must be a mapping, got " + io::described_value(entry));
    const json& name = value_of(entry, "name");
    const json& dataset = value_of(entry, "dataset");
    // An entry without a name or dataset is skipped without an error here; a named one can still
    // be loaded through add_dimension_source() or add_fact_source().
    if (!display::truthy(name) || !display::truthy(dataset)) continue;
    const std::string source_name = text_value(name, key + ".name");
    const InputSource source =
        _input_source_for_extract(text_value(dataset, key + ".dataset"), source_type, snowflake_con);
    const json& type = value_of(entry, "type");
    // Everything that is not a fact goes the dimension way, where add_in_memory_source() throws
    // unless the configured type is exactly \"dimension\". A missing or misspelt type is therefore
    // reported and not loaded.
    if (type.is_string() && type.get<std::string>() == "fact") {
      add_fact_source(source_name, source);
    } else {
      add_dimension_source(source_name, source);
    }
  }
}

// Unlike extract(), this demands no columns at load time, reads all of them and does not apply the
// dataset patterns. Missing identifier columns come to light in the graph check before the first
// builder.
void ZuvoCompiler::add_id_graph(const InputSource& source) {
  const json& configured = value_of(configuration(), "id_graph");
  run_step("loading the identity graph",
           [&] { append_source(source, ID_GRAPH_TABLE, {}, "ID Graph", id_graph_text_columns(configured)); });
}

void ZuvoCompiler::add_dimension_source(const std::string& name, const InputSource& source) {
  add_in_memory_source(name, source, "dimension");
}

void ZuvoCompiler::add_fact_source(const std::string& name, const InputSource& source) {
  add_in_memory_source(name, source, "fact");
}

// Common path of both source kinds. The name must be configured and its type must match the method
// called, so a fact cannot be loaded as a dimension. The table is named after the source, and
// further calls for that name count towards the same table.
void ZuvoCompiler::add_in_memory_source(const std::string& name, const InputSource& source,
                                        const InMemorySourceType& expected_type) {
  const json& source_config = source_config_for_name(name);
  const json& actual_type = value_of(source_config, "type");
  if (!(actual_type.is_string() && actual_type.get<std::string>() == expected_type)) {
    throw ValueError("Source '" + name + "' is configured as type '" + display::str(actual_type) + "', not '" +
                     expected_type + "'");
  }
  const std::string label = load_label(expected_type, name);
  const std::vector<std::string> expected =
      io::get_expected_columns_without_measures(configuration(), expected_type, &source_config);
  const std::string table_name = transform::sanitize_table_name(name);
  const json& id_column = value_of(source_config, "id_column");
  // Read as text so that the source's ids keep the form that the graph's text ids have, leading
  // zeros included.
  const std::vector<std::string> text_columns =
      id_column.is_string() ? std::vector<std::string>{id_column.get<std::string>()} : std::vector<std::string>{};
  std::pair<int64_t, int64_t> counts;
  run_step("loading " + expected_type + " source '" + name + "'", [&] {
    counts = append_source(source, table_name, expected, label, text_columns);
    // Measures name their columns as DuckDB binds them, not as their words look.
    if (expected_type == "fact") {
      if (auto missing = transform::missing_measure_columns(connection(), configuration(), source_config, table_name)) {
        throw ValueError(*missing);
      }
    }
  });
  logger_->info("Loaded {} chunk: {} rows (table total: {})", label, counts.first, counts.second);
}

// Names are compared exactly, letter case included, and the first match wins. The reference points
// into the shared configuration and holds only while that is unchanged.
const json& ZuvoCompiler::source_config_for_name(const std::string& name) const {
  const json& sources = sources_of(configuration());
  if (sources.is_array()) {
    for (const json& entry : sources) {
      const json& entry_name = value_of(entry, "name");
      if (entry_name.is_string() && entry_name.get<std::string>() == name) return entry;
    }
  }
  throw ValueError("Source '" + name + "' not found in config['sources']");
}

// Every load passes through here. Both file checks run before the load, so a refused file leaves
// the table untouched. The result is the rows added and the new total: 100 rows before and 140
// after give {40, 140}.
std::pair<int64_t, int64_t> ZuvoCompiler::append_source(const InputSource& source, const std::string& table_name,
                                                        const std::vector<std::string>& expected_columns,
                                                        const std::string& label,
                                                        const std::vector<std::string>& text_columns,
                                                        const std::vector<std::string>& read_columns) {
  Connection& con = connection();
  check_file_dataset(source, label);
  refuse_file_after_confinement(con, source, label);
  const int64_t before = io::table_exists(con, table_name) ? io::table_row_count(con, table_name) : 0;
  source.load_into(con, table_name, expected_columns, text_columns, read_columns);
  if (!io::table_exists(con, table_name)) throw ValueError(label + " is empty after load");
  const int64_t after = io::table_row_count(con, table_name);
  const int64_t added = after - before;
  // New graph rows may repeat a record that is already there, so an earlier check no longer holds.
  // This comes before the test for an empty load so that the flag is cleared whenever a load has
  // run.
  if (table_name == ID_GRAPH_TABLE) id_graph_checked_ = false;
  if (added == 0) throw ValueError(label + " is empty after load");
  logger_->debug("{} chunk: {} rows (table total: {})", label, added, after);
  return {added, after};
}

// --- transform -----------------------------------------------------------------------------------

void ZuvoCompiler::require_inputs_loaded() {
  // The graph comes first, then the sources, so the message names the earliest missing input. One
  // loaded source is enough; configured sources that were not loaded are no error.
  Connection& con = connection();
  if (!io::table_exists(con, ID_GRAPH_TABLE)) {
    throw ValueError("ID graph not loaded; call extract() or add_id_graph() first.");
  }
  if (io::table_row_count(con, ID_GRAPH_TABLE) == 0) {
    throw ValueError("ID graph is empty; call extract() or add_id_graph() first.");
  }
  if (io::loaded_source_names(con, configuration()).empty()) {
    throw ValueError("No sources loaded; call extract() or add_dimension_source / add_fact_source first.");
  }
}

// The frame around every builder: it demands the inputs, confines the database, checks the graph,
// runs the step, then logs row counts. Confinement comes before `run` because builders execute
// expressions taken from the configuration.
void ZuvoCompiler::run_transform_phase(const std::string& timing_key, std::string_view step, const Step& run,
                                       const std::optional<std::string>& log_table,
                                       const std::optional<FactTableMap>& log_tables) {
  Connection& con = connection();
  require_inputs_loaded();
  // The inputs are in: from here on the database reads and writes no file but its own staging
  // folder, whatever a configured expression asks of it (see Connection::confine).
  con.confine();
  if (!id_graph_checked_) {
    run_step("the identity graph check", [&] { validation::check_one_row_per_record(con, configuration()); });
    // Set only after the check has passed, so a failing graph stops every later builder as well.
    // Until graph rows are added, the following builders skip the check.
    id_graph_checked_ = true;
  }
  // Taken after the graph check, so the time of that check is not charged to whichever builder
  // happens to run first.
  const double started_at = bench_start();
  run_step(step, [&] { run(con, configuration()); });
  bench_record(timing_key, started_at);
  if (log_table) log_table_count(con, *log_table, "");
  if (log_tables) {
    for (const auto& [label, table_name] : *log_tables) log_table_count(con, table_name, label);
  }
}

void ZuvoCompiler::log_table_count(Connection& con, const std::string& table_name, const std::string& label) {
  // The fact step skips (with its own warning) a source it cannot use, leaving no table to count;
  // a count line must not turn that skip into a failed run.
  if (!io::table_exists(con, table_name)) return;
  logger_->info("Built {}: {} rows", label.empty() ? table_name : label, io::table_row_count(con, table_name));
}

void ZuvoCompiler::build_customer_zuvo() {
  run_transform_phase("phase_transform_demographics", "the demographics step (build_customer_zuvo)",
                      transform::build_customer_zuvo, DUCKDB_DIMENSIONS,
                      std::nullopt);
}

void ZuvoCompiler::build_customer_metrics() {
  run_transform_phase("phase_transform_metrics", "the metrics step (build_customer_metrics)",
                      transform::build_customer_metrics, DUCKDB_METRICS, std::nullopt);
}

void ZuvoCompiler::build_customer_consent() {
  run_transform_phase(
      "phase_transform_consent", "the consent step (build_customer_consent)", [](Connection& con, const CompilerConfig& config) {
        transform::build_customer_consent(con, config);
      },
      DUCKDB_CONSENT, std::nullopt);
}

void ZuvoCompiler::build_customer_segments() {
  run_transform_phase("phase_transform_segments", "the segments step (build_customer_segments)",
                      transform::build_customer_segments, DUCKDB_SEGMENTS,
                      std::nullopt);
}

void ZuvoCompiler::enrich_fact_tables() {
  // Worked out before the step so that the tables can be counted after it; each pair gives the
  // label to log and the DuckDB table to count.
  FactTableMap fact_tables = fact_duckdb_tables_from_config(configuration());
  run_transform_phase("phase_transform_facts", "the fact tables step (enrich_fact_tables)", transform::enrich_fact_tables, std::nullopt, std::move(fact_tables));
}

// Needs the inputs but not the builders: an output table that was not built shows up as failed
// checks, not as an exception.
validation::ValidationChecks ZuvoCompiler::validate_outputs() {
  Connection& con = connection();
  require_inputs_loaded();
  logger_->info("Validating outputs...");
  const double started_at = bench_start();
  validation::ValidationChecks checks;
  run_step("the output checks (validate_outputs)", [&] { checks = validation::validate_outputs(con, configuration()); });
  bench_record("phase_validate_total", started_at);
  return checks;
}

// Ends a run that was driven builder by builder. Checks passed in are used as they are and no new
// ones run. Afterwards the connection belongs to the result, so another builder call throws until
// extract() starts over.
std::shared_ptr<ZuvoResult> ZuvoCompiler::to_result(std::optional<validation::ValidationChecks> validation_checks) {
  require_inputs_loaded();
  if (!validation_checks) validation_checks = validate_outputs();
  return finalize_result(*validation_checks);
}

std::shared_ptr<ZuvoResult> ZuvoCompiler::transform() {
  configuration();
  logger_->info("Transforming data...");
  const double started_at = bench_start();
  build_customer_zuvo();
  build_customer_metrics();
  build_customer_consent();
  build_customer_segments();
  enrich_fact_tables();
  // Runs after the five builders because it reads their tables. The total is recorded before
  // finalize_result() so that the result's copy of the timings includes it; that total therefore
  // covers the checks as well.
  const validation::ValidationChecks checks = validate_outputs();
  bench_record("phase_transform_total", started_at);
  return finalize_result(checks);
}

std::shared_ptr<ZuvoResult> ZuvoCompiler::finalize_result(const validation::ValidationChecks& validation_checks) {
  Connection& con = connection();
  std::optional<PhaseTimings> snapshot;
  if (benchmark_ && !phase_timings_sec_.empty()) snapshot = phase_timings_sec_;
  // The result reads the connection as it is built; only once it exists does the compiler let go.
  run_step("building the run result", [&] {
    result_ = std::make_shared<ZuvoResult>(con, configuration(), validation_checks, std::move(snapshot));
  });
  // Reset without closing, because the result now works on this database. If building the result
  // throws, this line is not reached and the compiler keeps its connection, so to_result() can be
  // called again.
  con_.reset();
  return result_;
}

// --- run -----------------------------------------------------------------------------------------

std::shared_ptr<ZuvoResult> ZuvoCompiler::run(const IOType& source_type, const IOType& target_type,
                                              const RunOptions& options) {
  // A compiler that was moved from fails here, before the output folder is locked.
  configuration();
  // Checked before any work: an unknown target would otherwise be taken for the warehouse and
  // only fail (or write somewhere unintended) after the whole extract and transform.
  if (options.write_outputs && !is_io_type(target_type)) {
    throw ValueError("Invalid target type: " + display::repr(std::string_view(target_type)) + ". Must be one of: csv, parquet, snowflake");
  }
  const bool file_target = target_type == "csv" || target_type == "parquet";
  // Taken before the work and held until the files are in place: an output folder that cannot be
  // written fails the run at once, and so does a second run into the same folder, instead of
  // either of them failing, or mixing its files with the other's, after the whole transform.
  std::optional<velora::io::OutputFolderLock> folder_lock;
  if (options.write_outputs && file_target) folder_lock.emplace(options.output_dir);
  const double started_task = bench_start();
  extract(source_type, options.snowflake_con);
  std::shared_ptr<ZuvoResult> result = transform();
  if (options.write_outputs) {
    logger_->info("Writing outputs...");
    const double started_write = bench_start();
    if (file_target) {
      // The lock is always present here, since it was taken under the same two conditions. Passing
      // it on keeps the staging from needing a second lock on a folder this run already holds.
      run_step("writing the output files",
               [&] { write_file_outputs(*result, target_type, options.output_dir, &*folder_lock); });
    } else {
      if (options.snowflake_con == nullptr) throw ValueError(SNOWFLAKE_TARGET_CON_REQUIRED);
      _write_zuvo_snowflake_outputs(*result, *options.snowflake_con);
    }
    bench_record("phase_write_total", started_write);
  }
  bench_record("phase_task_total", started_task);
  // The result took its copy of the timings inside transform(), before the write and task phases
  // existed, so it is brought up to date here.
  if (benchmark_) result->update_phase_timings(phase_timings_sec_);
  return result;
}

// --- module helpers ------------------------------------------------------------------------------

std::string _snowflake_select_sql(const std::string& dataset, const std::optional<std::string>& where_clause) {
  // A clause of white space alone counts as none, since a WHERE with nothing after it would not
  // parse.
  const bool has_clause =
      where_clause && where_clause->find_first_not_of(" \t\n\r\f\v") != std::string::npos;
  if (has_clause) return "SELECT * FROM " + dataset + " WHERE " + *where_clause;
  return "SELECT * FROM " + dataset;
}

// Type names must match exactly, in lower case. The clause is used for the warehouse only and
// ignored for files, which is why extract_id_graph() filters those after loading.
InputSource _input_source_for_extract(const std::string& dataset, const IOType& source_type,
                                      snowflake::Connection* snowflake_con,
                                      const std::optional<std::string>& where_clause) {
  if (source_type == "csv") return InputSource::from_csv(dataset);
  if (source_type == "parquet") return InputSource::from_parquet(dataset);
  if (source_type == "snowflake") {
    if (snowflake_con == nullptr) throw ValueError(SNOWFLAKE_SOURCE_CON_REQUIRED);
    return InputSource::from_snowflake(snowflake_con, _snowflake_select_sql(dataset, where_clause));
  }
  throw ValueError("Invalid source type: " + display::repr(std::string_view(source_type)) + ". Must be one of: csv, parquet, snowflake");
}

// Either value is empty when the session has no current database or schema; that is not an error
// here, because a fully qualified output name needs neither.
std::pair<std::optional<std::string>, std::optional<std::string>> _snowflake_db_schema(snowflake::Connection& con) {
  snowflake::ScopedCursor cursor(con);
  cursor->execute("SELECT CURRENT_DATABASE(), CURRENT_SCHEMA()");
  const std::optional<snowflake::Row> row = cursor->fetchone();
  cursor.close();
  if (!row) throw ValueError("Unable to resolve CURRENT_DATABASE()/CURRENT_SCHEMA() from snowflake_con");
  const Value none;
  const Value& database = row->size() > 0 ? (*row)[0] : none;
  const Value& schema = row->size() > 1 ? (*row)[1] : none;
  return {optional_text(database), optional_text(schema)};
}

// With current database D and schema S, orders becomes D, S, orders; x.orders becomes D, x,
// orders; and y..orders becomes y, PUBLIC, orders. A missing default throws only for a name that
// needs it, so three-part names work on a connection without either.
std::tuple<std::string, std::string, std::string> _resolve_snowflake_target(
    const std::string& name, const std::optional<std::string>& default_database,
    const std::optional<std::string>& default_schema) {
  const WarehouseName split = split_warehouse_name(name);
  if (split.problem) {
    throw ValueError("Output name " + display::repr(std::string_view(name)) + " is not a warehouse table name: " +
                     *split.problem);
  }
  const std::vector<std::string>& parts = split.parts;
  if (parts.size() == 3) return {parts[0], parts[1], parts[2]};
  if (!default_database) {
    throw ValueError("Cannot write output table '" + name +
                     "': the Snowflake connection has no current database; name the table as "
                     "database.schema.table or set a database on the connection");
  }
  if (parts.size() == 2) return {*default_database, parts[0], parts[1]};
  if (!default_schema) {
    throw ValueError("Cannot write output table '" + name +
                     "': the Snowflake connection has no current schema; name the table as "
                     "schema.table or database.schema.table, or set a schema on the connection");
  }
  return {*default_database, *default_schema, name};
}

// For callers that hold no folder lock, unlike run(), which passes on the one it took at the
// start.
void _write_zuvo_file_outputs(ZuvoResult& result, const IOType& target_type, const std::filesystem::path& output_dir) {
  write_file_outputs(result, target_type, output_dir, nullptr);
}

// Works in three passes: resolve all names, load all tables under temporary names, then commit
// them. Keeping the passes apart is what lets a bad name or a failed load stop the write before a
// table is replaced.
void _write_zuvo_snowflake_outputs(ZuvoResult& result, snowflake::Connection& snowflake_con) {
  // The connection gives the names as stored; they go into the names of the targets as written.
  const auto written = [](const std::optional<std::string>& stored) {
    return stored ? std::optional(snowflake::written_name_part(*stored)) : std::nullopt;
  };
  const auto [current_database, current_schema] = _snowflake_db_schema(snowflake_con);
  const std::optional<std::string> database = written(current_database);
  const std::optional<std::string> schema = written(current_schema);
  const auto tables = output_tables(result);
  // Every name is resolved, as the warehouse will resolve it, before the first write: a name the
  // connection cannot place, or two names of one table, leave nothing half written.
  std::vector<std::tuple<std::string, std::string, std::string>> targets;
  std::vector<std::string> stored_names;
  for (const auto& table : tables) {
    check_output_name(table);
    // _resolve_snowflake_target() makes the same test, but its message cannot name the
    // configuration key that holds the name.
    if (const auto problem = split_warehouse_name(table.name).problem) {
      throw ValueError("Output name " + display::repr(std::string_view(table.name)) + " (" + table.key +
                       ") is not a warehouse table name: " + *problem + ". Nothing was written.");
    }
    const auto& target = targets.emplace_back(_resolve_snowflake_target(table.name, database, schema));
    // Compared in stored form because Snowflake folds unquoted names to upper case: orders and
    // ORDERS are one table, while a quoted \"orders\" is another.
    stored_names.push_back(snowflake::stored_name_part(std::get<0>(target)) + "." +
                           snowflake::stored_name_part(std::get<1>(target)) + "." +
                           snowflake::stored_name_part(std::get<2>(target)));
    // The bound leaves out the name just added, which would otherwise match itself.
    for (size_t earlier = 0; earlier + 1 < stored_names.size(); ++earlier) {
      if (stored_names[earlier] != stored_names.back()) continue;
      throw ValueError("Output names " + named(tables[earlier]) + " and " + named(table) +
                       " name the same warehouse table " + stored_names.back() + ". Nothing was written.");
    }
  }
  // Every table is loaded under a temporary name first; only when all of them are loaded do they
  // replace the previous run's tables, so a failed load leaves that set whole.
  std::vector<io::StagedSnowflakeTable> staged;
  for (size_t i = 0; i < tables.size(); ++i) {
    const auto& [target_database, target_schema, target_table] = targets[i];
    staged.push_back(io::stage_snowflake_with_connection(tables[i].table.to_df(), snowflake_con, target_database,
                                                         target_schema, target_table));
  }
  for (auto& table : staged) table.commit();
}

}  // namespace velora::zuvo_compiler
