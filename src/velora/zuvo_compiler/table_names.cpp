/*
 * Derives the DuckDB names of fact tables from the configuration and decides whether a name may be
 * used for output. Configuration entries are read through one lookup helper that turns a missing
 * key into null, so the callers test values rather than presence. The functions keep no state
 * between calls and can be used in any order.
 */
#include "velora/zuvo_compiler/table_names.hpp"

#include <algorithm>

#include "velora/core/host_display.hpp"

namespace velora::zuvo_compiler {

namespace {

using json = nlohmann::ordered_json;

// A configured key's value, or null when the entry lacks it.
const json& lookup(const json& entry, const char* key) {
  static const json null_value;
  if (!entry.is_object()) return null_value;
  auto found = entry.find(key);
  return found == entry.end() ? null_value : *found;
}

}  // namespace

FactTableMap fact_duckdb_tables_from_config(const json& config) {
  FactTableMap tables;
  if (!config.is_object()) return tables;
  const json& sources = lookup(config, "sources");
  if (!sources.is_array()) return tables;
  for (const json& source : sources) {
    if (!source.is_object()) continue;
    const json& type = lookup(source, "type");
    if (!type.is_string() || type.get<std::string>() != "fact") continue;
    const json& name = lookup(source, "name");
    // The fact step skips these before it reads anything, so they never get a table.
    if (!display::truthy(name) || !display::truthy(lookup(source, "dim_source")) ||
        !display::truthy(lookup(source, "id_column"))) {
      continue;
    }
    const std::string key = display::str(name);
    // Presence of the key decides, not its value: an empty `suffix` is still used and gives the
    // bare prefix, while only a missing key falls back to the name.
    const std::string suffix = source.contains("suffix") ? display::str(source.at("suffix")) : key;
    std::string table = std::string(FACT_TABLE_PREFIX) + suffix;
    bool replaced = false;
    // Sources a (suffix x), b, a (suffix y) give a -> fct_zuvo_y, then b -> fct_zuvo_b.
    for (auto& entry : tables) {
      if (entry.first == key) {
        entry.second = table;
        replaced = true;
      }
    }
    if (!replaced) tables.emplace_back(key, std::move(table));
  }
  return tables;
}

std::string output_fact_table_name(const json& output_names, std::string_view suffix) {
  std::string prefix = FACT_TABLE_PREFIX;
  const json& fact = lookup(output_names, "fact");
  // An empty text is not null, so it replaces the default and leaves the suffix alone as the name.
  if (!fact.is_null()) prefix = display::str(fact);
  return prefix + std::string(suffix);
}

std::optional<std::string> output_name_problem(std::string_view name) {
  if (name.empty()) return "it is empty";
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (blank(name.front()) || blank(name.back())) return "it starts or ends with a blank";
  // Taking the byte as unsigned keeps the bytes of non-ASCII UTF-8 letters (0x80 and up) from
  // comparing as negative and being refused.
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  if (std::any_of(name.begin(), name.end(), control)) return "it contains a control character";
  if (name == "." || name == "..") return "'.' and '..' name folders";
  if (name.find_first_of("/\\") != std::string_view::npos) return "it contains a path separator ('/' or '\\')";
  if (name.front() == '.') return "it starts with a dot, which hides the file";
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) return "it starts with a drive letter and a colon";
  return std::nullopt;
}

std::string fact_suffix_from_table(std::string_view duckdb_table) {
  const std::string_view prefix = FACT_TABLE_PREFIX;
  // substr clamps to the length of a shorter name, so no size check is needed.
  if (duckdb_table.substr(0, prefix.size()) == prefix) duckdb_table.remove_prefix(prefix.size());
  return std::string(duckdb_table);
}

}  // namespace velora::zuvo_compiler
