#pragma once
// Disjoint sets over record numbers 0..n-1, for connected components of linked pairs.

#include <cstddef>
#include <numeric>
#include <vector>

namespace velora::linkage {

class DisjointSets {
 public:
  explicit DisjointSets(size_t count) : parent_(count) { std::iota(parent_.begin(), parent_.end(), size_t{0}); }

  size_t size() const { return parent_.size(); }

  // The representative of x's set: always the smallest member, so components get the same
  // representative whatever order the pairs arrive in.
  size_t find(size_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];  // path halving
      x = parent_[x];
    }
    return x;
  }

  void unite(size_t a, size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (a < b) parent_[b] = a;
    else parent_[a] = b;
  }

 private:
  std::vector<size_t> parent_;
};

}  // namespace velora::linkage
