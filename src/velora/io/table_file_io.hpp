#pragma once
// DuckDB table helpers shared by every load, and the copy of a table to a CSV or Parquet file.
//
// Names always enter SQL as quoted identifiers (a dotted name is one identifier), and paths as
// quoted literals of the home-expanded, absolute, normalised path. Nothing here keeps state or
// logs; DuckDB's errors pass to the caller unchanged.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/duckdb.hpp"

namespace velora::io {

// A file kind: "csv" or "parquet".
using FileSourceType = std::string_view;

// (lower-cased column name, DuckDB type text), as DESCRIBE prints the type.
using ColumnDefinition = std::pair<std::string, std::string>;

// How a file's rows enter a table: the lower-cased column names, their definitions, and the
// parenthesised sub-query that selects every column under its lower-cased name, zoned
// timestamps as UTC text "YYYY-MM-DD HH:MM:SS.ffffff+00:00".
struct FileProjection {
  std::vector<std::string> column_names;
  std::vector<ColumnDefinition> column_definitions;
  std::string projection;
};

// Describes the columns of `read_from` (a read expression, see detail::read_expr) without
// reading its rows, and builds the projection the rows are later read through.
FileProjection file_read_projection(Connection& con, const std::string& read_from);

// DuckDB's CSV detection falls back to reading every line as one text column when no dialect
// parses the file (for example a quote left open before the end): the rows would load with
// their values run together. Raises ValueError naming the file when `detected_columns` is one
// but the header line holds several comma-separated fields (commas inside double quotes do
// not count), so such a file is refused instead of loaded wrongly.
void check_csv_columns_detected(const std::filesystem::path& path, size_t detected_columns);

// Raises ValueError "Table '<name>' is missing expected columns: [...]. Found columns: [...]"
// when the table lacks any of `expected_columns`, compared without regard to letter case.
// No query runs when nothing is expected.
void validate_table_columns(Connection& con, std::string_view table_name,
                            const std::vector<std::string>& expected_columns);

// Rebuilds the table with every column name lower-cased, keeping column order, types and rows.
// A table whose names are already lower case is left untouched.
void normalize_table_columns_lower(Connection& con, std::string_view table_name);

// Copies the whole table to `file_path` as "csv" (with a header line) or "parquet", creating the
// missing parent directories and overwriting an existing file.
void write_table_to_file(Connection& con, std::string_view table_name, const std::filesystem::path& file_path,
                         FileSourceType target_type);

namespace detail {

inline constexpr std::array<std::string_view, 2> FILE_SOURCE_TYPES{"csv", "parquet"};
bool is_file_source_type(std::string_view type);

// "name" with inner double quotes doubled.
std::string quote_ident(std::string_view identifier);
// A leading "~" or "~user" replaced by that home directory; any other path unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);
// The home-expanded, absolute, normalised path as a quoted SQL literal.
std::string path_literal(const std::filesystem::path& path);
// The literal of a file to read: as path_literal, with the characters DuckDB's readers take as a
// pattern (*, ? and [) each put in a bracket of its own, so that the pattern matches that one
// file only. ValueError for a path holding a backslash as well, which DuckDB's pattern matching
// takes for a directory separator, so no pattern could name the file.
std::string read_path_literal(const std::filesystem::path& path);
// read_parquet('<path>') or read_csv_auto('<path>', header=true) over exactly that file
// (read_path_literal); ValueError for other kinds.
std::string read_expr(const std::filesystem::path& path, std::string_view source_type);
// Whether a DuckDB type text is a zone-aware timestamp.
bool is_timestamptz_duckdb_type(std::string_view type_name);

}  // namespace detail

}  // namespace velora::io
