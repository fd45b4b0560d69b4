#include "velora/zuvo_compiler/io/sql_scan.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include <unicode/utf8.h>

namespace velora::zuvo_compiler::io::detail {
namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Scan {
 public:
  Scan(std::string_view masked, const std::vector<WordRun>& runs) : masked_(masked), runs_(runs) {}

  std::string word(std::size_t r) const {
    return ascii_lower(masked_.substr(runs_[r].begin, runs_[r].end - runs_[r].begin));
  }

  std::size_t skip_spaces(std::size_t at) const {
    while (at < masked_.size() && is_space(masked_[at])) ++at;
    return at;
  }

  // The run that starts exactly at `at`, searched from run `from` on; NONE when no run does.
  std::size_t run_at(std::size_t at, std::size_t from) const {
    for (std::size_t r = from; r < runs_.size() && runs_[r].begin <= at; ++r) {
      if (runs_[r].begin == at) return r;
    }
    return NONE;
  }

  // The run right after run `r`, with only white space between; NONE otherwise.
  std::size_t next_word(std::size_t r) const { return run_at(skip_spaces(runs_[r].end), r + 1); }

  bool next_is(std::size_t r, std::size_t& next, const char* expected) const {
    next = next_word(r);
    return next != NONE && word(next) == expected;
  }

  // Where the value after INTERVAL ends: past an integer, a parenthesised expression or a
  // literal (whose blanked characters are white space); NONE when the parentheses never close.
  std::size_t interval_value_end(std::size_t r) const {
    std::size_t at = skip_spaces(runs_[r].end);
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

  void mark(std::vector<bool>& syntax) const {
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      const std::string lowered = word(r);
      std::size_t next = NONE;
      if (lowered == "interval") {
        const std::size_t end = interval_value_end(r);
        if (end == NONE) continue;
        const std::size_t unit = run_at(skip_spaces(end), r + 1);
        if (unit != NONE) syntax[unit] = true;
      } else if (lowered == "extract") {
        const std::size_t open = skip_spaces(runs_[r].end);
        if (open >= masked_.size() || masked_[open] != '(') continue;
        const std::size_t part = run_at(skip_spaces(open + 1), r + 1);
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
  std::string_view masked_;
  const std::vector<WordRun>& runs_;
};

}  // namespace

std::string mask_literals(std::string_view sql, bool keep_openings) {
  std::string result;
  result.reserve(sql.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sql.data());
  const auto length = static_cast<std::int32_t>(sql.size());
  std::int32_t i = 0;
  bool inside = false;
  while (i < length) {
    const char c = sql[static_cast<std::size_t>(i)];
    if (!inside) {
      if (c == '\'') {
        result.push_back(keep_openings ? '\'' : ' ');
        inside = true;
        ++i;
      } else {
        result.push_back(c);
        ++i;
      }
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

std::vector<bool> positional_syntax_words(std::string_view masked, const std::vector<WordRun>& runs) {
  std::vector<bool> syntax(runs.size(), false);
  Scan(masked, runs).mark(syntax);
  return syntax;
}

}  // namespace velora::zuvo_compiler::io::detail
