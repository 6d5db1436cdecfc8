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
// - The dicrotic notch, the end of ejection, is where the dicrotic wave sets in: an upward
//   bend of the pulse (a peak of the second derivative) 160 ms or more after the foot
//   through which the slope rises and after which, at the top of the wave that follows,
//   it falls again by at least 40 % of that rise. Past the dicrotic wave the pulse bends
//   up once more where the diastolic runoff takes over, often nearly as sharply, but
//   there the slope only creeps toward zero, so that bend is never the notch. A reflected
//   wave arriving late in systole bends the pulse earlier, so of the bends at least half
//   as sharp as the sharpest the latest such one is the notch. When the pulse dips before
//   the dicrotic wave the notch is the bottom of the dip, where the slope turns up; a
//   dicrotic wave too weak to turn the slope leaves the sharpest bend as the notch.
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
// Bends at least this share as sharp as the sharpest may be the notch.
constexpr long double kNotchShare2 = 0.5L;
// The dicrotic wave's front follows the notch within this long, and within as long again
// its top turns the slope down by this share of the slope's rise through the notch.
constexpr long double kDicroticReach = 0.06L;
constexpr long double kDicroticTurn = 0.4L;
// A shoulder lies at least this far after the steepest rise.
constexpr int kShoulderGap = 2;
// A bend without a zero crossing must stand out by this share of the largest |d2|.
constexpr long double kBendProminence = 0.15L;

// The first pair (j, j + 1) in [from, to) across which d changes sign in the given
// direction, as j; -1 when there is none.
int Crossing(const std::vector<long double>& d, int from, int to, bool downward) {
  for (int j = std::max(0, from); j + 1 < to && j + 1 < static_cast<int>(d.size()); ++j) {
    long double a = d[j], b = d[j + 1];
    if (downward ? (a > 0.0L && b <= 0.0L) : (a < 0.0L && b >= 0.0L)) return j;
  }
  return -1;
}

// The point of a crossing pair nearer to the zero.
int Nearer(const std::vector<long double>& d, int j) {
  if (j < 0) return -1;
  return std::fabs(d[j]) <= std::fabs(d[j + 1]) ? j : j + 1;
}

// The first local maximum of d in (from, to) that stands at least `prominence` above the
// lowest value before it (from `from` on) and after it (up to `to`), with d still below 0:
// a bend that makes no zero crossing. -1 when there is none.
int Bend(const std::vector<long double>& d, int from, int to, long double prominence) {
  const int n = static_cast<int>(d.size());
  from = std::max(0, from);
  to = std::min(n, to);
  long double lowBefore = from < to ? d[from] : 0.0L;
  for (int j = from + 1; j + 1 < to; ++j) {
    lowBefore = std::min(lowBefore, d[j - 1]);
    if (!(d[j] >= d[j - 1] && d[j] > d[j + 1] && d[j] < 0.0L)) continue;
    if (d[j] - lowBefore < prominence) continue;
    long double lowAfter = d[j + 1];
    for (int k = j + 1; k < to; ++k) lowAfter = std::min(lowAfter, d[k]);
    if (d[j] - lowAfter >= prominence) return j;
  }
  return -1;
}

