/*
 * Computes row keys along two paths that must agree byte for byte: row_key for values held in C++,
 * and row_key_of for rows that DuckDB passes to the registered SQL function. Both frame through
 * append_framed, and build_row_key_expr writes the call to that function.
 */
#include "velora/zuvo_compiler/transform/row_key.hpp"

#include <charconv>
#include <optional>
#include <span>
#include <string_view>

#include "velora/core/errors.hpp"
#include "velora/core/sha256.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::transform {

namespace {

// The length prefix keeps value borders distinct: "ab", "c" gives 2:ab|1:c, while "a", "bc" gives
// 1:a|2:bc. A text "~" becomes 1:~, so it never equals a NULL.
void append_framed(std::string& framed, std::string_view value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value.size());
  (void)error;
  framed.append(digits, end);
  framed.push_back(':');
  framed.append(value);
}

// The key of one row of ROW_KEY_FUNCTION, framed in `out` and then replaced by its digest.
void row_key_of(std::span<const std::optional<std::string_view>> values, std::string& out) {
  // Framing appends, so any text already in `out` would enter the hash.
  for (size_t c = 0; c < values.size(); ++c) {
    if (c > 0) out.push_back('|');
    if (values[c]) {
      append_framed(out, *values[c]);
    } else {
      out.push_back('~');
    }
  }
  char digest[SHA256_HEX_LENGTH];
  sha256_hex(out, digest);
  out.assign(digest, SHA256_HEX_LENGTH);
}

bool function_exists(Connection& con) {
  const Value count = con.query_value("SELECT COUNT(*) FROM duckdb_functions() WHERE function_name = ?",
                                      {Value{std::string(ROW_KEY_FUNCTION)}});
  const auto* number = std::get_if<int64_t>(&count);
  return number != nullptr && *number > 0;
}

}  // namespace

// A null pointer stands for SQL NULL; any change to the framing here must be made in row_key_of
// too.
std::string row_key(const std::vector<const std::string*>& values) {
  std::string framed;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) framed.push_back('|');
    if (values[i] == nullptr) {
      framed.push_back('~');
    } else {
      append_framed(framed, *values[i]);
    }
  }
  return sha256_hex(framed);
}

void ensure_row_key_function(Connection& con) {
  if (function_exists(con)) return;
  // A NULL argument is a value of the key ("~"), not a reason for a NULL key.
  try {
    con.register_text_row_function(ROW_KEY_FUNCTION, row_key_of);
  } catch (const DuckDBError&) {
    // The function may have been registered since the first lookup, so the error counts only if it
    // is still absent.
    if (!function_exists(con)) throw;
  }
}

std::string build_row_key_expr(const std::vector<std::string>& columns, std::string_view alias) {
  if (columns.empty()) throw ValueError("build_row_key_expr needs at least one column");
  std::string arguments;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) arguments += ", ";
    // Columns are pasted in as expressions, unquoted; only the alias is sanitized.
    arguments += "CAST(" + columns[i] + " AS VARCHAR)";
  }
  return std::string(ROW_KEY_FUNCTION) + "(" + arguments + ") AS " + sanitize_sql_identifier(alias);
}

}  // namespace velora::zuvo_compiler::transform
