#include "velora/zuvo_compiler/transform/profile_rows.hpp"

#include <string>

#include "velora/core/errors.hpp"

namespace velora::zuvo_compiler::transform {

void require_one_row_per_profile(std::string_view builder, std::string_view table, int64_t rows,
                                 int64_t distinct_profiles, int64_t profiles) {
  if (rows == profiles && distinct_profiles == profiles) return;
  throw RuntimeError(std::string(builder) + " wrote " + std::to_string(rows) + " rows with " +
                     std::to_string(distinct_profiles) + " distinct profile ids into " + std::string(table) +
                     " for the " + std::to_string(profiles) +
                     " profiles of the identity graph; every profile must have exactly one row, so the table cannot "
                     "be used");
}

}  // namespace velora::zuvo_compiler::transform
