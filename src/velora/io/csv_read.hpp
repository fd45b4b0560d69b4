#pragma once
// How a CSV file's rows enter a table when its later rows need not look like its first ones.
//
// DuckDB's automatic CSV reading detects the dialect and the column types from a sample of the
// first rows, anew in every statement that reads the file, and then fails on (or, for a decimal
// in an integer column, silently rounds) a later value that the sample's type does not fit. A
// CsvRead runs the detection once per load and reads the file with what it found, so that the
// table definition and the insert share one detection. Columns named as text are read as text
// whatever the sample shows: identifiers keep their leading zeros and may hold letters further
// down. Integer columns are read as text and converted in the insert, which stops at a value
// that would not come through unchanged. When a read fails, fit_whole_file finds which typed
// columns some value of the file does not fit and reads those as text (an integer column of
// numbers with fractions as DOUBLE, as a detection over every row would), and takes up standard
// quoting if the sample showed none; every other column keeps its detected type.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velora/core/duckdb.hpp"
#include "velora/io/table_file_io.hpp"

namespace velora::io {

class CsvRead {
 public:
  // Runs DuckDB's detection on the file once, its first line taken as the header. `text_columns`
  // are compared with the file's column names without regard to letter case; so are
  // `read_columns`, which, when not empty, are the only columns that will be read: every other
  // column is taken as text, so that no value of it is ever converted. Nullopt when the
  // detection refuses the file (an empty file, for one); reading it is then left to DuckDB's
  // automatic reader, which fails or copes as it does.
  // ValueError naming the file when the header repeats a name (compared without regard to letter
  // case: DuckDB would rename the second, whose values a load by name then ignores), or when the
  // detection found no reading because a line of its sample has more or fewer fields than the
  // header (it would then read every line as one text column).
  static std::optional<CsvRead> detect(Connection& con, const std::filesystem::path& path,
                                       const std::vector<std::string>& text_columns,
                                       const std::vector<std::string>& read_columns = {});

  // The header's names, spelt as in the file.
  const std::vector<std::string>& header() const { return header_; }

  // After a read of projection() failed: ValueError naming the file, the first line whose number
  // of fields differs from the header's, and both numbers, when there is such a line.
  void refuse_ragged_lines(Connection& con) const;

  // The lower-cased column names, the definitions of a table to hold them, and the sub-query the
  // rows are read through (no detection runs in it). Zoned timestamps come as UTC text, as in
  // file_read_projection.
  FileProjection projection() const;

  // After a read of projection() failed: reads as text each typed column that some value of the
  // file does not fit (as DOUBLE an integer column whose values are all numbers), and takes up
  // standard quoting (double quotes, doubled inside a quoted value) when the detection saw no
  // quotes or no escapes and the file cannot be read without.
  // False when neither explains the failure, which then lies elsewhere; nothing changes then.
  bool fit_whole_file(Connection& con);

 private:
  struct Dialect {
    std::string delimiter;
    std::string quote;
    std::string escape;
    std::string new_line;  // as DuckDB writes it ("\n" with a backslash); empty for mixed line ends
    std::string comment;
    int64_t skip_rows = 0;
    bool operator==(const Dialect&) const = default;
  };
  struct FileColumn {
    std::string name;  // as the header gives it
    std::string type;  // the type it is read as
  };

  CsvRead(std::filesystem::path path, Dialect dialect, std::optional<std::string> date_format,
          std::optional<std::string> timestamp_format, std::vector<FileColumn> columns)
      : path_(std::move(path)),
        dialect_(std::move(dialect)),
        date_format_(std::move(date_format)),
        timestamp_format_(std::move(timestamp_format)),
        columns_(std::move(columns)) {}

  // read_csv over the file with `dialect`, every column read as `read_type(column)`.
  template <class ReadType>
  std::string read_expr(const Dialect& dialect, ReadType read_type) const;
  static Dialect dialect_of(const DataFrame& found);
  // `dialect` with double quotes (doubled inside a quoted value) where the detection saw none.
  static Dialect with_standard_quoting(Dialect dialect);
  // The options of read_csv that spell out `dialect`, after the path.
  static std::string dialect_options(const Dialect& dialect);
  // The header line's fields read with `dialect`, which gives at least `fields` columns (the
  // fields past the header's own are left out).
  static std::vector<std::string> header_fields(Connection& con, const std::filesystem::path& path,
                                                const Dialect& dialect, size_t fields);
  // Whether the detection's column names hold one it may have made for a repeated name.
  static bool may_be_renamed(const std::vector<std::string>& names);
  // Refuses a header that names one column twice.
  static void refuse_repeated_names(const std::filesystem::path& path, const std::vector<std::string>& header);
  // Refuses the file when a line read with `dialect` has another number of fields than `header`.
  static void refuse_ragged_lines(Connection& con, const std::filesystem::path& path, const Dialect& dialect,
                                  const std::vector<std::string>& header);
  // When the detection read every line as one column: the dialect that reads the header's fields
  // when lines may be short or long, to find the line that made the detection fail; the file is
  // refused naming it.
  static void refuse_ragged_sample(Connection& con, const std::filesystem::path& path);
  // The typed columns that some value of the file, read with `dialect`, does not fit, each with
  // the type it is to be read as instead: DOUBLE for an integer column of numbers, else VARCHAR.
  // DuckDBError when the file cannot be read with that dialect.
  std::vector<std::pair<size_t, std::string>> widened_types(Connection& con, const Dialect& dialect) const;

  std::filesystem::path path_;
  Dialect dialect_;
  std::optional<std::string> date_format_;
  std::optional<std::string> timestamp_format_;
  std::vector<FileColumn> columns_;
  std::vector<std::string> header_;
};

}  // namespace velora::io
