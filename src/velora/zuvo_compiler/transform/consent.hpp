#pragma once
// The consent builder: `fct_zuvo_consent`, the latest consent state per profile, consent source,
// medium and purpose, read from the sources that the configured consent mappings name.

#include <nlohmann/json.hpp>

#include "velora/core/duckdb.hpp"
#include "velora/core/phase_timings.hpp"

namespace velora::zuvo_compiler::transform {

// Builds (CREATE OR REPLACE) `fct_zuvo_consent` in `con` from `id_graph` and the source tables
// that `config["consent"]["mappings"]` name. A mapping that cannot be used is skipped with a
// warning on "velora.zuvo_compiler.transform.consent". Throws:
//  - TypeError when `config` is not a mapping;
//  - the host-shaped error of a malformed `sources` list, unchanged;
//  - RuntimeError "consent configuration must be a dictionary with 'mappings' and
//    'conflict_precedence'", "No consent mappings found in configuration" or "No valid consent
//    mappings found after processing" when no usable mapping is configured;
//  - RuntimeError "Failed to execute consent query in build_customer_consent (query_id: <id>).
//    Error: <cause>. Check DEBUG logs for full query." when the statement fails;
//  - RuntimeError "Unexpected error in build_customer_consent transformation: <cause>" otherwise.
// The cause is chained in the last two cases. `phase_timings_sec` is accepted and not used.
void build_customer_consent(Connection& con, const nlohmann::ordered_json& config,
                            PhaseTimings* phase_timings_sec = nullptr);

}  // namespace velora::zuvo_compiler::transform
