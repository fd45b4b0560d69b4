#pragma once
// Names used in the profile compiler's signatures. The compiler passes plain texts and checks none
// of them against a closed set, so each is an alias of text; the comments list the values in use.

#include <string>

#include <nlohmann/json.hpp>

namespace velora::zuvo_compiler {

// The configuration document: one nested mapping, key order kept. Read from YAML by
// io::load_config or built by the caller; checked by validation::validate_config.
using CompilerConfig = nlohmann::ordered_json;

// Where inputs come from and outputs go: "csv", "parquet" or "snowflake".
using IOType = std::string;

// The kind of a caller-supplied source: "dimension" or "fact".
using InMemorySourceType = std::string;

// The kind of configured input whose expected columns are derived: "id_graph", "dimension" or
// "fact".
using ConfigSourceType = std::string;

// How a table write treats an existing table: "replace" replaces it; anything else appends.
using WriteMode = std::string;

}  // namespace velora::zuvo_compiler
