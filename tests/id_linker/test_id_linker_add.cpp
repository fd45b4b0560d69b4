/*
 * Checks how records reach the staging table of an IDLinker. A test builds a linker, feeds it CSV
 * files or in-memory frames through add, and reads the table back with SQL over the linker's own
 * connection. Data given with a field registry takes the raw path and is cleaned; data given
 * without one is treated as a resolved graph and staged as it stands. The date tests also call the
 * internal parsing functions directly. Linkers are local to their test, but within a test the
 * order of adds matters, because a later add meets the rows that an earlier one staged.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/test_helpers.hpp"

#include <fstream>
#include <functional>
#include <optional>
#include <tuple>

#include "velora/core/datetime.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/id_linker/id_linker_internal.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace velora::id_linker {
namespace {

using json = nlohmann::ordered_json;
namespace c = constants;
using testing_support::Cell;
using testing_support::error_of;

using testing_support::text_frame;
using testing_support::write_text_file;


// The statement must yield a 64-bit integer, as COUNT(*) does in DuckDB. Another result type makes
// std::get throw, which fails the running test.
int64_t count(Connection con, const std::string& sql) {
  return std::get<int64_t>(con.query_value(sql));
}
int64_t staged_count(const IDLinker& linker) {
  return count(linker.connection(), std::string("SELECT COUNT(*) FROM ") + c::TEMP_TABLE_NAME);
}
// Searches tables and views alike, so a caller need not know which kind a scratch object is. The
// name is compared exactly, letter case included, and is pasted into a SQL literal, so a name
// holding a single quote would break the statement.
bool table_exists(const IDLinker& linker, const std::string& name) {
  return count(linker.connection(), "SELECT COUNT(*) FROM duckdb_tables() WHERE table_name = '" + name + "'") +
             count(linker.connection(), "SELECT COUNT(*) FROM duckdb_views() WHERE view_name = '" + name + "'") >
         0;
}

// One staged value as text (NULL as nullopt), found by unique id.
Cell staged_value(const IDLinker& linker, const std::string& unique_id, const std::string& column) {
  // The column name goes into the statement as SQL text, so a property that needs quoting cannot
  // be read this way; the id is bound as a parameter. The cast to VARCHAR turns timestamps into
  // text such as '2024-03-05 10:00:00+00', and the tests that compare such text depend on the
  // session showing times in UTC.
  const Value value = linker.connection().query_value("SELECT " + column + "::VARCHAR FROM " + c::TEMP_TABLE_NAME + " WHERE " +
                                           c::UNIQUE_ID_COLUMN_NAME + " = ?",
                                       {unique_id});
  if (is_null(value)) return std::nullopt;
  return std::get<std::string>(value);
}

// Returns name and type pairs in table order, so callers can compare whole lists or look at fixed
// positions.
std::vector<std::pair<std::string, std::string>> staging_columns(const IDLinker& linker) {
  const DataFrame info = linker.connection().query_df(std::string("SELECT name, type FROM pragma_table_info('") + c::TEMP_TABLE_NAME + "')");
  std::vector<std::pair<std::string, std::string>> columns;
  for (size_t row = 0; row < info.num_rows(); ++row) {
    columns.emplace_back(info.column(0).strings()[row], info.column(1).strings()[row]);
  }
  return columns;
}

// The key is the raw header and the second metadata argument is the property it fills. A
// registered column that the data lacks makes the add fail, so a file meant to be staged with this
// registry needs the First, Mail and Phone headers, even if their cells are empty.
FieldRegistry raw_registry() {
  return FieldRegistry{{"First", FieldMetadata(FieldType::Text, "first_name")},
                       {"Mail", FieldMetadata(FieldType::Email, "email")},
                       {"Phone", FieldMetadata(FieldType::Phonenumber, "phone")}};
}

// --- lifecycle ---------------------------------------------------------------------------------

TEST(IDLinkerLifecycle, DefaultStagingTableHasTwentyColumns) {
  IDLinker linker;
  std::vector<std::pair<std::string, std::string>> expected = {
      {c::UNIQUE_ID_COLUMN_NAME, "VARCHAR"},     {"source_dataset", "VARCHAR"},
      {"source_id", "VARCHAR"},                  {"profile_id", "VARCHAR"},
      {"created_date", "TIMESTAMP WITH TIME ZONE"}, {"modified_date", "TIMESTAMP WITH TIME ZONE"}};
  // Six fixed columns come before the properties, so the total of 20 checked below also pins the
  // default list at fourteen names. Adding a default property means changing that number.
  for (const auto& property : IDLinker::DEFAULT_ID_GRAPH_PROPERTIES) expected.emplace_back(property, "VARCHAR");
  EXPECT_EQ(staging_columns(linker), expected);
  EXPECT_EQ(expected.size(), 20u);
  EXPECT_EQ(linker.id_graph_properties(), IDLinker::DEFAULT_ID_GRAPH_PROPERTIES);
  EXPECT_EQ(linker.logger()->name(), "velora.id_linker.id_linker");
  // No run has happened yet: the timings are absent, while the diagnostics are an empty array and
  // not null.
  EXPECT_FALSE(linker.last_process_phase_timings_sec().has_value());
  EXPECT_EQ(linker.blocking_diagnostics(), json::array());
}

TEST(IDLinkerLifecycle, CustomPropertiesBecomeTheLastColumnsVerbatim) {
  IDLinker linker({.id_graph_properties = {"email", "phone", "odd \"name\" here"}});
  const auto columns = staging_columns(linker);
  // Six fixed columns plus three properties make nine, which puts the first property at index 6.
  // The size is asserted first because the lines after it index into the list.
  ASSERT_EQ(columns.size(), 9u);
  EXPECT_EQ(columns[6].first, "email");
  EXPECT_EQ(columns[7].first, "phone");
  // The quotes and blanks come back unchanged, which needs the name to be quoted and escaped as an
  // identifier when the table is created.
  EXPECT_EQ(columns[8].first, "odd \"name\" here");

  // A property repeated is refused by DuckDB, and no linker results.
  EXPECT_THROW(IDLinker({.id_graph_properties = {"email", "email"}}), DuckDBError);
  // A setting that cannot be read as a memory size is reported as a ValueError, unlike the
  // repeated property above, which surfaces as DuckDB's own error.
  EXPECT_THROW(IDLinker({.duckdb_memory_limit = std::string("lots")}), ValueError);
}

// A property named like a column the run keeps for itself would shadow it (cluster_id empties
// every profile id), so such names are refused before any database exists. DuckDB names ignore
// letter case, and so does the check.
TEST(IDLinkerLifecycle, PropertiesNamingTheRunsOwnColumnsAreRefused) {
  // The whole message is compared, so the list of reserved names and its order are pinned too.
  // Reserving another column means extending this text and the loop below.
  EXPECT_EQ(error_of<ValueError>([] { IDLinker({.id_graph_properties = {"email", "cluster_id"}}); }),
            std::string("id_graph_properties must not name a column that the identity run uses itself: "
                        "'cluster_id'. Reserved: ") +
                c::UNIQUE_ID_COLUMN_NAME +
                ", source_dataset, source_id, profile_id, created_date, modified_date, cluster_id.");
  // The names in mixed case show that the comparison ignores case, while the message must repeat
  // the name as the caller spelled it.
  for (const std::string& name : {std::string(c::UNIQUE_ID_COLUMN_NAME), std::string("source_dataset"),
                                 std::string("source_id"), std::string("Profile_ID"), std::string("created_date"),
                                 std::string("MODIFIED_DATE"), std::string("Cluster_Id")}) {
    SCOPED_TRACE(name);
    const std::string message = error_of<ValueError>([&] { IDLinker({.id_graph_properties = {"first_name", name}}); });
    EXPECT_NE(message.find("'" + name + "'"), std::string::npos) << message;
  }
  // Names that merely resemble them stay usable.
  IDLinker linker({.id_graph_properties = {"cluster", "unique_id", "source_ids", "true_unique_id"}});
  // Six fixed columns and the four accepted properties.
  EXPECT_EQ(staging_columns(linker).size(), 10u);
}

TEST(IDLinkerLifecycle, CloseIsIdempotentAndRefusesLaterWork) {
  TemporaryDirectory dir;
  write_text_file(dir.path() / "a.csv", "unique_id,First\n1,Ann\n");
  const io::InputSource source = io::InputSource::from_csv(dir.path() / "a.csv");
  const json rules = {{"blocking_rules", json::array()}};

  IDLinker linker;
  // This copy refers to the same connection as the linker, so it can still be asked after close
  // whether the connection is open.
  const Connection handle = linker.connection();
  linker.close();
  linker.close();
  EXPECT_FALSE(handle.is_open());
  const std::string message = "DuckDB connection is not initialized.";
  // The file lacks two of the three registered columns, yet the error is about the connection. The
  // check for an open connection therefore has to come before the dataset is examined.
  EXPECT_EQ(error_of<ValueError>([&] { linker.add(source, "crm", "unique_id", raw_registry()); }), message);
  EXPECT_EQ(error_of<ValueError>([&] { linker.check_for_large_blocks(rules); }), message);
  // The plain accessors keep answering on a closed linker, with the same empty results as on a
  // fresh one.
  EXPECT_FALSE(linker.last_process_phase_timings_sec().has_value());
  EXPECT_EQ(linker.blocking_diagnostics(), json::array());
}

TEST(IDLinkerLifecycle, LeavingTheScopeClosesEvenOnError) {
  // Declared outside the try block so that it outlives the linker and can show what the linker's
  // destructor did to the connection.
  Connection handle;
  try {
    IDLinker linker;
    handle = linker.connection();
    // Unwinding destroys the linker before the handler runs, so the connection has to be closed by
    // the destructor; no explicit close is reached on this path.
    throw RuntimeError("boom");
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "boom");
  }
  EXPECT_FALSE(handle.is_open());

  IDLinker moved_from;
  // The move hands the open connection to the new owner. The source must then act like a closed
  // linker and throw the usual ValueError. The empty rules object passed to it is not what gets
  // reported, so the connection is checked before the rules.
  IDLinker owner(std::move(moved_from));
  EXPECT_TRUE(owner.connection().is_open());
  EXPECT_EQ(error_of<ValueError>([&] { moved_from.check_for_large_blocks(json::object()); }),
            "DuckDB connection is not initialized.");
}

// --- raw datasets ------------------------------------------------------------------------------

TEST(IDLinkerAdd, RawCsvAddedTwiceIsStagedOnceAndKeepsItsFirstValues) {
  TemporaryDirectory dir;
  // Row 1 carries surplus blanks, an accent, a '+' tag and a formatted phone number. Row 2 carries
  // text that is no address and an empty phone. Extra is neither registered nor a property name.
  write_text_file(dir.path() / "crm.csv",
             "Customer_ID,First,Mail,Phone,Extra\n"
             "1,  Ánna ,Ann.Lee+promo@Example.com,(415) 555-2671,x\n"
             "2,Bob,not an address,,y\n");
  IDLinker linker;
  linker.add(io::InputSource::from_csv(dir.path() / "crm.csv"), "crm", "Customer_ID", raw_registry());
  EXPECT_EQ(staged_count(linker), 2);
  EXPECT_EQ(staged_value(linker, "crm__1", "source_id"), "1");
  EXPECT_EQ(staged_value(linker, "crm__1", "source_dataset"), "crm");
  // Text cleaning removes the blanks, the accent and the capital: '  Ánna ' becomes 'anna'. Below,
  // the address is lowercased and loses its '+promo' tag, and the phone number gains its country
  // prefix.
  EXPECT_EQ(staged_value(linker, "crm__1", "first_name"), "anna");
  EXPECT_EQ(staged_value(linker, "crm__1", "email"), "ann.lee@example.com");
  EXPECT_EQ(staged_value(linker, "crm__1", "phone"), "+14155552671");
  EXPECT_EQ(staged_value(linker, "crm__2", "email"), std::nullopt);
  EXPECT_EQ(staged_value(linker, "crm__2", "profile_id"), std::nullopt);
  // The file brings no city, so that property is staged as NULL and the add does not fail.
  EXPECT_EQ(staged_value(linker, "crm__2", "city"), std::nullopt);

  // The same records again, one renamed, plus a new one: only the new one is staged.
  write_text_file(dir.path() / "crm.csv",
             "Customer_ID,First,Mail,Phone\n1,Changed,,\n2,Bob,,\n3,Cleo,cleo@example.com,\n");
  // The same path now holds new content. Records 1 and 2 are known by dataset and id and are
  // skipped; record 3 is new, so the count goes from 2 to 3.
  linker.add(io::InputSource::from_csv(dir.path() / "crm.csv"), "crm", "Customer_ID", raw_registry());
  EXPECT_EQ(staged_count(linker), 3);
  EXPECT_EQ(staged_value(linker, "crm__1", "first_name"), "anna");
  // The second file has an empty Mail cell for this record. The stored address stays, because the
  // staged row is kept as a whole and not merged cell by cell.
  EXPECT_EQ(staged_value(linker, "crm__1", "email"), "ann.lee@example.com");

  // Another dataset with the same keys is a different set of records.
  linker.add(io::InputSource::from_csv(dir.path() / "crm.csv"), "shop", "customer_id", raw_registry());
  // The dataset name is part of the unique id, so shop__1 to shop__3 join the three crm rows. The
  // key is given here as 'customer_id' while the header says 'Customer_ID', so key names match
  // without regard to case.
  EXPECT_EQ(staged_count(linker), 6);
}

// Two files added under one dataset name whose ids repeat (shop_a.csv and shop_b.csv, ids 1-3 in
// each) stage half the people: the repeated records are kept as first staged, so the add says how
// many it did not stage. From a file and from a frame read another way alike.
TEST(IDLinkerAdd, RecordsStagedAlreadyUnderTheirDatasetAndIdAreKeptWithAWarning) {
  TemporaryDirectory dir;
  write_text_file(dir.path() / "shop_a.csv", "id,First\n1,Ann\n2,Bob\n3,Cat\n");
  write_text_file(dir.path() / "shop_b.csv", "id,First\n1,Dan\n2,Eve\n4,Fay\n");
  // The ids are integers here and text in the CSV file. Both sources must give the same unique
  // ids, such as 'shop__1', or the repeats would go unnoticed.
  DataFrame frame({Column("id", ColumnType::Int64), Column("First", ColumnType::String)});
  for (const auto& [id, name] : {std::pair{1, "Dan"}, {2, "Eve"}, {4, "Fay"}}) {
    frame.column(0).push_back(int64_t{id});
    frame.column(1).push_back(std::string(name));
  }
  const FieldRegistry registry{{"First", FieldMetadata(FieldType::Text, "first_name")}};
  for (const auto& second : {io::InputSource::from_csv(dir.path() / "shop_b.csv"), io::InputSource::from_df(frame)}) {
    // A fresh linker and log capture for each kind of source keep the counts of one round out of
    // the next.
    IDLinker linker;
    testing::LogCapture capture;
    linker.add(io::InputSource::from_csv(dir.path() / "shop_a.csv"), "shop", "id", registry);
    // A first add has nothing to repeat, so it must be silent; this also makes the later count of
    // one record belong to the second add alone.
    EXPECT_TRUE(capture.records().empty());
    linker.add(second, "shop", "id", registry);
    // Three rows plus three rows, less the repeated ids 1 and 2, leave four. The names differ (Ann
    // against Dan), but dataset and id alone decide, so shop__1 keeps 'ann' and id 4 is the one
    // new record.
    EXPECT_EQ(staged_count(linker), 4);
    EXPECT_EQ(staged_value(linker, "shop__1", "first_name"), "ann");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].message,
              "2 of the 3 records added to dataset 'shop' have ids that an earlier add staged already: the staged "
              "records were kept as they were, and these 2 were not staged");
  }
}

// A phone value that cannot be read must become NULL and must not fail the add. The two files
// separate a column holding nothing but numbers from one of mixed text, since DuckDB's type
// detection could treat them differently.
TEST(IDLinkerAdd, PhonesThatAreNoValidNumberStageAsNull) {
  TemporaryDirectory dir;
  // Every value numeric, one of them 400 digits long.
  write_text_file(dir.path() / "numbers.csv", "id,Phone\n1,2125550123\n2," + std::string(400, '9') + "\n3,-" +
                                             std::string(400, '9') + "\n4,12345\n5,0\n6,2125550123.0\n");
  write_text_file(dir.path() / "texts.csv", "id,Phone\n1,N/A\n2,unknown\n3, none \n4,(212) 555-0123\n5,ext 12\n"
                                       "6,212.555.0123\n7,000.000.0000\n8,+1\n9,1234567\n");
  const FieldRegistry registry{{"Phone", FieldMetadata(FieldType::Phonenumber, "phone")}};
  IDLinker linker;
  linker.add(io::InputSource::from_csv(dir.path() / "numbers.csv"), "numbers", "id", registry);
  linker.add(io::InputSource::from_csv(dir.path() / "texts.csv"), "texts", "id", registry);

  // A trailing '.0' does not count as a digit: 2125550123.0 gives the same number as 2125550123.
  // Too few digits (12345 and 1234567), zeros, placeholders such as 'N/A', a bare '+1' and the
  // 400-digit values end as NULL.
  const std::vector<std::pair<std::string, Cell>> expected = {
      {"numbers__1", "+12125550123"}, {"numbers__2", std::nullopt}, {"numbers__3", std::nullopt},
      {"numbers__4", std::nullopt},   {"numbers__5", std::nullopt}, {"numbers__6", "+12125550123"},
      {"texts__1", std::nullopt},     {"texts__2", std::nullopt},   {"texts__3", std::nullopt},
      {"texts__4", "+12125550123"},   {"texts__5", std::nullopt},   {"texts__6", "+12125550123"},
      {"texts__7", std::nullopt},     {"texts__8", std::nullopt},   {"texts__9", std::nullopt}};
  for (const auto& [unique_id, phone] : expected) EXPECT_EQ(staged_value(linker, unique_id, "phone"), phone) << unique_id;
}

// Registered columns, and unregistered columns named like a property, are staged from the text
// the CSV file holds. DuckDB's type detection would read this file's Zip and city as DOUBLE
// (1E5 -> 100000.0, 12 -> 12.0) and Born as a day-first DATE (04/12/1958 -> 1958-12-04).
TEST(IDLinkerAdd, CsvIdentityColumnsStageTheTextAsWritten) {
  TemporaryDirectory dir;
  write_text_file(dir.path() / "crm.csv",
             "id,Zip,Born,Phone,city\n"
             "1,1E5,04/12/1958,2125550123,12\n"
             "2,12345,13/04/1958,4155552671,5.5\n"
             "3,5.5,1958-04-12,2125550199,8\n");
  // The city column is left out on purpose: it is staged because its header equals a property
  // name, and it must keep its text just like the registered columns.
  const FieldRegistry registry{{"Zip", FieldMetadata(FieldType::Text, "zip_code")},
                               {"Born", FieldMetadata(FieldType::Text, "birthdate")},
                               {"Phone", FieldMetadata(FieldType::Phonenumber, "phone")}};
  IDLinker linker;
  linker.add(io::InputSource::from_csv(dir.path() / "crm.csv"), "crm", "id", registry);
  // Text cleaning may lowercase, so 1E5 is expected as '1e5', but it must not turn the value into
  // a number. The three spellings of the birthdate stay as written because that field is
  // registered as Text and not read as a date.
  const std::vector<std::tuple<std::string, Cell, Cell, Cell>> expected = {
      {"crm__1", "1e5", "04/12/1958", "12"},
      {"crm__2", "12345", "13/04/1958", "5.5"},
      {"crm__3", "5.5", "1958-04-12", "8"}};
  for (const auto& [unique_id, zip, born, city] : expected) {
    SCOPED_TRACE(unique_id);
    EXPECT_EQ(staged_value(linker, unique_id, "zip_code"), zip);
    EXPECT_EQ(staged_value(linker, unique_id, "birthdate"), born);
    EXPECT_EQ(staged_value(linker, unique_id, "city"), city);
  }
  EXPECT_EQ(staged_value(linker, "crm__2", "phone"), "+14155552671");

  // A graph with such values, fed back as a CSV file, keeps them too.
  write_text_file(dir.path() / "graph.csv",
             "source_dataset,source_id,profile_id,created_date,modified_date,zip_code,birthdate\n"
             "crm,1,p-1,,,1e5,04/12/1958\n"
             "crm,2,p-2,,,12345,13/04/1958\n");
  // This add has no registry, so it takes the graph path, which requires the file to hold the
  // linker's properties. Two properties are enough for this file; the default list would make the
  // add fail on the missing ones.
  IDLinker later({.id_graph_properties = {"zip_code", "birthdate"}});
  later.add(io::InputSource::from_csv(dir.path() / "graph.csv"), "graph", "source_id");
  // The id starts with 'crm', the row's own source_dataset value, and not with the name 'graph'
  // passed to add.
  EXPECT_EQ(staged_value(later, "crm__1", "zip_code"), "1e5");
  EXPECT_EQ(staged_value(later, "crm__1", "birthdate"), "04/12/1958");
  EXPECT_EQ(staged_value(later, "crm__2", "zip_code"), "12345");
}

// Covers two rules at once: a registered column beats an unregistered one that is named like the
// property, and several columns registered for one property are tried in registry order.
TEST(IDLinkerAdd, RegisteredColumnsDecideTheirPropertyWhateverTheRawColumnsAreNamed) {
  TemporaryDirectory dir;
  write_text_file(dir.path() / "crm.csv",
             "id,Phone,Mobile,Work,Home\n"
             "1,office,(212) 555-0123,w1@example.com,\n"
             "2,office,,w2@example.com,h2@example.com\n"
             "3,212 555 0199,,w3@example.com,not an address\n");
  // Home is registered before Work although the file holds Work first, so the rows below can tell
  // registry order from file order.
  const FieldRegistry registry{{"Mobile", FieldMetadata(FieldType::Phonenumber, "phone")},
                               {"Home", FieldMetadata(FieldType::Email, "email")},
                               {"Work", FieldMetadata(FieldType::Email, "email")}};
  IDLinker linker;
  linker.add(io::InputSource::from_csv(dir.path() / "crm.csv"), "crm", "id", registry);
  // Row 1 has no Home address, so Work fills the email. Row 2 has both and Home wins. Row 3 has a
  // Home value that cleans to NULL, so Work is used again. Its Phone column holds a good number,
  // yet phone stays NULL: Mobile is registered for that property and is empty, and the
  // unregistered column is no fallback.
  const std::vector<std::tuple<std::string, Cell, Cell>> expected = {
      {"crm__1", "+12125550123", "w1@example.com"},
      {"crm__2", std::nullopt, "h2@example.com"},
      {"crm__3", std::nullopt, "w3@example.com"}};
  for (const auto& [unique_id, phone, email] : expected) {
    EXPECT_EQ(staged_value(linker, unique_id, "phone"), phone) << unique_id;
    EXPECT_EQ(staged_value(linker, unique_id, "email"), email) << unique_id;
  }
}

TEST(IDLinkerAdd, RegistryNamesAreMatchedWithoutRegardToCase) {
  // Two entries that differ only in case: the later one's metadata wins.
  FieldRegistry registry{{"Email", FieldMetadata(FieldType::Text, "first_name")},
                         {"EMAIL", FieldMetadata(FieldType::Email, "email")}};
  IDLinker linker({.id_graph_properties = {"first_name", "email"}});
  // The header 'eMail' matches neither registry spelling exactly, and the key 'id' has to find
  // 'ID'.
  linker.add(io::InputSource::from_df(text_frame({"ID", "eMail"}, {{"7", "A.B@Example.org"}})), "web", "id", registry);
  EXPECT_EQ(staged_value(linker, "web__7", "email"), "a.b@example.org");
  // The first entry would have sent the value to first_name. NULL shows that the later entry
  // replaces it and is not applied in addition.
  EXPECT_EQ(staged_value(linker, "web__7", "first_name"), std::nullopt);
  // The caller's registry is not changed.
  EXPECT_EQ(registry.get_all_field_names(), (std::vector<std::string>{"Email", "EMAIL"}));
}

// A created_date with values counts as profile data, which turns a raw add from keeping staged
// rows into replacing them.
TEST(IDLinkerAdd, RawRowsCarryingAProfileColumnReplaceStagedRows) {
  // An integer key becomes its decimal text; incoming unique-id and cluster columns are ignored.
  const auto frame = [](const char* created) {
    DataFrame frame({Column("unique_id", ColumnType::Int64), Column("First", ColumnType::String),
                     Column(c::UNIQUE_ID_COLUMN_NAME, ColumnType::String), Column("cluster_id", ColumnType::String),
                     Column("created_date", ColumnType::String)});
    for (int64_t id : {42, 43}) {
      frame.column(0).push_back(id);
      frame.column(1).push_back(std::string("Ann"));
      frame.column(2).push_back(std::string("bogus"));
      frame.column(3).push_back(std::string("c1"));
      frame.column(4).push_back(std::string(created));
    }
    return frame;
  };
  const FieldRegistry registry{{"First", FieldMetadata(FieldType::Text, "first_name")}};
  IDLinker linker;
  // The key is a raw header called 'unique_id', which is a different column from the linker's own
  // unique id column that the frame also carries.
  linker.add(io::InputSource::from_df(frame("2024-03-05 10:00:00")), "crm", "unique_id", registry);
  EXPECT_EQ(staged_value(linker, "crm__42", "source_id"), "42");
  EXPECT_EQ(staged_value(linker, "crm__42", "created_date"), "2024-03-05 10:00:00+00");
  // Both rows carry 'bogus' in the linker's own id column. Taking that value over would give two
  // records one id, so the unique id has to be built from dataset and key.
  EXPECT_EQ(count(linker.connection(), std::string("SELECT COUNT(*) FROM ") + c::TEMP_TABLE_NAME + " WHERE " +
                                           c::UNIQUE_ID_COLUMN_NAME + " = 'bogus'"),
            0);
  // The scratch view and table must be gone after a successful add as well, not just after a
  // failing one.
  EXPECT_FALSE(table_exists(linker, std::string(detail::CLEAN_DF_VIEW)));
  EXPECT_FALSE(table_exists(linker, std::string(detail::SOURCE_STAGING_TABLE)));

  linker.add(io::InputSource::from_df(frame("2025-01-01")), "crm", "unique_id", registry);
  // Both ids repeat, so the count stays at 2 while created_date moves from 2024 to 2025. Without
  // profile data the second add would have left the rows alone.
  EXPECT_EQ(staged_count(linker), 2);
  EXPECT_EQ(staged_value(linker, "crm__43", "created_date"), "2025-01-01 00:00:00+00");
}

// --- resolved identity graphs ------------------------------------------------------------------

const std::vector<std::string> GRAPH_PROPERTIES = {"first_name", "email"};

// Rows must give their seven cells in this order: five fixed columns, then the two names in
// GRAPH_PROPERTIES. An add without a registry requires these columns, so a change to
// GRAPH_PROPERTIES needs the same change here.
DataFrame graph_frame(const std::vector<std::vector<Cell>>& rows) {
  return text_frame({"source_dataset", "source_id", "profile_id", "created_date", "modified_date", "first_name", "email"},
                    rows);
}

TEST(IDLinkerAdd, ResolvedGraphReplacesRawRowsWithItsIdsAndDates) {
  IDLinker linker({.id_graph_properties = GRAPH_PROPERTIES});
  const FieldRegistry registry{{"first", FieldMetadata(FieldType::Text, "first_name")}};
  // Stages raw rows without profile ids first, so that the graph below has something to replace.
  linker.add(io::InputSource::from_df(text_frame({"id", "first"}, {{"1", "ann"}, {"2", "bob"}})), "crm", "id", registry);

  // The first two rows match staged records and replace them; the third brings a dataset of its
  // own. The rows mix date spellings, and the name passed to add differs from both datasets to
  // show that it does not enter the ids.
  linker.add(io::InputSource::from_df(graph_frame({
                 {"crm", "1", "p-1", "2024-01-01 00:00:00.000000+00:00", "2024-02-01T00:00:00Z", "ANN", "ann@x.io"},
                 {"crm", "2", "p-2", "2024-01-05", "2024-01-05", "Bob", std::nullopt},
                 {"legacy", "9", "p-1", std::nullopt, "2024-03-01 12:00:00-05:00", "Ann", "ann@x.io"},
             })),
             "ignored_name", "source_id");
  // Two replaced rows and one new one: replacing must not leave the raw versions behind.
  EXPECT_EQ(staged_count(linker), 3);
  // No cleaning without a registry: values are staged as the graph holds them.
  EXPECT_EQ(staged_value(linker, "crm__1", "first_name"), "ANN");
  EXPECT_EQ(staged_value(linker, "crm__1", "profile_id"), "p-1");
  // Dates are turned into instants and shown in UTC. The fraction of zeros disappears, and 12:00
  // at -05:00 on the legacy row becomes 17:00.
  EXPECT_EQ(staged_value(linker, "crm__1", "created_date"), "2024-01-01 00:00:00+00");
  EXPECT_EQ(staged_value(linker, "crm__1", "modified_date"), "2024-02-01 00:00:00+00");
  EXPECT_EQ(staged_value(linker, "crm__2", "profile_id"), "p-2");
  // Its own source_dataset values are kept, and build the unique ids.
  EXPECT_EQ(staged_value(linker, "legacy__9", "source_dataset"), "legacy");
  // A missing date stays NULL in staging and is not filled in by the add.
  EXPECT_EQ(staged_value(linker, "legacy__9", "created_date"), std::nullopt);
  EXPECT_EQ(staged_value(linker, "legacy__9", "modified_date"), "2024-03-01 17:00:00+00");
}

// A raw file that merely has empty profile columns brings no profile data: fed after the earlier
// graph, it must leave the stored ids and dates alone (else every profile would be issued anew).
TEST(IDLinkerAdd, EmptyProfileColumnsNeverReplaceStoredIds) {
  TemporaryDirectory dir;
  const auto raw_file = dir.path() / "raw.csv";
  const FieldRegistry registry{{"first", FieldMetadata(FieldType::Text, "first_name")}};
  // The cases cover an empty profile_id, empty dates and all three columns empty, as profile data
  // can arrive through any of these columns.
  const struct {
    const char* name;
    std::string header;
    std::string rows;
  } cases[] = {
      {"empty profile_id", "id,first,profile_id\n", "1,ann,\n3,cy,\n"},
      {"empty dates", "id,first,created_date,modified_date\n", "1,ann,,\n3,cy,,\n"},
      {"all three empty", "id,profile_id,first,created_date,modified_date\n", "1,,ann,,\n3,,cy,,\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IDLinker linker({.id_graph_properties = GRAPH_PROPERTIES});
    // The graph goes in first so that the raw file added after it meets stored ids and dates for
    // record 1.
    linker.add(io::InputSource::from_df(graph_frame({
                   {"crm", "1", "p-1", "2024-01-01", "2024-02-01", "Ann", "ann@x.io"},
                   {"crm", "2", "p-2", "2024-01-05", std::nullopt, "Bob", std::nullopt},
               })),
               "graph", "source_id");
    write_text_file(raw_file, c.header + c.rows);
    linker.add(io::InputSource::from_csv(raw_file), "crm", "id", registry);

    // Records 1 and 2 come from the graph and record 3 from the raw file. Record 1 appears in both
    // and is not counted twice.
    EXPECT_EQ(staged_count(linker), 3);
    EXPECT_EQ(staged_value(linker, "crm__1", "profile_id"), "p-1");
    EXPECT_EQ(staged_value(linker, "crm__1", "created_date"), "2024-01-01 00:00:00+00");
    EXPECT_EQ(staged_value(linker, "crm__1", "modified_date"), "2024-02-01 00:00:00+00");
    EXPECT_EQ(staged_value(linker, "crm__1", "first_name"), "Ann") << "a raw record never replaces a staged one";
    // The file is not ignored as a whole: its new record is staged and cleaned, with no profile
    // id.
    EXPECT_EQ(staged_value(linker, "crm__3", "first_name"), "cy");
    EXPECT_EQ(staged_value(linker, "crm__3", "profile_id"), std::nullopt);
  }

  // One value is enough to make the frame carry profile data, which replaces as before.
  IDLinker linker({.id_graph_properties = GRAPH_PROPERTIES});
  // Same starting point as in the loop, but the raw file that follows holds one date, on record 3.
  linker.add(io::InputSource::from_df(graph_frame({{"crm", "1", "p-1", "2024-01-01", "2024-02-01", "Ann", "ann@x.io"}})),
             "graph", "source_id");
  write_text_file(raw_file, "id,first,created_date\n1,ann,\n3,cy,2024-05-01\n");
  linker.add(io::InputSource::from_csv(raw_file), "crm", "id", registry);
  // The decision is made for the whole dataset, not row by row. The date on record 3 makes record
  // 1 replace its staged row too, so 'Ann' becomes the cleaned 'ann' and the stored created_date
  // gives way to the file's empty cell.
  EXPECT_EQ(staged_value(linker, "crm__1", "first_name"), "ann");
  EXPECT_EQ(staged_value(linker, "crm__1", "created_date"), std::nullopt);
  EXPECT_EQ(staged_value(linker, "crm__3", "created_date"), "2024-05-01 00:00:00+00");
}

TEST(IDLinkerAdd, BadResolvedGraphsAreRefusedAndStageNothing) {
  IDLinker linker({.id_graph_properties = GRAPH_PROPERTIES});
  // This record must outlast the refusals below; it is what the last two checks read.
  linker.add(io::InputSource::from_df(graph_frame({{"crm", "1", "p-1", "2024-01-01", "2024-01-02", "ann", "a@x.io"}})),
             "crm", "source_id");

  // A raw-looking frame without a registry lacks the graph's columns.
  EXPECT_EQ(error_of<ValueError>([&] {
              // The message is compared whole, so the order of the missing names counts: the
              // property comes before the fixed columns.
              linker.add(io::InputSource::from_df(text_frame({"source_id", "email", "created_date"}, {{"2", "b@x.io", "2024-01-01"}})),
                         "crm", "source_id");
            }),
            "Missing columns in resolved ID graph dataset: {'first_name', 'source_dataset', 'profile_id', 'modified_date'}.");
  // The default key names a column the graph lacks.
  EXPECT_EQ(error_of<ValueError>([&] {
              // With no key argument the add looks for 'unique_id', which this frame does not
              // have.
              linker.add(io::InputSource::from_df(graph_frame({{"crm", "2", "p", "2024-01-01", "2024-01-01", "b", "b"}})),
                         "crm");
            }),
            "Missing columns in resolved ID graph dataset: {'unique_id'}.");

  // Equal dates and a missing date pass; a modified date before its created date does not.
  EXPECT_EQ(error_of<ValueError>([&] {
              // Dates are compared as instants. Record 4 was modified one second before it was
              // created and record 6 a day before, which makes the two violations. Record 5 looks
              // wrong by calendar day, but 20:00 at -05:00 is 01:00 UTC on 2 January, after its
              // created date. Records 2 and 3 pass by the rule on equal and missing dates.
              linker.add(io::InputSource::from_df(graph_frame({
                             {"crm", "2", "p-2", "2024-01-01", "2024-01-01", "b", "b@x.io"},
                             {"crm", "3", "p-3", std::nullopt, "2020-01-01", "c", "c@x.io"},
                             {"crm", "4", "p-4", "2024-01-02 00:00:00+00:00", "2024-01-01T23:59:59Z", "d", "d@x.io"},
                             {"crm", "5", "p-5", "2024-01-02", "2024-01-01 20:00:00-05:00", "e", "e@x.io"},
                             {"crm", "6", "p-6", "2024-01-02", "2024-01-01", "f", "f@x.io"},
                         })),
                         "crm", "source_id");
            }),
            "Invalid data: modified_date cannot be before created_date. Found 2 row(s) with this violation.");
  // The valid rows of the refused graph are not staged either: a dataset goes in completely or not
  // at all.
  EXPECT_EQ(staged_count(linker), 1);
  EXPECT_EQ(staged_value(linker, "crm__1", "profile_id"), "p-1");
}

// The unique id joins dataset and id with "__", so dataset "a__b" with id "c" and dataset "a"
// with id "b__c" make the same text. Such a record must be refused, not dropped (raw rows) or
// written over the other record (resolved graphs), and nothing of its dataset staged.
TEST(IDLinkerAdd, RecordsWhoseUniqueIdsCollideAreRefusedBeforeAnyInsert) {
  IDLinker linker({.id_graph_properties = GRAPH_PROPERTIES});
  const FieldRegistry registry{{"first", FieldMetadata(FieldType::Text, "first_name")}};
  // Adds raw rows without profile columns, which would normally be skipped when their id is staged
  // already. That is the path on which a collision could pass for a repeated record.
  const auto add_raw = [&](const std::string& dataset, const std::vector<std::vector<Cell>>& rows) {
    linker.add(io::InputSource::from_df(text_frame({"id", "first"}, rows)), dataset, "id", registry);
  };
  add_raw("a__b", {{"c", "ann"}});

  // The row 'x' is fine on its own and comes first, so the count checked below also shows that
  // rows ahead of the collision are not staged.
  EXPECT_EQ(error_of<ValueError>([&] { add_raw("a", {{"x", "xavier"}, {"b__c", "bob"}}); }),
            "Unique id collision: the record (source_dataset 'a', source_id 'b__c') and the staged record "
            "(source_dataset 'a__b', source_id 'c') both make the unique id 'a__b__c'. Nothing of this dataset "
            "was staged; rename a dataset or an id so that they differ.");
  // A resolved graph would replace the other record's row.
  const std::string from_graph = error_of<ValueError>([&] {
    linker.add(io::InputSource::from_df(graph_frame({{"a", "b__c", "p-9", "2024-01-01", "2024-01-01", "bob", "b@x.io"}})),
               "a", "source_id");
  });
  EXPECT_NE(from_graph.find("(source_dataset 'a', source_id 'b__c') and the staged record (source_dataset 'a__b', "
                            "source_id 'c')"),
            std::string::npos)
      << from_graph;
  // Two records of one add that collide with each other.
  const std::string within = error_of<ValueError>([&] {
    // Neither id is staged yet: 'x__y' with 'z' and 'x' with 'y__z' both join to 'x__y__z'. The
    // check therefore has to compare the incoming rows with one another too, and the message says
    // 'the record' for both instead of 'the staged record'.
    linker.add(io::InputSource::from_df(graph_frame({
                   {"x__y", "z", "p-1", "2024-01-01", "2024-01-01", "ann", std::nullopt},
                   {"x", "y__z", "p-2", "2024-01-01", "2024-01-01", "bob", std::nullopt},
               })),
               "x", "source_id");
  });
  EXPECT_NE(within.find("the record (source_dataset 'x', source_id 'y__z') and the record (source_dataset 'x__y', "
                        "source_id 'z') both make the unique id 'x__y__z'"),
            std::string::npos)
      << within;

  // After three refused adds the table holds just the first record, with its dataset, name and
  // missing profile id untouched.
  EXPECT_EQ(staged_count(linker), 1);
  EXPECT_EQ(staged_value(linker, "a__b__c", "source_dataset"), "a__b");
  EXPECT_EQ(staged_value(linker, "a__b__c", "first_name"), "ann");
  EXPECT_EQ(staged_value(linker, "a__b__c", "profile_id"), std::nullopt);
  EXPECT_FALSE(table_exists(linker, std::string(detail::CLEAN_DF_VIEW)));

  // The same record again is no collision: raw rows are ignored, graph rows replace it.
  add_raw("a__b", {{"c", "changed"}});
  // The raw add just before this one changes nothing, and the graph row then replaces the record.
  // Its dataset and id both equal the staged ones, which is what separates a repeat from a
  // collision.
  linker.add(io::InputSource::from_df(graph_frame({{"a__b", "c", "p-1", "2024-01-01", "2024-01-01", "ANN", std::nullopt}})),
             "a__b", "source_id");
  EXPECT_EQ(staged_count(linker), 1);
  EXPECT_EQ(staged_value(linker, "a__b__c", "first_name"), "ANN");
}

// --- bad input ---------------------------------------------------------------------------------

TEST(IDLinkerAdd, FailingAddsLeaveStagedRecordsAndNoScratchTables) {
  TemporaryDirectory dir;
  write_text_file(dir.path() / "ok.csv", "id,First,Mail,Phone\n1,Ann,ann@x.io,\n");
  write_text_file(dir.path() / "dupes.csv", "id,First,Mail,Phone\n5,Eve,,\n5,Eva,,\n6,Fay,,\n");
  write_text_file(dir.path() / "no_key.csv", "First,Mail,Phone\nGus,,\n");
  write_text_file(dir.path() / "no_field.csv", "id,First\n7,Hal\n");
  write_text_file(dir.path() / "empty.csv", "id,First,Mail,Phone\n");
  // One linker serves all the cases, so a scratch table or row left behind by one failure would
  // show up in the checks that follow or disturb the next add.
  IDLinker linker;
  // Uses one dataset name throughout; the key can be overridden to test how it is matched.
  const auto add = [&](const char* file, const std::string& key = "id") {
    linker.add(io::InputSource::from_csv(dir.path() / file), "crm", key, raw_registry());
  };
  add("ok.csv");

  struct Case {
    const char* name;
    std::function<void()> action;
    const char* kind;
    std::string message;
  };
  // Messages are matched as substrings, since the missing file's message goes on after the given
  // text. The KeyError names 'source_id', the column that the key is staged as, and not the key
  // the caller passed. In dupes.csv id 5 occurs twice, which counts as one repeating row.
  const std::vector<Case> cases = {
      {"missing file", [&] { add("missing.csv"); }, "FileNotFoundError", "File not found: "},
      {"missing key column", [&] { add("no_key.csv"); }, "KeyError", "'source_id'"},
      {"key given in another case is still missing", [&] { add("no_key.csv", "ID"); }, "KeyError", "'source_id'"},
      {"duplicate keys", [&] { add("dupes.csv"); }, "ValueError",
       "Duplicate record ids: 1 row(s) repeat the unique id of another row of the same dataset (for example "
       "'crm__5'). Every record needs its own value in the key column 'id'."},
      {"registered column missing", [&] { add("no_field.csv"); }, "AssertionError", "Missing columns to clean"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The expected errors have different types, so they are caught by their common base and told
    // apart by kind(). An exception outside that base escapes and fails the test.
    try {
      test.action();
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_STREQ(error.kind(), test.kind);
      EXPECT_NE(std::string(error.what()).find(test.message), std::string::npos) << error.what();
    }
    // Checked after each case: the record from ok.csv is still there, and neither scratch object
    // is left over.
    EXPECT_EQ(staged_count(linker), 1);
    EXPECT_FALSE(table_exists(linker, std::string(detail::SOURCE_STAGING_TABLE)));
    EXPECT_FALSE(table_exists(linker, std::string(detail::CLEAN_DF_VIEW)));
  }

  // An empty dataset stages nothing and is no error; the linker still works afterwards.
  add("empty.csv");
  EXPECT_EQ(staged_count(linker), 1);
  write_text_file(dir.path() / "more.csv", "ID,First,Mail,Phone\n2,Bea,,\n");
  // The header is 'ID' and the key 'Id'. They match, so the earlier case with the key 'ID' fails
  // because the column is absent, not because of its spelling.
  add("more.csv", "Id");
  EXPECT_EQ(staged_count(linker), 2);
}

// --- date parsing ------------------------------------------------------------------------------

TEST(IDLinkerAdd, StagedDatesParseByTheirText) {
  // Gives the expected instant in microseconds. Texts are passed with an explicit Z so that the
  // expectation does not depend on how a text without a zone is read. The result is dereferenced
  // unchecked, so pass only text that parse_timestamp accepts.
  const auto at = [](const char* text) { return datetime::parse_timestamp(text)->micros; };
  struct Case {
    Cell text;
    std::optional<int64_t> micros;
  };
  // These texts are parsed as one column and so share one day and month order. Adding a value
  // readable only day first, such as 25/03/2024, would turn 03/05/2024 into 3 May and break the
  // month-first rows. 13/25/2024 does no harm because neither order reads it. For zones,
  // 2024-03-05+02:00 is midnight two hours ahead of UTC, hence 22:00 on the day before.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"NaT", std::nullopt},
      {"none", std::nullopt},
      {"NULL", std::nullopt},
      {"not a date", std::nullopt},
      {"2024-02-30", std::nullopt},
      // Naive values are read as UTC.
      {"2024-03-05", at("2024-03-05 00:00:00Z")},
      {" 2024-03-05 10:11:12 ", at("2024-03-05T10:11:12Z")},
      {"2024-03-05T10:11:12.5", at("2024-03-05 10:11:12.500000Z")},
      // Zoned values are converted to UTC.
      {"2024-03-05T10:11:12Z", at("2024-03-05 10:11:12Z")},
      {"2024-03-05t10:11:12z", at("2024-03-05 10:11:12Z")},
      {"2024-03-05+02:00", at("2024-03-04 22:00:00Z")},
      {"2024-03-05 10:11:12-05:00", at("2024-03-05 15:11:12Z")},
      {"2024-03-05 10:11:12.000000+00:00", at("2024-03-05 10:11:12Z")},
      // Other forms that exports and spreadsheets write; month first in a column where no value
      // says otherwise.
      {"03/05/2024", at("2024-03-05 00:00:00Z")},
      {"3/5/2024 10:11", at("2024-03-05 10:11:00Z")},
      {"03-05-2024", at("2024-03-05 00:00:00Z")},
      {"2024/03/05", at("2024-03-05 00:00:00Z")},
      {"2024.03.05 10:11:12", at("2024-03-05 10:11:12Z")},
      {"20240305", at("2024-03-05 00:00:00Z")},
      {"2024-3-5", at("2024-03-05 00:00:00Z")},
      {"2024-03-05 9:05", at("2024-03-05 09:05:00Z")},
      {"2024-03-05 10:11:12 +0200", at("2024-03-05 08:11:12Z")},
      {"2024-03-05 10:11:12 -05:00", at("2024-03-05 15:11:12Z")},
      {"2024-03-05 10:11:12 UTC", at("2024-03-05 10:11:12Z")},
      {"2024-03-05 10:11:12 gmt", at("2024-03-05 10:11:12Z")},
      {"03/05/2024 10:11 PM", at("2024-03-05 22:11:00Z")},
      {"03/05/2024 12:30am", at("2024-03-05 00:30:00Z")},
      {"March 5, 2024", at("2024-03-05 00:00:00Z")},
      {"5 Mar 2024 10:11:12", at("2024-03-05 10:11:12Z")},
      {"05-Mar-2024", at("2024-03-05 00:00:00Z")},
      {"Mar. 5, 2024", at("2024-03-05 00:00:00Z")},
      {"Sept 5, 2024", at("2024-09-05 00:00:00Z")},
      {"Sept. 5 2024", at("2024-09-05 00:00:00Z")},
      {"5 sept 2024", at("2024-09-05 00:00:00Z")},
      {"05-Sept-2024", at("2024-09-05 00:00:00Z")},
      {"Septe 5, 2024", std::nullopt},
      {"Tue, 05 Mar 2024 10:11:12 +0000", at("2024-03-05 10:11:12Z")},
      // Text that no form reads stays missing.
      {"13/25/2024", std::nullopt},
      {"02/30/2024", std::nullopt},
      {"2024/13/05", std::nullopt},
      {"20241305", std::nullopt},
      // The end of a day is the next midnight; nothing later in that hour is a time.
      {"2024-03-05 24:00", at("2024-03-06 00:00:00Z")},
      {"2024-03-05T24:00:00", at("2024-03-06 00:00:00Z")},
      {"2024-12-31T24:00:00.000Z", at("2025-01-01 00:00:00Z")},
      {"2024-03-05T24:00:01", std::nullopt},
      {"2024-03-05T24:30", std::nullopt},
      {"2024-03-05T24:00:00.5", std::nullopt},
      // A two-digit year is not guessed.
      {"03/05/24", std::nullopt},
      {"2024-03/05", std::nullopt},
      {"2024-03-05 10:11:12 +2500", std::nullopt},
      {"13:00 PM 2024-03-05", std::nullopt},
      {"2024-03-05 13:00 pm", std::nullopt},
      {"Smarch 5, 2024", std::nullopt},
      {"2024-03-05 10:11:12 EST", std::nullopt},
      // There is no year 0 (DuckDB would read it as 1 BC).
      {"0000-01-01", std::nullopt},
      {"0000-03-05 10:11:12Z", std::nullopt},
      {"03/05/0000", std::nullopt},
      {"00000305", std::nullopt},
      {"0001-01-01", at("0001-01-01 00:00:00Z")},
  };
  Column column("created_date", ColumnType::String);
  for (const auto& test : cases) {
    // Missing values are pushed as real nulls, so they stay distinct from the empty and blank
    // texts, which must also parse to null.
    if (test.text) column.push_back(Value{*test.text});
    else column.push_null();
  }
  const Column parsed = detail::parse_staged_timestamp_series(column);
  // The type is asserted before the values, because ints() is read below as microseconds.
  ASSERT_EQ(parsed.type(), ColumnType::TimestampTz);
  // Unreadable text has to give a null row and not be dropped; otherwise the results would no
  // longer line up with the cases.
  ASSERT_EQ(parsed.size(), cases.size());
  for (size_t row = 0; row < cases.size(); ++row) {
    // Names the input text when a check in this row fails, as the cases have no labels.
    SCOPED_TRACE(cases[row].text.value_or("<missing>"));
    if (cases[row].micros) {
      ASSERT_FALSE(parsed.is_null(row));
      EXPECT_EQ(parsed.ints()[row], *cases[row].micros);
    } else {
      EXPECT_TRUE(parsed.is_null(row));
    }
  }
}

// Day and month come in one order per column: the order that the column's values readable only
// one way show (25/03/2024 only day first, 03/25/2024 only month first), month first when none
// shows it. A column that shows both is refused.
TEST(IDLinkerAdd, OneDayMonthOrderPerDateColumn) {
  const auto at = [](const char* text) { return datetime::parse_timestamp(text)->micros; };
  struct Case {
    const char* label;
    std::vector<Cell> texts;
    std::vector<std::optional<int64_t>> micros;
  };
  // In the second case 25/03/2024 can only be day first, so 03/05/2024 becomes 3 May, although it
  // stands before the deciding value, and the dotted 04.06.2024 becomes 4 June. The order must
  // therefore be settled over the whole column before a value is converted. The year-first text in
  // the same column is not affected.
  const std::vector<Case> cases = {
      {"no telling value: month first", {"03/05/2024", "04/06/2024 10:11", "12/12/2024", std::nullopt},
       {at("2024-03-05 00:00:00Z"), at("2024-04-06 10:11:00Z"), at("2024-12-12 00:00:00Z"), std::nullopt}},
      {"a day-first value decides", {"03/05/2024", "not a date", "25/03/2024", "2024-03-05", "04.06.2024"},
       {at("2024-05-03 00:00:00Z"), std::nullopt, at("2024-03-25 00:00:00Z"), at("2024-03-05 00:00:00Z"), at("2024-06-04 00:00:00Z")}},
      {"a month-first value decides", {"03/05/2024", "03/25/2024"}, {at("2024-03-05 00:00:00Z"), at("2024-03-25 00:00:00Z")}},
      {"values that no order reads do not decide", {"13/25/2024", "02/30/2024", "03/05/2024"},
       {std::nullopt, std::nullopt, at("2024-03-05 00:00:00Z")}},
      {"other forms are read as they are", {"5 Mar 2024", "2024/03/05", "20240305"},
       {at("2024-03-05 00:00:00Z"), at("2024-03-05 00:00:00Z"), at("2024-03-05 00:00:00Z")}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.label);
    Column column("created_date", ColumnType::String);
    for (const auto& text : test.texts) {
      if (text) column.push_back(Value{*text});
      else column.push_null();
    }
    const Column parsed = detail::parse_staged_timestamp_series(column);
    // The result must have one row per text; the loop below uses the same index for the result,
    // the expected values and the texts.
    ASSERT_EQ(parsed.size(), test.micros.size());
    for (size_t row = 0; row < parsed.size(); ++row) {
      SCOPED_TRACE(test.texts[row].value_or("<missing>"));
      if (test.micros[row]) {
        ASSERT_FALSE(parsed.is_null(row));
        EXPECT_EQ(parsed.ints()[row], *test.micros[row]);
      } else {
        EXPECT_TRUE(parsed.is_null(row));
      }
    }
  }

  // Both orders in one column: no order is right for every value, so the dataset is refused and
  // nothing of it staged. Each column is decided on its own.
  TemporaryDirectory dir;
  // Here created_date holds 25/03/2024, readable only day first, and 03/26/2024 10:00, readable
  // only month first. The modified_date column is month first throughout and would pass by itself.
  write_text_file(dir.path() / "mixed.csv",
             "id,First,created_date,modified_date\n"
             "1,Ann,03/05/2024,03/05/2024\n"
             "2,Bob,25/03/2024,03/25/2024\n"
             "3,Cy,03/26/2024 10:00,03/05/2024\n");
  // The same first two rows without the third. Now created_date shows just day first and
  // modified_date just month first, so the file is accepted.
  write_text_file(dir.path() / "per_column.csv",
             "id,First,created_date,modified_date\n"
             "1,Ann,03/05/2024,03/05/2024\n"
             "2,Bob,25/03/2024,03/25/2024\n");
  const FieldRegistry registry{{"First", FieldMetadata(FieldType::Text, "first_name")}};
  IDLinker linker({.id_graph_properties = {"first_name"}});
  // The message names the column and quotes one value for each order, the second with its time
  // part as written.
  EXPECT_EQ(error_of<ValueError>([&] {
              linker.add(io::InputSource::from_csv(dir.path() / "mixed.csv"), "crm", "id", registry);
            }),
            "The column 'created_date' holds dates written day first ('25/03/2024') and dates written month "
            "first ('03/26/2024 10:00'); write every date of one column in one order.");
  // The refusal comes before anything is inserted, and the scratch table has to be removed on this
  // path too.
  EXPECT_EQ(staged_count(linker), 0);
  EXPECT_FALSE(table_exists(linker, std::string(detail::SOURCE_STAGING_TABLE)));

  linker.add(io::InputSource::from_csv(dir.path() / "per_column.csv"), "crm", "id", registry);
  // Row 1 has the text 03/05/2024 in both columns, yet it is 3 May as created_date and 5 March as
  // modified_date, because each column follows its own deciding value.
  EXPECT_EQ(staged_value(linker, "crm__1", "created_date"), "2024-05-03 00:00:00+00");
  EXPECT_EQ(staged_value(linker, "crm__1", "modified_date"), "2024-03-05 00:00:00+00");
  EXPECT_EQ(staged_value(linker, "crm__2", "created_date"), "2024-03-25 00:00:00+00");
  EXPECT_EQ(staged_value(linker, "crm__2", "modified_date"), "2024-03-25 00:00:00+00");
}

// A created or modified date that does not read is, like a missing one, replaced by the run's own
// time, which then counts as the record's age; each dataset says once per column how many did
// not read and shows the first three, with their data rows.
TEST(IDLinkerAdd, UnreadableDatesAreWarnedAboutOncePerDatasetAndColumn) {
  TemporaryDirectory dir;
  write_text_file(dir.path() / "crm.csv",
                  "id,First,created_date,modified_date\n"
                  "1,Ann,2024-02-30,2024-03-05\n"
                  "2,Bob,yesterday,\n"
                  "3,Cy,2024-03-05,2024-03-05\n"
                  "4,Di,03/05/24,2024-03-05\n"
                  "5,Ed,Sept 5 2024,2024-09-05\n"
                  "6,Flo,2024-03-05T24:00:00,\n"
                  "7,Gus,2023-02-29,soon\n"
                  "8,Hal,,2024-03-05\n");
  const FieldRegistry registry{{"First", FieldMetadata(FieldType::Text, "first_name")}};
  testing::LogCapture logs;
  IDLinker linker({.id_graph_properties = {"first_name"}});
  linker.add(io::InputSource::from_csv(dir.path() / "crm.csv"), "crm", "id", registry);

  std::vector<std::string> warnings;
  // Keeps warnings only, so messages at other levels do not disturb the exact comparison below.
  for (const auto& record : logs.records()) {
    if (record.level == spdlog::level::warn) warnings.push_back(record.message);
  }
  // Empty cells are not counted. created_date has seven values, since row 8 is empty; rows 1, 2, 4
  // and 7 do not read, and row 7 is left out of the examples because three is the limit.
  // modified_date has six values, with 'soon' as the one that fails. Data rows are counted from 1,
  // without the header.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "Dataset 'crm': 4 of 7 values of column 'created_date' do not read as dates (for example "
                "'2024-02-30', data row 1; 'yesterday', data row 2; '03/05/24', data row 4); those records are "
                "taken as created by this run, like records without a date",
                "Dataset 'crm': 1 of 6 values of column 'modified_date' do not read as dates (for example 'soon', "
                "data row 7); those records are taken as never modified, like records without a date"}));
  // 'Sept 5 2024' and the 24:00:00 end of day do read, the latter as the next midnight, so neither
  // belongs in the warning.
  EXPECT_EQ(staged_value(linker, "crm__5", "created_date"), "2024-09-05 00:00:00+00");
  EXPECT_EQ(staged_value(linker, "crm__6", "created_date"), "2024-03-06 00:00:00+00");
  // Staging keeps NULL for a date that did not read; the run's own time is not written here by the
  // add.
  EXPECT_EQ(staged_value(linker, "crm__1", "created_date"), std::nullopt);

  // A graph fed back says so too; one whose dates all read, or are missing, says nothing.
  logs.clear();
  // Two records of one profile, the second without dates, so that a warning must say '1 of 1' and
  // not count the missing value.
  const auto graph = [](const Cell& created) {
    return text_frame({"source_id", "source_dataset", "profile_id", "created_date", "modified_date", "first_name"},
                      {{"1", "crm", "P1", created, std::nullopt, "ann"}, {"2", "crm", "P1", std::nullopt, std::nullopt, "ann"}});
  };
  IDLinker later({.id_graph_properties = {"first_name"}});
  later.add(io::InputSource::from_df(graph("2024-13-01")), "graph", "source_id");
  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "Dataset 'graph': 1 of 1 values of column 'created_date' do not read as dates (for "
                            "example '2024-13-01', data row 1)"));
  logs.clear();
  // The same two records are added again as a graph and replace the staged rows. That gives no
  // warning, unlike repeated raw records, which are reported as not staged.
  later.add(io::InputSource::from_df(graph("2024-12-01")), "graph", "source_id");
  EXPECT_EQ(logs.count(spdlog::level::warn), 0u);
}

// A CSV column of dates that DuckDB alone would read day first (every value fits both orders) is
// read month first, like any other column without a telling value; year 0 is no date.
TEST(IDLinkerAdd, CsvDatesAreReadByTheirTextOnly) {
  TemporaryDirectory dir;
  write_text_file(dir.path() / "crm.csv",
             "id,First,created_date,modified_date\n1,Ann,03/05/2024,0000-01-01\n2,Bob,04/06/2024,2024-01-01\n");
  IDLinker linker({.id_graph_properties = {"first_name"}});
  linker.add(io::InputSource::from_csv(dir.path() / "crm.csv"), "crm", "id",
             FieldRegistry{{"First", FieldMetadata(FieldType::Text, "first_name")}});
  // Both values of the column fit either order, so month first applies: 5 March and 6 April, not 3
  // May and 4 June.
  EXPECT_EQ(staged_value(linker, "crm__1", "created_date"), "2024-03-05 00:00:00+00");
  EXPECT_EQ(staged_value(linker, "crm__2", "created_date"), "2024-04-06 00:00:00+00");
  EXPECT_EQ(staged_value(linker, "crm__1", "modified_date"), std::nullopt);
  EXPECT_EQ(staged_value(linker, "crm__2", "modified_date"), "2024-01-01 00:00:00+00");
}

// Dates written as digits only, such as 20240305, are dates all the same.
TEST(IDLinkerAdd, CompactDatesReadAsNumbersStillParse) {
  TemporaryDirectory dir;
  write_text_file(dir.path() / "crm.csv", "id,First,created_date,modified_date\n1,Ann,20240305,20240306\n2,Bob,,\n");
  IDLinker linker({.id_graph_properties = {"first_name"}});
  linker.add(io::InputSource::from_csv(dir.path() / "crm.csv"), "crm", "id",
             FieldRegistry{{"First", FieldMetadata(FieldType::Text, "first_name")}});
  // The eight digits are split into year, month and day, so 20240305 gives 5 March 2024. The empty
  // cells of the second row must stay missing and must not stop the others from being read.
  EXPECT_EQ(staged_value(linker, "crm__1", "created_date"), "2024-03-05 00:00:00+00");
  EXPECT_EQ(staged_value(linker, "crm__1", "modified_date"), "2024-03-06 00:00:00+00");
  EXPECT_EQ(staged_value(linker, "crm__2", "created_date"), std::nullopt);
}

// Tests the read-back step on its own, over a bare in-memory connection without a linker, because
// the columns here already have date types and are not text.
TEST(IDLinkerAdd, TypedDateColumnsReadBackUnchanged) {
  Connection con = io::connect_in_memory();
  con.execute(
      "CREATE TABLE scratch AS SELECT * FROM (VALUES "
      "(TIMESTAMPTZ '2024-03-05 10:00:00+02', TIMESTAMP '2024-03-05 10:00:00', DATE '2024-03-05', 'x'), "
      "(NULL, NULL, NULL, 'y')) t(created_date, modified_date, birth, name)");
  const DataFrame frame = detail::read_staged_dataframe(con, "scratch");
  EXPECT_EQ(frame.column_names(), (std::vector<std::string>{"created_date", "modified_date", "birth", "name"}));
  // 10:00 at +02 is 08:00 UTC. The TIMESTAMP without a zone on the next line is taken as UTC and
  // keeps its 10:00, and both come back as TimestampTz.
  EXPECT_EQ(frame.column("created_date").at(0), Value{TimestampTz{datetime::parse_timestamp("2024-03-05 08:00:00Z")->micros}});
  EXPECT_EQ(frame.column("modified_date").at(0), Value{TimestampTz{datetime::parse_timestamp("2024-03-05 10:00:00Z")->micros}});
  EXPECT_TRUE(frame.column("modified_date").is_null(1));
  // The conversion goes by column name: birth is a date too, but it is not one of the two profile
  // date columns and keeps its Date type.
  EXPECT_EQ(frame.column("birth").type(), ColumnType::Date);

  // A typed value before year 1 (DuckDB's year 0 is 1 BC) is no date, as year 0 in text is not.
  con.execute("CREATE TABLE ancient AS SELECT * FROM (VALUES (DATE '0000-01-01', TIMESTAMP '0000-06-01 10:00:00'), "
              "(DATE '0001-01-01', TIMESTAMP '0001-01-01 00:00:00')) t(created_date, modified_date)");
  // Row 0 lies in year 0 and must come back null in both columns. Row 1 is the first instant of
  // year 1, the earliest year accepted, and must survive exactly.
  const DataFrame ancient = detail::read_staged_dataframe(con, "ancient");
  EXPECT_TRUE(ancient.column("created_date").is_null(0));
  EXPECT_TRUE(ancient.column("modified_date").is_null(0));
  EXPECT_EQ(ancient.column("created_date").at(1), Value{TimestampTz{datetime::parse_timestamp("0001-01-01 00:00:00Z")->micros}});
  EXPECT_EQ(ancient.column("modified_date").at(1), Value{TimestampTz{datetime::parse_timestamp("0001-01-01 00:00:00Z")->micros}});

  // LIMIT 0 leaves a table that has column types but no rows. The text column must still come back
  // as TimestampTz, so the type cannot depend on finding a value to parse.
  con.execute("CREATE TABLE empty AS SELECT ''::VARCHAR AS created_date, 1 AS n LIMIT 0");
  const DataFrame empty = detail::read_staged_dataframe(con, "empty");
  EXPECT_EQ(empty.num_rows(), 0u);
  EXPECT_EQ(empty.column("created_date").type(), ColumnType::TimestampTz);
}

}  // namespace
}  // namespace velora::id_linker
