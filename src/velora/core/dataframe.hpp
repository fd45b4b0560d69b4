#pragma once
// The in-memory table type that callers pass in and receive: ordered, named, typed columns whose
// values are each nullable. Only the operations the library needs are here; conversion to and
// from DuckDB lives in duckdb.hpp and is columnar.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/value.hpp"
#include "velora/export.hpp"

namespace velora {

enum class ColumnType { Bool, Int64, Double, String, Date, Timestamp, TimestampTz };

// The host's dtype names ("bool", "int64", "float64", "object", "datetime64[us]", ...).
VELORA_EXPORT std::string_view column_type_name(ColumnType type);

class VELORA_EXPORT Column {
 public:
  Column(std::string name, ColumnType type, std::string zone = "UTC");

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  ColumnType type() const { return type_; }
  // Display zone of a TimestampTz column; values are always UTC microseconds.
  const std::string& zone() const { return zone_; }
  size_t size() const { return valid_.size(); }

  bool is_null(size_t row) const { return !valid_[row]; }
  Value at(size_t row) const;
  void set(size_t row, const Value& value);
  void set_null(size_t row) { valid_[row] = 0; }
  void push_back(const Value& value);
  void push_null();
  void reserve(size_t rows);
  void resize(size_t rows);  // new rows are null

  // Raw storage for tight loops. Int64, Bool (0/1), Date (days), Timestamp and TimestampTz
  // (microseconds) live in `ints`; Double in `doubles`; String in `strings`.
  std::vector<int64_t>& ints() { return ints_; }
  const std::vector<int64_t>& ints() const { return ints_; }
  std::vector<double>& doubles() { return doubles_; }
  const std::vector<double>& doubles() const { return doubles_; }
  std::vector<std::string>& strings() { return strings_; }
  const std::vector<std::string>& strings() const { return strings_; }
  std::vector<uint8_t>& validity() { return valid_; }
  const std::vector<uint8_t>& validity() const { return valid_; }

  // Text of row `row`, or nullopt for a null or non-text value.
  std::optional<std::string_view> string_at(size_t row) const;

  // The same values in another column kind; throws TypeError when a value cannot convert.
  Column cast(ColumnType type) const;

  friend VELORA_EXPORT bool operator==(const Column& a, const Column& b);

 private:
  bool uses_ints() const;

  std::string name_;
  ColumnType type_;
  std::string zone_;
  std::vector<uint8_t> valid_;
  std::vector<int64_t> ints_;
  std::vector<double> doubles_;
  std::vector<std::string> strings_;
};

class VELORA_EXPORT DataFrame {
 public:
  DataFrame() = default;
  explicit DataFrame(std::vector<Column> columns);

  size_t num_rows() const { return columns_.empty() ? 0 : columns_.front().size(); }
  size_t num_columns() const { return columns_.size(); }
  bool empty() const { return num_rows() == 0; }
  std::vector<std::string> column_names() const;

  bool has_column(std::string_view name) const { return find(name).has_value(); }
  std::optional<size_t> find(std::string_view name) const;
  // Throws KeyError naming the column when it is missing.
  Column& column(std::string_view name);
  const Column& column(std::string_view name) const;
  Column& column(size_t index) { return columns_.at(index); }
  const Column& column(size_t index) const { return columns_.at(index); }
  std::vector<Column>& columns() { return columns_; }
  const std::vector<Column>& columns() const { return columns_; }

  // Adds the column, or replaces the one of the same name in place. Its length must match.
  void set_column(Column column);
  void drop_column(std::string_view name);
  void rename_column(std::string_view from, std::string to);
  // A frame of the named columns in the given order.
  DataFrame select(const std::vector<std::string>& names) const;
  // The rows whose positions are listed, in that order.
  DataFrame take(const std::vector<size_t>& rows) const;
  // Appends the rows of `other`, which must have the same column names and kinds.
  void append(const DataFrame& other);

  friend bool operator==(const DataFrame& a, const DataFrame& b) { return a.columns_ == b.columns_; }

 private:
  std::vector<Column> columns_;
};

}  // namespace velora
