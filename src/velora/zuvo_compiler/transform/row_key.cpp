#include "velora/zuvo_compiler/transform/row_key.hpp"

#include <charconv>
#include <exception>

#include "velora/core/errors.hpp"
#include "velora/core/sha256.hpp"
#include "velora/zuvo_compiler/transform/utils.hpp"

namespace velora::zuvo_compiler::transform {

namespace {

void append_framed(std::string& framed, std::string_view value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value.size());
  (void)error;
  framed.append(digits, end);
  framed.push_back(':');
  framed.append(value);
}

// One chunk of ROW_KEY_FUNCTION: every argument is a flat VARCHAR vector.
void row_key_chunk(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  try {
    const size_t rows = duckdb_data_chunk_get_size(input);
    const size_t columns = duckdb_data_chunk_get_column_count(input);
    std::vector<duckdb_string_t*> values(columns);
    std::vector<uint64_t*> validity(columns);
    for (size_t c = 0; c < columns; ++c) {
      duckdb_vector vector = duckdb_data_chunk_get_vector(input, c);
      values[c] = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector));
      validity[c] = duckdb_vector_get_validity(vector);
    }
    std::string framed;
    char digest[SHA256_HEX_LENGTH];
    for (size_t row = 0; row < rows; ++row) {
      framed.clear();
      for (size_t c = 0; c < columns; ++c) {
        if (c > 0) framed.push_back('|');
        if (validity[c] != nullptr && !duckdb_validity_row_is_valid(validity[c], row)) {
          framed.push_back('~');
          continue;
        }
        duckdb_string_t& value = values[c][row];
        append_framed(framed, std::string_view(duckdb_string_t_data(&value), duckdb_string_t_length(value)));
      }
      sha256_hex(framed, digest);
      duckdb_vector_assign_string_element_len(output, row, digest, SHA256_HEX_LENGTH);
    }
  } catch (const std::exception& error) {
    duckdb_scalar_function_set_error(info, error.what());
  }
}

bool function_exists(Connection& con) {
  const Value count = con.query_value("SELECT COUNT(*) FROM duckdb_functions() WHERE function_name = ?",
                                      {Value{std::string(ROW_KEY_FUNCTION)}});
  const auto* number = std::get_if<int64_t>(&count);
  return number != nullptr && *number > 0;
}

}  // namespace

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
  duckdb_scalar_function function = duckdb_create_scalar_function();
  duckdb_scalar_function_set_name(function, ROW_KEY_FUNCTION);
  duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
  duckdb_scalar_function_add_parameter(function, text);
  duckdb_scalar_function_set_varargs(function, text);
  duckdb_scalar_function_set_return_type(function, text);
  duckdb_destroy_logical_type(&text);
  // A NULL argument is a value of the key ("~"), not a reason for a NULL key.
  duckdb_scalar_function_set_special_handling(function);
  duckdb_scalar_function_set_function(function, row_key_chunk);
  const duckdb_state state = duckdb_register_scalar_function(con.raw(), function);
  duckdb_destroy_scalar_function(&function);
  if (state == ::DuckDBError && !function_exists(con)) {
    throw DuckDBError(std::string("Could not register scalar function ") + ROW_KEY_FUNCTION);
  }
}

std::string build_row_key_expr(const std::vector<std::string>& columns, std::string_view alias) {
  if (columns.empty()) throw ValueError("build_row_key_expr needs at least one column");
  std::string arguments;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) arguments += ", ";
    arguments += "CAST(" + columns[i] + " AS VARCHAR)";
  }
  return std::string(ROW_KEY_FUNCTION) + "(" + arguments + ") AS " + sanitize_sql_identifier(alias);
}

}  // namespace velora::zuvo_compiler::transform
