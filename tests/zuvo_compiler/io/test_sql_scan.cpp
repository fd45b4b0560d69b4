// The lexical reading of configured SQL: what each byte is to DuckDB's scanner, the masks the
// column scans read, and the column scan itself, under the segment builder's rules and, through
// extract_column_names_from_sql, under the configuration reader's.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velora/zuvo_compiler/io/config_reader.hpp"
#include "velora/zuvo_compiler/io/config_reader_internal.hpp"
#include "velora/zuvo_compiler/io/sql_scan.hpp"

namespace velora::zuvo_compiler::io {
namespace {

using Strings = std::vector<std::string>;

// One letter per byte: c code, o a string's opening, l the rest of a string, n a quoted name,
// m a comment.
std::string byte_kinds(std::string_view sql) {
  std::string letters;
  for (const SqlByte kind : classify_sql(sql)) {
    switch (kind) {
      case SqlByte::Code: letters += 'c'; break;
      case SqlByte::LiteralOpening: letters += 'o'; break;
      case SqlByte::Literal: letters += 'l'; break;
      case SqlByte::QuotedName: letters += 'n'; break;
      case SqlByte::Comment: letters += 'm'; break;
    }
  }
  return letters;
}

TEST(ClassifySql, ReadsStringsNamesAndCommentsAsDuckDBDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a'b''c'd", "colllllc"},
      {"\"a\"\"b\"+1", "nnnnnncc"},
      // E'..' takes backslash escapes; a plain string, and an "e" that ends a name, do not.
      {"E'\\''x", "colllc"},
      {"e'\\'+1", "collll"},
      {"xe'\\'+1", "ccollcc"},
      {"$$x$$y", "ollllc"},
      {"$t$a$t$", "ollllll"},
      {"$1 + x$$y$$", "ccccccccccc"},  // a parameter, and dollars inside a name
      {"a -- b\nc", "ccmmmmcc"},
      {"/* /* */ x */y", "mmmmmmmmmmmmmc"},
      {"a - -b /", "cccccccc"},
      {"'open", "ollll"},
      {"\"open", "nnnnn"},
      {"/* open", "mmmmmmm"},
      {"x; y", "cccc"},
  };
  for (const auto& [sql, kinds] : cases) EXPECT_EQ(byte_kinds(sql), kinds) << sql;
}

TEST(MaskForScan, KeepsEachStringsOpeningAndBlanksTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x = 'it''s' AND y", "x = '       AND y"},
      {"\"o'k\" + $$a$$ -- note", "\"o k\" + '" + std::string(12, ' ')},
      {"f(E'\\'') /* 'x' */", "f(E'   ) " + std::string(9, ' ')},
  };
  for (const auto& [sql, masked] : cases) EXPECT_EQ(mask_for_scan(sql), masked) << sql;
}

// The rules that set the two scans apart: the segment builder takes only "name(" for a call and
// a qualifier for a column; the configuration reader takes "name (" for a call too and a
// qualifier for a table. Everything else they read alike.
TEST(ColumnWords, CallsAndQualifiersFollowTheRulesAndTheRestIsShared) {
  const std::set<std::string, std::less<>> keywords = {"sum", "as", "and", "interval"};
  const ColumnScanRules reader{&keywords, true, true};
  const ColumnScanRules segments{&keywords, false, false};
  struct Case {
    const char* sql;
    Strings reader, segments;
  };
  const Case cases[] = {
      {"f (x) + g(y)", {"x", "y"}, {"f", "x", "y"}},
      {"t.amount + t . fee", {"amount", "fee"}, {"t", "amount", "t", "fee"}},
      // Repeats and letter case are kept; the callers decide what to make of them.
      {"a + A + a", {"a", "A", "a"}, {"a", "A", "a"}},
      {"SUM(a) + Sum (b)", {"a", "b"}, {"a", "b"}},
      // Types after AS or "::", with the words that continue their names, and typed literals.
      {"CAST(a AS BIT VARYING) + b::DOUBLE PRECISION + c::TIMESTAMP WITH TIME ZONE", {"a", "b", "c"}, {"a", "b", "c"}},
      {"DATE '2024-01-01' < d AND INTERVAL 3 DAY > e", {"d", "e"}, {"d", "e"}},
      // Strings and comments hide their words; a quote in a quoted name hides nothing.
      {"\"it's\" + q -- r", {"it", "s", "q"}, {"it", "s", "q"}},
      {"caf\xc3\xa9 + z + 1e5", {"z"}, {"z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(column_words(c.sql, reader), c.reader);
    EXPECT_EQ(column_words(c.sql, segments), c.segments);
  }
}

TEST(MaskStringLiterals, BlanksEachLiteralCharacterAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"SUM(amount)", "SUM(amount)"},
      // 'it''s done' is twelve characters and becomes eleven spaces.
      {"CASE WHEN status = 'it''s done' THEN 1 END", "CASE WHEN status =             THEN 1 END"},
      {"'unterminated + amount", "                      "},
      {"x = 'caf\xc3\xa9'", "x =       "},  // characters, not bytes
      {"\"it's\" + y", "\"it       "},     // a quote in a quoted name opens a literal too
  };
  for (const auto& [sql, masked] : cases) EXPECT_EQ(_mask_string_literals(sql), masked) << sql;
}

