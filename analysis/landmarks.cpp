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
//   bend of the pulse (a peak of the second derivative) about the ejection duration the
//   heart rate leads one to expect (413 - 1.7 x HR ms, from 0.65 to 1.35 times it),
//   through which the slope rises and after which, at the top of the wave that follows,
//   it falls again by at least 40 % of that rise. A bend after which the pulse climbs
//   more than halfway back to its systolic maximum is the dip between two systolic waves,
//   not the notch. Past the dicrotic wave the pulse bends up once more where the
//   diastolic runoff takes over, often nearly as sharply, but there the slope only creeps
//   toward zero, so that bend is never the notch. A reflected wave arriving late in
//   systole bends the pulse earlier, so of the bends at least half as sharp as the
//   sharpest the latest such one is the notch. When the pulse dips before the dicrotic
//   wave the notch is the bottom of the dip, where the slope turns up; a dicrotic wave
//   too weak to turn the slope leaves the sharpest bend as the notch.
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
constexpr int kFitDegree = 4;
// The notch is sought from this share of the ejection duration expected at the rate to
// this share of it, and not before this long after the foot, nor later than this long
// after it or this share of the beat.
constexpr double kNotchFromShare = 0.65, kNotchToShare = 1.35;
constexpr double kNotchEarliest = 0.12;
constexpr double kNotchLatest = 0.5;
constexpr double kNotchShare = 0.7;
// Landmarks closer to the notch than this are the notch's own bend.
constexpr int kNotchGuard = 2;
// Bends at least this share as sharp as the sharpest may be the notch.
constexpr double kNotchShare2 = 0.5;
// The dicrotic wave's front follows the notch within this long, and within as long again
// its top turns the slope down by this share of the slope's rise through the notch.
constexpr double kDicroticReach = 0.06;
constexpr double kDicroticTurn = 0.4;
// A dip that a systolic wave follows is no notch: the pulse after the notch rises above
// it by at most this share of the way back up to the systolic maximum, within this long.
constexpr double kDicroticRise = 0.5;
constexpr double kDicroticSpan = 0.15;
// With a notch placed by the other waveform, it is sought within this many points.
constexpr int kNotchNearReach = 2;
// The lowest point before the upstroke is sought from this many points before the foot.
constexpr int kTangentReach = 8;
// A shoulder lies at least this far after the steepest rise.
constexpr int kShoulderGap = 2;
// A bend without a zero crossing must stand out by this share of the largest |d2|.
constexpr double kBendProminence = 0.15;

// The first pair (j, j + 1) in [from, to) across which d changes sign in the given
// direction, as j; -1 when there is none.
int Crossing(const std::vector<double>& d, int from, int to, bool downward) {
  for (int j = std::max(0, from); j + 1 < to && j + 1 < static_cast<int>(d.size()); ++j) {
    double a = d[j], b = d[j + 1];
    if (downward ? (a > 0.0 && b <= 0.0) : (a < 0.0 && b >= 0.0)) return j;
  }
  return -1;
}

// The point of a crossing pair nearer to the zero.
int Nearer(const std::vector<double>& d, int j) {
  if (j < 0) return -1;
  return std::fabs(d[j]) <= std::fabs(d[j + 1]) ? j : j + 1;
}

// The first local maximum of d in (from, to) that stands at least `prominence` above the
// lowest value before it (from `from` on) and after it (up to `to`), with d still below 0:
// a bend that makes no zero crossing. -1 when there is none.
int Bend(const std::vector<double>& d, int from, int to, double prominence) {
  const int n = static_cast<int>(d.size());
  from = std::max(0, from);
  to = std::min(n, to);
  double lowBefore = from < to ? d[from] : 0.0;
  for (int j = from + 1; j + 1 < to; ++j) {
    lowBefore = std::min(lowBefore, d[j - 1]);
    if (!(d[j] >= d[j - 1] && d[j] > d[j + 1] && d[j] < 0.0)) continue;
    if (d[j] - lowBefore < prominence) continue;
    double lowAfter = d[j + 1];
    for (int k = j + 1; k < to; ++k) lowAfter = std::min(lowAfter, d[k]);
    if (d[j] - lowAfter >= prominence) return j;
  }
  return -1;
}

