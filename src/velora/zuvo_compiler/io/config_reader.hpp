#pragma once
// The reading side of the profile compiler's configuration document: loading it from a YAML file,
// deriving the columns that each loaded input must carry, and building the condition that keeps
// only the identity-graph rows of the configured dimension datasets. Nothing here validates the
// document (validation::validate_config does), keeps state or logs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/core/errors.hpp"
#include "velora/export.hpp"
#include "velora/zuvo_compiler/types.hpp"

namespace velora::zuvo_compiler::io {

// The YAML parser refused the configuration file. It is a ValueError, so a caller that treats
// every unusable configuration alike catches it with the rest; the parser's own exception
// (a YAML::Exception) is nested inside it.
class VELORA_EXPORT YamlParseError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "YamlParseError"; }
};

// Reads one YAML document whose top level is a mapping and returns it unchanged: no section is
// required, added or defaulted. Scalars follow the YAML 1.2 core schema: quoted → text; plain
// null, ~ or nothing → null; true/false → bool; integers (also 0x.., 0o..) → int; decimals and
// exponents (also .inf, .nan) → float; anything else → text. The path is taken literally.
//
// Throws: FileNotFoundError "Configuration file not found: <config_path>" when nothing exists at
// the path; std::filesystem::filesystem_error when it exists but cannot be read (a folder, no
// permission); ValueError when the file is not UTF-8; YamlParseError "Failed to parse YAML
// configuration: <config_path>: <parser message>" for bad syntax or indentation, more than one
// document, an unknown tag, a key repeated in its mapping (naming the key, where it lies and both
// lines), a recursive alias, or aliases that expand to more than a million values or more than
// 16 MiB of text; ValueError "Configuration file is empty or invalid" when the document is empty
// or null; TypeError when it is not a mapping.
VELORA_EXPORT CompilerConfig load_config(const std::string& config_path);

// The column names that a SQL expression refers to, in first-seen order without repeats (letter
// case counts). Words in string literals (also E'..' and $$..$$) and comments, numbers and SQL
// keywords are not columns; nor are a name written before "(" (a function), a qualifier before
// "." (t in t.amount), SQL type names, a name right after AS or "::" or right before a string
// literal (DATE '2024-01-01'), an interval unit (INTERVAL 30 DAY), EXTRACT's date part and the
// words of AT TIME ZONE and WITH TIME ZONE. A word that touches a letter outside A-Z
// (café_total) yields nothing.
VELORA_EXPORT std::vector<std::string> extract_column_names_from_sql(std::string_view sql_expr);

// The columns that the configuration reads from an input, for the load's expected-column check:
//   "id_graph": the present values of id_graph.profile_id_column, .source_dataset_column and
//               .source_id_column, in this order (repeats kept);
//   "dimension": source_config's id_column, the values of its demographics mapping, then the
//               column and effective_date of every consent mapping whose source is its name;
//   "fact":      source_config's id_column, its date_column, then the columns of the measure of
//               every metric whose source is its name;
//   anything else, or a null/empty source_config for a source: nothing.
// Dimension and fact lists hold no repeats. A value that is not text is listed in its display
// form. `config` must be a mapping and `source_config`, when given and not null, too (TypeError).
// Sections of the wrong shape fail as the host language would (AttributeError, TypeError).
VELORA_EXPORT std::vector<std::string> get_expected_columns(const CompilerConfig& config,
                                                            const ConfigSourceType& source_type,
                                                            const nlohmann::ordered_json* source_config = nullptr);

// The distinct dataset_pattern values of every source whose type is exactly "dimension", in
// first-seen order: a text is taken as it is (the empty text too); a list contributes its
// non-empty texts; other values are ignored.
VELORA_EXPORT std::vector<std::string> get_id_graph_dimension_patterns(const CompilerConfig& config);

// "(UPPER(<column>) LIKE UPPER('<pattern>') OR ...)", one condition per pattern in order, for the
// warehouse query of the identity graph; nullopt when there is no pattern or id_graph_config has
// no non-empty source_dataset_column. A plain identifier column is written as it is, so the
// warehouse resolves it by its own rules for unquoted names; any other column name is
// double-quoted. Pattern literals double single quotes and backslashes, so no configured value
// can end the literal early.
VELORA_EXPORT std::optional<std::string> build_id_graph_where_clause(const nlohmann::ordered_json& id_graph_config,
                                                                     const std::vector<std::string>& patterns);

}  // namespace velora::zuvo_compiler::io