TEST(ExtractColumnNames, FindsColumnsButNotKeywordsFunctionsTypesOrQualifiers) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"SUM(amount) / NULLIF(COUNT(DISTINCT order_id), 0)", {"amount", "order_id"}},
      {"CASE WHEN status = 'it''s done' THEN 1 ELSE 0 END", {"status"}},
      {"COUNT(*)", {}},
      {"", {}},
      {"'unterminated + amount", {}},
      {"ROUND(SUM(amount), 2)", {"amount"}},
      {"ROUND(SUM(price * qty), 2)", {"price", "qty"}},
      {"DATE_TRUNC('month', d)", {"d"}},
      {"DATE_TRUNC('month', created_at)", {"created_at"}},
      {"ABS(x)", {"x"}},
      {"abs (x)", {"x"}},
      {"CAST(amount AS DECIMAL(10,2))", {"amount"}},
      {"CAST(qty AS INTEGER) + TRY_CAST(fee AS DOUBLE)", {"qty", "fee"}},
      {"amount::BIGINT + flag::BOOLEAN + code::VARCHAR", {"amount", "flag", "code"}},
      {"MAX(order_date) - DATE '2024-01-01'", {"order_date"}},
      {"SUM(CASE WHEN channel LIKE 'web%' AND qty BETWEEN 1 AND 5 THEN qty END)", {"channel", "qty"}},
      {"COUNT(*) FILTER (WHERE status IN ('a', 'b'))", {"status"}},
      {"t.amount + t.fee", {"amount", "fee"}},
      {"x2 + 1st_value", {"x2"}},
      {"amount + Amount + amount", {"amount", "Amount"}},
      {"SUM(caf\xc3\xa9_total)", {}},
      {"SUM(caf\xc3\xa9_total) + tip", {"tip"}},
  };
  for (const auto& [sql, names] : cases) EXPECT_EQ(extract_column_names_from_sql(sql), names) << sql;
}

// Interval units, EXTRACT's date part and the words of AT TIME ZONE and WITH TIME ZONE are SQL by
// their place; taken for columns they would make a fact source fail its expected-column check.
TEST(ExtractColumnNames, TakesNoIntervalUnitDatePartOrTimeZoneWordForAColumn) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"SUM(CASE WHEN order_date >= CURRENT_DATE - INTERVAL 30 DAY THEN amount END)", {"order_date", "amount"}},
      {"SUM(amount) FILTER (WHERE order_date > now() - INTERVAL '3' months)", {"amount", "order_date"}},
      {"MAX(order_date + INTERVAL (grace_days * 2) decade)", {"order_date", "grace_days"}},
      {"MAX(order_date) - INTERVAL '1 day'", {"order_date"}},
      {"COUNT(*) FILTER (WHERE EXTRACT(year FROM order_date) = 2024)", {"order_date"}},
      {"MAX(extract ( dayofweek from ts ))", {"ts"}},
      {"MAX(ts AT TIME ZONE 'UTC')", {"ts"}},
      {"MAX(CAST(ts AS TIMESTAMP WITH TIME ZONE))", {"ts"}},
      {"MAX(ts::TIMESTAMP WITHOUT TIME ZONE)", {"ts"}},
      // The same words in other places are columns.
      {"SUM(day) + MAX(zone) + COUNT(at) + MIN(decade)", {"day", "zone", "at", "decade"}},
      {"MAX(with_time) + SUM(time_zone)", {"with_time", "time_zone"}},
  };
  for (const auto& [sql, names] : cases) EXPECT_EQ(extract_column_names_from_sql(sql), names) << sql;
}

