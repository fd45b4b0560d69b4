/*
 * Implements a table of typed, nullable columns. A column keeps its values in one of three vectors
 * (integers, doubles or strings) chosen by its type, beside a validity entry per row that decides
 * whether the stored value counts. Single values pass through at and set, which convert to and
 * from Value and check types, while take and append work on the vectors directly. Both vectors of
 * a column must therefore grow together, and set_column holds all columns of a frame to one
 * length.
 */
#include "velora/core/dataframe.hpp"

#include <charconv>
#include <cmath>

#include "velora/core/datetime.hpp"
#include "velora/core/errors.hpp"

namespace velora {

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Bool: return "bool";
    case ColumnType::Int64: return "int64";
    case ColumnType::Double: return "float64";
    case ColumnType::String: return "object";
    case ColumnType::Date: return "date";
    case ColumnType::Timestamp: return "datetime64[us]";
    case ColumnType::TimestampTz: return "datetime64[us, UTC]";
  }
  return "unknown";
}

// Used for error messages and also by Column::cast to String, so a change of format here changes
// converted data.
std::string to_display(const Value& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buffer[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double:
      // 0.1 gives "0.1" and 1.0 gives "1". The 64 bytes are ample for that.
      auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
      return std::string(buffer, result.ptr);
    }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(Date v) const { return datetime::format_date(v.days); }
    std::string operator()(Timestamp v) const { return datetime::format_timestamp(v.micros); }
    std::string operator()(TimestampTz v) const { return datetime::format_timestamp_utc(v.micros); }
  };
  return std::visit(Visitor{}, value);
}

Column::Column(std::string name, ColumnType type, std::string zone)
    : name_(std::move(name)), type_(type), zone_(std::move(zone)) {}

// True for Bool, Int64, Date and both timestamp types, which share ints_. A type added to the enum
// would count as integer-backed unless it is excluded here.
bool Column::uses_ints() const {
  return type_ != ColumnType::Double && type_ != ColumnType::String;
}

Value Column::at(size_t row) const {
  // The checked at() throws for a row out of range, which lets the reads below index without a
  // check.
  if (!valid_.at(row)) return std::monostate{};
  switch (type_) {
    case ColumnType::Bool: return ints_[row] != 0;
    case ColumnType::Int64: return ints_[row];
    case ColumnType::Double: return doubles_[row];
    case ColumnType::String: return strings_[row];
    case ColumnType::Date: return Date{static_cast<int32_t>(ints_[row])};
    case ColumnType::Timestamp: return Timestamp{ints_[row]};
    case ColumnType::TimestampTz: return TimestampTz{ints_[row]};
  }
  return std::monostate{};
}

// Requires the value's type to match the column's, except that a Double column also takes an
// int64. A Bool is not accepted as Int64, nor a Date as a Timestamp. On a mismatch it throws
// before anything is written, so the row keeps its value.
void Column::set(size_t row, const Value& value) {
  if (row >= size()) throw AssertionError("Column row out of range");
  if (velora::is_null(value)) {
    // The old value stays in its vector, so code that reads the vectors directly has to look at
    // the validity first.
    valid_[row] = 0;
    return;
  }
  bool ok = false;
  switch (type_) {
    case ColumnType::Bool:
      if (auto* v = std::get_if<bool>(&value)) ints_[row] = *v, ok = true;
      break;
    case ColumnType::Int64:
      if (auto* v = std::get_if<int64_t>(&value)) ints_[row] = *v, ok = true;
      break;
    case ColumnType::Double:
      // Integers beyond 2^53 in magnitude may be rounded by this conversion.
      if (auto* v = std::get_if<double>(&value)) doubles_[row] = *v, ok = true;
      else if (auto* i = std::get_if<int64_t>(&value)) doubles_[row] = static_cast<double>(*i), ok = true;
      break;
    case ColumnType::String:
      if (auto* v = std::get_if<std::string>(&value)) strings_[row] = *v, ok = true;
      break;
    case ColumnType::Date:
      if (auto* v = std::get_if<Date>(&value)) ints_[row] = v->days, ok = true;
      break;
    case ColumnType::Timestamp:
      if (auto* v = std::get_if<Timestamp>(&value)) ints_[row] = v->micros, ok = true;
      break;
    case ColumnType::TimestampTz:
      if (auto* v = std::get_if<TimestampTz>(&value)) ints_[row] = v->micros, ok = true;
      break;
  }
  if (!ok) {
    throw TypeError("Value " + to_display(value) + " does not fit column '" + name_ + "' of type " +
                    std::string(column_type_name(type_)));
  }
  valid_[row] = 1;
}

