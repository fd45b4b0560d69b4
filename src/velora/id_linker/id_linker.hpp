#pragma once
// IDLinker: one identity run. It stages the records of several datasets in its own in-memory
// DuckDB database, forces the manual merge and split overrides, refuses oversized blocks, links
// and clusters the records, gives every cluster a stable profile id and hands back the identity
// graph as a LinkageResult.
//
// The linker owns its connection for its whole life and closes it in close() or its destructor;
// a LinkageResult reads through that connection, so export it before the linker goes away.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "velora/core/dataframe.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/core/phase_timings.hpp"
#include "velora/export.hpp"
#include "velora/id_linker/field_registry.hpp"
#include "velora/id_linker/large_blocks.hpp"
#include "velora/id_linker/linkage_result.hpp"
#include "velora/id_linker/overrides.hpp"
#include "velora/io/input_source.hpp"

namespace velora::id_linker {

struct VELORA_EXPORT IDLinkerOptions {
  // The identity properties: one text column each in the staging table, in this order. Empty
  // selects IDLinker::DEFAULT_ID_GRAPH_PROPERTIES.
  std::vector<std::string> id_graph_properties{};
  // DuckDB's memory cap (e.g. "4GB") and the directory it spills to beyond it.
  std::optional<std::string> duckdb_memory_limit{};
  // Where the linker warns (override rows that name no staged record). Null selects the logger
  // named "velora.id_linker.id_linker".
  std::shared_ptr<spdlog::logger> logger{};
  std::optional<std::string> duckdb_temp_dir{};
};

struct VELORA_EXPORT ProcessOptions {
  // The match probability at or above which a scored pair links (probabilistic model only).
  double match_threshold = 0.7;
  // Merge and split overrides are forced onto the staged records before linkage; assigns are
  // applied after the profile ids. Not owned.
  const Overrides* overrides = nullptr;
  // Linkage is refused while a blocking rule groups more staged records than this under one key.
  int64_t max_block_size = 100;
  // When given, emptied at the start and filled with the run's timings when it succeeds.
  PhaseTimings* phase_timings_sec = nullptr;
};

class VELORA_EXPORT IDLinker {
 public:
  using json = nlohmann::ordered_json;

  static inline const std::vector<std::string> DEFAULT_ID_GRAPH_PROPERTIES = {
      "first_name", "last_name", "email",     "phone",  "street_address", "city",      "state",
      "zip_code",   "country",   "birthdate", "gender", "full_name",      "full_address", "age"};

  // Opens the connection (connect_in_memory with the two DuckDB settings) and creates the
  // staging table. Errors of either pass unchanged, e.g. DuckDB's for a repeated property name.
  // Before either, ValueError when a property names a column of the run's own tables (the unique
  // id, source_dataset, source_id, profile_id, created_date, modified_date, cluster_id; in any
  // letter case).
  explicit IDLinker(IDLinkerOptions options = {});
  ~IDLinker();  // closes; never throws
  IDLinker(IDLinker&&) noexcept = default;
  IDLinker& operator=(IDLinker&& other) noexcept;
  IDLinker(const IDLinker&) = delete;
  IDLinker& operator=(const IDLinker&) = delete;

  // Closes the connection, and with it every table of the run and any LinkageResult made from
  // it. Idempotent. Afterwards every operation that needs the database throws ValueError
  // "DuckDB connection is not initialized.".
  void close() noexcept;

  // The timings of the last successful process(); nullopt before it, after a failed run and
  // after close().
  std::optional<PhaseTimings> last_process_phase_timings_sec() const { return last_process_phase_timings_sec_; }
  // The blocking diagnostics of the last process() (a list; empty before it and after close()).
  json blocking_diagnostics() const { return blocking_diagnostics_; }

  const std::vector<std::string>& id_graph_properties() const { return id_graph_properties_; }
  const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
  // A handle to the run's database, for a caller that inspects or queries its tables; it is
  // closed together with the linker.
  Connection connection() const { return con_; }

