#pragma once
// Whether a compiler run times its phases.

#include <optional>

namespace velora::zuvo_compiler {

// The effective benchmark switch for a caller's flag: an explicit true or false is kept as it is,
// and no flag means off. Nothing else (no environment variable, no global) is consulted, so the
// same call always resolves the same way and a resolved flag passed back in resolves to itself.
bool is_benchmark_enabled(std::optional<bool> flag);

}  // namespace velora::zuvo_compiler