// The notch among the upward bends of d2 within [from, to], as its index; -1 when there
// is no upward bend there. The slope d1 tells a bend that a wave follows: through
// the bend the slope rises, and after the wave's top it falls again by a good share of
// that rise; past the dicrotic wave it only creeps toward zero with the runoff. A bend
// after which the pulse climbs back toward its systolic maximum (the dip between two
// systolic waves) is no notch. `level` is the smoothed pulse, `top` its maximum.
int Notch(const std::vector<double>& level, const std::vector<double>& d1,
          const std::vector<double>& d2, int from, int to, double top, int end) {
  const int n = static_cast<int>(d2.size());
  from = std::max(1, from);
  to = std::min(n - 1, to);
  const int span = support::Round(kDicroticSpan * kSamplesPerSecond);
  auto bend = [&](int j) {
    if (!(d2[j] > 0.0 && d2[j] >= d2[j - 1] && (j + 1 >= n || d2[j] >= d2[j + 1]))) return false;
    double after = level[j];
    for (int k = j; k < std::min(end, j + span + 1); ++k) after = std::max(after, level[k]);
    return after - level[j] <= kDicroticRise * (top - level[j]);
  };
  // A dip in the falling pulse, with a wave after it that does not climb back toward the
  // systolic maximum, is the incisura: its bottom is the notch. Of several, the one the
  // largest wave follows.
  int incisura = -1;
  double wave = 0.0;
  for (int j = from; j <= to; ++j) {
    if (!(d1[j - 1] < 0.0 && d1[j] >= 0.0)) continue;
    const int bottom = Nearer(d1, j - 1);
    double after = level[bottom];
    for (int k = bottom; k < std::min(end, bottom + span + 1); ++k)
      after = std::max(after, level[k]);
    const double rise = after - level[bottom];
    if (rise > kDicroticRise * (top - level[bottom]) || !(rise > wave)) continue;
    incisura = bottom;
    wave = rise;
  }
  if (incisura >= 0) return incisura;
  int sharpest = -1;
  for (int j = from; j <= to; ++j)
    if (bend(j) && (sharpest < 0 || d2[j] > d2[sharpest])) sharpest = j;
  if (sharpest < 0) return -1;
  const int reach = support::Round(kDicroticReach * kSamplesPerSecond);
  for (int j = to; j >= from; --j) {
    if (!bend(j) || d2[j] < kNotchShare2 * d2[sharpest]) continue;
    double low = d1[j];
    for (int k = std::max(0, j - reach); k < j; ++k) low = std::min(low, d1[k]);
    int peak = j;
    for (int k = j; k < std::min(n, j + reach + 1); ++k)
      if (d1[k] > d1[peak]) peak = k;
    double after = d1[peak];
    for (int k = peak; k < std::min(n, peak + reach + 1); ++k) after = std::min(after, d1[k]);
    const double rise = d1[peak] - low, fall = d1[peak] - after;
    if (!(rise > 0.0 && fall >= kDicroticTurn * rise)) continue;
    // A pulse that dips before the dicrotic wave has its notch at the bottom of the dip,
    // where the slope turns up, just after the sharpest bend.
    const int dip = Crossing(d1, j - kNotchGuard, peak + 1, false);
    return dip >= 0 ? Nearer(d1, dip) : j;
  }
  return sharpest;
}

// The notch within kNotchNearReach points of `near`: the bottom of a dip there, else the
// sharpest upward bend.
int NotchNear(const std::vector<double>& d1, const std::vector<double>& d2, double near,
              int lowest) {
  const int n = static_cast<int>(d2.size());
  const int c = support::Round(near);
  const int from = std::max(lowest, c - kNotchNearReach), to = std::min(n - 1, c + kNotchNearReach);
  if (from > to) return -1;
  const int dip = Crossing(d1, from, to + 1, false);
  if (dip >= 0) return std::clamp(Nearer(d1, dip), from, to);
  int best = from;
  for (int j = from; j <= to; ++j)
    if (d2[j] > d2[best]) best = j;
  return best;
}