// The notch among the upward bends of d2 within [from, to], as its index; -1 when there
// is no upward bend there. The slope d1 tells a bend that a wave follows: through
// the bend the slope rises, and after the wave's top it falls again by a good share of
// that rise; past the dicrotic wave it only creeps toward zero with the runoff.
int Notch(const std::vector<long double>& d1, const std::vector<long double>& d2, int from,
          int to) {
  const int n = static_cast<int>(d2.size());
  from = std::max(1, from);
  to = std::min(n - 1, to);
  auto bend = [&](int j) {
    return d2[j] > 0.0L && d2[j] >= d2[j - 1] && (j + 1 >= n || d2[j] >= d2[j + 1]);
  };
  int sharpest = -1;
  for (int j = from; j <= to; ++j)
    if (bend(j) && (sharpest < 0 || d2[j] > d2[sharpest])) sharpest = j;
  if (sharpest < 0) return -1;
  const int reach = Round(kDicroticReach * kSamplesPerSecond);
  for (int j = to; j >= from; --j) {
    if (!bend(j) || d2[j] < kNotchShare2 * d2[sharpest]) continue;
    long double low = d1[j];
    for (int k = std::max(0, j - reach); k < j; ++k) low = std::min(low, d1[k]);
    int top = j;
    for (int k = j; k < std::min(n, j + reach + 1); ++k)
      if (d1[k] > d1[top]) top = k;
    long double after = d1[top];
    for (int k = top; k < std::min(n, top + reach + 1); ++k) after = std::min(after, d1[k]);
    const long double rise = d1[top] - low, fall = d1[top] - after;
    if (!(rise > 0.0L && fall >= kDicroticTurn * rise)) continue;
    // A pulse that dips before the dicrotic wave has its notch at the bottom of the dip,
    // where the slope turns up, just after the sharpest bend.
    const int dip = Crossing(d1, j - kNotchGuard, top + 1, false);
    return dip >= 0 ? Nearer(d1, dip) : j;
  }
  return sharpest;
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

  // The notch: where the dicrotic wave sets in, the last sharp upward bend of the falling
  // pulse that the top of a wave follows.
  const int nFrom = std::max(f + Round(kNotchEarliest * kSamplesPerSecond), steep + 4);
  const int nTo = std::min(
      {n - 1, f + Round(kNotchLatest * kSamplesPerSecond), f + Round(kNotchShare * cycle)});
  const int notch = Notch(d1, d2, nFrom, nTo);
  if (notch >= 0) {
    r.Notch = notch + 1;
    r.EjectionMs = (notch - f) * kMsPerSample;
  }

  // The peaks, between the steepest rise and the notch.
  const int end =
      notch >= 0 ? notch - kNotchGuard : std::min(n, f + Round(kNotchLatest * kSamplesPerSecond));
  // How far d2 must rise and fall again around a bend that makes no zero crossing.
  long double span = 0.0L;
  for (int j = steep; j < end && j < n; ++j) span = std::max(span, std::fabs(d2[j]));
  const long double prominence = kBendProminence * span;
  const int peakAt = Crossing(d1, steep, end, true);
  const int peak = Nearer(d1, peakAt);
  int slowest = Nearer(d2, Crossing(d2, steep + kShoulderGap, end, false));
  if (slowest >= 0 && ((peakAt >= 0 && slowest > peakAt) || d1[slowest] <= 0.0L)) slowest = -1;
  if (slowest < 0) {
    // The rise may slow without its slope ever turning up again: the shoulder is then
    // where its deceleration pauses.
    slowest = Bend(d2, steep + kShoulderGap, peakAt >= 0 ? peakAt : end, prominence);
  }
  int p1 = -1, p2 = -1;
  if (slowest >= 0) {
    p1 = slowest;
    p2 = peak;
  } else if (peakAt >= 0) {
    p1 = peak;
    const int trough = Crossing(d1, peakAt + 1, end, false);
    const int second = trough >= 0 ? Crossing(d1, trough + 1, end, true) : -1;
    if (second >= 0) {
      p2 = Nearer(d1, second);
    } else {
      const int fastest = Crossing(d2, peakAt, end, false);
      if (fastest >= 0)
        p2 = Nearer(d2, Crossing(d2, fastest + 1, end, true));
      else
        p2 = Bend(d2, peakAt + 1, end, prominence);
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
    if (height > 0.0L)
      r.AugmentationIndex = (r.SecondPeakPressure - r.FirstPeakPressure) / height;
    else
      r.HasSecondPeak = false, r.SecondPeak = 0;
  }

  if (notch >= 0) {
    long double sys = 0.0L, dia = 0.0L;
    int ns = 0, nd = 0;
    for (int j = 0; j < n; ++j) {
      if (j >= f && j < notch)
        sys += pulse[j], ++ns;
      else
        dia += pulse[j], ++nd;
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
