#include "velora/zuvo_compiler/io/sql_scan.hpp"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "velora/core/text.hpp"

namespace velora::zuvo_compiler::io {
namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first position at or after `at` that is not white space.
std::size_t skip_spaces(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// ---------------------------------------------------------------------------------------------
// Strings, quoted names and comments

// Characters that continue an identifier for DuckDB's scanner (so "x$$" is one name, and "E" in
// "namE'...'" is no string prefix).
bool continues_identifier(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '$' || byte >= 0x80;
}

bool starts_dollar_tag(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The position after the quoted text that opens at `open` ('...' or "..."; with backslash
// escapes, E'...'); the end of the text when it never closes.
std::size_t skip_quoted(std::string_view sql, std::size_t open, bool backslash_escapes) {
  const char quote = sql[open];
  for (std::size_t at = open + 1; at < sql.size(); ++at) {
    if (backslash_escapes && sql[at] == '\\') {
      ++at;
    } else if (sql[at] == quote) {
      if (at + 1 < sql.size() && sql[at + 1] == quote) {
        ++at;  // a doubled quote stands for the quote itself
      } else {
        return at + 1;
      }
    }
  }
  return sql.size();
}

// The position after the dollar-quoted string ($$...$$ or $tag$...$tag$) that opens at `open`,
// or `open` itself when the dollar opens none (a parameter such as $1).
std::size_t skip_dollar_quoted(std::string_view sql, std::size_t open) {
  std::size_t at = open + 1;
  if (at < sql.size() && starts_dollar_tag(sql[at])) {
    while (at < sql.size() && continues_identifier(sql[at]) && sql[at] != '$') ++at;
  }
  if (at >= sql.size() || sql[at] != '$') return open;
  const std::string_view delimiter = sql.substr(open, at - open + 1);
  const std::size_t close = sql.find(delimiter, at + 1);
  return close == std::string_view::npos ? sql.size() : close + delimiter.size();
}

// The position after the comment that opens at `open` ("--" or "/*").
std::size_t skip_comment(std::string_view sql, std::size_t open) {
  if (sql[open] == '-') {
    const std::size_t end = sql.find_first_of("\n\r", open);
    return end == std::string_view::npos ? sql.size() : end;
  }
  int depth = 0;
  for (std::size_t at = open; at + 1 < sql.size(); ++at) {
    if (sql[at] == '/' && sql[at + 1] == '*') {
      ++depth;
      ++at;
    } else if (sql[at] == '*' && sql[at + 1] == '/') {
      ++at;
      if (--depth == 0) return at + 1;
    }
  }
  return sql.size();
}

// ---------------------------------------------------------------------------------------------
// Words that are syntax by their place

// For each word run of a masked expression, whether it is one of:
//   - the unit after an INTERVAL value (INTERVAL 30 DAY, INTERVAL '3' months, INTERVAL (n) decade);
//   - the date part of EXTRACT(<part> FROM ...);
//   - a word of AT TIME ZONE, WITH TIME ZONE or WITHOUT TIME ZONE;
//   - a word of a multi-word type name (TIMESTAMP WITH TIME ZONE, DOUBLE PRECISION, CHARACTER
//     VARYING) or of SIMILAR TO;
//   - the table after a query's FROM (not EXTRACT's or IS DISTINCT FROM's) or after JOIN.
// Letter case does not matter.
class SyntaxWords {
 public:
  SyntaxWords(std::string_view masked, const std::vector<WordRun>& runs)
      : masked_(masked), runs_(runs), groups_(parenthesis_groups()) {}

  std::string word(std::size_t r) const {
    return text::ascii_lower(masked_.substr(runs_[r].begin, runs_[r].end - runs_[r].begin));
  }

  // The run that starts exactly at `at`, searched from run `from` on; NONE when no run does.
  std::size_t run_at(std::size_t at, std::size_t from) const {
    for (std::size_t r = from; r < runs_.size() && runs_[r].begin <= at; ++r) {
      if (runs_[r].begin == at) return r;
    }
    return NONE;
  }

  // The run right after run `r`, with only white space between; NONE otherwise.
  std::size_t next_word(std::size_t r) const { return run_at(skip_spaces(masked_, runs_[r].end), r + 1); }

  bool next_is(std::size_t r, std::size_t& next, const char* expected) const {
    next = next_word(r);
    return next != NONE && word(next) == expected;
  }

  // Where the value after INTERVAL ends: past an integer, a parenthesised expression or a
  // literal (whose blanked characters are white space); NONE when the parentheses never close.
  std::size_t interval_value_end(std::size_t r) const {
    std::size_t at = skip_spaces(masked_, runs_[r].end);
    if (at >= masked_.size()) return NONE;
    if (masked_[at] == '\'') return at + 1;
    if (masked_[at] == '(') {
      int depth = 0;
      for (; at < masked_.size(); ++at) {
        if (masked_[at] == '(') ++depth;
        if (masked_[at] == ')' && --depth == 0) return at + 1;
      }
      return NONE;
    }
    const std::size_t number = run_at(at, r + 1);
    if (number != NONE && is_digit(masked_[at])) return runs_[number].end;
    return at;  // a blanked literal: the unit, if any, comes next
  }

  // Whether the FROM at run `r` is a query's: a SELECT stands before it in the same parentheses,
  // or it opens them (DuckDB's FROM-first form). The FROM of EXTRACT, SUBSTRING or TRIM is not,
  // nor that of IS DISTINCT FROM (checked by the caller).
  bool opens_table_list(std::size_t r) const {
    bool first = true;
    for (std::size_t p = 0; p < r; ++p) {
      if (groups_[p] != groups_[r]) continue;
      first = false;
      if (word(p) == "select") return true;
    }
    return first;
  }

  void mark(std::vector<bool>& syntax) const {
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      const std::string lowered = word(r);
      std::size_t next = NONE;
      if (lowered == "join" || (lowered == "from" && opens_table_list(r) && (r == 0 || word(r - 1) != "distinct"))) {
        // The table a query reads.
        next = next_word(r);
        if (next != NONE) syntax[next] = true;
      } else if (lowered == "similar") {
        if (next_is(r, next, "to")) syntax[r] = syntax[next] = true;
      } else if (lowered == "double") {
        if (next_is(r, next, "precision")) syntax[r] = syntax[next] = true;
      } else if (lowered == "character" || lowered == "char") {
        if (next_is(r, next, "varying")) syntax[r] = syntax[next] = true;
      } else if ((lowered == "timestamp" || lowered == "time") &&
                 (next_is(r, next, "with") || next_is(r, next, "without"))) {
        // The head of TIMESTAMP WITH TIME ZONE; the zone words are marked below.
        std::size_t time = NONE;
        std::size_t zone = NONE;
        if (next_is(next, time, "time") && next_is(time, zone, "zone")) syntax[r] = true;
      }
      if (lowered == "interval") {
        const std::size_t end = interval_value_end(r);
        if (end == NONE) continue;
        const std::size_t unit = run_at(skip_spaces(masked_, end), r + 1);
        if (unit != NONE) syntax[unit] = true;
      } else if (lowered == "extract") {
        const std::size_t open = skip_spaces(masked_, runs_[r].end);
        if (open >= masked_.size() || masked_[open] != '(') continue;
        const std::size_t part = run_at(skip_spaces(masked_, open + 1), r + 1);
        std::size_t from = NONE;
        if (part != NONE && next_is(part, from, "from")) syntax[part] = true;
      } else if (lowered == "at" || lowered == "with" || lowered == "without") {
        std::size_t zone = NONE;
        if (next_is(r, next, "time") && next_is(next, zone, "zone")) {
          syntax[r] = syntax[next] = syntax[zone] = true;
        }
      }
    }
  }

 private:
  // For each run, which parentheses it stands in: 0 outside any, then a new number for each "(".
  // Parentheses inside double-quoted names do not count (literals are blanked already).
  std::vector<std::size_t> parenthesis_groups() const {
    std::vector<std::size_t> groups(runs_.size(), 0);
    std::vector<std::size_t> open = {0};
    std::size_t opened = 0;
    bool quoted = false;
    std::size_t r = 0;
    for (std::size_t at = 0; at < masked_.size() && r < runs_.size(); ++at) {
      while (r < runs_.size() && runs_[r].begin == at) groups[r++] = open.back();
      const char c = masked_[at];
      if (c == '"') quoted = !quoted;
      if (quoted) continue;
      if (c == '(') open.push_back(++opened);
      if (c == ')' && open.size() > 1) open.pop_back();
    }
    return groups;
  }

  std::string_view masked_;
  const std::vector<WordRun>& runs_;
  std::vector<std::size_t> groups_;
};

std::vector<bool> positional_syntax_words(std::string_view masked, const std::vector<WordRun>& runs) {
  std::vector<bool> syntax(runs.size(), false);
  SyntaxWords(masked, runs).mark(syntax);
  return syntax;
}

// ---------------------------------------------------------------------------------------------
// Names an expression binds itself

// The position of the first character before `at` that is not white space; NONE when there is none.
std::size_t previous_non_space(std::string_view text, std::size_t at) {
  while (at > 0) {
    if (!is_space(text[--at])) return at;
  }
  return NONE;
}

// The identifiers of a comma-separated list of bare names ("a, b"), lower-cased; empty when the
// text is anything else.
std::vector<std::string> name_list(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string name(text::strip(text.substr(start, comma - start)));
    if (!is_ascii_identifier(name)) return {};
    names.push_back(text::ascii_lower(name));
    start = comma + 1;
  }
  return names;
}

// The names an expression declares for its own use, which name no column of what it reads:
// lambda parameters ("x -> x + 1", "(a, b) -> a + b", "lambda x, y: x + y"; an arrow followed by a
// string or a number is the JSON operator instead), the column names of an alias ("AS t(v)") and
// the alias of a table a subquery reads ("FROM metrics m"). Lower-cased. `masked` is the
// expression with strings and comments blanked (mask_for_scan).
std::set<std::string> declared_names(std::string_view masked, const std::vector<WordRun>& runs) {
  std::set<std::string> names;
  const auto add = [&names](const std::vector<std::string>& found) { names.insert(found.begin(), found.end()); };
  for (std::size_t at = masked.find("->"); at != std::string_view::npos; at = masked.find("->", at + 2)) {
    const std::size_t next = skip_spaces(masked, at + 2);
    if (next < masked.size() && (masked[next] == '>' || masked[next] == '\'' || is_digit(masked[next]))) continue;
    const std::size_t before = previous_non_space(masked, at);
    if (before == NONE) continue;
    if (masked[before] == ')') {
      const std::size_t open = masked.rfind('(', before);
      if (open != std::string_view::npos) add(name_list(masked.substr(open + 1, before - open - 1)));
    } else {
      std::size_t start = before + 1;
      while (start > 0 && continues_identifier(masked[start - 1])) --start;
      add(name_list(masked.substr(start, before + 1 - start)));
    }
  }
  const auto word = [&](std::size_t r) {
    return text::ascii_lower(masked.substr(runs[r].begin, runs[r].end - runs[r].begin));
  };
  SyntaxWords syntax(masked, runs);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::string lowered = word(r);
    if (lowered == "lambda") {
      const std::size_t colon = masked.find(':', runs[r].end);
      const std::vector<std::string> parameters =
          colon == std::string_view::npos ? std::vector<std::string>{}
                                          : name_list(masked.substr(runs[r].end, colon - runs[r].end));
      // "lambda" is then the keyword of the lambda itself.
      if (!parameters.empty()) add({"lambda"});
      add(parameters);
    } else if (lowered == "as") {
      // AS t(v, w): the names in the parentheses after the alias.
      const std::size_t alias = syntax.next_word(r);
      if (alias == NONE) continue;
      const std::size_t open = skip_spaces(masked, runs[alias].end);
      if (open >= masked.size() || masked[open] != '(') continue;
      const std::size_t close = masked.find(')', open);
      if (close != std::string_view::npos) add(name_list(masked.substr(open + 1, close - open - 1)));
    } else if (lowered == "join" ||
               (lowered == "from" && syntax.opens_table_list(r) && (r == 0 || word(r - 1) != "distinct"))) {
      // FROM <table> <alias>: the word right after the table a query reads.
      const std::size_t table = syntax.next_word(r);
      const std::size_t alias = table == NONE ? NONE : syntax.next_word(table);
      if (alias == NONE) continue;
      const std::size_t after = skip_spaces(masked, runs[alias].end);
      if (after >= masked.size() || (masked[after] != '(' && masked[after] != '.')) add({word(alias)});
    }
  }
  return names;
}

// Whether each word run is the field of a struct read from a value in brackets ("{...}.r",
// "f(x).r", "items[1].price"): a name after a dot that follows a closing bracket.
std::vector<bool> struct_fields(std::string_view masked, const std::vector<WordRun>& runs) {
  std::vector<bool> fields(runs.size(), false);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::size_t dot = previous_non_space(masked, runs[r].begin);
    if (dot == NONE || masked[dot] != '.') continue;
    const std::size_t value = previous_non_space(masked, dot);
    fields[r] = value != NONE && (masked[value] == ')' || masked[value] == ']' || masked[value] == '}');
  }
  return fields;
}