// Where, between points, a landmark at point j lies that a derivative d placed: where d
// crosses zero next to j (by a straight line between its points), else, at a bend, the
// top of the parabola through d there.
double Place(const std::vector<double>& d, int j) {
  const int n = static_cast<int>(d.size());
  for (int a : {j - 1, j})
    if (a >= 0 && a + 1 < n && (d[a] < 0.0) != (d[a + 1] < 0.0))
      return a + d[a] / (d[a] - d[a + 1]);
  if (j < 1 || j + 1 >= n) return j;
  const double l = d[j - 1], c = d[j], r = d[j + 1], den = l - 2.0 * c + r;
  return den < 0.0 ? j + std::clamp(0.5 * (l - r) / den, -0.5, 0.5) : j;
}

// The notch between points, for the ejection duration: at the bottom of a dip, where the
// slope turns up; at a bend, the top of the second derivative.
double Between(const std::vector<double>& d1, const std::vector<double>& d2, int j) {
  const int n = static_cast<int>(d1.size());
  for (int a : {j - 1, j})
    if (a >= 0 && a + 1 < n && d1[a] < 0.0 && d1[a + 1] >= 0.0) return Place(d1, j);
  return Place(d2, j);
}

// The points of one beat from the foot: the foot's 0-based index, and the end of the beat
// (points past it are not looked at).
struct BeatPoints {
  int Foot = 0, End = 0;
  bool Whole() const { return End - Foot >= 8; }
};

BeatPoints BeatOf(std::span<const double> pulse, int foot, int cycle) {
  const int f = std::clamp(foot, 1, static_cast<int>(pulse.size())) - 1;
  return {f, std::min(static_cast<int>(pulse.size()), f + std::max(cycle, 0))};
}

// The foot, its level, the maximum and the mean over the beat, from the pulse up to the
// end of the beat and its smoothed `level`.
void Pressures(std::span<const double> pulse, const std::vector<double>& level, int f,
               PulseResults& r) {
  const int n = static_cast<int>(level.size());
  r.Foot = f + 1;
  r.Diastolic = level[f];
  int top = f;
  for (int j = f; j < n; ++j)
    if (level[j] > level[top]) top = j;
  r.SystolicIndex = top + 1;
  r.Systolic = level[top];
  double sum = 0.0;
  for (int j = f; j < n; ++j) sum += pulse[j];
  r.Mean = sum / static_cast<double>(n - f);
}

}  // namespace

double ExpectedEjectionMs(double heartRate) {
  return std::clamp(413.0 - 1.7 * heartRate, 150.0, 450.0);
}

PulseResults MeasurePressures(std::span<const double> pulse, int foot, int cycle) {
  PulseResults r;
  const BeatPoints beat = BeatOf(pulse, foot, cycle);
  if (!beat.Whole()) return r;
  const std::span<const double> points = pulse.first(beat.End);
  Pressures(points, LocalFit(points, 2, 2, 0), beat.Foot, r);
  return r;
}

FittedPulse::FittedPulse(std::span<const double> pulse, int foot, int cycle, double heartRate) {
  const BeatPoints beat = BeatOf(pulse, foot, cycle);
  if (!beat.Whole()) return;  // no results: Results gives them all 0
  const int f = beat.Foot, n = beat.End;
  cycle = n - f;
  pulse_.assign(pulse.begin(), pulse.begin() + n);
  level_ = LocalFit(pulse_, 2, 2, 0);
  d1_ = LocalFit(pulse_, kFitHalf, kFitDegree, 1);
  d2_ = LocalFit(pulse_, kFitHalf, kFitDegree, 2);
  foot_ = f;
  PulseResults& r = base_;
  Pressures(pulse_, level_, f, r);

  // The upstroke: the largest rise in the first half of the beat, by the central
  // difference, which follows a fast rise better than the fitted slope.
  int steep = f;
  double best = -1e300;
  for (int j = std::max(1, f); j < std::min(n - 1, f + std::max(4, cycle / 2)); ++j) {
    double s = (pulse_[j + 1] - pulse_[j - 1]) / 2.0;
    if (s > best) {
      best = s;
      steep = j;
    }
  }
  steep_ = steep;
  r.Steepest = steep + 1;
  r.DpDtMax = best * kSamplesPerSecond;
  // The foot ejection is timed from: the intersecting tangents', where the tangent at the
  // steepest rise meets the level of the lowest point before it (within the points before
  // the foot that the pulse holds).
  double lowest = pulse_[steep];
  for (int j = std::max(0, f - kTangentReach); j <= steep; ++j)
    lowest = std::min(lowest, pulse_[j]);
  r.TangentFoot = best > 0.0 ? steep - (pulse_[steep] - lowest) / best + 1.0 : f + 1.0;

  // Where the pulse's own notch is sought: about the ejection duration expected at the
  // rate.
  expected_ = ExpectedEjectionMs(heartRate) / 1000.0 * kSamplesPerSecond;
  notchFrom_ = std::max({f + support::Round(kNotchFromShare * expected_),
                         f + support::Round(kNotchEarliest * kSamplesPerSecond), steep + 4});
  notchTo_ = std::min({n - 2, f + support::Round(kNotchToShare * expected_),
                       f + support::Round(kNotchLatest * kSamplesPerSecond),
                       f + support::Round(kNotchShare * cycle)});
}

