#include "velora/id_linker/overrides.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

#include "velora/core/datetime.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/io/table_file_io.hpp"
#include "velora/io/table_file_io_internal.hpp"
#include "velora/snowflake/object_name.hpp"

namespace velora::id_linker {

namespace {

constexpr std::array<std::string_view, 3> OVERRIDE_TYPES{OVERRIDE_TYPE_MERGE, OVERRIDE_TYPE_SPLIT,
                                                         OVERRIDE_TYPE_ASSIGN};
// Identifiers, never quantities: staged source ids and profile ids are text, so these are text in
// the store whatever the source gave (a number 123 becomes "123").
constexpr std::array<std::string_view, 3> IDENTIFIER_COLUMNS{"source_id", "source_dataset", "forced_profile_id"};

// --- host values -----------------------------------------------------------------------------------

bool is_missing(const Column& column, size_t row) {
  return column.is_null(row) || (column.type() == ColumnType::Double && std::isnan(column.doubles()[row]));
}

bool is_number(const Value& value) {
  return std::holds_alternative<int64_t>(value) || std::holds_alternative<double>(value);
}

double number_of(const Value& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
  return std::get<double>(value);
}

// Values of one kind order among themselves; integers and floats order together.
int kind_rank(const Value& value) { return is_number(value) ? 2 : static_cast<int>(value.index()); }

int compare_same_rank(const Value& a, const Value& b) {
  auto three_way = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (is_number(a)) {
    if (std::holds_alternative<int64_t>(a) && std::holds_alternative<int64_t>(b)) {
      return three_way(std::get<int64_t>(a), std::get<int64_t>(b));
    }
    return three_way(number_of(a), number_of(b));
  }
  switch (a.index()) {
    case 1: return three_way(std::get<bool>(a), std::get<bool>(b));
    case 4: return three_way(std::get<std::string>(a), std::get<std::string>(b));
    case 5: return three_way(std::get<Date>(a).days, std::get<Date>(b).days);
    case 6: return three_way(std::get<Timestamp>(a).micros, std::get<Timestamp>(b).micros);
    case 7: return three_way(std::get<TimestampTz>(a).micros, std::get<TimestampTz>(b).micros);
    default: return 0;
  }
}

// A total order for keys: by kind first, then by value. The text "123" and the number 123 are
// different keys.
int compare_values(const Value& a, const Value& b) {
  const int ra = kind_rank(a);
  const int rb = kind_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  return compare_same_rank(a, b);
}

bool same_value(const Value& a, const Value& b) { return compare_values(a, b) == 0; }

std::string kind_name(const Value& value) {
  switch (kind_rank(value)) {
    case 1: return "bool";
    case 2: return "number";
    case 4: return "text";
    case 5: return "date";
    case 6: return "naive date-time";
    case 7: return "time-zone-aware date-time";
    default: return "null";
  }
}

// The value as the host's str() shows it.
std::string host_str(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "True" : "False";
  if (const auto* number = std::get_if<double>(&value)) return display::float_repr(*number);
  if (const auto* stamp = std::get_if<Timestamp>(&value)) {
    std::string text = datetime::format_timestamp(stamp->micros);
    return text.substr(text.size() - 7) == ".000000" ? text.substr(0, text.size() - 7) : text;
  }
  if (const auto* stamp = std::get_if<TimestampTz>(&value)) {
    std::string text = datetime::format_timestamp(stamp->micros);
    if (text.substr(text.size() - 7) == ".000000") text.resize(text.size() - 7);
    return text + "+00:00";
  }
  return to_display(value);
}

// The value as the host's repr() shows it inside a set.
std::string host_repr(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return display::repr(std::string_view(*text));
  if (is_number(value) || std::holds_alternative<bool>(value)) return host_str(value);
  return display::repr(std::string_view(host_str(value)));
}

std::string key_display(const Value& source_id, const Value& source_dataset) {
  return "(" + host_str(source_id) + ", " + host_str(source_dataset) + ")";
}

// --- validation ------------------------------------------------------------------------------------

// Each text timestamp as the point in time (UTC microseconds) that the profile-id statements read
// from it, by the very cast they apply; nullopt where that cast fails.
std::vector<std::optional<int64_t>> text_timestamp_instants(const Column& stamps) {
  Column row_numbers("row", ColumnType::Int64);
  row_numbers.reserve(stamps.size());
  for (size_t row = 0; row < stamps.size(); ++row) row_numbers.push_back(static_cast<int64_t>(row));
  Connection con = io::connect_in_memory();
  con.register_frame("override_timestamps", DataFrame({std::move(row_numbers), stamps}));
  const DataFrame read = con.query_df(
      "SELECT epoch_us(TRY_CAST(\"timestamp\" AS TIMESTAMP WITH TIME ZONE)) AS instant FROM override_timestamps "
      "ORDER BY \"row\"");
  con.close();
  std::vector<std::optional<int64_t>> instants(stamps.size());
  const Column& column = read.column("instant");
  for (size_t row = 0; row < instants.size(); ++row) {
    if (!column.is_null(row)) instants[row] = column.ints()[row];
  }
  return instants;
}

// Rows whose timestamp the profile-id statements could not read as a point in time.
std::vector<size_t> rows_with_unreadable_timestamps(const Column& stamps) {
  std::vector<size_t> rows;
  switch (stamps.type()) {
    case ColumnType::Date:
    case ColumnType::Timestamp:
    case ColumnType::TimestampTz: return rows;
    case ColumnType::String: break;
    default:
      rows.resize(stamps.size());
      std::iota(rows.begin(), rows.end(), size_t{0});
      return rows;
  }
  const auto instants = text_timestamp_instants(stamps);
  for (size_t row = 0; row < instants.size(); ++row) {
    if (!instants[row]) rows.push_back(row);
  }
  return rows;
}

// The timestamps in a form that orders by time: text as the instant it names ("2024-2-1" before
// "2024-10-01", an offset moving the instant), which validation has made sure every text value
// has; date-time values as they are.
std::vector<Value> ordered_timestamps(const Column& stamps) {
  std::vector<Value> values;
  values.reserve(stamps.size());
  if (stamps.type() != ColumnType::String) {
    for (size_t row = 0; row < stamps.size(); ++row) values.push_back(stamps.at(row));
    return values;
  }
  for (const auto& instant : text_timestamp_instants(stamps)) {
    values.push_back(instant ? Value{TimestampTz{*instant}} : Value{});
  }
  return values;
}

void validate(const DataFrame& df) {
  std::vector<std::string> missing;
  for (auto name : REQUIRED_COLUMNS) {
    if (!df.has_column(name)) missing.emplace_back(name);
  }
  if (!missing.empty()) {
    throw ValueError("Overrides DataFrame missing required columns: " + display::list_display(missing));
  }
  if (df.num_rows() == 0) throw ValueError("Overrides DataFrame is empty");

  std::string null_counts;
  for (auto name : REQUIRED_COLUMNS) {
    const Column& column = df.column(name);
    size_t nulls = 0;
    for (size_t row = 0; row < column.size(); ++row) nulls += is_missing(column, row) ? 1 : 0;
    if (nulls == 0) continue;
    if (!null_counts.empty()) null_counts += ", ";
    null_counts += display::repr(name) + ": " + std::to_string(nulls);
  }
  if (!null_counts.empty()) {
    throw ValueError("Overrides DataFrame has null values in required columns: {" + null_counts + "}");
  }

  const Column& types = df.column("override_type");
  std::vector<Value> invalid;
  for (size_t row = 0; row < types.size(); ++row) {
    const Value value = types.at(row);
    const auto* text = std::get_if<std::string>(&value);
    const bool valid = text && std::find(OVERRIDE_TYPES.begin(), OVERRIDE_TYPES.end(), *text) != OVERRIDE_TYPES.end();
    if (valid) continue;
    if (std::none_of(invalid.begin(), invalid.end(), [&](const Value& seen) { return same_value(seen, value); })) {
      invalid.push_back(value);
    }
  }
  if (!invalid.empty()) {
    std::vector<std::string> shown;
    for (const auto& value : invalid) shown.push_back(host_repr(value));
    std::vector<std::string> valid;
    for (auto type : OVERRIDE_TYPES) valid.push_back(display::repr(type));
    throw ValueError("Invalid override_type values: {" + display::join(shown, ", ") + "}. Must be one of: {" +
                     display::join(valid, ", ") + "}");
  }

  // Checked now, while the caller still knows which table the row came from, rather than in the
  // middle of a run that has already written profile ids.
  const std::vector<size_t> unreadable = rows_with_unreadable_timestamps(df.column("timestamp"));
  if (!unreadable.empty()) {
    const size_t row = unreadable.front();
    throw ValueError("Overrides DataFrame has a value in column 'timestamp' that is not a date-time: " +
                     host_repr(df.column("timestamp").at(row)) + " (the " + host_str(types.at(row)) +
                     " override of record " +
                     key_display(df.column("source_id").at(row), df.column("source_dataset").at(row)) + "); " +
                     std::to_string(unreadable.size()) + " row(s) have such a value");
  }
}

// A copy of the identifier column as text, each value as the host's str() shows it.
Column as_text(const Column& column) {
  if (column.type() == ColumnType::String) return column;
  Column text(column.name(), ColumnType::String);
  text.reserve(column.size());
  for (size_t row = 0; row < column.size(); ++row) {
    if (column.is_null(row)) text.push_null();
    else text.push_back(host_str(column.at(row)));
  }
  return text;
}

// --- combination -----------------------------------------------------------------------------------

using Key = std::pair<Value, Value>;

struct KeyLess {
  bool operator()(const Key& a, const Key& b) const {
    const int first = compare_values(a.first, b.first);
    return first != 0 ? first < 0 : compare_values(a.second, b.second) < 0;
  }
};

Key key_of(const DataFrame& df, size_t row) {
  return {df.column("source_id").at(row), df.column("source_dataset").at(row)};
}

std::string key_display(const Key& key) { return key_display(key.first, key.second); }

// What a record's override does to it: its override_type and its forced_profile_id.
using ForcedOverride = std::pair<Value, Value>;
using ForcedOverrides = std::map<Key, ForcedOverride, KeyLess>;

bool same_override(const ForcedOverride& a, const ForcedOverride& b) {
  return same_value(a.first, b.first) && same_value(a.second, b.second);
}

// Each key's (override_type, forced_profile_id). Rows of one key that disagree cannot both be
// applied, so their key goes to `conflicts`; rows that agree are one override.
ForcedOverrides overrides_by_key(const DataFrame& df, std::set<Key, KeyLess>& conflicts) {
  ForcedOverrides out;
  for (size_t row = 0; row < df.num_rows(); ++row) {
    Key key = key_of(df, row);
    ForcedOverride forced{df.column("override_type").at(row), df.column("forced_profile_id").at(row)};
    auto [it, inserted] = out.emplace(key, forced);
    if (!inserted && !same_override(it->second, forced)) conflicts.insert(std::move(key));
  }
  return out;
}

// The ValueError naming the conflicting keys, at most five of them, in the order given.
[[noreturn]] void throw_conflicts(const std::vector<Key>& conflicts) {
  std::vector<std::string> listed;
  for (size_t i = 0; i < conflicts.size() && i < 5; ++i) listed.push_back(key_display(conflicts[i]));
  std::string message = "Conflict detected: " + std::to_string(conflicts.size()) +
                        " record(s) have different override specifications: " + display::join(listed, ", ");
  if (conflicts.size() > 5) message += " and " + std::to_string(conflicts.size() - 5) + " more...";
  throw ValueError(message);
}

// Refuses `table` when two of its rows, or one of its rows and the store, give one record
// different overrides. Keys are listed in the order they first occur in `table`.
void refuse_conflicts(const DataFrame& table, const DataFrame* store) {
  std::set<Key, KeyLess> conflicting;
  const ForcedOverrides incoming = overrides_by_key(table, conflicting);
  if (store) {
    std::set<Key, KeyLess> none;
    const ForcedOverrides stored = overrides_by_key(*store, none);
    for (const auto& [key, forced] : incoming) {
      const auto found = stored.find(key);
      if (found != stored.end() && !same_override(found->second, forced)) conflicting.insert(key);
    }
  }
  if (conflicting.empty()) return;
  std::vector<Key> ordered;
  std::set<Key, KeyLess> listed;
  for (size_t row = 0; row < table.num_rows() && ordered.size() < conflicting.size(); ++row) {
    Key key = key_of(table, row);
    if (conflicting.count(key) && listed.insert(key).second) ordered.push_back(std::move(key));
  }
  throw_conflicts(ordered);
}

// The rows of `table` to keep, in table order: one per key, the one with the newest timestamp
// and, of equal timestamps, the later row, as when two loads combine.
std::vector<size_t> newest_row_per_key(const DataFrame& table) {
  const std::vector<Value> stamps = ordered_timestamps(table.column("timestamp"));
  std::map<Key, size_t, KeyLess> chosen;
  for (size_t row = 0; row < table.num_rows(); ++row) {
    auto [it, inserted] = chosen.emplace(key_of(table, row), row);
    if (!inserted && compare_same_rank(stamps[row], stamps[it->second]) >= 0) it->second = row;
  }
  std::vector<size_t> rows;
  rows.reserve(chosen.size());
  for (const auto& entry : chosen) rows.push_back(entry.second);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The kind of a combined column whose two sources differ: numbers as floats, anything else as
// the text of each value.
ColumnType combined_type(const Column* first, const Column* second) {
  if (!first) return second->type();
  if (!second || first->type() == second->type()) return first->type();
  const auto numeric = [](ColumnType type) { return type == ColumnType::Int64 || type == ColumnType::Double; };
  if (numeric(first->type()) && numeric(second->type())) return ColumnType::Double;
  return ColumnType::String;
}

Value converted(const Value& value, ColumnType type) {
  if (is_null(value)) return value;
  if (type == ColumnType::Double && std::holds_alternative<int64_t>(value)) return number_of(value);
  if (type == ColumnType::String && !std::holds_alternative<std::string>(value)) return host_str(value);
  return value;
}

// --- CSV reading -----------------------------------------------------------------------------------

bool parses_as_int(std::string_view text, int64_t& out) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool parses_as_double(std::string_view text, double& out) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::optional<bool> parses_as_bool(std::string_view text) {
  if (text == "True" || text == "TRUE" || text == "true") return true;
  if (text == "False" || text == "FALSE" || text == "false") return false;
  return std::nullopt;
}

// A text column as integers, floats or booleans when every value reads as one; else unchanged.
Column inferred(const Column& text) {
  bool ints = true, doubles = true, bools = true, any = false;
  for (size_t row = 0; row < text.size(); ++row) {
    if (text.is_null(row)) continue;
    any = true;
    const std::string& value = text.strings()[row];
    int64_t i = 0;
    double d = 0;
    ints = ints && parses_as_int(value, i);
    doubles = doubles && parses_as_double(value, d);
    bools = bools && parses_as_bool(value).has_value();
  }
  if (!any || !(ints || doubles || bools)) return text;
  const ColumnType type = ints ? ColumnType::Int64 : doubles ? ColumnType::Double : ColumnType::Bool;
  Column out(text.name(), type);
  out.reserve(text.size());
  for (size_t row = 0; row < text.size(); ++row) {
    if (text.is_null(row)) {
      out.push_null();
      continue;
    }
    const std::string& value = text.strings()[row];
    int64_t i = 0;
    double d = 0;
    if (type == ColumnType::Int64 && parses_as_int(value, i)) out.push_back(i);
    else if (type == ColumnType::Double && parses_as_double(value, d)) out.push_back(d);
    else out.push_back(*parses_as_bool(value));
  }
  return out;
}

DataFrame read_overrides_csv(const std::filesystem::path& path) {
  if (!std::filesystem::is_regular_file(path)) throw FileNotFoundError("File not found: " + path.string());
  Connection con = io::connect_in_memory();
  DataFrame frame = con.query_df("SELECT * FROM read_csv(" + io::read_path_literal(path) +
                                 ", header=true, delim=',', quote='\"', escape='\"', all_varchar=true)");
  con.close();
  for (auto& column : frame.columns()) {
    const bool identifier =
        std::find(IDENTIFIER_COLUMNS.begin(), IDENTIFIER_COLUMNS.end(), column.name()) != IDENTIFIER_COLUMNS.end();
    if (!identifier && column.name() != "override_type") column = inferred(column);
  }
  return frame;
}

}  // namespace

// --- Overrides -------------------------------------------------------------------------------------

void Overrides::validate_overrides_df(const DataFrame& df) { validate(df); }

void Overrides::add_overrides_df(const DataFrame& df) {
  validate_overrides_df(df);
  DataFrame table = df;
  for (auto name : IDENTIFIER_COLUMNS) table.set_column(as_text(table.column(name)));
  if (!table.has_column("notes")) {
    Column notes("notes", ColumnType::String);
    notes.resize(table.num_rows());
    table.set_column(std::move(notes));
  }
  if (!overrides_df_) {
    refuse_conflicts(table, nullptr);
    // Rows of one record agree by now; keeping only the newest leaves one override per record,
    // so the statements that read the overrides see no two timestamps for one record.
    const std::vector<size_t> kept = newest_row_per_key(table);
    overrides_df_ = kept.size() == table.num_rows() ? std::move(table) : table.take(kept);
    return;
  }
  check_conflicts_and_merge(table);
}

void Overrides::check_conflicts_and_merge(const DataFrame& new_df) {
  if (!overrides_df_) throw AssertionError("overrides_df should not be None when this is called");
  const DataFrame& store = *overrides_df_;
  refuse_conflicts(new_df, &store);

  // Rows 0..n-1 are the store's, then the new table's. Sorted by timestamp, newest first; of two
  // equal timestamps the later load comes first, so it is the one kept.
  const size_t stored_rows = store.num_rows();
  const size_t total = stored_rows + new_df.num_rows();
  std::vector<Value> stamps;
  stamps.reserve(total);
  for (size_t row = 0; row < stored_rows; ++row) stamps.push_back(store.column("timestamp").at(row));
  for (size_t row = 0; row < new_df.num_rows(); ++row) stamps.push_back(new_df.column("timestamp").at(row));
  for (size_t i = 1; i < total; ++i) {
    if (kind_rank(stamps[i]) != kind_rank(stamps[0])) {
      throw TypeError("Cannot order override timestamps: " + kind_name(stamps[0]) + " and " + kind_name(stamps[i]) +
                      " values cannot be compared");
    }
  }
  std::vector<Value> times = ordered_timestamps(store.column("timestamp"));
  for (Value& time : ordered_timestamps(new_df.column("timestamp"))) times.push_back(std::move(time));
  std::vector<size_t> order(total);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int c = compare_same_rank(times[a], times[b]);
    return c != 0 ? c > 0 : a > b;
  });