void Column::reserve(size_t rows) {
  valid_.reserve(rows);
  if (uses_ints()) ints_.reserve(rows);
  else if (type_ == ColumnType::Double) doubles_.reserve(rows);
  else strings_.reserve(rows);
}

// New rows start as null, with a placeholder in the value vector to keep both vectors the same
// length. push_null needs nothing more than this.
void Column::resize(size_t rows) {
  valid_.resize(rows, 0);
  if (uses_ints()) ints_.resize(rows, 0);
  else if (type_ == ColumnType::Double) doubles_.resize(rows, 0.0);
  else strings_.resize(rows);
}

void Column::push_back(const Value& value) {
  resize(size() + 1);
  set(size() - 1, value);
}

void Column::push_null() { resize(size() + 1); }

// Empty for a null and for a column of another type. The view points into the column, so it ends
// when that string is changed or the vector reallocates, as push_back can cause.
std::optional<std::string_view> Column::string_at(size_t row) const {
  if (type_ != ColumnType::String || !valid_.at(row)) return std::nullopt;
  return std::string_view(strings_[row]);
}

// Converts row by row, and the first value that doesn't fit throws and discards the result.
// Whether a conversion succeeds thus depends on the values: 3.0 becomes the Int64 3, while 3.5,
// NaN or an infinity is refused.
Column Column::cast(ColumnType type) const {
  Column out(name_, type, zone_);
  out.resize(size());
  for (size_t row = 0; row < size(); ++row) {
    // The row in `out` is null already. A column holding nothing but nulls therefore converts to
    // every type.
    if (!valid_[row]) continue;
    Value value = at(row);
    if (type == ColumnType::String) {
      out.set(row, to_display(value));
    } else if (type == type_) {
      out.set(row, value);
    } else if (type == ColumnType::Double && type_ == ColumnType::Int64) {
      out.set(row, static_cast<double>(ints_[row]));
    } else if (type == ColumnType::Int64 && type_ == ColumnType::Bool) {
      // Reads the stored integer, because `value` holds a bool here and set would reject that for
      // an Int64 column.
      out.set(row, ints_[row]);
    } else if (type == ColumnType::Int64 && type_ == ColumnType::Double && std::isfinite(doubles_[row]) &&
               doubles_[row] == std::trunc(doubles_[row])) {
      out.set(row, static_cast<int64_t>(doubles_[row]));
    } else {
      throw TypeError("Cannot convert " + to_display(value) + " in column '" + name_ + "' to " +
                      std::string(column_type_name(type)));
    }
  }
  return out;
}

// Two nulls are equal whatever lies beneath them. Doubles compare with ==, so a column containing
// NaN isn't equal even to itself. The zone takes no part.
bool operator==(const Column& a, const Column& b) {
  if (a.name_ != b.name_ || a.type_ != b.type_ || a.size() != b.size()) return false;
  for (size_t row = 0; row < a.size(); ++row) {
    if (a.valid_[row] != b.valid_[row]) return false;
    if (!a.valid_[row]) continue;
    const bool same = a.uses_ints()                        ? a.ints_[row] == b.ints_[row]
                      : a.type_ == ColumnType::Double      ? a.doubles_[row] == b.doubles_[row]
                                                           : a.strings_[row] == b.strings_[row];
    if (!same) return false;
  }
  return true;
}

