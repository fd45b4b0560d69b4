#pragma once
// Data-quality checks over the profile tables a compiler run leaves in its database.
//
// Every check is one counting statement whose value counts the offending rows: zero passes. A
// failed check is a warning and stops nothing; a table that cannot be validated is an error and
// its table-level checks are recorded as failed. The checks only read.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/core/duckdb.hpp"
#include "velora/core/ordered_map.hpp"
#include "velora/export.hpp"

namespace velora::zuvo_compiler::validation {

// Check name -> passed, in the order the checks were first recorded. Recording a name again
// keeps its place and takes the new value.
class VELORA_EXPORT ValidationChecks : public OrderedMap<bool> {
 public:
  using OrderedMap<bool>::OrderedMap;
  std::vector<std::string> names() const { return keys(); }
};

// Runs the checks of dim_zuvo_demographic, dim_zuvo_metric, fct_zuvo_consent, dim_zuvo_segment and
// every configured fact table on `con`, then adds one failed check for every column that a table
// builder recorded as degraded (see transform/degradations.hpp): its name carries the column and
// the reason. `config` is the configuration document, or null for none;
// any other kind is refused with TypeError before any statement runs. Logs on
// "velora.zuvo_compiler.validation.output_audit".
VELORA_EXPORT ValidationChecks validate_outputs(Connection& con, const nlohmann::ordered_json& config = nlohmann::ordered_json());

}  // namespace velora::zuvo_compiler::validation