  std::map<Key, bool, KeyLess> seen;
  std::vector<size_t> kept;
  for (size_t index : order) {
    const Key key = index < stored_rows ? key_of(store, index) : key_of(new_df, index - stored_rows);
    if (seen.emplace(key, true).second) kept.push_back(index);
  }

  std::vector<std::string> names = store.column_names();
  for (const auto& name : new_df.column_names()) {
    if (!store.has_column(name)) names.push_back(name);
  }
  DataFrame combined;
  for (const auto& name : names) {
    const Column* from_store = store.has_column(name) ? &store.column(name) : nullptr;
    const Column* from_new = new_df.has_column(name) ? &new_df.column(name) : nullptr;
    const ColumnType type = combined_type(from_store, from_new);
    Column column(name, type, (from_store ? from_store : from_new)->zone());
    column.reserve(kept.size());
    for (size_t index : kept) {
      const Column* source = index < stored_rows ? from_store : from_new;
      const size_t row = index < stored_rows ? index : index - stored_rows;
      if (!source) {
        column.push_null();
      } else {
        column.push_back(converted(source->at(row), type));
      }
    }
    combined.columns().push_back(std::move(column));
  }
  overrides_df_ = std::move(combined);
}

void Overrides::add_overrides_csv(const std::filesystem::path& filepath) {
  add_overrides_df(read_overrides_csv(filepath));
}

void Overrides::add_overrides_snowflake(snowflake::Connection& con, const std::string& object_name) {
  const std::string query = "SELECT * FROM " + snowflake::quote_object_name(object_name);
  snowflake::ScopedCursor cursor(con);
  cursor->execute(query);
  add_overrides_df(cursor->fetch_pandas_all());
  cursor.close();
}

std::optional<DataFrame> Overrides::rows_of_type(std::string_view type) const {
  if (!overrides_df_) return std::nullopt;
  const Column& types = overrides_df_->column("override_type");
  std::vector<size_t> rows;
  for (size_t row = 0; row < types.size(); ++row) {
    const auto text = types.string_at(row);
    if (text && *text == type) rows.push_back(row);
  }
  if (rows.empty()) return std::nullopt;
  return overrides_df_->take(rows);
}

std::optional<DataFrame> Overrides::merges_df() const { return rows_of_type(OVERRIDE_TYPE_MERGE); }
std::optional<DataFrame> Overrides::splits_df() const { return rows_of_type(OVERRIDE_TYPE_SPLIT); }
std::optional<DataFrame> Overrides::assigns_df() const { return rows_of_type(OVERRIDE_TYPE_ASSIGN); }

}  // namespace velora::id_linker
