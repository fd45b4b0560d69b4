#pragma once
// Small helpers shared by many tests: the message an action fails with (of any kind, or of one), text frames written as
// tables, and what a folder holds.

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velora/core/dataframe.hpp"
#include "velora/core/errors.hpp"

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

// The message of the exception of kind E that `action` throws; a test failure (and an empty
// text) when it throws nothing or an exception of another kind.
template <class E>
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& error) {
    return error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "unexpected exception: " << describe_error(error);
    return {};
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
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

// Writes `text` to `path`, replacing what was there.
inline void write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every entry of a folder, hidden ones included, by name: the bytes of a regular file, an empty
// text for anything else.
inline std::map<std::string, std::string> folder_contents(const std::filesystem::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ostringstream bytes;
    if (entry.is_regular_file()) bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    entries[entry.path().filename().string()] = bytes.str();
  }
  return entries;
}

}  // namespace velora::testing_support
