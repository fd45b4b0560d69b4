// Every profile table holds exactly one row for each profile of the identity graph.

#include <gtest/gtest.h>

#include <string>

#include "velora/core/errors.hpp"
#include "velora/zuvo_compiler/transform/profile_rows.hpp"

namespace velora::zuvo_compiler::transform {
namespace {

TEST(OneRowPerProfile, ATableWithAProfileMissingOrTwiceIsRefusedNamingItsCounts) {
  EXPECT_NO_THROW(require_one_row_per_profile("build_customer_metrics", "dim_zuvo_metric", 3, 3, 3));
  struct Case {
    int64_t rows;
    int64_t distinct;
    const char* counts;
  };
  const Case cases[] = {{2, 2, "2 rows with 2 distinct"},  // a profile left out
                        {4, 3, "4 rows with 3 distinct"},  // a profile written twice
                        {3, 2, "3 rows with 2 distinct"}};  // both at once: the row count alone looks right
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counts);
    try {
      require_one_row_per_profile("build_customer_metrics", "dim_zuvo_metric", c.rows, c.distinct, 3);
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("build_customer_metrics wrote ") + c.counts +
                    " profile ids into dim_zuvo_metric for the 3 profiles of the identity graph; every profile must "
                    "have exactly one row, so the table cannot be used");
    }
  }
}

}  // namespace
}  // namespace velora::zuvo_compiler::transform