  // Stages the records of one dataset. The source is loaded into a scratch table (dropped again
  // whatever happens) and read back; its created_date and modified_date values are parsed.
  //
  // With a registry the registered columns are cleaned (as scrub_dataframe cleans them, but on
  // the threads DuckDB may use, and each distinct e-mail address and phone number once) and
  // renamed to identity properties, and the rows are inserted without replacing any staged row of
  // the same unique id. Without one
  // the data must be a resolved identity graph (every identity property, the key, source_id,
  // source_dataset, profile_id, created_date, modified_date) and its rows replace staged rows of
  // the same unique id. What decides is the profile data: rows replace whenever a profile_id,
  // created_date or modified_date column holds a value in any row, and never when those columns
  // are absent or entirely empty. The unique id is "<source_dataset>__<source_id>", the key column
  // becoming source_id; a missing source_dataset column is filled with `dataset_name`.
  //
  // Errors: ValueError "Missing columns in resolved ID graph dataset: {...}." and
  // "Invalid data: modified_date cannot be before created_date. Found <n> row(s) with this
  // violation." for a bad graph; ValueError for two rows of the dataset with one unique id, and
  // "Unique id collision: ..." naming both records when a record would take the unique id of
  // another record (of this add or already staged: dataset "a__b" with id "c" against dataset "a"
  // with id "b__c"), checked before anything is inserted; KeyError "'source_id'" when the key column is missing; the cleaning's AssertionErrors; the
  // source's and DuckDB's errors. A failed add leaves the staged records as they were.
  void add(const io::InputSource& source, const std::string& dataset_name, const std::string& key = "unique_id",
           const FieldRegistry* field_map = nullptr);
  void add(const io::InputSource& source, const std::string& dataset_name, const std::string& key,
           const FieldRegistry& field_map) {
    add(source, dataset_name, key, &field_map);
  }

  // Turns the staged records into the identity graph: warns through the linker's logger about
  // override rows whose (source_dataset, source_id) names no staged record (they change nothing);
  // forces the merge, then the split overrides onto the staged profile ids; refuses with
  // RuntimeError "Large blocks detected. Refine your blocking rules." (and a line per rule and
  // block) while a blocking rule groups more than max_block_size records under one key; links and
  // clusters the records into the person table; gives every cluster its stable profile id,
  // assigns last; and returns the graph. The same staged records and overrides give the same
  // graph on every run, on one thread or many (apart from the ids and dates the run makes anew).
  //
  // Timings, in order: apply_merge_overrides and apply_split_overrides (only with such
  // overrides), check_large_blocks, assign_clusters and its step timings, assign_profile_ids,
  // build_linkage_result. They are published only when the whole run succeeds.
  //
  // The person table is created, never replaced: a second run that gets as far as clustering
  // fails with DuckDB's error. A refused run writes no person table, so the caller may change
  // the blocking rules and run again. Forced profile ids stay in the staging table after a
  // failure. TypeError when the settings are not a mapping; the settings are read whole before
  // any override is forced, so a fault in them (KeyError, TypeError, ValueError) changes nothing.
  LinkageResult process(const json& splink_config, const ProcessOptions& options = {});

  // For each blocking rule, the staged-record groups of more than `max_block_size` records.
  std::vector<LargeBlockReport> check_for_large_blocks(const json& splink_config, int64_t max_block_size = 100);

 private:
  void require_open() const;
  void create_temp_table();
  // `cleaned_columns`: the registered columns that hold cleaned values already.
  void add_dataframe(DataFrame df, const std::string& dataset_name, const std::string& key,
                     const FieldRegistry* field_map, const std::vector<std::string>& cleaned_columns);
  void apply_manual_merges(const DataFrame& merges_df);
  void apply_splits_to_temp_table(const DataFrame& splits_df);
  void force_profile_ids(const std::string& view, const DataFrame& overrides, const char* terminator);

  std::vector<std::string> id_graph_properties_;
  std::shared_ptr<spdlog::logger> logger_;
  Connection con_;
  std::optional<Relation> result_;
  std::optional<PhaseTimings> last_process_phase_timings_sec_;
  json blocking_diagnostics_ = json::array();
};

}  // namespace velora::id_linker