// Valid measures whose syntax words are no columns either: typed literals of multi-word types,
// SIMILAR TO, and the tables a subquery reads.
TEST(ExtractColumnNames, TakesNoMultiWordTypeSimilarToOrSubqueryTableForAColumn) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"COUNT(*) FILTER (WHERE order_ts >= TIMESTAMP WITH TIME ZONE '2024-01-01 00:00:00+00')", {"order_ts"}},
      {"COUNT(*) FILTER (WHERE ts::TIME > TIME WITHOUT TIME ZONE '10:00' AND qty > DOUBLE PRECISION '1.5')",
       {"ts", "qty"}},
      {"MAX(CAST(code AS CHARACTER VARYING))", {"code"}},
      {"COUNT(*) FILTER (WHERE status SIMILAR TO 'pa(id|yed)')", {"status"}},
      {"SUM(amount) FILTER (WHERE amount > (SELECT avg(amount) FROM orders))", {"amount"}},
      {"COUNT(*) FILTER (WHERE sku IN (SELECT sku FROM products JOIN stock USING (sku)))", {"sku"}},
  };
  for (const auto& [sql, names] : cases) EXPECT_EQ(extract_column_names_from_sql(sql), names) << sql;
}

// Names an expression declares for itself name no column of what it reads: lambda parameters,
// the alias of a table a subquery reads and the column names of an alias; nor does the field of a
// struct read from a value in brackets. The left side of the JSON arrow is a column.
TEST(ExtractColumnNames, TakesNoLambdaParameterAliasOrStructFieldForAColumn) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"list_sum(list_transform(list(amount), a -> a * 2))", {"amount"}},
      {"list_reduce(list(amount), (acc, x) -> acc + x)", {"amount"}},
      {"list_sum(list_transform(list(amount), lambda v: v * fee))", {"amount", "fee"}},
      {"COUNT(*) FILTER (WHERE sku IN (SELECT p.code FROM products p))", {"sku", "code"}},
      {"COUNT(*) FILTER (WHERE sku IN (SELECT v FROM (VALUES ('a')) AS t(v)))", {"sku"}},
      {"MAX({'r': amount}.r) + MAX(items[1].price) + MAX(f(x).y)", {"amount", "items", "x"}},
      {"COUNT(payload -> '$.id') + COUNT(doc->>'name') + COUNT(arr -> 0)", {"payload", "doc", "arr"}},
  };
  for (const auto& [sql, names] : cases) EXPECT_EQ(extract_column_names_from_sql(sql), names) << sql;
}

// Comments, quoted names and DuckDB's other string forms are read as DuckDB reads them, so a
// quote inside a comment or a name cannot hide the rest of the expression from the scan, and the
// words of a comment are not demanded as columns.
TEST(ExtractColumnNames, ReadsCommentsAndQuotingAsDuckDBDoes) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"SUM(amount) -- total spend", {"amount"}},
      {"SUM(amount) /* it's the 'net' */ + SUM(fee)", {"amount", "fee"}},
      {"SUM(amount) /* outer /* inner */ still a comment */ + SUM(fee)", {"amount", "fee"}},
      {"SUM(\"it's\") + SUM(tip)", {"it", "s", "tip"}},
      {"MAX(E'\\'' || note)", {"note"}},
      {"COUNT($$it's$$ || code) + COUNT($t$ x $t$ || qty)", {"code", "qty"}},
  };
  for (const auto& [sql, names] : cases) EXPECT_EQ(extract_column_names_from_sql(sql), names) << sql;
}

}  // namespace
}  // namespace velora::zuvo_compiler::io
