#include "analysis/fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>

namespace analysis {

namespace {

// Solves the small normal-equation system a·c = b (n ≤ 5) by Gaussian elimination with
// partial pivoting; a singular system leaves c at 0.
void Solve(long double a[5][5], long double b[5], long double c[5], int n) {
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    for (int r = col + 1; r < n; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    if (std::fabs(a[pivot][col]) < 1e-300L) {
      for (int i = 0; i < n; ++i) c[i] = 0;
      return;
    }
    if (pivot != col) {
      for (int k = 0; k < n; ++k) std::swap(a[col][k], a[pivot][k]);
      std::swap(b[col], b[pivot]);
    }
    for (int r = col + 1; r < n; ++r) {
      long double f = a[r][col] / a[col][col];
      for (int k = col; k < n; ++k) a[r][k] -= f * a[col][k];
      b[r] -= f * b[col];
    }
  }
  for (int r = n - 1; r >= 0; --r) {
    long double s = b[r];
    for (int k = r + 1; k < n; ++k) s -= a[r][k] * c[k];
    c[r] = s / a[r][r];
  }
}

// The weights of a fit of `terms` terms over windows of `width` points giving derivative
// `order`, row by row for each place of the point in its window: the fit's value at a
// point is a fixed weighting of its window's points, the same for every point at the same
// place in its window, so the normal equations are solved once per place (for each
// window point alone), not once per point.
std::vector<long double> MakeWeights(int width, int terms, int order) {
  long double f = 1.0L;
  for (int k = 2; k <= order; ++k) f *= k;
  std::vector<long double> weights(static_cast<size_t>(width) * width);
  for (int place = 0; place < width; ++place) {
    long double a[5][5] = {};
    std::vector<std::array<long double, 5>> rows(width);
    for (int j = 0; j < width; ++j) {
      long double u = static_cast<long double>(j - place);
      long double pw[9];
      pw[0] = 1.0L;
      for (int k = 1; k < 2 * terms - 1; ++k) pw[k] = pw[k - 1] * u;
      for (int r = 0; r < terms; ++r) {
        for (int k = 0; k < terms; ++k) a[r][k] += pw[r + k];
        rows[j][r] = pw[r];
      }
    }
    for (int j = 0; j < width; ++j) {
      long double m[5][5], b[5] = {}, c[5] = {};
      std::copy(&a[0][0], &a[0][0] + 25, &m[0][0]);
      std::copy(rows[j].begin(), rows[j].begin() + terms, b);
      Solve(m, b, c, terms);
      // The fit is in powers of (j - i): its derivative `order` at the point is order!·c.
      weights[static_cast<size_t>(place) * width + j] = f * c[order];
    }
  }
  return weights;
}

// The weights of each kind of fit, made the first time it is asked for and kept: the
// analysis asks for a few kinds only, over and over.
const std::vector<long double>& Weights(int width, int terms, int order) {
  static std::mutex guard;
  static std::map<std::array<int, 3>, std::vector<long double>> made;
  const std::lock_guard<std::mutex> lock(guard);
  auto [at, fresh] = made.try_emplace({width, terms, order});
  if (fresh) at->second = MakeWeights(width, terms, order);
  return at->second;  // entries of a map stay where they are
}

}  // namespace

std::vector<long double> LocalFit(std::span<const long double> x, int half, int degree, int order) {
  const int n = static_cast<int>(x.size());
  std::vector<long double> out(n, 0.0L);
  if (n == 0) return out;
  half = std::max(0, std::min(half, (n - 1) / 2));
  const int width = 2 * half + 1;
  degree = std::clamp(degree, 0, std::min(4, width - 1));
  if (order > degree) return out;  // the fit has no such derivative: it is 0
  const std::vector<long double>& weights = Weights(width, degree + 1, order);
  for (int i = 0; i < n; ++i) {
    // The window of `width` points, slid inward at the ends so that it stays whole.
    const int first = std::clamp(i - half, 0, n - width);
    const long double* w = &weights[static_cast<size_t>(i - first) * width];
    long double sum = 0.0L;
    for (int j = 0; j < width; ++j) sum += w[j] * x[first + j];
    out[i] = sum;
  }
  return out;
}

long double CubicAt(std::span<const long double> x, long double t) {
  const int n = static_cast<int>(x.size());
  if (n == 0) return 0.0L;
  auto at = [&](long i) { return x[std::clamp<long>(i, 0, n - 1)]; };
  long i = static_cast<long>(std::floor(t));
  long double f = t - static_cast<long double>(i);
  long double p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
  return p1 + 0.5L * f *
                  (p2 - p0 +
                   f * (2.0L * p0 - 5.0L * p1 + 4.0L * p2 - p3 + f * (3.0L * (p1 - p2) + p3 - p0)));
}

}  // namespace analysis
