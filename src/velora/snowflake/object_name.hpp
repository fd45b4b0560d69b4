#pragma once
// Writing a caller's warehouse object name (database, schema, table or view) into SQL text.

#include <string>
#include <string_view>

namespace velora::snowflake {

// Splits `name` at each dot. A part made only of ASCII letters, digits, underscores and dollar
// signs is written unchanged, so the warehouse's upper-casing of plain names applies; any other
// part (an empty one included) is double-quoted with inner double quotes doubled. The parts are
// joined with dots again.
std::string quote_object_name(std::string_view name);

// Whether `part` is non-empty and made only of ASCII letters, digits, underscores and dollar signs.
bool is_plain_name_part(std::string_view part);

// The name the warehouse stores for one part as written: a double-quoted part without its quotes
// (doubled quotes inside made single), a plain part upper-cased (the warehouse's rule for unquoted
// names), any other part as it is. Two parts that give the same text name the same object.
std::string stored_name_part(std::string_view part);

// One part of a name as the warehouse stores it (CURRENT_SCHEMA() gives one) written so that the
// warehouse reads it back as that very name: unquoted when it is a plain name in upper case with a
// letter or an underscore first, double-quoted (inner quotes doubled) otherwise.
std::string written_name_part(std::string_view stored);

}  // namespace velora::snowflake
