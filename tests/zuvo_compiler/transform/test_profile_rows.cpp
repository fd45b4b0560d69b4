// Every profile table holds exactly one row for each profile of the identity graph.

#include <gtest/gtest.h>

#include <string>

#include "velora/core/errors.hpp"
#include "velora/zuvo_compiler/transform/profile_rows.hpp"

namespace velora::zuvo_compiler::transform {
namespace {

TEST(OneRowPerProfile, ATableWithAProfileMissingOrTwiceIsRefusedNamingItsCounts) {
  EXPECT_NO_THROW(require_one_row_per_profile("build_customer_metrics", "dim_zuvo_metric", 3, 3, false));
  struct Case {
    int64_t rows;
    bool repeated;
    const char* counts;
  };
  const Case cases[] = {{2, false, "2 rows into dim_zuvo_metric for the 3 profiles of the identity graph"},
                        {4, true,
                         "4 rows into dim_zuvo_metric for the 3 profiles of the identity graph, some profiles on more "
                         "than one row"},
                        // A profile left out and another written twice: the row count alone looks right.
                        {3, true,
                         "3 rows into dim_zuvo_metric for the 3 profiles of the identity graph, some profiles on more "
                         "than one row"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counts);
    try {
      require_one_row_per_profile("build_customer_metrics", "dim_zuvo_metric", c.rows, 3, c.repeated);
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("build_customer_metrics wrote ") + c.counts +
                                               "; every profile must have exactly one row, so the table cannot be "
                                               "used");
    }
  }
}

}  // namespace
}  // namespace velora::zuvo_compiler::transform
