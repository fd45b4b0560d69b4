#pragma once
// Small helpers shared by many tests: the message an action fails with, and text frames written
// as tables.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velora/core/dataframe.hpp"

namespace velora::testing_support {

// The message of the exception `action` throws, or "<no error>".
inline std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

using Cell = std::optional<std::string>;

// A frame of text columns from a header and rows; nullopt cells are missing values.
inline DataFrame text_frame(const std::vector<std::string>& names, const std::vector<std::vector<Cell>>& rows) {
  std::vector<Column> columns;
  for (const auto& name : names) columns.emplace_back(name, ColumnType::String);
  for (const auto& row : rows) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (row.at(i)) columns[i].push_back(Value{*row[i]});
      else columns[i].push_null();
    }
  }
  return DataFrame(std::move(columns));
}

}  // namespace velora::testing_support
