// Order statistics of a set of values.
//
//   Quantile   the value a share q of the others lies below: linear between the sorted
//              values, at rank q (n - 1) counted from 0
//   QuantilePair  two quantiles of the same values, from one selection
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

// Quantile(v, low) and Quantile(v, high), low <= high, from one copy of the values: the
// higher rank is selected first, the lower one among the values below it.
inline std::pair<double, double> QuantilePair(std::vector<double> v, double low, double high) {
  if (v.empty()) return {0.0, 0.0};
  if (low > high) {
    const auto [h, l] = QuantilePair(std::move(v), high, low);
    return {l, h};
  }
  const size_t n = v.size();
  auto rankOf = [n](double q) { return std::clamp(q, 0.0, 1.0) * static_cast<double>(n - 1); };
  const double rl = rankOf(low), rh = rankOf(high);
  const size_t kl = static_cast<size_t>(rl), kh = static_cast<size_t>(rh);
  const double fl = rl - static_cast<double>(kl), fh = rh - static_cast<double>(kh);
  const auto at = [&v](size_t k) { return v.begin() + static_cast<std::ptrdiff_t>(k); };
  std::nth_element(v.begin(), at(kh), v.end());
  const double high0 = v[kh];
  // The next value above each rank: the smallest of those after it.
  const bool highNext = fh != 0.0 && kh + 1 < n;
  const double high1 = highNext ? *std::min_element(at(kh) + 1, v.end()) : high0;
  double low0 = high0, low1 = high1;
  if (kl < kh) {
    std::nth_element(v.begin(), at(kl), at(kh));
    low0 = v[kl];
    low1 = kl + 1 < kh ? *std::min_element(at(kl) + 1, at(kh)) : high0;
  }
  const bool lowNext = fl != 0.0 && kl + 1 < n;
  return {lowNext ? (1.0 - fl) * low0 + fl * low1 : low0,
          highNext ? (1.0 - fh) * high0 + fh * high1 : high0};
}

inline double Median(std::vector<double> v) {
  return Quantile(std::move(v), 0.5);
}

}  // namespace analysis
