// Order statistics of a set of values.
//
//   Quantile   the value a share q of the others lies below: linear between the sorted
//              values, at rank q (n - 1) counted from 0
//   Median     the quantile at 0.5: the middle value, or the mean of the two middle ones
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace analysis {

// 0 for no values; `q` outside 0..1 is taken as the nearer end.
inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(v.size() - 1);
  const size_t k = static_cast<size_t>(rank);
  const double f = rank - static_cast<double>(k);
  // The k-th smallest by selection, not by sorting them all; the next one is the smallest
  // of those above it.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  // At a rank on a value that value alone (the next may be infinite).
  if (f == 0.0 || k + 1 >= v.size()) return v[k];
  const double next = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(k) + 1, v.end());
  return (1.0 - f) * v[k] + f * next;
}

inline double Median(std::vector<double> v) {
  return Quantile(std::move(v), 0.5);
}

}  // namespace analysis
