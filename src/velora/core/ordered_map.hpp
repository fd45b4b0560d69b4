#pragma once
// A small insertion-ordered map from names to values. Setting a name again keeps its place and
// takes the new value, as the host's dictionaries do; the maps it serves hold a few dozen entries,
// so a linear scan beats hashing.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora {

template <class V>
class OrderedMap {
 public:
  OrderedMap() = default;
  OrderedMap(std::initializer_list<std::pair<std::string, V>> entries) {
    for (const auto& [name, value] : entries) set(name, value);
  }

  void set(std::string_view name, V value) {
    for (auto& entry : entries_) {
      if (entry.first == name) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::string(name), std::move(value));
  }
  std::optional<V> get(std::string_view name) const {
    for (const auto& entry : entries_) {
      if (entry.first == name) return entry.second;
    }
    return std::nullopt;
  }
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Every entry of `other`, set in this map.
  void merge(const OrderedMap& other) {
    for (const auto& [name, value] : other.entries_) set(name, value);
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> names;
    for (const auto& entry : entries_) names.push_back(entry.first);
    return names;
  }
  const std::vector<std::pair<std::string, V>>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

 private:
  std::vector<std::pair<std::string, V>> entries_;
};

}  // namespace velora