// ---------------------------------------------------------------------------------------------
// Column scan

// Words that continue a multi-word type name after AS or "::" (DOUBLE PRECISION, CHARACTER
// VARYING, BIT VARYING, TIMESTAMP WITH TIME ZONE).
const std::set<std::string, std::less<>> TYPE_NAME_CONTINUATIONS = {"precision", "varying", "with",
                                                                    "without", "time", "zone"};

}  // namespace

std::vector<SqlByte> classify_sql(std::string_view sql) {
  std::vector<SqlByte> kinds(sql.size(), SqlByte::Code);
  auto mark = [&kinds](std::size_t begin, std::size_t end, SqlByte kind) {
    for (std::size_t at = begin; at < end; ++at) kinds[at] = kind;
  };
  for (std::size_t at = 0; at < sql.size();) {
    const char c = sql[at];
    const bool token_start = at == 0 || !continues_identifier(sql[at - 1]);
    std::size_t end = at;
    SqlByte kind = SqlByte::Literal;
    if (c == '\'') {
      const bool escapes = at > 0 && (sql[at - 1] == 'e' || sql[at - 1] == 'E') &&
                           (at == 1 || !continues_identifier(sql[at - 2]));
      end = skip_quoted(sql, at, escapes);
    } else if (c == '$' && token_start) {
      end = skip_dollar_quoted(sql, at);
    } else if (c == '"') {
      end = skip_quoted(sql, at, false);
      kind = SqlByte::QuotedName;
    } else if ((c == '-' || c == '/') && at + 1 < sql.size() && sql[at + 1] == (c == '-' ? '-' : '*')) {
      end = skip_comment(sql, at);
      kind = SqlByte::Comment;
    }
    if (end == at) {
      ++at;
      continue;
    }
    mark(at, end, kind);
    if (kind == SqlByte::Literal) kinds[at] = SqlByte::LiteralOpening;
    at = end;
  }
  return kinds;
}

