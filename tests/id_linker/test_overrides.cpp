/*
 * Loads manual override tables into an `Overrides` store from data frames, CSV files and a fake
 * warehouse, and checks what the store holds or refuses. A load is checked for required columns,
 * rows, nulls, override types and timestamps, then compared with itself and with the stored rows.
 * Rows for one record that name different profiles or types are a conflict; rows that agree are
 * reduced to the newest. A refused load leaves the store as it was, so several tests go on using a
 * store after an error. The helpers build small frames and turn columns into text for comparison.
 */
#include <gtest/gtest.h>

#include "support/test_helpers.hpp"

#include <cmath>
#include <fstream>
#include <functional>

#include "support/fake_warehouse.hpp"
#include "velora/core/datetime.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/id_linker/overrides.hpp"

namespace velora::id_linker {
namespace {

using testing_support::FakeWarehouse;

using testing_support::error_of;

// Rows are written as plain brace lists, so the order of these fields is what gives each text its
// meaning.
struct Row {
  std::string source_id;
  std::string dataset;
  std::string profile;
  std::string type;
  std::string timestamp;
};

// An override table with text cells, optionally with notes.
DataFrame overrides(const std::vector<Row>& rows, const std::vector<std::string>& notes = {}) {
  DataFrame frame({Column("source_id", ColumnType::String), Column("source_dataset", ColumnType::String),
                   Column("forced_profile_id", ColumnType::String), Column("override_type", ColumnType::String),
                   Column("timestamp", ColumnType::String)});
  // The positions follow the column order declared above; changing one without the other would put
  // values under the wrong name.
  for (const auto& row : rows) {
    frame.column(0).push_back(row.source_id);
    frame.column(1).push_back(row.dataset);
    frame.column(2).push_back(row.profile);
    frame.column(3).push_back(row.type);
    frame.column(4).push_back(row.timestamp);
  }
  // `notes` needs one entry for each row. When it is left empty the frame has no such column at
  // all, which lets tests see the store add it.
  if (!notes.empty()) {
    Column column("notes", ColumnType::String);
    for (const auto& note : notes) column.push_back(note);
    frame.set_column(column);
  }
  return frame;
}

// A one-row column holding `value`.
Column one_value(const std::string& name, ColumnType type, const Value& value) {
  // Replacing a column needs equal lengths, so the result fits frames of one row.
  Column column(name, type);
  column.push_back(value);
  return column;
}

// A load the store must refuse with `message`.
struct RefusedLoad {
  const char* name;
  DataFrame frame;
  std::string message;
};

std::vector<std::string> texts(const DataFrame& frame, const std::string& column) {
  std::vector<std::string> out;
  // A NULL cell is shown as the text `NULL`, which is what the expected lists contain.
  for (size_t row = 0; row < frame.num_rows(); ++row) out.push_back(to_display(frame.column(column).at(row)));
  return out;
}

TEST(Overrides, ValidationFailuresInOrderLeaveTheStoreUnchanged) {
  const DataFrame good = overrides({{"1", "crm", "P1", "merge", "2024-01-01"}});
  DataFrame no_type = good.select({"timestamp", "source_id", "source_dataset", "forced_profile_id"});
  // This frame has no rows and also lacks columns. The message has to name the missing columns,
  // which fixes the order of those two checks.
  DataFrame empty_missing = overrides({}).select({"source_id", "source_dataset"});

  // The third row has empty texts for source id and profile. The expected message counts one null
  // source id and no null profile, so empty text is not null. The timestamp `t` is no date-time
  // either, yet nulls are reported first.
  DataFrame nulls = overrides({{"1", "crm", "P1", "merge", "t"}, {"2", "crm", "P1", "merge", "t"},
                               {"", "crm", "", "merge", "t"}});
  nulls.column("source_id").set_null(0);
  nulls.column("timestamp").set_null(1);
  nulls.column("timestamp").set_null(2);

  DataFrame nan_stamp = good;
  // A not-a-number timestamp is a value to DuckDB, but the store counts it as null.
  nan_stamp.set_column(one_value("timestamp", ColumnType::Double, std::nan("")));

  DataFrame numeric_type = good;
  numeric_type.set_column(one_value("override_type", ColumnType::Int64, int64_t{3}));

  // `MERGE` occurs in two rows and is listed once. These rows also hold the timestamp `t`, so the
  // type check has to come before the date-time check for this message to appear.
  const RefusedLoad cases[] = {
      {"missing columns", no_type, "Overrides DataFrame missing required columns: ['override_type']"},
      {"missing before empty", empty_missing,
       "Overrides DataFrame missing required columns: ['forced_profile_id', 'override_type', 'timestamp']"},
      {"empty", overrides({}), "Overrides DataFrame is empty"},
      {"nulls", nulls, "Overrides DataFrame has null values in required columns: {'source_id': 1, 'timestamp': 2}"},
      {"not-a-number", nan_stamp, "Overrides DataFrame has null values in required columns: {'timestamp': 1}"},
      {"type case", overrides({{"1", "crm", "P1", "merge", "t"}, {"2", "crm", "P1", "MERGE", "t"},
                               {"3", "crm", "P1", "Merge", "t"}, {"4", "crm", "P1", "MERGE", "t"}}),
       "Invalid override_type values: {'MERGE', 'Merge'}. Must be one of: {'merge', 'split', 'assign'}"},
      {"type kind", numeric_type, "Invalid override_type values: {3}. Must be one of: {'merge', 'split', 'assign'}"},
  };
  for (const auto& c : cases) {
    Overrides store;
    // Each bad load is tried twice: on an empty store, which has to stay empty, and further down
    // on a filled one, which has to equal its snapshot afterwards.
    EXPECT_EQ(error_of([&] { store.add_overrides_df(c.frame); }), c.message) << c.name;
    EXPECT_FALSE(store.overrides_df()) << c.name;
    store.add_overrides_df(good);
    const DataFrame snapshot = *store.overrides_df();
    EXPECT_THROW(store.add_overrides_df(c.frame), ValueError) << c.name;
    EXPECT_EQ(*store.overrides_df(), snapshot) << c.name;
  }
}

TEST(Overrides, FirstLoadIsKeptAsGivenWithNotesAdded) {
  const DataFrame frame = overrides({{"2", "crm", "P2", "split", "2024-01-01"},
                                     {"1", "crm", "P1", "merge", "2024-03-01"},
                                     {"3", "crm", "P9", "assign", "2024-02-01"}});
  Overrides store;
  // An empty store gives no frame for any of the three types, rather than a frame without rows.
  EXPECT_FALSE(store.merges_df() || store.splits_df() || store.assigns_df());
  store.add_overrides_df(frame);
  // The `notes` column is added to the store's own copy; the caller's frame keeps its five
  // columns.
  EXPECT_FALSE(frame.has_column("notes"));
  const DataFrame& held = *store.overrides_df();
  EXPECT_EQ(held.column_names().back(), "notes");
  EXPECT_EQ(texts(held, "notes"), (std::vector<std::string>{"NULL", "NULL", "NULL"}));
  EXPECT_EQ(texts(held, "source_id"), (std::vector<std::string>{"2", "1", "3"}));  // no sort

  auto merges = store.merges_df();
  ASSERT_TRUE(merges);
  EXPECT_EQ(texts(*merges, "forced_profile_id"), std::vector<std::string>{"P1"});
  EXPECT_EQ(merges->column_names(), held.column_names());
  // The filtered frame is separate from the store: overwriting its profile id does not show up
  // when the merges are asked for again.
  merges->column("forced_profile_id").set(0, std::string("changed"));
  EXPECT_EQ(texts(*store.merges_df(), "forced_profile_id"), std::vector<std::string>{"P1"});
  EXPECT_EQ(texts(*store.assigns_df(), "forced_profile_id"), std::vector<std::string>{"P9"});

  Overrides merges_only;
  merges_only.add_overrides_df(overrides({{"1", "crm", "P1", "merge", "2024-01-01"}}));
  EXPECT_TRUE(merges_only.merges_df());
  // The same rule holds once the store is filled: a type without rows gives no frame.
  EXPECT_FALSE(merges_only.splits_df());
  EXPECT_FALSE(merges_only.assigns_df());
}

TEST(Overrides, LaterLoadsCombineNewestFirstOneRowPerKey) {
  Overrides store;
  store.add_overrides_df(overrides({{"1", "crm", "P1", "merge", "2024-01-01"}, {"2", "crm", "P2", "split", "2024-02-01"}},
                                   {"old", "kept"}));
  // Record 1 comes again with the same profile and type, so it is an update and not a conflict.
  // Record 3 is new.
  DataFrame later = overrides({{"1", "crm", "P1", "merge", "2024-06-01"}, {"3", "web", "P3", "assign", "2024-03-01"}},
                              {"new", "third"});
  // The stored rows have no `reviewer` column. The combined table takes it on at the end and fills
  // the older row with NULL.
  Column extra("reviewer", ColumnType::String);
  extra.push_back(std::string("ann"));
  extra.push_back(std::string("bob"));
  later.set_column(extra);
  store.add_overrides_df(later);

  const DataFrame& held = *store.overrides_df();
  // Four rows go in and three remain. Record 1 keeps its June row and loses January, then the rows
  // are ordered from newest to oldest: June, March, February.
  EXPECT_EQ(texts(held, "timestamp"), (std::vector<std::string>{"2024-06-01", "2024-03-01", "2024-02-01"}));
  EXPECT_EQ(texts(held, "source_id"), (std::vector<std::string>{"1", "3", "2"}));
  EXPECT_EQ(texts(held, "notes"), (std::vector<std::string>{"new", "third", "kept"}));
  EXPECT_EQ(held.column_names().back(), "reviewer");
  EXPECT_EQ(texts(held, "reviewer"), (std::vector<std::string>{"ann", "bob", "NULL"}));

  // Equal timestamps: the later load's row is the one kept.
  store.add_overrides_df(overrides({{"2", "crm", "P2", "split", "2024-02-01"}}, {"tie"}));
  // The new row for record 2 has the same timestamp as the stored one, so the note changes from
  // `kept` to `tie` while the position stays last.
  EXPECT_EQ(texts(*store.overrides_df(), "notes"), (std::vector<std::string>{"new", "third", "tie"}));
}

TEST(Overrides, ConflictsAreListedFiveAtMost) {
  // Builds a store with records 0 up to `keys` - 1, each merged into profile P. The helper below
  // repeats those records with profile Q, which makes each of them a conflict.
  auto store_of = [](size_t keys) {
    std::vector<Row> rows;
    for (size_t i = 0; i < keys; ++i) rows.push_back({std::to_string(i), "crm", "P", "merge", "2024-01-01"});
    Overrides store;
    store.add_overrides_df(overrides(rows));
    return store;
  };
  auto changed = [](size_t keys) {
    std::vector<Row> rows;
    for (size_t i = 0; i < keys; ++i) rows.push_back({std::to_string(i), "crm", "Q", "merge", "2024-02-01"});
    rows.push_back({"new", "crm", "Q", "merge", "2024-02-01"});  // no stored counterpart: no conflict
    return overrides(rows);
  };

  Overrides one = store_of(1);
  EXPECT_EQ(error_of([&] { one.add_overrides_df(changed(1)); }),
            "Conflict detected: 1 record(s) have different override specifications: (0, crm)");
  // Here the profile agrees and the type differs, and it is still the same record: a type change
  // is a conflict, not a second override. The store is reused because the refusal before it
  // changed nothing.
  EXPECT_EQ(error_of([&] { one.add_overrides_df(overrides({{"0", "crm", "P", "split", "2024-02-01"}})); }),
            "Conflict detected: 1 record(s) have different override specifications: (0, crm)");
  // Five is the boundary: all five records are listed and no remainder is mentioned.
  Overrides five = store_of(5);
  EXPECT_EQ(error_of([&] { five.add_overrides_df(changed(5)); }),
            "Conflict detected: 5 record(s) have different override specifications: (0, crm), (1, crm), (2, crm), "
            "(3, crm), (4, crm)");
  // One above the boundary would do as well; with seven, five are listed and 7 - 5 = 2 are summed
  // up at the end.
  Overrides seven = store_of(7);
  EXPECT_EQ(error_of([&] { seven.add_overrides_df(changed(7)); }),
            "Conflict detected: 7 record(s) have different override specifications: (0, crm), (1, crm), (2, crm), "
            "(3, crm), (4, crm) and 2 more...");
  EXPECT_EQ(seven.overrides_df()->num_rows(), 7u);
  // The profile is still P for the seven records, and the record `new`, which had no conflict of
  // its own, was not added either: a load is taken whole or not at all.
  EXPECT_EQ(texts(*seven.overrides_df(), "forced_profile_id"), std::vector<std::string>(7, "P"));
}

TEST(Overrides, RowsOfOneLoadAreJudgedLikeRowsOfTwoLoads) {
  // The base row for the cases below; each of them adds a row for the same record with another
  // profile or type.
  const Row a = {"1", "crm", "P-A", "merge", "2024-01-01"};
  const struct {
    const char* name;
    std::vector<Row> stored;  // empty: the load is the first
    std::vector<Row> load;
    std::string message;
  } refused[] = {
      {"first load, another profile id", {}, {a, {"1", "crm", "P-B", "merge", "2024-01-02"}},
       "Conflict detected: 1 record(s) have different override specifications: (1, crm)"},
      {"first load, another type", {}, {a, {"2", "crm", "P-A", "merge", "2024-01-01"}, {"1", "crm", "P-A", "assign", "2024-01-02"}},
       "Conflict detected: 1 record(s) have different override specifications: (1, crm)"},
      {"later load, a new key repeated with two ids", {{"9", "web", "P9", "split", "2024-01-01"}},
       {a, {"1", "crm", "P-B", "merge", "2024-01-02"}},
       "Conflict detected: 1 record(s) have different override specifications: (1, crm)"},
      {"later load, conflicts within and against the store counted together",
       {{"9", "web", "P9", "split", "2024-01-01"}},
       {a, {"9", "web", "P8", "split", "2024-01-02"}, {"1", "crm", "P-B", "merge", "2024-01-02"}},
       "Conflict detected: 2 record(s) have different override specifications: (1, crm), (9, web)"},
  };
  // The conflict count goes by record, not by row: in the last case record 1 clashes within the
  // load and record 9 with the store, which gives 2. In the second case another record stands
  // between the two clashing rows, so comparing neighbours would not be enough.
  for (const auto& c : refused) {
    Overrides store;
    if (!c.stored.empty()) store.add_overrides_df(overrides(c.stored));
    // For cases without stored rows this is empty, so the comparison afterwards also covers a
    // store that has to remain empty.
    const std::optional<DataFrame> before = store.overrides_df();
    EXPECT_EQ(error_of([&] { store.add_overrides_df(overrides(c.load)); }), c.message) << c.name;
    EXPECT_EQ(store.overrides_df(), before) << c.name;
  }

  // Repeated rows that agree are one override, the newest; later loads still combine with it.
  Overrides store;
  store.add_overrides_df(overrides({{"5", "crm", "P5", "split", "2024-01-01"}, a,
                                    {"1", "crm", "P-A", "merge", "2024-03-01"}, {"1", "crm", "P-A", "merge", "2024-02-01"}},
                                   {"first", "old", "newest", "middle"}));
  // Record 1 appears in January, March and February, and the March row is kept. Record 5 stays in
  // front although it is older, so dropping repeats does not sort a first load.
  EXPECT_EQ(texts(*store.overrides_df(), "source_id"), (std::vector<std::string>{"5", "1"}));
  EXPECT_EQ(texts(*store.overrides_df(), "notes"), (std::vector<std::string>{"first", "newest"}));
  store.add_overrides_df(overrides({{"7", "web", "P7", "merge", "2024-05-01"}}));
  // The second load does sort, newest first: May, March, January.
  EXPECT_EQ(texts(*store.overrides_df(), "source_id"), (std::vector<std::string>{"7", "1", "5"}));
}

TEST(Overrides, TimestampsMustBeDateTimesWhenLoaded) {
  const DataFrame good = overrides({{"1", "crm", "P1", "merge", "2024-01-01"}});
  DataFrame numeric_stamp = good;
  // The digits look like a date, but a number is refused whatever its value.
  numeric_stamp.set_column(one_value("timestamp", ColumnType::Int64, int64_t{20240101}));
  // The message names the first bad row and counts the bad rows, so `yesterday` and `soon` give 2.
  // Text is shown in quotes and the number without, which tells a reader of the message which kind
  // was given.
  const RefusedLoad refused[] = {
      {"word", overrides({{"1", "crm", "P1", "merge", "2024-01-01"}, {"2", "web", "P2", "assign", "yesterday"},
                          {"3", "web", "P2", "assign", "soon"}}),
       "Overrides DataFrame has a value in column 'timestamp' that is not a date-time: 'yesterday' (the assign "
       "override of record (2, web)); 2 row(s) have such a value"},
      {"impossible date", overrides({{"1", "crm", "P1", "split", "2024-02-30 10:00:00"}}),
       "Overrides DataFrame has a value in column 'timestamp' that is not a date-time: '2024-02-30 10:00:00' (the "
       "split override of record (1, crm)); 1 row(s) have such a value"},
      {"number", numeric_stamp,
       "Overrides DataFrame has a value in column 'timestamp' that is not a date-time: 20240101 (the merge override "
       "of record (1, crm)); 1 row(s) have such a value"},
  };
  for (const auto& c : refused) {
    Overrides store;
    EXPECT_EQ(error_of([&] { store.add_overrides_df(c.frame); }), c.message) << c.name;
    EXPECT_FALSE(store.overrides_df()) << c.name;
  }

  Overrides store;
  // A bare date, the `T` form with `Z`, and a fraction with an offset are all accepted.
  store.add_overrides_df(overrides({{"1", "crm", "P1", "merge", "2024-01-05"},
                                    {"2", "crm", "P1", "merge", "2024-01-05T10:00:00Z"},
                                    {"3", "crm", "P1", "merge", "2024-01-05 10:00:00.123+02:00"}}));
  // Parsing serves checking and ordering; the stored cell keeps the text it came with.
  EXPECT_EQ(texts(*store.overrides_df(), "timestamp")[1], "2024-01-05T10:00:00Z") << "kept as given";
  DataFrame dated = good;
  // A column of real dates needs no parsing. The check is that the load below does not throw.
  dated.set_column(one_value("timestamp", ColumnType::Date, Date{19000}));
  Overrides dated_store;
  dated_store.add_overrides_df(dated);
}

TEST(Overrides, IdentifiersAreTextWhateverTheSource) {
  // Staged source ids are text, so an override's ids must be too, or the run's joins fail or miss.
  DataFrame numeric = overrides({{"x", "x", "x", "merge", "2024-01-01"}});
  // The three identifying columns are made numeric here, while the override type stays text.
  numeric.set_column(one_value("source_id", ColumnType::Int64, int64_t{123}));
  numeric.set_column(one_value("source_dataset", ColumnType::Int64, int64_t{2024}));
  numeric.set_column(one_value("forced_profile_id", ColumnType::Int64, int64_t{7}));
  Overrides store;
  store.add_overrides_df(numeric);
  EXPECT_EQ(numeric.column("source_id").type(), ColumnType::Int64) << "the caller's frame is left alone";
  // Conversion happens in the store's own copy, before rows are compared, so later loads meet text
  // on both sides.
  for (const char* name : {"source_id", "source_dataset", "forced_profile_id"}) {
    EXPECT_EQ(store.overrides_df()->column(name).type(), ColumnType::String) << name;
  }
  EXPECT_EQ(store.merges_df()->column("source_id").at(0), Value{"123"});
  EXPECT_EQ(store.merges_df()->column("forced_profile_id").at(0), Value{"7"});

  // So the number 123 and the text "123" are one record: a later load is judged against it...
  EXPECT_EQ(error_of([&] { store.add_overrides_df(overrides({{"123", "2024", "P2", "merge", "2024-02-01"}})); }),
            "Conflict detected: 1 record(s) have different override specifications: (123, 2024)");
  // ...and combines with it when it agrees.
  store.add_overrides_df(overrides({{"123", "2024", "7", "merge", "2024-02-01"}}, {"again"}));
  // One row is left, with the later note: number and text fell on the same record, and the newer
  // row won.
  EXPECT_EQ(texts(*store.overrides_df(), "notes"), std::vector<std::string>{"again"});

  FakeWarehouse warehouse;
  warehouse.duckdb().execute(
      "CREATE TABLE numeric_overrides AS SELECT 123::BIGINT AS source_id, 2024 AS source_dataset, "
      "7.0::DOUBLE AS forced_profile_id, 'merge' AS override_type, TIMESTAMP '2024-03-01' AS \"timestamp\"");
  Overrides from_warehouse;
  from_warehouse.add_overrides_snowflake(warehouse, "numeric_overrides");
  EXPECT_EQ(texts(*from_warehouse.overrides_df(), "source_id"), std::vector<std::string>{"123"});
  EXPECT_EQ(texts(*from_warehouse.overrides_df(), "source_dataset"), std::vector<std::string>{"2024"});
  // A floating-point 7 becomes the text `7.0`, not `7`, so it would not match a profile id that
  // was given as an integer or as text.
  EXPECT_EQ(from_warehouse.overrides_df()->column("forced_profile_id").at(0), Value{"7.0"});
}

// Text timestamps are points in time: "2024-2-1" is older than "2024-10-01" although it sorts after
// it as text, and an offset moves the instant.
TEST(Overrides, TextTimestampsOrderByTheTimeTheyName) {
  // Both rows are in one load, which covers the ordering used to drop repeats. Compared as text,
  // `2024-2` sorts above `2024-10` and February would wrongly be kept.
  Overrides one_load;
  one_load.add_overrides_df(overrides({{"1", "crm", "P1", "merge", "2024-10-01 09:30:00"},
                                       {"1", "crm", "P1", "merge", "2024-2-1 09:30:00"}},
                                      {"october", "february"}));
  EXPECT_EQ(texts(*one_load.overrides_df(), "notes"), std::vector<std::string>{"october"});

  Overrides two_loads;
  // Noon at offset +05:00 is 07:00 UTC.
  two_loads.add_overrides_df(overrides({{"1", "crm", "P1", "merge", "2024-10-01 09:30:00"},
                                        {"2", "crm", "P2", "split", "2024-03-01 12:00:00+05:00"}},
                                       {"october", "march, 07:00 UTC"}));
  // The February row arrives later but is older, so it does not replace October: load order
  // decides ties alone. A time without an offset is read as UTC, which puts 08:00 ahead of the
  // stored 07:00; by their text, `12:00` would have come first.
  two_loads.add_overrides_df(overrides({{"1", "crm", "P1", "merge", "2024-2-1 09:30:00"},
                                        {"3", "crm", "P3", "split", "2024-03-01 08:00:00"}},
                                       {"february", "march, 08:00 UTC"}));
  EXPECT_EQ(texts(*two_loads.overrides_df(), "notes"),
            (std::vector<std::string>{"october", "march, 08:00 UTC", "march, 07:00 UTC"}));
}

TEST(Overrides, TimestampsThatCannotOrderAgainstTheStoreAreRefused) {
  // Date-time timestamps cannot be ordered against text ones: the store stays as it was.
  DataFrame dated = overrides({{"1", "crm", "P1", "merge", ""}});
  // The empty timestamp text above is a placeholder, replaced here by a typed column before the
  // frame is loaded.
  dated.set_column(
      one_value("timestamp", ColumnType::Timestamp, Timestamp{datetime::parse_timestamp("2024-01-01 10:00")->micros}));
  Overrides timed;
  timed.add_overrides_df(dated);
  // The second load is valid by itself and concerns another record, so neither validation nor a
  // conflict can be the reason for the refusal. It is a TypeError, unlike the ValueError that
  // validation gives.
  EXPECT_THROW(timed.add_overrides_df(overrides({{"2", "crm", "P2", "merge", "2024-02-01"}})), TypeError);
  EXPECT_EQ(timed.overrides_df()->num_rows(), 1u);
  EXPECT_EQ(timed.overrides_df()->column("timestamp").type(), ColumnType::Timestamp);
}

TEST(Overrides, CsvIdentifiersStayText) {
  TemporaryDirectory dir;
  const auto path = dir.path() / "overrides.csv";
  {
    // The stream lives in its own block so that it is flushed and closed before the file is
    // loaded.
    std::ofstream out(path);
    out << "source_id,source_dataset,forced_profile_id,override_type,timestamp,notes,priority\n"
        << "00123,2024,000042,merge,2024-01-05 10:00:00,\"first, quoted\",1\n"
        << "456,2024,000042,split,2024-01-06 10:00:00,,2\n";
  }
  Overrides store;
  store.add_overrides_csv(path);
  const DataFrame& held = *store.overrides_df();
  // These columns are read as text and not guessed from their content; otherwise `00123` would
  // turn into the number 123 and lose its zeros. Columns the store does not know, such as
  // `priority`, still get a guessed type.
  for (const char* name : {"source_id", "source_dataset", "forced_profile_id", "override_type", "timestamp", "notes"}) {
    EXPECT_EQ(held.column(name).type(), ColumnType::String) << name;
  }
  EXPECT_EQ(held.column("priority").type(), ColumnType::Int64);
  EXPECT_EQ(texts(held, "source_id"), (std::vector<std::string>{"00123", "456"}));
  EXPECT_EQ(texts(held, "forced_profile_id"), (std::vector<std::string>{"000042", "000042"}));
  // The quoted field keeps its comma, and the empty field becomes NULL rather than empty text.
  EXPECT_EQ(texts(held, "notes"), (std::vector<std::string>{"first, quoted", "NULL"}));

  // The same record given as text in a frame is the same key: it agrees, so it combines.
  store.add_overrides_df(overrides({{"00123", "2024", "000042", "merge", "2024-02-01 00:00:00"}}));
  // Had the zeros been lost, record `00123` would now be a third row. It is one row, moved to the
  // front by its February timestamp.
  EXPECT_EQ(texts(*store.overrides_df(), "source_id"), (std::vector<std::string>{"00123", "456"}));
  EXPECT_EQ(texts(*store.overrides_df(), "timestamp")[0], "2024-02-01 00:00:00");

  // A missing file is reported as such and not as an empty load.
  EXPECT_THROW(store.add_overrides_csv(dir.path() / "missing.csv"), FileNotFoundError);
}

TEST(Overrides, CsvPathNamesExactlyOneFile) {
  TemporaryDirectory dir;
  const std::string header = "source_id,source_dataset,forced_profile_id,override_type,timestamp\n";
  std::ofstream(dir.path() / "o.csv") << header << "1,crm,P1,merge,2024-01-05\n";
  // Read as a glob, `[o].csv` matches `o.csv` and not itself. Record 2 in the result shows that
  // the path was taken literally; record 1 would mean that it was used as a pattern.
  std::ofstream(dir.path() / "[o].csv") << header << "2,crm,P2,merge,2024-01-05\n";
  Overrides store;
  store.add_overrides_csv(dir.path() / "[o].csv");
  EXPECT_EQ(texts(*store.overrides_df(), "source_id"), (std::vector<std::string>{"2"}));
}

TEST(Overrides, WarehouseTableLoadClosesItsCursor) {
  FakeWarehouse warehouse;
  // The blank in the schema name forces quotes, which lets the test see that the table name is
  // quoted part by part.
  warehouse.duckdb().execute("CREATE SCHEMA \"Manual Data\"");
  warehouse.duckdb().execute(
      "CREATE TABLE \"Manual Data\".overrides (source_id VARCHAR, source_dataset VARCHAR, forced_profile_id VARCHAR, "
      "override_type VARCHAR, \"timestamp\" TIMESTAMP, notes VARCHAR)");
  warehouse.duckdb().execute("INSERT INTO \"Manual Data\".overrides VALUES "
                             "('1', 'crm', 'P1', 'merge', '2024-01-01 00:00:00', NULL)");
  // The columns exist in upper case. Required names are compared with their case, so the load
  // below reports all five as missing.
  warehouse.duckdb().execute(
      "CREATE TABLE shouting AS SELECT '1' AS \"SOURCE_ID\", 'crm' AS \"SOURCE_DATASET\", 'P' AS \"FORCED_PROFILE_ID\", "
      "'merge' AS \"OVERRIDE_TYPE\", '2024' AS \"TIMESTAMP\"");

  Overrides store;
  store.add_overrides_snowflake(warehouse, "Manual Data.overrides");
  // Just the part that needs quotes gets them, and the dot stays outside as the separator.
  EXPECT_EQ(warehouse.statement_texts().back(), "SELECT * FROM \"Manual Data\".overrides");
  // Unlike the id columns, timestamps keep the type they arrive with.
  EXPECT_EQ(store.overrides_df()->column("timestamp").type(), ColumnType::Timestamp);

  EXPECT_EQ(error_of([&] { store.add_overrides_snowflake(warehouse, "shouting"); }),
            "Overrides DataFrame missing required columns: ['source_id', 'source_dataset', 'forced_profile_id', "
            "'override_type', 'timestamp']");
  // The scripted error is tied to this exact statement. It reaches the caller as the warehouse's
  // own error type, without the wrapping that an upload of a graph adds.
  warehouse.script_error("SELECT * FROM gone", "Object 'GONE' does not exist or not authorized.");
  EXPECT_THROW(store.add_overrides_snowflake(warehouse, "gone"), snowflake::DatabaseError);
  EXPECT_EQ(store.overrides_df()->num_rows(), 1u);
  // Three loads opened one cursor each: one succeeded, one failed in validation and one in the
  // warehouse. None is left open, so the cursor is closed on the failing paths too.
  EXPECT_EQ(warehouse.cursors_opened(), 3u);
  EXPECT_EQ(warehouse.open_cursors(), 0u);
}

}  // namespace
}  // namespace velora::id_linker
