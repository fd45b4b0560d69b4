#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velora/core/duckdb.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/id_linker/id_linker_internal.hpp"
#include "velora/id_linker/scrub_data.hpp"
#include "velora/id_linker/staged_cleaning.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace velora::id_linker {
namespace {

const std::vector<std::string> PROPERTIES = {"first_name", "last_name", "email", "phone", "city", "state", "zip_code"};

// A DuckDB list literal of texts, NULL for nullopt.
std::string list_of(const std::vector<std::optional<std::string>>& values) {
  std::string list = "[";
  for (const auto& value : values) {
    if (list.size() > 1) list += ", ";
    list += value ? sql::quote_literal(*value) : "NULL";
  }
  return list + "]";
}

// Row i takes value i % n of a list; the list lengths are prime, so the rows mix them freely.
std::string pick(const std::string& list, size_t length) {
  return "(" + list + ")[1 + i % " + std::to_string(length) + "]";
}

// Messy values of every kind the cleaners meet, in columns of the types that files and frames
// give: text, whole numbers, floating point, and types that a frame reads as text.
void create_raw_table(Connection& con, int64_t rows, const std::vector<std::optional<std::string>>& more_phones = {}) {
  const std::vector<std::optional<std::string>> names = {
      "  Jos\xC3\xA9 ", "\xC3\x98rsted", "Mary Ann", "ANNE-MARIE", "\xEF\xAC\x81nn", "   ", "",
      std::nullopt, "O'Neil", "Zo\xC3\xAB\xE3\x80\x80", "li", "\xE6\x9D\x8E", "Fran\xC3\xA7ois"};  // 13
  const std::vector<std::optional<std::string>> emails = {
      "John.Doe+news@GMail.com", "jo.hn@googlemail.com", "ann@example.com", " Ann@Example.COM ",
      "not an address", "+tag@example.com", "a@b", "user@b\xC3\xBC" "cher.de", "user@xn--bcher-kva.de",
      "x@localhost", std::nullopt, "", "first.last@sub.example.org", "UPPER@EXAMPLE.ORG", "a..b@example.com",
      "test@test.test", "me@example.com", "ME@example.com", "quote\"d@example.com"};  // 19
  const std::vector<std::optional<std::string>> phones = {
      "(212) 555-0123", "212-555-0123", " +1 212 555 0123 ", "+44 20 7946 0958", "555-123-4567", "N/A",
      "unknown", "none", "", std::nullopt, "12345", "212.555.0123", "Tel: 212-555-0123 ext. 7",
      "2125550123.0", "++12125550123", "(000) 000-0000", "+33 1 42 68 53 00", "call me", "ext 12",
      "\xEF\xBC\x92\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x90\xEF\xBC\x91"
      "\xEF\xBC\x92\xEF\xBC\x93",
      "+1-415-555-2671", "415 555 2671", "0", "-", "+99 1234 5678"};  // 23 (with the two below)
  std::vector<std::optional<std::string>> phone_list = phones;
  phone_list.push_back("2125550199");
  phone_list.push_back("  (415) 555-2671");
  phone_list.insert(phone_list.end(), more_phones.begin(), more_phones.end());
  con.execute(
      "CREATE TABLE raw AS SELECT i AS id, " +
      pick(list_of(names), names.size()) + " AS given, " +
      pick(list_of(names), names.size()) + " || ' ' || " + pick(list_of(names), 11) + " AS family, " +
      pick(list_of(emails), emails.size()) + " AS home, " +
      "CASE WHEN i % 5 = 0 THEN NULL ELSE " + pick(list_of(emails), 17) + " END AS work, " +
      pick(list_of(phone_list), phone_list.size()) + " AS mobile, " +
      // Whole numbers: valid, invalid, zero and negative.
      "CASE WHEN i % 29 = 0 THEN NULL ELSE ([2125550123, 4155552671, 5551234567, 0, -1, 442079460958, 12345])"
      "[1 + i % 7] END::BIGINT AS landline, " +
      // Floating point: a number too long for a double is infinite; -0.0 is not 0.0 as text.
      "(['2125550123.0', 'inf', '-inf', 'nan', '-0.0', '0.0', '12345.5', '1e20', '4155552671'])[1 + i % 9]::DOUBLE"
      " AS fax, " +
      "(['1.50', '2125550123.00', '-3.25'])[1 + i % 3]::DECIMAL(14,2) AS office, " +
      "i % 3 = 0 AS flag, " +
      "(TIME '10:11:12' + INTERVAL (i % 5) MINUTE)::TIME AS seen_at, " +
      "DATE '2024-03-05' + (i % 4)::INTEGER AS city_founded, " +
      "CASE WHEN i % 2 = 0 THEN '2024-03-05' ELSE ' 2024-03-06T10:11:12Z ' END AS created_date " +
      "FROM range(" + std::to_string(rows) + ") t(i)");
}

FieldRegistry messy_registry() {
  return FieldRegistry{{"given", {FieldType::Text, "first_name"}},
                       {"family", {FieldType::Text, "last_name"}},
                       {"home", {FieldType::Email, "email"}},
                       {"work", {FieldType::Email, "email"}},
                       {"mobile", {FieldType::Phonenumber, "phone"}},
                       {"landline", {FieldType::Phonenumber, "phone"}},
                       {"fax", {FieldType::Phonenumber, "phone"}},
                       {"office", {FieldType::Phonenumber, "phone"}},
                       {"flag", {FieldType::Text, "state"}},
                       {"seen_at", {FieldType::Text, "zip_code"}},
                       {"city_founded", {FieldType::Text, "city"}},
                       {"created_date", {FieldType::Text, "first_name"}}};
}

// The frame as the identity builder reads it back, cleaned the way it always was.
DataFrame scrubbed_one_value_at_a_time(Connection& con, const FieldRegistry& registry) {
  return scrub_dataframe(detail::read_staged_dataframe(con, "raw"), &registry, PROPERTIES);
}

DataFrame scrubbed_inside_duckdb(Connection& con, const FieldRegistry& registry) {
  const detail::CleaningSelect select = detail::cleaning_select(con, "raw", registry, {"created_date"});
  return scrub_partly_cleaned_dataframe(detail::read_staged_query(con, select.sql), registry, PROPERTIES,
                                        select.cleaned_columns);
}

TEST(StagedCleaning, GivesWhatScrubbingTheFrameGivesValueForValue) {
  Connection con = io::connect_in_memory();
  // Several threads, and each vector of 2048 rows a task of its own, so that chunks are cleaned
  // concurrently even on a small table.
  con.execute("SET threads=4");
  con.execute("PRAGMA verify_parallelism");
  create_raw_table(con, 12'000);
  const FieldRegistry registry = messy_registry();

  const detail::CleaningSelect select = detail::cleaning_select(con, "raw", registry, {"created_date"});
  EXPECT_EQ(select.cleaned_columns, (std::vector<std::string>{"given", "family", "home", "work", "mobile",
                                                              "landline", "fax", "office", "flag", "seen_at",
                                                              "city_founded"}));

  const DataFrame expected = scrubbed_one_value_at_a_time(con, registry);
  const DataFrame actual = scrubbed_inside_duckdb(con, registry);
  ASSERT_EQ(actual.column_names(), expected.column_names());
  for (const auto& name : expected.column_names()) {
    const Column& want = expected.column(name);
    const Column& got = actual.column(name);
    ASSERT_EQ(got.type(), want.type()) << name;
    size_t differences = 0;
    for (size_t row = 0; row < want.size(); ++row) {
      if (got.at(row) != want.at(row) && differences++ < 3) {
        ADD_FAILURE() << name << " row " << row << ": " << to_display(got.at(row)) << " instead of "
                      << to_display(want.at(row));
      }
    }
    EXPECT_EQ(differences, 0u) << name;
  }
  EXPECT_EQ(actual, expected);

  // The fixture does reach the interesting outcomes.
  size_t formatted = 0;
  size_t no_email = 0;
  for (size_t row = 0; row < expected.num_rows(); ++row) {
    const auto phone = expected.column("phone").string_at(row);
    formatted += phone && phone->front() == '+' ? 1 : 0;
    no_email += expected.column("email").is_null(row) ? 1 : 0;
  }
  EXPECT_GT(formatted, 1000u);
  EXPECT_GT(no_email, 100u);

  // A later dataset on the same connection reuses the phone verdicts of the first where it can.
  con.execute("DROP TABLE raw");
  create_raw_table(con, 5'000, {"+1 (646) 555-0188", "646-555-0188", "+33 1 42 68 53 01", "646 555 0188 ext 9"});
  EXPECT_EQ(scrubbed_inside_duckdb(con, registry), scrubbed_one_value_at_a_time(con, registry));
}

TEST(StagedCleaning, RowIdColumnAndMissingColumns) {
  Connection con = io::connect_in_memory();
  // A column named rowid hides the row id that puts joined rows back in order.
  con.execute(
      "CREATE TABLE raw AS SELECT 3 - i AS rowid, (['a@x.com', 'A@X.com', NULL])[1 + i] AS mail, "
      "(['(212) 555-0123', 'N/A', '212-555-0123'])[1 + i] AS tel FROM range(3) t(i)");
  const FieldRegistry mail{{"mail", {FieldType::Email, "email"}}, {"tel", {FieldType::Phonenumber, "phone"}}};
  EXPECT_EQ(scrubbed_inside_duckdb(con, mail), scrubbed_one_value_at_a_time(con, mail));

  // A registered column the table lacks: nothing is cleaned in the database, and the scrubber
  // names the column as it always did.
  const FieldRegistry missing{{"mail", {FieldType::Email, "email"}}, {"phone", {FieldType::Phonenumber, "phone"}}};
  const detail::CleaningSelect select = detail::cleaning_select(con, "raw", missing, {});
  EXPECT_TRUE(select.cleaned_columns.empty());
  try {
    scrubbed_inside_duckdb(con, missing);
    FAIL() << "no AssertionError";
  } catch (const AssertionError& error) {
    EXPECT_STREQ(error.what(), "Missing columns to clean: {'phone'}");
  }
}

}  // namespace
}  // namespace velora::id_linker
