/*
 * Judges a written table from figures its caller has already counted; it runs no query of its own.
 */
#include "velora/zuvo_compiler/transform/profile_rows.hpp"

#include <string>

#include "velora/core/errors.hpp"

namespace velora::zuvo_compiler::transform {

void require_one_row_per_profile(std::string_view builder, std::string_view table, int64_t rows, int64_t profiles,
                                 bool profiles_repeated) {
  // Equal counts alone prove nothing: for profiles A, B and C, the rows A, A, B also number three.
  if (rows == profiles && !profiles_repeated) return;
  throw RuntimeError(std::string(builder) + " wrote " + std::to_string(rows) + " rows into " + std::string(table) +
                     " for the " + std::to_string(profiles) + " profiles of the identity graph" +
                     (profiles_repeated ? ", some profiles on more than one row" : "") +
                     "; every profile must have exactly one row, so the table cannot be used");
}

}  // namespace velora::zuvo_compiler::transform