std::string mask_for_scan(std::string_view sql) {
  const std::vector<SqlByte> kinds = classify_sql(sql);
  std::string masked(sql);
  for (std::size_t at = 0; at < masked.size(); ++at) {
    if (kinds[at] == SqlByte::LiteralOpening) {
      masked[at] = '\'';
    } else if (kinds[at] == SqlByte::Literal || kinds[at] == SqlByte::Comment ||
               (kinds[at] == SqlByte::QuotedName && masked[at] == '\'')) {
      masked[at] = ' ';
    }
  }
  return masked;
}

std::string mask_single_quoted_literals(std::string_view sql) {
  std::string result;
  result.reserve(sql.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sql.data());
  const auto length = static_cast<std::int32_t>(sql.size());
  std::int32_t i = 0;
  bool inside = false;
  while (i < length) {
    const char c = sql[static_cast<std::size_t>(i)];
    if (!inside) {
      result.push_back(c == '\'' ? ' ' : c);
      inside = c == '\'';
      ++i;
      continue;
    }
    if (c == '\'') {
      result.push_back(' ');
      if (i + 1 < length && sql[static_cast<std::size_t>(i) + 1] == '\'') {
        i += 2;  // a doubled quote stands for one quote character
      } else {
        inside = false;
        ++i;
      }
      continue;
    }
    // One space per character of the literal's value, however many bytes it takes.
    UChar32 code_point;
    U8_NEXT(bytes, i, length, code_point);
    (void)code_point;
    result.push_back(' ');
  }
  return result;
}

