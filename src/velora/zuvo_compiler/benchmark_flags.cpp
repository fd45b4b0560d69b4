/*
 * Collapses the three states of an optional flag into two.
 */
#include "velora/zuvo_compiler/benchmark_flags.hpp"

namespace velora::zuvo_compiler {

bool is_benchmark_enabled(std::optional<bool> flag) { return flag.value_or(false); }

}  // namespace velora::zuvo_compiler
