#pragma once
// The shape of a configuration document: every key that a table builder, the loader or a writer
// reads holds the kind of value it is read as (a mapping, a list, text, a number).
//
// The section checks of validate_config, and the builders after them, read the document in those
// shapes; a value of another kind would otherwise surface as an error deep inside a builder that
// names no key. So validate_config runs this check first and, when a value has the wrong shape,
// reports every such value (and nothing else) before any section check runs.
//
// Values of the right shape whose content is wrong (an unknown window, a source name that no
// source has, a list that is not a list of numbers, ...) are left to the section checks, which
// collect their own messages for them.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora::zuvo_compiler::validation {

// One message per value of the wrong shape, in document order: "<key path> must be <expected>;
// got <kind> <value>", for example "segments[3].fact_deduplication must be a mapping of table
// names to settings; got text "consent"". Empty when every value has its shape. `config` must be
// a mapping (callers check).
std::vector<std::string> configuration_shape_problems(const nlohmann::ordered_json& config);

}  // namespace velora::zuvo_compiler::validation
