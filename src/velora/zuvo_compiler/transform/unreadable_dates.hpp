#pragma once
// Dates that a builder cannot read become NULL: the row then falls out of a metric window, a
// consent state loses its date, a demographic date field stays empty. One such value in a column
// of otherwise readable dates (07/09/2025 among ISO dates) changes a metric without a word; this
// says how many there are and shows one.

#include <string_view>

#include <spdlog/logger.h>

#include "velora/core/duckdb.hpp"

namespace velora::zuvo_compiler::transform {

// Counts the values of `column` in `table` that are not blank but give NULL through `parsed` (an
// SQL expression over the bare, quoted column name), and when there are any logs one warning on
// `logger`: "<owner>: <n> of <m> values of <role> '<column>' do not read as dates (for example
// '<value>', data row <k>); <consequence>". Nothing is logged when every value reads. A column
// that does not hold text (`holds_text` false: a DATE, for one) has no blank values, only NULL.
void warn_about_unreadable_dates(Connection& con, spdlog::logger& logger, std::string_view table,
                                 std::string_view column, std::string_view parsed, std::string_view owner,
                                 std::string_view role, std::string_view consequence, bool holds_text = true);

}  // namespace velora::zuvo_compiler::transform
