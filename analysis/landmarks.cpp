// The peaks are told apart by the derivatives of the pulse after its steepest rise, as
// the pulse-wave practice does:
//
// - The first zero crossing of the first derivative (downward) is the first pressure
//   peak; the first upward zero crossing of the second derivative is where the rise
//   slows most, a shoulder.
// - A shoulder before the first peak (the rise slows, then quickens again as the
//   reflected wave arrives) makes the shoulder the first peak (P1) and the peak the
//   second (P2): the late systolic peak of a stiff or central artery.
// - Otherwise the first peak is P1, and P2 is a second peak before the notch or, failing
//   one, the point after P1 where the fall slows most (the downward zero crossing of the
//   second derivative after the steepest fall): the late shoulder of a peripheral pulse.
// - The dicrotic notch is where the pulse bends upward most sharply (the largest second
//   derivative) late in systole, 160 ms or more after the foot.
//
// The derivatives come from local cubic fits over seven points (55 ms), so that the noise
// left in the average does not make crossings of its own.
#include "analysis/landmarks.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/ensemble.h"
#include "analysis/fit.h"
#include "support/rounding.h"

namespace analysis {

namespace {

constexpr int kFitHalf = 3;
constexpr int kFitDegree = 3;
// The notch is sought from this long after the foot...
constexpr long double kNotchEarliest = 0.16L;
// ...to this long after it, and within this share of the beat.
constexpr long double kNotchLatest = 0.5L;
constexpr long double kNotchShare = 0.7L;
// Landmarks closer to the notch than this are the notch's own bend.
constexpr int kNotchGuard = 2;
// A shoulder lies at least this far after the steepest rise.
constexpr int kShoulderGap = 2;

// The first point j in [from, to) after which d changes sign in the given direction,
// rounded to the nearer of j and j + 1; -1 when there is none.
int Crossing(const std::vector<long double>& d, int from, int to, bool downward) {
  for (int j = std::max(0, from); j + 1 < to && j + 1 < static_cast<int>(d.size()); ++j) {
    long double a = d[j], b = d[j + 1];
    bool cross = downward ? (a > 0.0L && b <= 0.0L) : (a < 0.0L && b >= 0.0L);
    if (cross) return (std::fabs(a) <= std::fabs(b)) ? j : j + 1;
  }
  return -1;
}

}  // namespace

PulseResults MeasurePulse(std::span<const long double> pulse, int foot) {
  PulseResults r;
  const int n = static_cast<int>(pulse.size());
  if (n < 8) return r;
  const int f = std::clamp(foot, 1, n) - 1;  // 0-based from here on
  auto level = LocalFit(pulse, 2, 2, 0);
  auto d1 = LocalFit(pulse, kFitHalf, kFitDegree, 1);
  auto d2 = LocalFit(pulse, kFitHalf, kFitDegree, 2);
  const int cycle = n - f;  // points from the foot to the end of the beat

  r.Foot = f + 1;
  r.Diastolic = level[f];
  int top = f;
  for (int j = f; j < n; ++j)
    if (level[j] > level[top]) top = j;
  r.SystolicIndex = top + 1;
  r.Systolic = level[top];
  long double sum = 0.0L;
  for (long double v : pulse) sum += v;
  r.Mean = sum / static_cast<long double>(n);

  // The upstroke: the largest rise in the first half of the beat, by the central
  // difference, which follows a fast rise better than the fitted slope.
  int steep = f;
  long double best = -1e300L;
  for (int j = std::max(1, f); j < std::min(n - 1, f + std::max(4, cycle / 2)); ++j) {
    long double s = (pulse[j + 1] - pulse[j - 1]) / 2.0L;
    if (s > best) {
      best = s;
      steep = j;
    }
  }
  r.Steepest = steep + 1;
  r.DpDtMax = best * kSamplesPerSecond;

  // The notch.
  const int nFrom = std::max(f + Round(kNotchEarliest * kSamplesPerSecond), steep + 4);
  const int nTo = std::min({n - 1, f + Round(kNotchLatest * kSamplesPerSecond),
                            f + Round(kNotchShare * cycle)});
  int notch = -1;
  for (int j = nFrom; j <= nTo; ++j)
    if (d2[j] > 0.0L && (notch < 0 || d2[j] > d2[notch])) notch = j;
  if (notch >= 0) {
    r.Notch = notch + 1;
    r.EjectionMs = (notch - f) * kMsPerSample;
  }

  // The peaks, between the steepest rise and the notch.
  const int end = notch >= 0 ? notch - kNotchGuard : std::min(n, f + Round(kNotchLatest * kSamplesPerSecond));
  const int peak = Crossing(d1, steep, end, true);
  const int slowest = Crossing(d2, steep + kShoulderGap, end, false);
  int p1 = -1, p2 = -1;
  if (slowest >= 0 && (peak < 0 || slowest < peak) && d1[slowest] > 0.0L) {
    p1 = slowest;
    p2 = peak;
  } else if (peak >= 0) {
    p1 = peak;
    const int trough = Crossing(d1, peak + 1, end, false);
    const int second = trough >= 0 ? Crossing(d1, trough + 1, end, true) : -1;
    if (second >= 0) {
      p2 = second;
    } else {
      const int fastest = Crossing(d2, peak + 1, end, false);
      if (fastest >= 0) p2 = Crossing(d2, fastest + 1, end, true);
    }
  } else {
    p1 = top;  // the pulse rises to the end of systole: its maximum is all there is
  }
  r.FirstPeak = p1 + 1;
  r.FirstPeakPressure = level[p1];
  if (p2 >= 0) {
    r.HasSecondPeak = true;
    r.SecondPeak = p2 + 1;
    r.SecondPeakPressure = level[p2];
    const long double height = r.Systolic - r.Diastolic;
    if (height > 0.0L) r.AugmentationIndex = (r.SecondPeakPressure - r.FirstPeakPressure) / height;
    else r.HasSecondPeak = false, r.SecondPeak = 0;
  }

  if (notch >= 0) {
    long double sys = 0.0L, dia = 0.0L;
    int ns = 0, nd = 0;
    for (int j = 0; j < n; ++j) {
      if (j >= f && j < notch) sys += pulse[j], ++ns;
      else dia += pulse[j], ++nd;
    }
    r.MeanSystolic = ns ? sys / ns : 0.0L;
    r.MeanDiastolic = nd ? dia / nd : 0.0L;
    r.EndSystolic = level[notch];
    r.SystolicArea = sys / kSamplesPerSecond;
    r.DiastolicArea = dia / kSamplesPerSecond;
  }
  return r;
}

}  // namespace analysis