// Goes through set_column, so lengths are checked, and a later column of the same name replaces
// the earlier one in its place.
DataFrame::DataFrame(std::vector<Column> columns) {
  for (auto& column : columns) set_column(std::move(column));
}

std::vector<std::string> DataFrame::column_names() const {
  std::vector<std::string> names;
  names.reserve(columns_.size());
  for (const auto& column : columns_) names.push_back(column.name());
  return names;
}

std::optional<size_t> DataFrame::find(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name() == name) return i;
  }
  return std::nullopt;
}

Column& DataFrame::column(std::string_view name) {
  auto index = find(name);
  if (!index) throw KeyError("'" + std::string(name) + "'");
  return columns_[*index];
}

const Column& DataFrame::column(std::string_view name) const {
  auto index = find(name);
  if (!index) throw KeyError("'" + std::string(name) + "'");
  return columns_[*index];
}

void DataFrame::set_column(Column column) {
  // An empty frame takes a column of any length, and that fixes the row count for those that
  // follow. The check also applies to a replacement, even of the only column.
  if (!columns_.empty() && column.size() != num_rows()) {
    throw ValueError("Length of values (" + std::to_string(column.size()) + ") does not match length of index (" +
                     std::to_string(num_rows()) + ")");
  }
  if (auto index = find(column.name())) {
    // Replacing keeps the column's position, which matters because append compares names in order.
    columns_[*index] = std::move(column);
  } else {
    columns_.push_back(std::move(column));
  }
}

void DataFrame::drop_column(std::string_view name) {
  auto index = find(name);
  if (!index) throw KeyError("'" + std::string(name) + "'");
  columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(*index));
}

void DataFrame::rename_column(std::string_view from, std::string to) { column(from).set_name(std::move(to)); }

DataFrame DataFrame::select(const std::vector<std::string>& names) const {
  DataFrame out;
  // Copies the columns in the order asked for. They are added without set_column, so a name given
  // twice appears twice.
  for (const auto& name : names) out.columns_.push_back(column(name));
  return out;
}

// Builds a frame from the given row numbers, which may repeat and come in any order: {2, 0, 2}
// yields three rows, the first and last alike.
DataFrame DataFrame::take(const std::vector<size_t>& rows) const {
  DataFrame out;
  for (const auto& source : columns_) {
    Column column(source.name(), source.type(), source.zone());
    column.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const size_t row = rows[i];
      if (source.is_null(row)) continue;
      // Writing to the vectors directly bypasses set, so the row has to be marked valid by hand.
      column.validity()[i] = 1;
      if (source.type() == ColumnType::Double) column.doubles()[i] = source.doubles()[row];
      else if (source.type() == ColumnType::String) column.strings()[i] = source.strings()[row];
      else column.ints()[i] = source.ints()[row];
    }
    out.columns_.push_back(std::move(column));
  }
  return out;
}

// Needs the same names in the same order, and equal types, since values are copied without
// conversion.
void DataFrame::append(const DataFrame& other) {
  if (other.column_names() != column_names()) throw ValueError("Cannot append frames with different columns");
  for (size_t c = 0; c < columns_.size(); ++c) {
    Column& target = columns_[c];
    const Column& source = other.columns_[c];
    if (source.type() != target.type()) throw TypeError("Cannot append column '" + target.name() + "' of another type");
    auto& valid = target.validity();
    // Validity and values are both appended in full, placeholders of nulls included, so row
    // numbers keep matching: 3 rows plus 2 give 5 entries in each vector.
    valid.insert(valid.end(), source.validity().begin(), source.validity().end());
    if (target.type() == ColumnType::Double) {
      target.doubles().insert(target.doubles().end(), source.doubles().begin(), source.doubles().end());
    } else if (target.type() == ColumnType::String) {
      target.strings().insert(target.strings().end(), source.strings().begin(), source.strings().end());
    } else {
      target.ints().insert(target.ints().end(), source.ints().begin(), source.ints().end());
    }
  }
}

}  // namespace velora
