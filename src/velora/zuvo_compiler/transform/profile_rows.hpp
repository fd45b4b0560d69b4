#pragma once
// The shape every profile table of a run keeps: exactly one row for each profile of the
// identity graph. A builder checks its table against it once the table is written.

#include <cstdint>
#include <string_view>

namespace velora::zuvo_compiler::transform {

// Throws RuntimeError unless `rows`, the rows of `builder`'s output `table`, are exactly one for
// each of the identity graph's `profiles`: as many rows as profiles, and as many distinct
// profile ids among them (`distinct_profiles`). A profile left out, or written twice, would
// lose or double its values without a word.
void require_one_row_per_profile(std::string_view builder, std::string_view table, int64_t rows,
                                 int64_t distinct_profiles, int64_t profiles);

}  // namespace velora::zuvo_compiler::transform
