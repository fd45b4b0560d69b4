#pragma once
// Keys of a profile compiler configuration that no part of the compiler reads.
//
// The compiler's own check ignores such keys, so a misspelt section or setting ("segmnets:",
// "precedance:") silently falls back to its default. This module knows which keys each section's
// check and table builder read, at every depth, and names the others with the closest valid key.
// It must follow the compiler: a key the compiler starts to read belongs in its section here.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora::examples {

// One line per key that no section reads, in document order, e.g. "unknown key 'segmnets' at the
// top level, read by no section; did you mean 'segments'? (keys read there: sources, ...)".
// Values of a kind a section does not expect are left to the compiler's own check.
std::vector<std::string> unread_config_keys(const nlohmann::ordered_json& config);

}  // namespace velora::examples