std::vector<std::string> column_words(std::string_view sql, const ColumnScanRules& rules) {
  const std::string masked = mask_for_scan(sql);
  const std::vector<WordRun> runs = word_runs(masked);
  const std::vector<bool> syntax = positional_syntax_words(masked, runs);
  const std::set<std::string> declared = declared_names(masked, runs);
  const std::vector<bool> fields = struct_fields(masked, runs);
  const auto word_at = [&masked, &runs](std::size_t r) {
    return std::string_view(masked).substr(runs[r].begin, runs[r].end - runs[r].begin);
  };
  std::vector<std::string> words;
  bool previous_was_type = false;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::string_view word = word_at(r);
    const std::string lowered = text::ascii_lower(word);

    // The type after "::" or AS (or the alias after AS), and the words that continue its name.
    std::size_t before = runs[r].begin;
    while (before > 0 && is_space(masked[before - 1])) --before;
    const bool follows_previous_word = r > 0 && runs[r - 1].end == before;
    const bool after_cast_marker = (before >= 2 && masked[before - 1] == ':' && masked[before - 2] == ':') ||
                                   (follows_previous_word && text::ascii_lower(word_at(r - 1)) == "as");
    previous_was_type = after_cast_marker ||
                        (previous_was_type && follows_previous_word && TYPE_NAME_CONTINUATIONS.count(lowered) > 0);
    if (previous_was_type) continue;

    if (!is_ascii_identifier(word) || rules.keywords->count(lowered) > 0 || syntax[r] || fields[r] ||
        declared.count(lowered) > 0) {
      continue;
    }
    // A function before "(", a qualifier before ".", a type or keyword before a string.
    const std::size_t next = skip_spaces(masked, runs[r].end);
    const char following = next < masked.size() ? masked[next] : ' ';
    if (following == '(' && (rules.call_after_blanks || next == runs[r].end)) continue;
    if (following == '.' && rules.skip_qualifiers) continue;
    if (following == '\'') continue;
    words.emplace_back(word);
  }
  return words;
}

