#pragma once
// What the linker's own files and its tests share beyond the API: the names of its scratch
// tables and the reading of staged records.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "velora/core/dataframe.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/core/unreadable_dates_message.hpp"

namespace velora::id_linker::detail {

// The view the cleaned frame of one add is inserted from, the scratch table a source is loaded
// into, and the table its rows wait in when they are staged without a frame.
inline constexpr std::string_view CLEAN_DF_VIEW = "_id_linker_clean_df";
inline constexpr std::string_view SOURCE_STAGING_TABLE = "_id_linker_source_staging";
inline constexpr std::string_view DIRECT_STAGING_TABLE = "_id_linker_direct_staging";

// What reading one created/modified column found: how many values it holds (neither missing nor
// blank nor a missing marker), how many of those no date form reads, and the first three of them.
struct UnreadableDates {
  std::string column;
  int64_t given = 0;
  int64_t unreadable = 0;
  std::vector<UnreadableDate> examples;
};

// The whole table as a frame, its created_date and modified_date columns parsed; with `unreadable`,
// a report for each parsed column that holds values no date form reads is appended to it.
DataFrame read_staged_dataframe(Connection& con, std::string_view table_name,
                                std::vector<UnreadableDates>* unreadable = nullptr);
// The same for the rows of a SELECT.
DataFrame read_staged_query(Connection& con, std::string_view select_sql,
                            std::vector<UnreadableDates>* unreadable = nullptr);

// The created/modified column as a zoned-timestamp column of the same name and length, each
// value as UTC microseconds or null when it is missing or no date: typed timestamps as they are
// (naive ones read as UTC, dates at midnight); text (and whole numbers such as 20240305) trimmed
// and read by datetime::parse_timestamp_text, a value without an offset as UTC; blank text,
// "NaT", "none", "null", text that no form reads and anything before year 1 are missing. The
// column's texts share one order of day and month: the one that its values readable only one
// way show ("25/03/2024" day first, "03/25/2024" month first), else month first. ValueError
// naming the column and a value of each when it holds both. With `unreadable`, counts what it
// found there.
Column parse_staged_timestamp_series(const Column& column, UnreadableDates* unreadable = nullptr);

// Logs one warning per column of `unreadable` on `logger`, naming the dataset, how many values did
// not read and the first of them with their data rows.
void warn_about_unreadable_dates(spdlog::logger& logger, const std::string& dataset_name,
                                 const std::vector<UnreadableDates>& unreadable);

}  // namespace velora::id_linker::detail
