/*
 * Converts name parts between written and stored form, with is_plain_name_part as the shared test
 * for text that needs no quotes. written_name_part runs its input through stored_name_part to see
 * whether it would survive unquoted.
 */
#include "velora/snowflake/object_name.hpp"

#include "velora/core/sql_text.hpp"

namespace velora::snowflake {

bool is_plain_name_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!plain) return false;
  }
  return true;
}

std::string stored_name_part(std::string_view part) {
  if (part.size() >= 2 && part.front() == '"' && part.back() == '"') {
    std::string stored;
    for (size_t i = 1; i + 1 < part.size(); ++i) {
      stored += part[i];
      // The i + 2 bound keeps the closing quote from being taken as half of a pair: "a""b" gives
      // a"b.
      if (part[i] == '"' && i + 2 < part.size() && part[i + 1] == '"') ++i;
    }
    return stored;
  }
  std::string stored(part);
  if (!is_plain_name_part(part)) return stored;
  for (char& c : stored) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return stored;
}

std::string written_name_part(std::string_view stored) {
  // The plain check must come first, since it rejects empty text, on which front() is undefined.
  // Orders folds to ORDERS, so it is quoted.
  const bool unquoted = is_plain_name_part(stored) && !(stored.front() >= '0' && stored.front() <= '9') &&
                        stored_name_part(stored) == stored;
  return unquoted ? std::string(stored) : sql::quote_identifier(stored);
}

std::string quote_object_name(std::string_view name) {
  std::string out;
  size_t start = 0;
  // An empty name still makes one pass and yields one quoted empty part.
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    out += is_plain_name_part(part) ? std::string(part) : sql::quote_identifier(part);
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace velora::snowflake
