/*
 * Quotes SQL names and literals through one shared loop; empty text yields just the two quotes.
 */
#include "velora/core/sql_text.hpp"

namespace velora::sql {

namespace {
std::string wrap(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (char c : text) {
    // With a single quote as `quote`, O'Brien becomes 'O''Brien'.
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}
}  // namespace

std::string quote_identifier(std::string_view name) { return wrap(name, '"'); }
std::string quote_literal(std::string_view text) { return wrap(text, '\''); }

}  // namespace velora::sql
