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
inline long double Quantile(std::vector<long double> v, long double q) {
  if (v.empty()) return 0.0L;
  const long double rank = std::clamp(q, 0.0L, 1.0L) * static_cast<long double>(v.size() - 1);
  const size_t k = static_cast<size_t>(rank);
  const long double f = rank - static_cast<long double>(k);
  // The k-th smallest by selection, not by sorting them all; the next one is the smallest
  // of those above it.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  // At a rank on a value that value alone (the next may be infinite).
  if (f == 0.0L || k + 1 >= v.size()) return v[k];
  const long double next = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(k) + 1, v.end());
  return (1.0L - f) * v[k] + f * next;
}

inline long double Median(std::vector<long double> v) {
  return Quantile(std::move(v), 0.5L);
}

}  // namespace analysis
