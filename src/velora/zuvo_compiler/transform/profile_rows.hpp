#pragma once
// The shape every profile table of a run keeps: exactly one row for each profile of the
// identity graph. A builder checks its table against it once the table is written.

#include <cstdint>
#include <string_view>

namespace velora::zuvo_compiler::transform {

// Throws RuntimeError unless `builder`'s output `table` holds exactly one row for each of the
// identity graph's `profiles`: `rows` rows, none of them for a profile that has another
// (`profiles_repeated` false). A profile left out, or written twice, would lose or double its
// values without a word.
void require_one_row_per_profile(std::string_view builder, std::string_view table, int64_t rows, int64_t profiles,
                                 bool profiles_repeated);

}  // namespace velora::zuvo_compiler::transform
