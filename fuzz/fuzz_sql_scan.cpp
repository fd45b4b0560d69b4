// The lexical SQL scan on arbitrary text: the classification of every byte, the masks the column
// scans read, and the column scan under the configuration reader's and the segment builder's
// rules.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "velora/zuvo_compiler/io/config_reader.hpp"
#include "velora/zuvo_compiler/io/config_reader_internal.hpp"
#include "velora/zuvo_compiler/io/sql_scan.hpp"

namespace {

namespace io = velora::zuvo_compiler::io;

bool is_identifier(std::string_view word) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (word.empty() || !letter(word.front())) return false;
  for (char c : word) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

void require_words_of(std::string_view sql, const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    VELORA_FUZZ_REQUIRE(is_identifier(word));
    VELORA_FUZZ_REQUIRE(sql.find(word) != std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql = velora::fuzz::as_text(data, size);

  const std::string masked = io::_mask_string_literals(sql);
  // Every quote belongs to a literal and is blanked; a literal's characters shrink to one byte
  // each, and text without quotes passes unchanged.
  VELORA_FUZZ_REQUIRE(masked.find('\'') == std::string::npos);
  VELORA_FUZZ_REQUIRE(masked.size() <= sql.size());
  if (sql.find('\'') == std::string_view::npos) VELORA_FUZZ_REQUIRE(masked == sql);

  // The scan's view keeps every byte in place and code as it is written.
  const std::vector<io::SqlByte> kinds = io::classify_sql(sql);
  const std::string scanned = io::mask_for_scan(sql);
  VELORA_FUZZ_REQUIRE(kinds.size() == sql.size() && scanned.size() == sql.size());
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (kinds[i] == io::SqlByte::Code) VELORA_FUZZ_REQUIRE(scanned[i] == sql[i]);
  }

  const std::vector<std::string> names = io::extract_column_names_from_sql(sql);
  require_words_of(sql, names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) VELORA_FUZZ_REQUIRE(names[j] != names[i]);
  }

  // Under one word list, the stricter rules keep a subsequence of what the looser ones keep.
  static const std::set<std::string, std::less<>> KEYWORDS = {"sum", "count", "case", "when", "then", "end"};
  const std::vector<std::string> strict = io::column_words(sql, {&KEYWORDS, true, true});
  const std::vector<std::string> loose = io::column_words(sql, {&KEYWORDS, false, false});
  require_words_of(sql, loose);
  std::size_t matched = 0;
  for (const std::string& word : loose) {
    if (matched < strict.size() && strict[matched] == word) ++matched;
  }
  VELORA_FUZZ_REQUIRE(matched == strict.size());
  return 0;
}
