#pragma once
// InputSource: the one description of a tabular input (a DataFrame, a CSV or Parquet file, a
// query on the caller's warehouse connection, or an Arrow table) and the way it is loaded into a
// named DuckDB table.
//
// load_into appends the source's rows to the table, creating it from the source's own column
// types only when no table of that name exists in any letter case; then it lower-cases every
// column name of the table and checks the expected columns. Column names are lower-cased on the
// way in. DataFrame and file loads store zoned timestamps as UTC text
// "YYYY-MM-DD HH:MM:SS.ffffff+00:00" (and a DataFrame's naive timestamps as the same text without
// the offset); Arrow and warehouse loads keep typed timestamp columns. Each statement commits by
// itself: nothing is rolled back when a later step fails.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velora/core/arrow_table.hpp"
#include "velora/core/dataframe.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/export.hpp"
#include "velora/io/table_file_io.hpp"
#include "velora/snowflake/connection.hpp"

namespace velora::io {

enum class SourceKind { DF, CSV, PARQUET, SNOWFLAKE, ARROW };

// "df", "csv", "parquet", "snowflake", "arrow".
VELORA_EXPORT std::string_view to_string(SourceKind kind);

class VELORA_EXPORT InputSource {
 public:
  // The record's fields. The constructors below set the kind and one payload; a record built
  // directly may carry any combination. A kind given as text counts as a file kind when it is
  // "csv" or "parquet" and is refused at load time otherwise.
  struct Fields {
    std::variant<SourceKind, std::string> kind = SourceKind::DF;
    std::shared_ptr<const DataFrame> df;
    std::optional<std::filesystem::path> file_path;
    std::optional<std::string> file_type;
    snowflake::Connection* snowflake_con = nullptr;  // the caller's; never owned or closed here
    std::optional<std::string> snowflake_sql;
    std::optional<ArrowTable> arrow_table;
  };

  explicit InputSource(Fields fields) : fields_(std::move(fields)) {}

  // The frame is shared, never copied or changed: as_dataframe() hands back the same object.
  // TypeError "from_df requires a pandas DataFrame" for a null pointer.
  static InputSource from_df(std::shared_ptr<const DataFrame> df);
  static InputSource from_df(DataFrame df);
  // The path is kept as given; the file is looked at only when loading.
  static InputSource from_csv(std::filesystem::path file_path);
  static InputSource from_parquet(std::filesystem::path file_path);
  // `sql` runs exactly as given, at every load. ValueError "from_snowflake requires a non-empty
  // SQL string" for blank text. `con` stays the caller's and is not checked here.
  static InputSource from_snowflake(snowflake::Connection* con, std::string sql);
  // TypeError "from_arrow requires a pyarrow.Table" for a table without a schema.
  static InputSource from_arrow(ArrowTable table);

  const Fields& fields() const { return fields_; }
  const std::variant<SourceKind, std::string>& kind() const { return fields_.kind; }

  // The stored frame of a DataFrame source; null for every other kind.
  std::shared_ptr<const DataFrame> as_dataframe() const;

  // Appends every row to `table_name` (see the file comment). A CSV file is read whatever its row
  // order: `text_columns` (compared without regard to letter case) are read as the text written,
  // and any other column that some later value does not fit as detected is read as text too (an
  // integer column whose later values have fractions as DOUBLE; see CsvRead); other kinds keep
  // their own column types, except that `text_columns` of a Parquet file or an Arrow table that
  // hold decimals or integers wider than BIGINT are loaded as the text of their exact digits. A file path names exactly that one
  // file, whatever characters it holds. Errors: FileNotFoundError
  // "File not found: <path>"; RuntimeError "Unsupported InputSource kind: <kind>"; ValueError for
  // duplicate column names after lower-casing (before anything is created or inserted) and for
  // missing expected columns (after the rows are in); DuckDB's and the warehouse's errors as they
  // come. A warehouse cursor is closed on every path.
  // `read_columns`, when not empty, limits a CSV or Parquet file to those of its columns
  // (compared without regard to letter case): no other column is read, typed or stored. The
  // expected columns are then checked against the file's columns before anything is loaded.
  // Other kinds load every column.
  void load_into(Connection& con, std::string_view table_name,
                 const std::vector<std::string>& expected_columns = {},
                 const std::vector<std::string>& text_columns = {},
                 const std::vector<std::string>& read_columns = {}) const;

 private:
  void append_file(Connection& con, std::string_view table_name, const std::vector<std::string>& expected_columns,
                   const std::vector<std::string>& text_columns, const std::vector<std::string>& read_columns) const;
  void append_snowflake(Connection& con, std::string_view table_name) const;

  Fields fields_;
};

}  // namespace velora::io
