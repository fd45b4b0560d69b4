#pragma once
// ZuvoCompiler: the profile compiler. It checks a configuration document once, loads the identity
// graph and the configured sources into an in-memory DuckDB database, runs the table builders in
// their fixed order (demographics, metrics, consent, segments, enriched facts), checks the output
// tables, and hands the database to a ZuvoResult, optionally writing every output table to CSV or
// Parquet files or to warehouse tables.
//
// A compiler is in one of three states: holding a connection (after construction and after every
// extract), handed over (after transform or to_result: the ZuvoResult owns the connection) or
// closed. Every operation that needs the connection fails with RuntimeError "DuckDB connection was
// transferred to ZuvoResult after transform() or to_result(); create a new ZuvoCompiler to run
// another pipeline." in the last two states; extract (and run through it) always starts over on a
// fresh database, closing a held result first.
//
// A compiler that was moved from keeps nothing: config() and every operation that loads, builds,
// checks or runs fail with ValueError MOVED_FROM_MESSAGE, while result(), last_phase_timings_sec()
// and close() answer as for a closed compiler.
//
// The held result stays bound to the compiler: close(), the destructor and a new extract close it,
// and with it its connection. Tables read from it as data frames stay valid after that.
//
// Phase timings are kept only when benchmarking is on. Keys keep the order in which they were
// first recorded; a phase timed again takes the new value. Only close() empties them, so a second
// run overwrites what it times again and keeps the rest.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "velora/core/duckdb.hpp"
#include "velora/core/phase_timings.hpp"
#include "velora/export.hpp"
#include "velora/io/input_source.hpp"
#include "velora/snowflake/connection.hpp"
#include "velora/zuvo_compiler/table_names.hpp"
#include "velora/zuvo_compiler/types.hpp"
#include "velora/zuvo_compiler/validation/output_audit.hpp"
#include "velora/zuvo_compiler/zuvo_result.hpp"

namespace velora::zuvo_compiler {

inline constexpr const char* DEFAULT_CONFIG_FILENAME = "zuvo_config.yml";
inline constexpr const char* DEFAULT_OUTPUT_DIR = "./data/processed";
inline constexpr const char* CONNECTION_TRANSFERRED_MESSAGE =
    "DuckDB connection was transferred to ZuvoResult after transform() or to_result(); create a new "
    "ZuvoCompiler to run another pipeline.";
inline constexpr const char* MOVED_FROM_MESSAGE =
    "This ZuvoCompiler was moved from: its configuration and connection belong to the compiler it was moved "
    "to. Use that compiler, or create a new ZuvoCompiler.";

struct VELORA_EXPORT CompilerOptions {
  // Receives every record of the compiler (info and debug only); null: the logger
  // "velora.zuvo_compiler.zuvo_compiler".
  std::shared_ptr<spdlog::logger> logger;
  // Phase timing switch, resolved by is_benchmark_enabled.
  std::optional<bool> benchmark;
  // Passed unchanged to every in-memory database the compiler opens.
  std::optional<std::string> duckdb_memory_limit;
  std::optional<std::string> duckdb_temp_dir;
};

struct VELORA_EXPORT RunOptions {
  // Directory of the output files (file targets only). It is not created: run() refuses a folder
  // that is missing or cannot be written, and one that another run is writing (see
  // velora/io/output_folder.hpp), before it extracts anything.
  std::filesystem::path output_dir = DEFAULT_OUTPUT_DIR;
  bool write_outputs = true;
  // The caller's warehouse connection: needed for the source type "snowflake" and the target type
  // "snowflake". Never opened, closed or kept by the compiler.
  snowflake::Connection* snowflake_con = nullptr;
};

class VELORA_EXPORT ZuvoCompiler {
 public:
  // Checks the document (TypeError "Argument 'config' has incorrect type (expected dict, got
  // <type>)" when it is not a mapping, then whatever validate_config raises), then opens the first
  // connection. The shared form keeps the caller's own document: changes the caller makes to it
  // later reach the next steps unchecked.
  explicit ZuvoCompiler(CompilerConfig config, CompilerOptions options = {});
  explicit ZuvoCompiler(std::shared_ptr<CompilerConfig> config, CompilerOptions options = {});

  // Reads `config_filename` in `config_folder` and constructs a compiler from it. Throws
  // FileNotFoundError "Configuration directory not found: <folder>" or "Configuration file not
  // found: <path>", and whatever load_config and the constructor raise. With benchmarking on the
  // new compiler's timings hold phase_config_total.
  static ZuvoCompiler from_config_folder(const std::filesystem::path& config_folder,
                                         const std::string& config_filename = DEFAULT_CONFIG_FILENAME,
                                         CompilerOptions options = {});

  // The moved-from compiler keeps nothing (see above).
  ZuvoCompiler(ZuvoCompiler&& other) noexcept;
  ZuvoCompiler& operator=(ZuvoCompiler&& other) noexcept;
  ZuvoCompiler(const ZuvoCompiler&) = delete;
  ZuvoCompiler& operator=(const ZuvoCompiler&) = delete;
  // Closes the held result and connection.
  ~ZuvoCompiler();

  bool benchmark_enabled() const { return benchmark_; }
  const CompilerConfig& config() const;
  // The result of the last hand-over, until the next extract or close; null otherwise.
  std::shared_ptr<ZuvoResult> result() const { return result_; }
  // The held result's timings when it has any, else a copy of the compiler's (benchmarking on and
  // something recorded), else nullopt.
  std::optional<PhaseTimings> last_phase_timings_sec() const;

