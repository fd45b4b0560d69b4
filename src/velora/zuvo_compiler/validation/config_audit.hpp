#pragma once
// The configuration check of the profile compiler: validate_config reads a whole CompilerConfig
// and reports every problem it finds in one error, so that a user fixes a configuration in one
// pass instead of one failed run per mistake. A few helpers in the same style are exposed for
// callers that check parts of a configuration or a loaded frame themselves.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/core/dataframe.hpp"
#include "velora/zuvo_compiler/types.hpp"

namespace velora::zuvo_compiler::validation {

// Checks the sections sources, consent, precedence, metrics, id_graph, segments and
// output_names, in this order, and collects one message per problem. When there is at least one
// it throws ValueError "Configuration validation failed:" followed by "\n  - <message>" for each,
// in the order found. Never changes the document.
//
// Every output table of a run (the four profile tables and every fact table) must have a name of
// its own, compared without regard to letter case, both in the run's database and where it is
// written: each clash is one message naming the configuration keys of both tables. Output names
// are table names that become file names in the output folder, so a written name with a path
// separator, a "." or ".." name or a drive form is a problem too. Fact sources written under
// exactly the same name are also logged as a warning on the logger
// "velora.zuvo_compiler.validation.config_audit".
//
// Demographic field names and segment names become columns beside the ones their builders add
// themselves (profile_id, computed_at): a name equal to one of those, or to another field or
// segment name in another letter case, is a problem naming the keys.
//
// The id_graph column keys must name the columns that the table builders read (profile_id,
// source_dataset, source_id, in any letter case): a graph configured with other names would load
// and then fail in a builder.
//
// A document of an unexpected shape (an entry of sources, metrics or segments that is not a
// mapping, a list where a name or a value-set member is expected, ...) fails at once with the
// TypeError or AttributeError that the host language raises there, and the problems collected
// until then are not reported. `config` itself must be a mapping (TypeError otherwise).
void validate_config(const CompilerConfig& config);

// One "<context> missing '<field>' field" message for each required field that is absent from
// `obj` or holds a false value (null, false, zero, empty text, list or mapping), in the order of
// `required_fields`. `obj` must be a mapping (TypeError otherwise).
std::vector<std::string> _validate_required_fields(const nlohmann::ordered_json& obj,
                                                   const std::vector<std::string>& required_fields,
                                                   const std::string& context);

// nullopt when `value` is one of `valid_values`; otherwise
// "<context> has invalid <field_name> '<value>'. Valid values: <sorted values, comma separated>".
// A list or mapping value is a TypeError (it cannot be a set member).
std::optional<std::string> _validate_field_in_set(const nlohmann::ordered_json& value,
                                                  const std::set<std::string>& valid_values,
                                                  const std::string& field_name,
                                                  const std::string& context);

// Throws ValueError "<name> is None (not loaded)" for a null frame, and "<name> is empty (0 rows)
// <context>. The Zuvo Compiler requires at least one row of data to process." for a frame without
// rows (the context and its leading space only when the context is non-empty).
void validate_dataframe_not_empty(const DataFrame* df, const std::string& name,
                                  const std::optional<std::string>& context = std::nullopt);

// Whether a cohort label can stand in generated SQL: nullopt when it can, else the message of the
// first failing rule, each beginning with `context`: not text; longer than `max_length` code
// points; not starting with a letter or underscore; holding anything but letters, digits (of
// any script) and underscores; a reserved SQL keyword in any letter case.
std::optional<std::string> _validate_sql_safe_identifier(const nlohmann::ordered_json& identifier,
                                                         const std::string& context,
                                                         std::int64_t max_length = 64);

}  // namespace velora::zuvo_compiler::validation
