#pragma once
// The warning about values of a date column that do not read as dates, worded alike wherever such
// values are found: a builder of the profile compiler, or a dataset added to an identity run.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

struct UnreadableDate {
  std::string text;  // as written
  int64_t data_row;  // counted from 1, the header not counted
};

// "<owner>: <n> of <m> values of <role> '<column>' do not read as dates (for example '<text>',
// data row <k>; '<text>', data row <k>...); <consequence>", the examples in the order given.
std::string unreadable_dates_message(std::string_view owner, int64_t unreadable, int64_t given, std::string_view role,
                                     std::string_view column, const std::vector<UnreadableDate>& examples,
                                     std::string_view consequence);

}  // namespace velora
