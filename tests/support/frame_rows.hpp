#pragma once
// A query's rows as "a|b|c" texts, so expected tables read as plainly as they print.

#include <string>
#include <vector>

#include "velora/core/duckdb.hpp"

namespace velora::testing_support {

inline std::vector<std::string> rows_of(Connection& con, const std::string& sql) {
  DataFrame frame = con.query_df(sql);
  std::vector<std::string> rows;
  for (size_t r = 0; r < frame.num_rows(); ++r) {
    std::string row;
    for (size_t c = 0; c < frame.num_columns(); ++c) {
      if (c > 0) row += "|";
      row += to_display(frame.column(c).at(r));
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace velora::testing_support
