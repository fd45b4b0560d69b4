#include "file_columns.hpp"

#include "velora/core/dataframe.hpp"
#include "velora/io/table_file_io.hpp"

namespace velora::examples {

namespace {

// The path as an SQL literal that names that one file: DuckDB's readers take *, ? and [ for a
// pattern, so each is put in a bracket of its own.
std::string single_file_literal(const std::filesystem::path& path) {
  std::string literal = "'";
  for (const char ch : std::filesystem::absolute(path).string()) {
    if (ch == '\'') {
      literal += "''";
    } else if (ch == '*' || ch == '?' || ch == '[') {
      literal += std::string("[") + ch + "]";
    } else {
      literal += ch;
    }
  }
  return literal + "'";
}

}  // namespace

std::vector<std::string> file_columns(Connection& con, const std::filesystem::path& path, bool parquet) {
  if (!parquet) return io::csv_column_names(con, path);
  const DataFrame described = con.query_df("DESCRIBE SELECT * FROM read_parquet(" + single_file_literal(path) + ")");
  return described.column("column_name").strings();
}

}  // namespace velora::examples