FittedPulse::Places FittedPulse::Find(double notchNear) const {
  Places w;
  if (pulse_.empty()) return w;
  const std::vector<double>&level = level_, &d1 = d1_, &d2 = d2_;
  const int f = foot_, n = static_cast<int>(pulse_.size()), steep = steep_;
  const int top = base_.SystolicIndex - 1;

  // The notch: where the dicrotic wave sets in; the last sharp upward bend of the falling
  // pulse that the top of a wave follows.
  const int notch = notchNear > 0 ? NotchNear(d1, d2, notchNear - 1, steep + 4)
                                  : Notch(level, d1, d2, notchFrom_, notchTo_, base_.Systolic, n);
  // The notch between points: ejection, the areas and the end-systolic pressure are taken
  // up to it there, so that they move with the pulse and not by a whole sample when the
  // notch's nearest point changes.
  if (notch >= 0) {
    w.Notch = std::clamp(Between(d1, d2, notch), static_cast<double>(f) + 1.0,
                         static_cast<double>(n - 1)) +
              1.0;
    w.NotchPoint = notch + 1;
  }

  // The peaks, between the steepest rise and the notch.
  const int end = notch >= 0 ? notch - kNotchGuard : std::min(n, f + support::Round(expected_));
  // How far d2 must rise and fall again around a bend that makes no zero crossing.
  double span = 0.0;
  for (int j = steep; j < end && j < n; ++j) span = std::max(span, std::fabs(d2[j]));
  const double prominence = kBendProminence * span;
  const int peakAt = Crossing(d1, steep, end, true);
  const int peak = Nearer(d1, peakAt);
  int slowest = Nearer(d2, Crossing(d2, steep + kShoulderGap, end, false));
  if (slowest >= 0 && ((peakAt >= 0 && slowest > peakAt) || d1[slowest] <= 0.0)) slowest = -1;
  if (slowest < 0) {
    // The rise may slow without its slope ever turning up again: the shoulder is then
    // where its deceleration pauses.
    slowest = Bend(d2, steep + kShoulderGap, peakAt >= 0 ? peakAt : end, prominence);
  }
  // Each peak with the derivative whose crossing or bend placed it, for its position
  // between points.
  int p1 = -1, p2 = -1;
  const std::vector<double>*by1 = &d1, *by2 = &d1;
  if (slowest >= 0) {
    p1 = slowest, by1 = &d2;
    p2 = peak;
  } else if (peakAt >= 0) {
    p1 = peak;
    const int trough = Crossing(d1, peakAt + 1, end, false);
    const int second = trough >= 0 ? Crossing(d1, trough + 1, end, true) : -1;
    if (second >= 0) {
      p2 = Nearer(d1, second);
    } else {
      const int fastest = Crossing(d2, peakAt, end, false);
      by2 = &d2;
      if (fastest >= 0) {
        // The fall slows where the bend turns up through zero, and slows in earnest: the
        // bend rises past it by as much as a bend without a crossing must stand out. A
        // fall that stays straight, its bend hovering about zero, has no late shoulder.
        const int slows = Crossing(d2, fastest + 1, end, true);
        double after = -INFINITY;
        for (int j = std::max(0, slows); slows >= 0 && j < std::min(end, n); ++j)
          after = std::max(after, d2[j]);
        p2 = slows >= 0 && after >= prominence ? Nearer(d2, slows) : -1;
      } else {
        p2 = Bend(d2, peakAt + 1, end, prominence);
      }
    }
  } else {
    p1 = top;  // the pulse rises to the end of systole: its maximum is all there is
  }
  // A peak between points: at the zero crossing of its derivative or the top of the
  // parabola through its bend.
  auto place = [&](int j, const std::vector<double>& d) {
    return std::clamp(Place(d, j), 0.0, static_cast<double>(n - 1)) + 1.0;
  };
  w.FirstPeak = place(p1, *by1);
  w.FirstPoint = p1 + 1;
  if (p2 >= 0) w.SecondPeak = place(p2, *by2), w.SecondPoint = p2 + 1;
  // Two peaks closer than the derivatives' fits can part are one: the shoulder is the
  // peak's own rise or fall, and the first peak is the one the first derivative placed.
  if (w.SecondPeak > 0.0 && w.SecondPeak - w.FirstPeak < kPeakSeparation) {
    if (by1 != &d1) w.FirstPeak = w.SecondPeak, w.FirstPoint = w.SecondPoint;
    w.SecondPeak = 0.0;
    w.SecondPoint = 0;
  }
  return w;
}

