#pragma once
// The fixed DuckDB names of a compiler run's tables, and the naming of enriched fact tables.
//
// The profile tables are always addressed in DuckDB by these names; the configuration's
// `output_names` only decide the names they are written under.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/export.hpp"

namespace velora::zuvo_compiler {

inline constexpr const char* ID_GRAPH_TABLE = "id_graph";
inline constexpr const char* DUCKDB_DIMENSIONS = "dim_zuvo_demographic";
inline constexpr const char* DUCKDB_METRICS = "dim_zuvo_metric";
inline constexpr const char* DUCKDB_CONSENT = "fct_zuvo_consent";
inline constexpr const char* DUCKDB_SEGMENTS = "dim_zuvo_segment";

// Prefix of every enriched fact table in DuckDB, and the default prefix of their output names.
inline constexpr const char* FACT_TABLE_PREFIX = "fct_zuvo_";

// Fact source name -> DuckDB table name, in configuration order.
using FactTableMap = std::vector<std::pair<std::string, std::string>>;

// The fact tables the fact step builds, named from the configuration alone: one entry per source
// of type "fact" that has a name, a dim_source and an id_column (the step skips the others
// before looking at any data), mapped to "fct_zuvo_" + its `suffix`, or + its name when the
// entry has no `suffix` key. A name configured twice keeps its first position and its last
// table. A source the step skips later (its table was never loaded) still has an entry; readers
// check that the table exists.
VELORA_EXPORT FactTableMap fact_duckdb_tables_from_config(const nlohmann::ordered_json& config);

// The name an enriched fact table is written under: the `fact` entry of `output_names`
// ("fct_zuvo_" when absent or null) followed by `suffix`.
VELORA_EXPORT std::string output_fact_table_name(const nlohmann::ordered_json& output_names, std::string_view suffix);

// Why `name` cannot be an output name, or nullopt when it can. An output name is a table name
// that also becomes a file name inside the output folder (name + ".csv"), so it may not be empty,
// start or end with a blank, hold a control character (a line break, a tab), start with a dot (a
// hidden file; "." and ".." name folders), hold a path separator ('/' or '\\'; an absolute path
// starts with one), or start with a drive letter and a colon. Dots elsewhere stay allowed:
// warehouse names are "database.schema.table".
VELORA_EXPORT std::optional<std::string> output_name_problem(std::string_view name);

// The suffix of a DuckDB fact table name: the name without one leading "fct_zuvo_" (a name
// without that prefix is the suffix whole).
VELORA_EXPORT std::string fact_suffix_from_table(std::string_view duckdb_table);

}  // namespace velora::zuvo_compiler
