#pragma once
// The columns of a data file as a load would see them, read without loading its rows, so that a
// job can be checked against every file it names before any of them is staged.

#include <filesystem>
#include <string>
#include <vector>

#include "velora/core/duckdb.hpp"

namespace velora::examples {

// The column names of a CSV file's header line (as the library reads it when it loads the file:
// a header that repeats a name, or a line of the detected sample with more or fewer fields than
// the header, is refused) or of a Parquet file's schema, in file order and spelt as in the file.
// DuckDB's error for a file it cannot read passes unchanged.
std::vector<std::string> file_columns(Connection& con, const std::filesystem::path& path, bool parquet);

}  // namespace velora::examples