PulseResults FittedPulse::At(const Places& w) const {
  PulseResults r = base_;
  if (pulse_.empty()) return r;
  const std::vector<double>&pulse = pulse_, &level = level_;
  const int f = foot_, n = static_cast<int>(pulse.size());
  auto index = [&](double at, int point) {
    return point > 0 ? point : std::clamp(support::Round(at), 1, n);
  };
  double at = 0.0;  // the notch, 0-based
  if (w.Notch > 0.0) {
    at = std::clamp(w.Notch - 1.0, static_cast<double>(f) + 1.0, static_cast<double>(n - 1));
    r.NotchAt = at + 1.0;
    r.Notch = index(r.NotchAt, w.NotchPoint);
    r.EjectionMs = (r.NotchAt - r.TangentFoot) * support::kMsPerSample;
  }
  // The pressure of a peak at its place between points, on the smoothed pulse.
  auto pressure = [&](double place) {
    return CubicAt(level, std::clamp(place - 1.0, 0.0, static_cast<double>(n - 1)));
  };
  if (w.FirstPeak > 0.0) {
    r.FirstPeak = index(w.FirstPeak, w.FirstPoint);
    r.FirstPeakAt = w.FirstPeak;
    r.FirstPeakPressure = pressure(w.FirstPeak);
  }
  if (w.SecondPeak > 0.0) {
    r.HasSecondPeak = true;
    r.SecondPeak = index(w.SecondPeak, w.SecondPoint);
    r.SecondPeakAt = w.SecondPeak;
    r.SecondPeakPressure = pressure(w.SecondPeak);
    const double height = r.Systolic - r.Diastolic;
    if (height > 0.0)
      r.AugmentationIndex = (r.SecondPeakPressure - r.FirstPeakPressure) / height;
    else
      r.HasSecondPeak = false, r.SecondPeak = 0;
  }

  if (w.Notch > 0.0) {
    // Each point stands for the sample interval that starts at it; the interval the notch
    // falls in is shared between systole and diastole by where in it the notch lies.
    const int whole = static_cast<int>(std::floor(at));
    const double part = at - whole;
    double sys = 0.0, dia = 0.0;
    for (int j = f; j < n; ++j) {
      if (j < whole)
        sys += pulse[j];
      else if (j == whole)
        sys += part * pulse[j], dia += (1.0 - part) * pulse[j];
      else
        dia += pulse[j];
    }
    const double ns = at - f, nd = n - at;
    r.MeanSystolic = ns > 0.0 ? sys / ns : 0.0;
    r.MeanDiastolic = nd > 0.0 ? dia / nd : 0.0;
    r.EndSystolic = CubicAt(level, at);
    r.SystolicArea = sys / kSamplesPerSecond;
    r.DiastolicArea = dia / kSamplesPerSecond;
  }
  return r;
}

PulseResults FittedPulse::Results(double notchNear) const {
  return At(Find(notchNear));
}

}  // namespace analysis
