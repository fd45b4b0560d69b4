#pragma once
// The store of manual identity overrides: instructions, made by people, that put one source
// record (keyed by source_id and source_dataset) onto a given profile id, as a merge, a split or
// an assign. The store is filled from DataFrames, CSV files or warehouse tables; every load is
// validated and checked against what the store holds, and the store keeps one combined table,
// newest override first. The identity builder reads it only through merges_df, splits_df and
// assigns_df. A store holds no connection or file, and logs nothing.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velora/core/dataframe.hpp"
#include "velora/export.hpp"
#include "velora/snowflake/connection.hpp"

namespace velora::id_linker {

inline constexpr std::string_view OVERRIDE_TYPE_MERGE = "merge";
inline constexpr std::string_view OVERRIDE_TYPE_SPLIT = "split";
inline constexpr std::string_view OVERRIDE_TYPE_ASSIGN = "assign";

// In the order the missing-column and null-count messages name them.
inline constexpr std::array<std::string_view, 5> REQUIRED_COLUMNS{"source_id", "source_dataset", "forced_profile_id",
                                                                   "override_type", "timestamp"};
inline constexpr std::array<std::string_view, 1> OPTIONAL_COLUMNS{"notes"};

class VELORA_EXPORT Overrides {
 public:
  Overrides() = default;

  // Validates `df` and adds it to the store (a copy; the caller's frame is never changed).
  // source_id, source_dataset and forced_profile_id are stored as text whatever their kind (the
  // number 123 as "123"), so the number and the text name one record. Every `timestamp` must be
  // a date-time, or text that reads as one; otherwise ValueError names the value and its record.
  // A table without `notes` gets it, null in every row. No two rows of the table, and no row of it
  // and the store, may give one record another type or forced profile id ("Conflict detected:
  // ..."); rows that agree are one override, the newest kept. The first load keeps its row order;
  // a later one is combined with the store: all rows sorted by `timestamp`, newest first, one row
  // per key. Text timestamps are ordered by the time they name ("2024-2-1" before "2024-10-01"),
  // not as text. On any failure the store is exactly as it was.
  void add_overrides_df(const DataFrame& df);

  // Reads a comma-separated file with a header line, names as written. The identifier columns
  // (source_id, source_dataset, forced_profile_id) and override_type are always read as text, so
  // "00123" keeps its zeros; other columns become integers, floats or booleans when every value
  // reads as one, else text (dates are not parsed). Empty fields are null.
  void add_overrides_csv(const std::filesystem::path& filepath);

  // Loads every row of the warehouse table or view `object_name` (dotted parts quoted where the
  // warehouse's plain-name rule does not cover them) through one cursor, closed on every path.
  // Column names are taken exactly as the warehouse reports them.
  void add_overrides_snowflake(snowflake::Connection& con, const std::string& object_name);

  // Every override held, or nullopt before the first successful load.
  const std::optional<DataFrame>& overrides_df() const { return overrides_df_; }

  // The rows of one override type, with all store columns in store order; nullopt when there are
  // none. Each call selects afresh.
  std::optional<DataFrame> merges_df() const;
  std::optional<DataFrame> splits_df() const;
  std::optional<DataFrame> assigns_df() const;

 private:
  static void validate_overrides_df(const DataFrame& df);
  void check_conflicts_and_merge(const DataFrame& new_df);
  std::optional<DataFrame> rows_of_type(std::string_view type) const;

  std::optional<DataFrame> overrides_df_;
};

}  // namespace velora::id_linker
