#pragma once
// The SQL text of reading files, shared by the loaders, the writers and the tests.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace velora::io {

// The literal that every module gives DuckDB's readers for one file: the home-expanded,
// absolute, normalised path, with the characters the readers take as a pattern (*, ? and [)
// each put in a bracket of its own, so that the pattern matches that one file only. ValueError
// for a path holding a backslash as well, which DuckDB's pattern matching takes for a directory
// separator, so no pattern could name the file.
std::string read_path_literal(const std::filesystem::path& path);

namespace detail {

inline constexpr std::array<std::string_view, 2> FILE_SOURCE_TYPES{"csv", "parquet"};
bool is_file_source_type(std::string_view type);

// "name" with inner double quotes doubled.
std::string quote_ident(std::string_view identifier);
// The home-expanded, absolute, normalised path, and the same as a quoted SQL literal.
std::filesystem::path resolved_path(const std::filesystem::path& path);
std::string path_literal(const std::filesystem::path& path);
// read_parquet('<path>') or read_csv_auto('<path>', header=true) over exactly that file
// (read_path_literal); ValueError for other kinds.
std::string read_expr(const std::filesystem::path& path, std::string_view source_type);
// Whether a DuckDB type text is a zone-aware timestamp.
bool is_timestamptz_duckdb_type(std::string_view type_name);

}  // namespace detail

}  // namespace velora::io
