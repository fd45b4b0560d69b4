/*
 * Joins the counts, the column and the examples into one warning sentence; owner, role, column and
 * consequence go in as they stand, while each example's text passes through display::repr first.
 */
#include "velora/core/unreadable_dates_message.hpp"

#include "velora/core/host_display.hpp"

namespace velora {

std::string unreadable_dates_message(std::string_view owner, int64_t unreadable, int64_t given, std::string_view role,
                                     std::string_view column, const std::vector<UnreadableDate>& examples,
                                     std::string_view consequence) {
  std::string shown;
  for (const UnreadableDate& example : examples) {
    // An empty shown marks the first example, so the separator falls only between entries.
    if (!shown.empty()) shown += "; ";
    shown += display::repr(std::string_view(example.text)) + ", data row " + std::to_string(example.data_row);
  }
  return std::string(owner) + ": " + std::to_string(unreadable) + " of " + std::to_string(given) + " values of " +
         std::string(role) + " '" + std::string(column) + "' do not read as dates (for example " + shown + "); " +
         std::string(consequence);
}

}  // namespace velora
