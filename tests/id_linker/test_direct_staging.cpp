/*
 * Compares two ways of bringing a CSV file into the identity staging table: a direct one and one
 * that goes through a data frame. The first test writes the same messy rows to two files, adds
 * them to separate linkers and expects equal tables; an empty created_date column in one file is
 * what selects the frame path. It then adds larger files to the same linkers, so the order of its
 * steps matters. The second test asks direct_staging itself for a plan and expects an empty
 * optional wherever the input has to take the frame path.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/direct_staging.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/id_linker/id_linker_internal.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace velora::id_linker {
namespace {

namespace c = constants;

const std::vector<std::string> PROPERTIES = {"first_name", "last_name", "email", "phone", "city", "state", "zip_code"};

// Two columns for e-mail and two for phone (the first non-null cleaned value wins, in registry
// order), an unregistered column named like a property no registered column maps to (staged as
// it stands), and one named like a mapped property (left out).
FieldRegistry registry() {
  return FieldRegistry{{"Given", {FieldType::Text, "first_name"}},
                       {"Family", {FieldType::Text, "last_name"}},
                       {"Work", {FieldType::Email, "email"}},
                       {"Home", {FieldType::Email, "email"}},
                       {"Mobile", {FieldType::Phonenumber, "phone"}},
                       {"Landline", {FieldType::Phonenumber, "phone"}},
                       {"Zip", {FieldType::Text, "zip_code"}}};
}

// Messy rows in a shuffled key order; with `keyless_row`, that row has no key.
void write_messy_csv(const std::filesystem::path& path, int rows, bool with_created_date, int keyless_row = -1) {
  // The value lists have 3, 5 and 6 entries and are indexed by row number, so their combinations
  // repeat after 30 rows. Multiplying by 7919 shuffles the keys without duplicates as long as the
  // row count shares no factor with it, which holds for 100, 5000 and 6000. The default
  // keyless_row of -1 matches no row, since the range starts at 0.
  Connection con = io::connect_in_memory();
  const std::string created = with_created_date ? ", NULL::VARCHAR AS created_date" : "";
  con.execute(
      "COPY (SELECT CASE WHEN i = " + std::to_string(keyless_row) + " THEN NULL ELSE 'k' || CAST((i * 7919) % " +
      std::to_string(rows) + " AS VARCHAR) END AS Key, "
      "(['  Jos\xC3\xA9 ', 'ANNE-MARIE', '', NULL, 'Fran\xC3\xA7ois'])[1 + i % 5] AS Given, "
      "(['O''Neil', 'li', NULL])[1 + i % 3] AS Family, "
      "(['John.Doe+news@GMail.com', ' Ann@Example.COM ', 'not an address', NULL, 'x@y.org'])[1 + i % 5] AS Work, "
      "(['ann@example.com', NULL, 'B@Example.com'])[1 + i % 3] AS Home, "
      "(['(212) 555-0123', 'N/A', NULL, '+44 20 7946 0958', '555-1234', '646.555.0188'])[1 + i % 6] AS Mobile, "
      "(['415-555-2671', NULL, '000-000-0000'])[1 + i % 3] AS Landline, "
      "(['02139', ' 10001 ', NULL])[1 + i % 3] AS Zip, "
      "(['Boston', NULL, ' Paris '])[1 + i % 3] AS city, "
      "'raw' AS first_name, i AS extra" + created + " FROM range(" + std::to_string(rows) + ") t(i)) TO '" +
      path.string() + "' (HEADER)");
}

// Sorting by record_uid makes two tables comparable whatever order their rows were inserted in.
DataFrame staged(const IDLinker& linker) {
  return linker.connection().query_df(std::string("SELECT * FROM ") + c::TEMP_TABLE_NAME + " ORDER BY record_uid");
}

// The column name is pasted into the SQL text, so pass a plain identifier; the id is bound as a
// parameter.
Value staged_value(const IDLinker& linker, const std::string& unique_id, const std::string& column) {
  return linker.connection().query_value(
      "SELECT " + column + " FROM " + std::string(c::TEMP_TABLE_NAME) + " WHERE record_uid = ?", {unique_id});
}

TEST(DirectStaging, StagesWhatTheFramePathStages) {
  TemporaryDirectory dir;
  write_messy_csv(dir.path() / "direct.csv", 5000, false);
  // The same rows with an empty created_date column, which sends them through the frame path.
  write_messy_csv(dir.path() / "frame.csv", 5000, true);

  IDLinker direct({.id_graph_properties = PROPERTIES});
  // Only this file lacks the created_date column. Dataset name, key and registry are the same for
  // both linkers, so a difference in the tables can come only from the path taken.
  direct.add(io::InputSource::from_csv(dir.path() / "direct.csv"), "crm", "Key", registry());
  IDLinker framed({.id_graph_properties = PROPERTIES});
  framed.add(io::InputSource::from_csv(dir.path() / "frame.csv"), "crm", "Key", registry());

  const DataFrame expected = staged(framed);
  // Guards the comparison that follows, which two empty tables would also pass.
  ASSERT_EQ(expected.num_rows(), 5000u);
  EXPECT_EQ(staged(direct), expected);
  // Row 0 (key k0) has the raw city "Boston", an unmapped property.
  EXPECT_EQ(staged_value(direct, "crm__k0", "city"), Value{std::string("Boston")});
  // The CSV also has a first_name column holding "raw" in every row. Getting the cleaned "jose"
  // shows that the registered Given column supplies the property.
  EXPECT_EQ(staged_value(direct, "crm__k0", "first_name"), Value{std::string("jose")});
  // Both working tables must be gone once add has returned.
  for (const char* table : {detail::DIRECT_STAGING_TABLE.data(), detail::SOURCE_STAGING_TABLE.data()}) {
    EXPECT_EQ(std::get<int64_t>(direct.connection().query_value(
                  "SELECT count(*) FROM duckdb_tables() WHERE table_name = ?", {std::string(table)})),
              0)
        << table;
  }

  // Added again, the rows of each key changed and a thousand keys new: records already staged
  // keep their first values, the new ones are staged as the frame path stages them (which, for a
  // dataset with a created_date column, replaces the others).
  const DataFrame first = staged(direct);
  // The row count is part of the key formula, so the same key now lands on other data: row 1 was
  // k2919 among 5000 rows and is k1919 among 6000.
  write_messy_csv(dir.path() / "direct.csv", 6000, false);
  write_messy_csv(dir.path() / "frame.csv", 6000, true);
  direct.add(io::InputSource::from_csv(dir.path() / "direct.csv"), "crm", "Key", registry());
  framed.add(io::InputSource::from_csv(dir.path() / "frame.csv"), "crm", "Key", registry());
  const DataFrame again = staged(direct);
  const DataFrame replaced = staged(framed);
  ASSERT_EQ(again.num_rows(), 6000u);
  // Equal id columns in equal order mean that a row index points to the same record in both
  // frames, which the take calls below depend on.
  ASSERT_EQ(again.column("record_uid"), replaced.column("record_uid"));
  std::set<std::string> first_ids(first.column("record_uid").strings().begin(), first.column("record_uid").strings().end());
  std::vector<size_t> kept, added;
  // Splits the row numbers into ids known from the first round and new ones. Both lists stay in
  // ascending order, so the kept rows line up with the sorted first snapshot.
  for (size_t row = 0; row < again.num_rows(); ++row) {
    (first_ids.count(again.column("record_uid").strings()[row]) ? kept : added).push_back(row);
  }
  ASSERT_EQ(added.size(), 1000u) << "the thousand new keys";
  EXPECT_EQ(again.take(kept), first);
  EXPECT_EQ(again.take(added), replaced.take(added));

  // A row without a key is refused by either path alike, naming it, and nothing of its dataset staged.
  write_messy_csv(dir.path() / "direct.csv", 100, false, 7);
  write_messy_csv(dir.path() / "frame.csv", 100, true, 7);
  const std::string refusal =
      "Dataset 'keyless' has 1 record without a value in the key column 'key' (data row 8); every record needs an "
      "id of its own. Nothing of this dataset was staged.";
  for (const char* name : {"direct.csv", "frame.csv"}) {
    // A new linker for each file, so the row count checked at the end covers the refused dataset
    // alone.
    IDLinker linker({.id_graph_properties = PROPERTIES});
    try {
      linker.add(io::InputSource::from_csv(dir.path() / name), "keyless", "Key", registry());
      ADD_FAILURE() << name << ": nothing thrown";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), refusal) << name;
    }
    EXPECT_EQ(staged(linker).num_rows(), 0u) << name;
  }
}

TEST(DirectStaging, LeavesToTheFramePathWhatOnlyItStagesRight) {
  Connection con = io::connect_in_memory();
  // Builds a one-row raw table from the given select list and returns the direct plan for it, or
  // nothing. The table is replaced on every call, so the cases do not affect each other.
  const auto plan = [&](const std::string& columns, const FieldRegistry& fields, const std::string& key) {
    con.execute("CREATE OR REPLACE TABLE raw AS SELECT " + columns);
    return detail::direct_staging(detail::cleaning_select(con, "raw", fields, {"created_date", "modified_date"}),
                                  fields, PROPERTIES, "crm", key);
  };
  const FieldRegistry mail{{"mail", {FieldType::Email, "email"}}};
  const std::string plain = "'1' AS id, 'a@x.com' AS mail";
  // The baseline has to be accepted first. Most cases below change one thing about it, and their
  // refusals would prove nothing if it were refused too.
  ASSERT_TRUE(plan(plain, mail, "id").has_value());
  // A key column that is itself called source_id is fine; the table below refuses a source_id
  // column standing beside another key.
  EXPECT_TRUE(plan("'1' AS source_id, 'a@x.com' AS mail", mail, "source_id").has_value());

  struct Case {
    const char* label;
    std::string columns;
    FieldRegistry fields;
    std::string key;
  };
  // The registered properties must come from PROPERTIES, which has no nickname. In the case with
  // numbers, zip_code is a listed property that no registered column maps to, and it is refused
  // because it is not text.
  const std::vector<Case> frame_path = {
      {"no key column", plain, mail, "key"},
      {"a key that is no text", "1 AS id, 'a@x.com' AS mail", mail, "id"},
      {"the key registered", plain, FieldRegistry{{"mail", {FieldType::Email, "email"}}, {"id", {FieldType::Text, "city"}}}, "id"},
      {"the key named like a property", "'1' AS city, 'a@x.com' AS mail", mail, "city"},
      {"a registered column missing", plain, FieldRegistry{{"mail", {FieldType::Email, "email"}}, {"tel", {FieldType::Phonenumber, "phone"}}}, "id"},
      {"a registered column left for the date rules", plain + ", 'x' AS created_date",
       FieldRegistry{{"mail", {FieldType::Email, "email"}}, {"created_date", {FieldType::Text, "city"}}}, "id"},
      {"a property outside the list", plain, FieldRegistry{{"mail", {FieldType::Email, "nickname"}}}, "id"},
      {"profile data", plain + ", 'P1' AS profile_id", mail, "id"},
      {"a created date", plain + ", '2024-01-01' AS created_date", mail, "id"},
      {"a source_dataset column", plain + ", 'other' AS source_dataset", mail, "id"},
      {"a record_uid column", plain + ", 'u' AS record_uid", mail, "id"},
      {"a source_id column beside the key", plain + ", '2' AS source_id", mail, "id"},
      {"an unmapped property column of numbers", plain + ", 12345 AS zip_code", mail, "id"},
      {"no registered column", plain, FieldRegistry{}, "id"},
  };
  // The label is printed on failure, since the loop would not otherwise show which case got a
  // plan.
  for (const auto& test_case : frame_path) {
    EXPECT_FALSE(plan(test_case.columns, test_case.fields, test_case.key).has_value()) << test_case.label;
  }
}

}  // namespace
}  // namespace velora::id_linker
