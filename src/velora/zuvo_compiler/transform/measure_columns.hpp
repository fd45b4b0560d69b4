#pragma once
// The columns that the measures of a fact source's metrics read, as DuckDB's binder reads them:
// a lambda's parameter, an alias, a struct field, a word of a string, a window frame and a
// subquery's own table name no column of the fact source, whatever their words look like.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velora/core/duckdb.hpp"
#include "velora/zuvo_compiler/types.hpp"

namespace velora::zuvo_compiler::transform {

// Why the loaded fact table `table` cannot serve the measures of the metrics whose source is
// `source_config`'s name: "Table '<table>' is missing expected columns: ['<column>', ...] (read
// by the measure of metric '<name>'). Found columns: [...]", or nullopt when each measure finds
// its columns. Every measure is bound over a copy of the table's header, in a database of its
// own that holds no rows and reads no files, so that no configured SQL can reach anything while
// it is bound. A measure that configured SQL may not be (configured_sql.hpp), or that fails to
// bind for another reason than a missing column (it reads another table of the run), is left to
// the metrics builder, which names it.
std::optional<std::string> missing_measure_columns(Connection& con, const CompilerConfig& config,
                                                   const nlohmann::ordered_json& source_config,
                                                   std::string_view table);

}  // namespace velora::zuvo_compiler::transform