  // --- loading -------------------------------------------------------------------------------
  // Once a table builder has run, the database reads no more files (Connection::confine): a file
  // source given then is refused with ValueError naming the file; frames still load. A fact
  // source's measures are bound over its loaded columns: a column one of them names and the
  // source lacks fails the load, naming the metric.
  // Appends a caller-built identity graph to the table id_graph (no column check, no filter).
  void add_id_graph(const velora::io::InputSource& source);
  // Appends the rows of a configured dimension (fact) source to its source table, checking the
  // columns the configuration reads from it. ValueError when no configured source has that name,
  // when it is configured with another type, and when the load adds no row.
  void add_dimension_source(const std::string& name, const velora::io::InputSource& source);
  void add_fact_source(const std::string& name, const velora::io::InputSource& source);
  // Starts over on a fresh database and loads the identity graph (id_graph.dataset) and every
  // configured source with a name and a dataset, all of one source type: "csv" and "parquet" read
  // files, "snowflake" runs "SELECT * FROM <dataset>" on `snowflake_con`. When dimension sources
  // carry dataset_pattern values only the graph rows of those datasets are kept: inside the
  // warehouse query when the source type is "snowflake" and id_graph.source_dataset_column is
  // configured, otherwise by deleting the other rows after loading. Dimension sources without a
  // pattern beside ones with a pattern lose their records to that filter: a warning names them
  // with the rows the filter removed.
  void extract(const IOType& source_type, snowflake::Connection* snowflake_con = nullptr);

  // --- transform -----------------------------------------------------------------------------
  // One table builder each, on the loaded inputs, which the first of them confines for good
  // (Connection::confine; ValueError when id_graph is missing or empty or
  // no configured source is loaded, and before the first builder when the graph puts one record
  // on more than one row: see validation::check_one_row_per_record). Builder errors pass
  // unchanged.
  void build_customer_zuvo();
  void build_customer_metrics();
  void build_customer_consent();
  void build_customer_segments();
  void enrich_fact_tables();
  // The output table checks; failed checks are false entries, not errors.
  validation::ValidationChecks validate_outputs();
  // Hands the connection to a new ZuvoResult without running a phase; the checks run unless given.
  std::shared_ptr<ZuvoResult> to_result(std::optional<validation::ValidationChecks> validation_checks = std::nullopt);
  // The five builders in order, the output table checks, then the hand-over.
  std::shared_ptr<ZuvoResult> transform();

  // extract, transform, then (unless options.write_outputs is false) the four profile tables and
  // every enriched fact table written under their output names: as "<output_dir>/<name>.csv" or
  // ".parquet" for the target types "csv" and "parquet", as warehouse tables for "snowflake".
  // Any other target type is refused with ValueError before anything is extracted. For file
  // targets the output folder is locked from before the extraction until every file is in place:
  // ValueError when it is missing or not writable, RuntimeError when another run holds it, both
  // before anything is extracted. A writing failure is raised after the result exists; the result
  // stays reachable through result().
  std::shared_ptr<ZuvoResult> run(const IOType& source_type, const IOType& target_type,
                                  const RunOptions& options = {});

  // Closes the held result and connection and empties the timings. Idempotent.
  void close();

 private:
  using Step = std::function<void(Connection&, const CompilerConfig&)>;

  // The configuration; ValueError MOVED_FROM_MESSAGE once the compiler was moved from.
  const CompilerConfig& configuration() const;
  Connection& connection();
  void release_pipeline_connection();
  void reset_inputs();
  void extract_id_graph(const IOType& source_type, snowflake::Connection* snowflake_con);
  // The dataset filter keeps only the graph rows of the configured patterns: a warning names the
  // dimension sources without a pattern, whose records that leaves out, with the rows the filter
  // removed out of those loaded (nullopt: the filter ran inside the warehouse query).
  void warn_about_sources_without_pattern(const std::vector<std::string>& patterns,
                                          std::optional<std::pair<int64_t, int64_t>> removed_of);
  void extract_sources(const IOType& source_type, snowflake::Connection* snowflake_con);
  void add_in_memory_source(const std::string& name, const velora::io::InputSource& source,
                            const InMemorySourceType& expected_type);
  const nlohmann::ordered_json& source_config_for_name(const std::string& name) const;
  // `read_columns`: see InputSource::load_into (empty: every column).
  std::pair<int64_t, int64_t> append_source(const velora::io::InputSource& source, const std::string& table_name,
                                            const std::vector<std::string>& expected_columns,
                                            const std::string& label, const std::vector<std::string>& text_columns,
                                            const std::vector<std::string>& read_columns = {});
  void require_inputs_loaded();
  // Runs one step of the pipeline; DuckDB running out of its memory limit in it becomes a
  // RuntimeError that names the step and the limit, with DuckDB's error chained.
  void run_step(std::string_view step, const std::function<void()>& work);
  std::string out_of_memory_message(std::string_view step);
  void run_transform_phase(const std::string& timing_key, std::string_view step, const Step& run,
                           const std::optional<std::string>& log_table,
                           const std::optional<FactTableMap>& log_tables);
  void log_table_count(Connection& con, const std::string& table_name, const std::string& label);
  std::shared_ptr<ZuvoResult> finalize_result(const validation::ValidationChecks& validation_checks);
  double bench_start() const;
  void bench_record(const std::string& key, double started_at);

  std::shared_ptr<CompilerConfig> config_;
  std::shared_ptr<spdlog::logger> logger_;
  bool benchmark_ = false;
  std::optional<std::string> duckdb_memory_limit_;
  std::optional<std::string> duckdb_temp_dir_;
  std::optional<Connection> con_;
  std::shared_ptr<ZuvoResult> result_;
  PhaseTimings phase_timings_sec_;
  // Whether the identity graph now loaded passed the one-row-per-record check; a load into it
  // or a fresh database clears it, so a graph is checked once before its first builder.
  bool id_graph_checked_ = false;
};

}  // namespace velora::zuvo_compiler
