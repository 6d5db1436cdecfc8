#include "analysis/fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>

namespace analysis {

namespace {

// Windows up to this many points have exact weights (the analysis uses up to 9).
constexpr int kMaxFitWidth = 33;

// The fits are exact rational weightings: the normal equations of a polynomial over
// points at whole distances have integer coefficients, so every weight is an integer
// over the system's determinant. The weights are kept as those integers and one
// denominator, and a fit of whole A/D counts is their integer sum divided once: exact up
// to that one rounding. Two windows whose fits are equal are then equal to the last bit,
// and a fit that is 0 is 0, so that which of two equal slopes is the steeper, or on which
// side of 0 a flat stretch's slope lies, is decided by the rule that says so and never by
// the rounding of the arithmetic.

__extension__ typedef __int128 Wide;

// The determinant of the n x n integer matrix m (n <= 5; m is overwritten) by
// fraction-free elimination, in which every division is exact. False when a value
// outgrows 128 bits.
bool Determinant(Wide m[5][5], int n, Wide& det) {
  Wide previous = 1;
  bool negated = false;
  for (int k = 0; k + 1 < n; ++k) {
    if (m[k][k] == 0) {
      int p = k + 1;
      while (p < n && m[p][k] == 0) ++p;
      if (p == n) {
        det = 0;
        return true;
      }
      for (int j = 0; j < n; ++j) std::swap(m[k][j], m[p][j]);
      negated = !negated;
    }
    for (int i = k + 1; i < n; ++i)
      for (int j = k + 1; j < n; ++j) {
        Wide a, b;
        if (__builtin_mul_overflow(m[i][j], m[k][k], &a) ||
            __builtin_mul_overflow(m[i][k], m[k][j], &b) || __builtin_sub_overflow(a, b, &a))
          return false;
        m[i][j] = a / previous;
      }
    previous = m[k][k];
  }
  det = n == 0 ? 1 : negated ? -m[n - 1][n - 1] : m[n - 1][n - 1];
  return true;
}

Wide Gcd(Wide a, Wide b) {
  if (a < 0) a = -a;
  if (b < 0) b = -b;
  while (b != 0) {
    const Wide t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// The weights of one kind of fit: for each place of the point in its window, `width`
// integer numerators over one denominator (both exact in a double).
struct FitWeights {
  std::vector<double> Numerators;    // [place * width + j]
  std::vector<double> Denominators;  // [place]
};

// The weights of a fit of `terms` terms over windows of `width` points giving derivative
// `order`, row by row for each place of the point in its window: the fit's value at a
// point is a fixed weighting of its window's points, the same for every point at the same
// place in its window, so the normal equations are solved once per place, not once per
// point. In powers of u = j - place the fit's coefficients are c = A^-1 b(u) with
// A[r][k] = sum of u^(r+k) over the window and b(u)[r] = u^r; derivative `order` at the
// point is order! c[order], and row `order` of A^-1 is that of the adjugate (the
// cofactors of column `order`) over det A.
// False when a value outgrows 128 bits (windows far wider than the analysis uses).
bool MakeWeights(int width, int terms, int order, FitWeights& out) {
  Wide factorial = 1;
  for (int k = 2; k <= order; ++k) factorial *= k;
  out.Numerators.assign(static_cast<size_t>(width) * width, 0.0);
  out.Denominators.assign(width, 1.0);
  for (int place = 0; place < width; ++place) {
    Wide a[5][5] = {};
    for (int j = 0; j < width; ++j) {
      const Wide u = j - place;
      Wide power = 1;
      for (int e = 0; e <= 2 * terms - 2; ++e) {
        for (int r = std::max(0, e - terms + 1); r <= std::min(e, terms - 1); ++r)
          if (__builtin_add_overflow(a[r][e - r], power, &a[r][e - r])) return false;
        if (__builtin_mul_overflow(power, u, &power)) return false;
      }
    }
    Wide m[5][5], det = 0;
    std::copy(&a[0][0], &a[0][0] + 25, &m[0][0]);
    if (!Determinant(m, terms, det)) return false;
    if (det == 0) continue;  // no fit: every weight 0
    // The cofactors of column `order`.
    Wide cofactor[5];
    for (int r = 0; r < terms; ++r) {
      Wide minor[5][5] = {};
      for (int i = 0, mi = 0; i < terms; ++i) {
        if (i == r) continue;
        for (int k = 0, mk = 0; k < terms; ++k)
          if (k != order) minor[mi][mk++] = a[i][k];
        ++mi;
      }
      if (!Determinant(minor, terms - 1, cofactor[r])) return false;
      if ((r + order) % 2 == 1) cofactor[r] = -cofactor[r];
    }
    Wide numerator[kMaxFitWidth], common = det;
    for (int j = 0; j < width; ++j) {
      const Wide u = j - place;
      Wide sum = 0, power = 1;
      for (int r = 0; r < terms; ++r) {
        Wide term;
        if (__builtin_mul_overflow(cofactor[r], power, &term) ||
            __builtin_add_overflow(sum, term, &sum) || __builtin_mul_overflow(power, u, &power))
          return false;
      }
      if (__builtin_mul_overflow(sum, factorial, &numerator[j])) return false;
      common = Gcd(common, numerator[j]);
    }
    if (det < 0) common = -common;
    // Whole numbers beyond 2^53 would not be exact in a double.
    constexpr Wide kExact = Wide{1} << 53;
    if (det / common >= kExact) return false;
    out.Denominators[place] = static_cast<double>(det / common);
    for (int j = 0; j < width; ++j) {
      const Wide w = numerator[j] / common;
      if (w >= kExact || w <= -kExact) return false;
      out.Numerators[static_cast<size_t>(place) * width + j] = static_cast<double>(w);
    }
  }
  return true;
}

// Solves the small normal-equation system a·c = b (n ≤ 5) by Gaussian elimination with
// partial pivoting; a singular system leaves c at 0.
void Solve(double a[5][5], double b[5], double c[5], int n) {
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    for (int r = col + 1; r < n; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    if (std::fabs(a[pivot][col]) < 1e-300) {
      for (int i = 0; i < n; ++i) c[i] = 0;
      return;
    }
    if (pivot != col) {
      for (int k = 0; k < n; ++k) std::swap(a[col][k], a[pivot][k]);
      std::swap(b[col], b[pivot]);
    }
    for (int r = col + 1; r < n; ++r) {
      double f = a[r][col] / a[col][col];
      for (int k = col; k < n; ++k) a[r][k] -= f * a[col][k];
      b[r] -= f * b[col];
    }
  }
  for (int r = n - 1; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < n; ++k) s -= a[r][k] * c[k];
    c[r] = s / a[r][r];
  }
}

// The weights of a window too wide for them to be made exactly: solved in floating point,
// over a denominator of 1.
FitWeights RoundedWeights(int width, int terms, int order) {
  double f = 1.0;
  for (int k = 2; k <= order; ++k) f *= k;
  FitWeights out;
  out.Numerators.assign(static_cast<size_t>(width) * width, 0.0);
  out.Denominators.assign(width, 1.0);
  for (int place = 0; place < width; ++place) {
    double a[5][5] = {};
    std::vector<std::array<double, 5>> rows(width);
    for (int j = 0; j < width; ++j) {
      double u = static_cast<double>(j - place);
      double pw[9];
      pw[0] = 1.0;
      for (int k = 1; k < 2 * terms - 1; ++k) pw[k] = pw[k - 1] * u;
      for (int r = 0; r < terms; ++r) {
        for (int k = 0; k < terms; ++k) a[r][k] += pw[r + k];
        rows[j][r] = pw[r];
      }
    }
    for (int j = 0; j < width; ++j) {
      double m[5][5], b[5] = {}, c[5] = {};
      std::copy(&a[0][0], &a[0][0] + 25, &m[0][0]);
      std::copy(rows[j].begin(), rows[j].begin() + terms, b);
      Solve(m, b, c, terms);
      out.Numerators[static_cast<size_t>(place) * width + j] = f * c[order];
    }
  }
  return out;
}

// The weights of each kind of fit, made the first time it is asked for and kept: the
// analysis asks for a few kinds only, over and over.
const FitWeights& MadeWeights(int width, int terms, int order) {
  static std::mutex guard;
  static std::map<std::array<int, 3>, FitWeights> made;
  const std::lock_guard<std::mutex> lock(guard);
  auto [at, fresh] = made.try_emplace({width, terms, order});
  if (fresh && (width > kMaxFitWidth || !MakeWeights(width, terms, order, at->second)))
    at->second = RoundedWeights(width, terms, order);
  return at->second;  // entries of a map stay where they are
}

const FitWeights& Weights(int width, int terms, int order) {
  // Each thread keeps where the kinds it asked for are, so that threads fitting at once
  // do not take turns at the lock for every fit.
  thread_local std::map<std::array<int, 3>, const FitWeights*> known;
  if (const auto at = known.find({width, terms, order}); at != known.end()) return *at->second;
  const FitWeights& made = MadeWeights(width, terms, order);
  known.emplace(std::array<int, 3>{width, terms, order}, &made);
  return made;
}

}  // namespace

namespace {

// The fit at every point of x[0, n): each window's points weighed in order and the sum
// divided once. `Width` is the window's points when known where compiled (0: `width`).
template <int Width>
void FitPoints(const double* x, int n, int width, const FitWeights& weights, double* out) {
  if (Width > 0) width = Width;
  const int half = width / 2;
  const double* const numerators = weights.Numerators.data();
  const double* const denominators = weights.Denominators.data();
  for (int i = 0; i < n; ++i) {
    // The window of `width` points, slid inward at the ends so that it stays whole.
    const int first = std::clamp(i - half, 0, n - width);
    const int place = i - first;
    const double* const w = numerators + static_cast<size_t>(place) * width;
    const double* const p = x + first;
    double sum = 0.0;
    for (int j = 0; j < width; ++j) sum += w[j] * p[j];
    out[i] = sum / denominators[place];
  }
}

}  // namespace

std::vector<double> LocalFit(std::span<const double> x, int half, int degree, int order) {
  const int n = static_cast<int>(x.size());
  std::vector<double> out(n, 0.0);
  if (n == 0) return out;
  half = std::max(0, std::min(half, (n - 1) / 2));
  const int width = 2 * half + 1;
  degree = std::clamp(degree, 0, std::min(4, width - 1));
  if (order > degree) return out;  // the fit has no such derivative: it is 0
  const FitWeights& weights = Weights(width, degree + 1, order);
  // The analysis's windows are of 5, 7 and 9 points.
  switch (width) {
    case 5:
      FitPoints<5>(x.data(), n, width, weights, out.data());
      break;
    case 7:
      FitPoints<7>(x.data(), n, width, weights, out.data());
      break;
    case 9:
      FitPoints<9>(x.data(), n, width, weights, out.data());
      break;
    default:
      FitPoints<0>(x.data(), n, width, weights, out.data());
  }
  return out;
}

double CubicAt(std::span<const double> x, double t) {
  const int n = static_cast<int>(x.size());
  if (n == 0) return 0.0;
  auto at = [&](long i) { return x[std::clamp<long>(i, 0, n - 1)]; };
  long i = static_cast<long>(std::floor(t));
  double f = t - static_cast<double>(i);
  double p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
  return p1 + 0.5 * f *
                  (p2 - p0 +
                   f * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3 + f * (3.0 * (p1 - p2) + p3 - p0)));
}

}  // namespace analysis
