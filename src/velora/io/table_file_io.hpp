#pragma once
// DuckDB table helpers shared by every load, and the copy of a table to a CSV or Parquet file.
//
// Names always enter SQL as quoted identifiers (a dotted name is one identifier), and paths as
// quoted literals of the home-expanded, absolute, normalised path. Nothing here keeps state or
// logs; DuckDB's errors pass to the caller unchanged.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/duckdb.hpp"
#include "velora/export.hpp"
#include "velora/io/output_folder.hpp"

namespace velora::io {

// A file kind: "csv" or "parquet".
using FileSourceType = std::string_view;

// (lower-cased column name, DuckDB type text), as DESCRIBE prints the type.
using ColumnDefinition = std::pair<std::string, std::string>;

// How a file's rows enter a table: the lower-cased column names, their definitions, and the
// parenthesised sub-query that selects every column under its lower-cased name, zoned
// timestamps as UTC text "YYYY-MM-DD HH:MM:SS.ffffff+00:00".
struct VELORA_EXPORT FileProjection {
  std::vector<std::string> column_names;
  std::vector<ColumnDefinition> column_definitions;
  std::string projection;
};

// Describes the columns of `read_from` (a read expression: read_parquet(...) or
// read_csv_auto(...)) without reading its rows, and builds the projection the rows are later read
// through.
VELORA_EXPORT FileProjection file_read_projection(Connection& con, const std::string& read_from);

// Only those of the projection's columns named in `columns` (compared without regard to letter
// case), in the file's order; DuckDB then reads nothing else of the file.
VELORA_EXPORT FileProjection select_columns(const FileProjection& projection, const std::vector<std::string>& columns);

// DuckDB's CSV detection falls back to reading every line as one text column when no dialect
// parses the file (for example a quote left open before the end): the rows would load with
// their values run together. Raises ValueError naming the file when `detected_columns` is one
// but the header line holds several comma-separated fields (commas inside double quotes do
// not count), so such a file is refused instead of loaded wrongly.
VELORA_EXPORT void check_csv_columns_detected(const std::filesystem::path& path, size_t detected_columns);

// The column names of a CSV file's header as a load reads them, spelt as in the file. Refuses
// (ValueError naming the file) a header that names one column twice, compared without regard to
// letter case, and a file whose detected sample holds a line with more or fewer fields than the
// header. Reads the header and DuckDB's sample of the file, not its rows.
VELORA_EXPORT std::vector<std::string> csv_column_names(Connection& con, const std::filesystem::path& path);

// Raises ValueError "Table '<name>' is missing expected columns: [...]. Found columns: [...]"
// when the table lacks any of `expected_columns`, compared without regard to letter case.
// No query runs when nothing is expected.
VELORA_EXPORT void validate_table_columns(Connection& con, std::string_view table_name,
                                          const std::vector<std::string>& expected_columns);
// The same refusal for a table that is to hold columns of those names (`found_columns`).
VELORA_EXPORT void check_expected_columns(std::string_view table_name, const std::vector<std::string>& expected_columns,
                                          const std::vector<std::string>& found_columns);

// Rebuilds the table with every column name lower-cased, keeping column order, types and rows.
// A table whose names are already lower case is left untouched.
VELORA_EXPORT void normalize_table_columns_lower(Connection& con, std::string_view table_name);

// Copies the whole table to `file_path` as "csv" (with a header line) or "parquet", creating the
// missing parent directories and replacing an existing file. The file is written under a
// temporary name beside it, with the folder locked, and moved into place only once complete, so
// a failed write leaves the earlier file as it was and no partial or temporary file behind (see
// StagedFiles).
VELORA_EXPORT void write_table_to_file(Connection& con, std::string_view table_name, const std::filesystem::path& file_path,
                                       FileSourceType target_type);

// Files written under temporary names beside their final paths and moved into place together.
// Until commit() every final path keeps what it held; a set destroyed without commit() removes
// the temporary files it handed out, so a failed write leaves neither a partial file under a
// final name nor a temporary file behind. Moves within one folder are atomic per file; the
// moves of a set run one after another once every file was written, so only a move that fails
// (a rare file-system error) can leave a set partly replaced.
//
// From its first file in a folder until it is committed or destroyed, a set holds that folder's
// OutputFolderLock (see output_folder.hpp), unless it was made under a lock its caller holds for
// that folder already: a second writer of the folder fails at once, and temporary files that a
// killed run left there are removed before anything is written.
class VELORA_EXPORT StagedFiles {
 public:
  StagedFiles() = default;
  // A set whose files in the folder of `held` go under that lock, which must outlive the set.
  explicit StagedFiles(const OutputFolderLock& held) : held_(&held) {}
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles();

  // A fresh temporary path (temporary_path_for) in the folder of `final_path` (after home
  // expansion) to write the file to. ValueError when `final_path` is an existing directory or is
  // staged in this set already; nothing is created. The errors of OutputFolderLock when the
  // folder is not locked yet and cannot be.
  std::filesystem::path stage(const std::filesystem::path& final_path);

  // Moves every staged file onto its final path, in staging order, then releases the folder
  // locks the set took. ValueError, before anything moves, when a staged file was not written or
  // a final path has become a directory. A set is committed at most once.
  void commit();

 private:
  struct Staged {
    std::filesystem::path temporary;
    std::filesystem::path final;
  };
  void lock_folder_of(const std::filesystem::path& target);
  void remove_temporaries() noexcept;

  std::vector<Staged> files_;
  const OutputFolderLock* held_ = nullptr;
  std::vector<std::unique_ptr<OutputFolderLock>> locks_;
  bool committed_ = false;
};

// Copies the whole table, as write_table_to_file does, to a temporary file staged in `files` for
// `file_path`; the file replaces `file_path` when `files` is committed.
VELORA_EXPORT void stage_table_file(Connection& con, std::string_view table_name, StagedFiles& files,
                                    const std::filesystem::path& file_path, FileSourceType target_type);

// Writes one file through `write`, which is handed the temporary path, then moves it onto
// `final_path` (see StagedFiles).
VELORA_EXPORT void write_file_then_rename(const std::filesystem::path& final_path,
                                          const std::function<void(const std::filesystem::path&)>& write);

// A leading "~" or "~user" replaced by that home directory; any other path unchanged. Every path
// the library reads or writes is expanded this way, so a program that makes folders or checks files
// for the library expands them alike.
VELORA_EXPORT std::filesystem::path expand_user(const std::filesystem::path& path);

}  // namespace velora::io