// ---------------------------------------------------------------------------------------------
// Words

bool is_alpha(char32_t code_point) { return u_isalpha(static_cast<UChar32>(code_point)) != 0; }

bool is_alnum(char32_t code_point) {
  const auto c = static_cast<UChar32>(code_point);
  return u_isalpha(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::vector<WordRun> word_runs(std::string_view text) {
  std::vector<WordRun> runs;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t position = 0;
  bool in_word = false;
  std::size_t start = 0;
  while (position < length) {
    const std::int32_t here = position;
    UChar32 code_point;
    if (bytes[position] < 0x80) {
      code_point = bytes[position++];
    } else {
      U8_NEXT(bytes, position, length, code_point);
    }
    const bool word = code_point == '_' ||
                      (code_point >= 0 && is_alnum(static_cast<char32_t>(code_point)));
    if (word && !in_word) {
      start = static_cast<std::size_t>(here);
      in_word = true;
    } else if (!word && in_word) {
      runs.push_back({start, static_cast<std::size_t>(here)});
      in_word = false;
    }
  }
  if (in_word) runs.push_back({start, text.size()});
  return runs;
}

bool is_ascii_identifier(std::string_view word) {
  if (word.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(word.front())) return false;
  for (char c : word) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}


std::vector<std::string> reference_words(std::string_view sql) {
  const std::string masked = mask_for_scan(sql);
  const std::vector<WordRun> runs = word_runs(masked);
  const std::set<std::string> declared = declared_names(masked, runs);
  const std::vector<bool> fields = struct_fields(masked, runs);
  std::vector<std::string> names;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::string_view word = std::string_view(masked).substr(runs[r].begin, runs[r].end - runs[r].begin);
    if (!is_ascii_identifier(word) || fields[r]) continue;
    std::string lowered = text::ascii_lower(word);
    if (declared.count(lowered) == 0) names.push_back(std::move(lowered));
  }
  return names;
}

std::vector<std::string> identifier_words(std::string_view text) {
  std::vector<std::string> names;
  for (const WordRun& run : word_runs(text)) {
    const std::string_view word(text.data() + run.begin, run.end - run.begin);
    if (!is_ascii_identifier(word)) continue;
    names.push_back(text::ascii_lower(word));
  }
  return names;
}

}  // namespace velora::zuvo_compiler::io
