#pragma once
// Suggestions for a misspelt name: the valid name closest to what was written, for messages such
// as "unknown key 'bloking_rules'; did you mean 'blocking_rules'?".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora::examples {

// The number of single-character insertions, deletions, substitutions and swaps of two
// neighbouring characters that turn `a` into `b`.
size_t edit_distance(std::string_view a, std::string_view b);

// The first of `valid` at the smallest edit distance from `given`, when that is close enough to be
// a slip of the keyboard (at most a third of the longer name, and at least one edit allowed) or
// when one name starts with the other ("prob" for "probabilistic"); nullopt otherwise.
std::optional<std::string> closest_name(std::string_view given, const std::vector<std::string>& valid);

// "; did you mean '<closest>'?" when closest_name finds one, else "".
std::string did_you_mean(std::string_view given, const std::vector<std::string>& valid);

// The names separated by ", ".
std::string joined(const std::vector<std::string>& names);

}  // namespace velora::examples
