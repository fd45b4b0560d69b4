#include "velora/zuvo_compiler/transform/utils.hpp"

#include <cstdint>
#include <cstdio>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/logging.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/zuvo_compiler/io/config_values.hpp"

namespace velora::zuvo_compiler::transform {

namespace {

using json = nlohmann::ordered_json;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Lower-case ASCII letters and digits in runs joined by single underscores.
bool is_plain_table_name(std::string_view name) {
  if (name.empty() || name.front() == '_' || name.back() == '_') return false;
  char previous = '\0';
  for (char c : name) {
    if (c == '_') {
      if (previous == '_') return false;
    } else if (!is_lower_alnum(c)) {
      return false;
    }
    previous = c;
  }
  // A source table must never be named like another source's deduplication expression.
  return !name.ends_with("_dedup");
}

std::string readable_form(std::string_view name) {
  std::string out;
  for (char c : name) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (is_lower_alnum(lower)) {
      out.push_back(lower);
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string hex_bytes(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

// A literal for `text` that never contains "ig.": callers re-qualify a dataset condition by
// replacing that text, which must not reach into a configured value. Where the value holds it,
// the literal is split between "i" and "g." and concatenated back.
std::string alias_safe_literal(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (size_t found = text.find("ig."); found != std::string_view::npos; found = text.find("ig.", found + 1)) {
    out += escape_sql_string_literal(text.substr(start, found + 1 - start));
    out += " || ";
    start = found + 1;
  }
  out += escape_sql_string_literal(text.substr(start));
  return out;
}

// The dataset patterns of one source, read as the identity-graph load filter reads them: a text
// is one pattern (the empty text included), a list contributes its non-empty texts, anything
// else none.
std::vector<std::string> dataset_patterns(const json& source_config) {
  std::vector<std::string> patterns;
  if (!source_config.is_object()) return patterns;
  auto found = source_config.find("dataset_pattern");
  if (found == source_config.end()) return patterns;
  const json& value = *found;
  if (value.is_string()) {
    patterns.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const json& item : value) {
      if (item.is_string() && !item.get_ref<const std::string&>().empty()) {
        patterns.push_back(item.get<std::string>());
      }
    }
  }
  return patterns;
}

bool is_plain_function_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    if (!(is_lower_alnum(c) || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string sanitize_sql_identifier(std::string_view name) { return sql::quote_identifier(name); }

std::string sanitize_table_name(std::string_view name) {
  if (is_plain_table_name(name)) return std::string(SOURCE_TABLE_PREFIX) + std::string(name);
  return std::string(SOURCE_TABLE_PREFIX) + readable_form(name) + "__" + hex_bytes(name);
}

std::string build_source_dataset_match(std::string_view source_name, const json& source_config,
                                       std::string_view alias) {
  if (!source_config.is_null() && !source_config.is_object()) {
    throw TypeError("source_config must be a mapping or null, got " + io::described_value(source_config));
  }
  std::string column = alias.empty() ? std::string() : std::string(alias) + ".";
  column += ID_GRAPH_SOURCE_DATASET_COLUMN;
  const std::vector<std::string> patterns = dataset_patterns(source_config);
  if (patterns.empty()) {
    return "(UPPER(" + column + ") = UPPER(" + alias_safe_literal(source_name) + "))";
  }
  std::string condition = "(";
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) condition += " OR ";
    condition += "UPPER(" + column + ") LIKE UPPER(" + alias_safe_literal(patterns[i]) + ")";
  }
  return condition + ")";
}

std::string escape_sql_string_literal(std::string_view text) { return sql::quote_literal(text); }

std::string generate_query_id(std::string_view sql) {
  // FNV-1a: stable across runs and platforms, so one statement always has one id.
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : sql) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(text, 12);
}

void log_query_debug(std::string_view sql, std::string_view query_id, std::string_view label) {
  static const auto logger = get_logger("velora.zuvo_compiler.transform.utils");
  logger->debug("[{}] Full SQL (query_id: {}):\n{}", label, query_id, sql);
}

std::string build_deterministic_hash_expr(const std::vector<std::string>& columns, std::string_view alias,
                                          std::string_view hash_fn) {
  if (columns.empty()) throw ValueError("build_deterministic_hash_expr needs at least one column");
  if (!is_plain_function_name(hash_fn)) {
    throw ValueError("Invalid hash function name: " + display::repr(hash_fn));
  }
  std::string input;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) input += " || '|' || ";
    const std::string text = "CAST(" + columns[i] + " AS VARCHAR)";
    // "<bytes>:<text>" always starts with a digit, so the NULL marker "~" cannot collide with it.
    input += "COALESCE(CAST(strlen(" + text + ") AS VARCHAR) || ':' || " + text + ", '~')";
  }
  return std::string(hash_fn) + "(" + input + ") AS " + sanitize_sql_identifier(alias);
}

std::string sql_normalize_timestamp_varchar(std::string_view expr) {
  return "regexp_replace(" + sql_trim_blanks(expr) + ", '([0-9])\\s+([+-][0-9]{2}(:?[0-9]{2})?|[Zz])$', '\\1\\2')";
}

std::string sql_trim_blanks(std::string_view expr) {
  const std::string text = "CAST(" + std::string(expr) + " AS VARCHAR)";
  return "CASE WHEN " + text + " < '!' OR " + text + " >= chr(128) OR ends_with(" + text + ", ' ') OR " + text +
         "[-1] >= chr(128) THEN NULLIF(TRIM(" + text + "), '') ELSE " + text + " END";
}

}  // namespace velora::zuvo_compiler::transform
