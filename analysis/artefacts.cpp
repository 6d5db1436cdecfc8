// A stretch is screened before any beat is sought in it, because the beat search finds
// upstrokes in anything that rises: in the noise on a flat line, on every edge of a
// square wave, at the end of a flush, in each swing of a ringing line. Each screen looks
// at one property no pulse lacks:
//
// - a pulse stands well above the noise and swings by some mmHg (flat);
// - a pulse falls far more slowly than it rises and does not sit at two levels (square);
// - a pulse never holds one level for half a second, and its tops and feet are rounded,
//   not cut off at one value beat after beat (saturation: a flush, the converter's end);
// - the noise is a small share of the pulse (noise);
// - a pulse swings up and down at most three times a beat: the systolic peak, a second
//   systolic peak, the dicrotic wave (ringing).
//
// The noise is measured on the second differences, which a pulse sampled 128 times a
// second hardly has outside its upstrokes, robustly (the median absolute deviation), so
// that the upstrokes and a spike or two do not count as noise.
#include "analysis/artefacts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "analysis/fit.h"
#include "analysis/quantile.h"

namespace analysis {

namespace {

constexpr double kSamplesPerSecond = 128.0;
// The beat periods the autocorrelation looks for: 274 down to 20 beats a minute.
constexpr int kShortestPeriod = 28, kLongestPeriod = 384;
// A period is believed when the autocorrelation there is at least this high.
constexpr double kPeriodCorrelation = 0.3;

std::string Fixed(double v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The noise RMS of white noise from its second differences (their variance is six
// times the noise's), by the median absolute deviation.
double NoiseOf(std::span<const double> x) {
  const int n = static_cast<int>(x.size());
  if (n < 3) return 0.0;
  std::vector<double> d2(n - 2);
  for (int i = 1; i + 1 < n; ++i) d2[i - 1] = x[i + 1] - 2.0 * x[i] + x[i - 1];
  const double mid = Median(d2);
  for (auto& v : d2) v = std::fabs(v - mid);
  return 1.4826 * Median(d2) / std::sqrt(6.0);
}

// The beat period, as the lag of the autocorrelation's first peak that stands at least
// half as high as its highest; 0 when none is high enough.
int PeriodOf(std::span<const double> x) {
  const int n = static_cast<int>(x.size());
  const int last = std::min(kLongestPeriod, n / 2);
  if (last <= kShortestPeriod + 1) return 0;
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= n;
  double energy = 0.0;
  for (double v : x) energy += (v - mean) * (v - mean);
  if (!(energy > 0.0)) return 0;
  std::vector<double> d(x.begin(), x.end());
  for (double& v : d) v -= mean;
  std::vector<double> r(last + 2, 0.0);
  // kLags lags at a time, each summed over i in order as alone (the same sums to the last
  // bit), so that one pass over the samples serves them all.
  constexpr int kLags = 4;
  const double* const a = d.data();
  for (int k0 = kShortestPeriod - 1; k0 <= last + 1; k0 += kLags) {
    const int lags = std::min(kLags, last + 2 - k0);
    double s[kLags] = {};
    // The samples every one of the lags has a partner for, then each lag's own last ones.
    const int common = n - (k0 + lags - 1);
    if (lags == kLags) {
      for (int i = 0; i < common; ++i) {
        const double* const b = a + i + k0;
        for (int m = 0; m < kLags; ++m) s[m] += a[i] * b[m];
      }
    } else {
      for (int i = 0; i < common; ++i)
        for (int m = 0; m < lags; ++m) s[m] += a[i] * a[i + k0 + m];
    }
    for (int m = 0; m < lags; ++m) {
      const int k = k0 + m;
      for (int i = common; i + k < n; ++i) s[m] += a[i] * a[i + k];
      r[k] = s[m] / energy * n / static_cast<double>(n - k);
    }
  }
  double best = 0.0;
  for (int k = kShortestPeriod; k <= last; ++k) best = std::max(best, r[k]);
  if (best < kPeriodCorrelation) return 0;
  for (int k = kShortestPeriod; k <= last; ++k)
    if (r[k] >= r[k - 1] && r[k] > r[k + 1] && r[k] >= 0.5 * best && r[k] >= kPeriodCorrelation)
      return k;
  return 0;
}

// The runs of set samples of `mask`, each as its first sample and the one past its last.
std::vector<std::pair<int, int>> RunsOf(const std::vector<bool>& mask) {
  std::vector<std::pair<int, int>> runs;
  const int n = static_cast<int>(mask.size());
  for (int i = 0; i < n;) {
    if (!mask[i]) {
      ++i;
      continue;
    }
    int j = i;
    while (j < n && mask[j]) ++j;
    runs.emplace_back(i, j);
    i = j;
  }
  return runs;
}

// Marks the runs of at least `least` samples that stay within `band` of one another.
// Returns how many runs there were.
int MarkRuns(std::span<const double> x, double band, int least, std::vector<bool>& held,
             double onlyAbove = -INFINITY, double onlyBelow = INFINITY) {
  const int n = static_cast<int>(x.size());
  int runs = 0;
  for (int i = 0; i < n;) {
    if (!(x[i] >= onlyAbove && x[i] <= onlyBelow)) {
      ++i;
      continue;
    }
    double lo = x[i], hi = x[i];
    int j = i + 1;
    while (j < n && x[j] >= onlyAbove && x[j] <= onlyBelow &&
           std::max(hi, x[j]) - std::min(lo, x[j]) <= band) {
      lo = std::min(lo, x[j]);
      hi = std::max(hi, x[j]);
      ++j;
    }
    if (j - i >= least) {
      ++runs;
      for (int k = i; k < j; ++k) held[k] = true;
    }
    i = j;
  }
  return runs;
}

// Samples a second long, for the screens that look at a part of the stretch.
constexpr int kWindow = 128;

// The share of the samples of [from, to) at the two levels of a square wave, when the
// part is one (0 when not), crossing between them at least `edges` times each way: most samples within kSquareBand of its swing of its 5th or its
// 95th percentile, a good share at each (a pulse may dwell at its diastolic level, but
// never long at its top), and falls as steep as its rises.
double SquareShare(std::span<const double> raw, int from, int to, double scale, int edges) {
  std::vector<double> w(raw.begin() + from, raw.begin() + to);
  const int n = to - from;
  const auto [low, high] = QuantilePair(std::move(w), 0.05, 0.95);
  const double band = kSquareBand * (high - low), middle = (low + high) / 2.0;
  int atLow = 0, atHigh = 0, ups = 0, downs = 0;
  double rise = 0.0, fall = 0.0;
  for (int i = from; i < to; ++i) {
    atLow += std::fabs(raw[i] - low) <= band;
    atHigh += std::fabs(raw[i] - high) <= band;
    if (i > from) {
      rise = std::max(rise, raw[i] - raw[i - 1]), fall = std::max(fall, raw[i - 1] - raw[i]);
      ups += raw[i - 1] < middle && raw[i] >= middle;
      downs += raw[i - 1] >= middle && raw[i] < middle;
    }
  }
  const double share = static_cast<double>(atLow + atHigh) / n;
  const double least = std::min(atLow, atHigh) / static_cast<double>(n);
  const bool swings = high - low >= 4.0 && !(scale > 0.0 && high - low < kFlatMmhg * scale);
  // A wave goes up and down between its levels again and again: a level held and then
  // left once (the end of a flush) is no square wave.
  return swings && share >= kSquareLevels && least >= kSquareLevel && fall >= kSquareFall * rise &&
                 std::min(ups, downs) >= edges
             ? share
             : 0.0;
}

}  // namespace

const char* CauseWord(Cause cause) {
  switch (cause) {
    case Cause::None:
      return "ok";
    case Cause::Flat:
      return "flat";
    case Cause::SquareWave:
      return "square-wave";
    case Cause::Saturation:
      return "saturation";
    case Cause::Ringing:
      return "ringing";
    case Cause::Noise:
      return "noise";
    case Cause::OutOfRange:
      return "out-of-range";
    case Cause::Step:
      return "step";
    case Cause::TooFewBeats:
      return "too-few-beats";
  }
  return "?";
}

std::vector<double> RingingLevel(std::span<const double> x) {
  return LocalFit(x, 3, 2, 0);
}

int RingingSwings(std::span<const double> x, int from, int to, double height, double noise) {
  from = std::max(0, from);
  to = std::min(static_cast<int>(x.size()), to);
  const double least = std::max(kProminentShare * height, kProminentNoise * noise);
  if (!(least > 0.0)) return 0;
  int longest = 0, chain = 0, last = -1;
  double lastSize = 0.0;
  for (int i = from + 1; i + 1 < to; ++i) {
    if (!(x[i] > x[i - 1] && x[i] >= x[i + 1])) continue;
    double left = x[i], right = x[i];
    for (int k = i - 1; k >= from && x[k] <= x[i]; --k) left = std::min(left, x[k]);
    for (int k = i + 1; k < to && x[k] <= x[i]; ++k) right = std::min(right, x[k]);
    const double size = x[i] - std::max(left, right);
    if (size < least) continue;
    // Ringing dies away: a swing far larger than the one before is the next beat's.
    const bool on = last >= 0 && i - last <= kRingingGap && size <= 2.0 * lastSize;
    chain = on ? chain + 1 : 1;
    longest = std::max(longest, chain);
    last = i;
    lastSize = size;
  }
  return longest;
}

Screening ScreenStretch(std::span<const double> raw, std::span<const double> x,
                        double countsPerMmhg) {
  Screening s;
  const int n = static_cast<int>(x.size());
  s.Held.assign(n, false);
  s.Square.assign(n, false);
  s.Ringing.assign(n, false);
  if (n < 16) {
    s.Found = Cause::Flat;
    s.Reason = "the stretch is too short to hold a pulse";
    return s;
  }
  // The swing of the pulse without the noise on it: on the samples smoothed over nine.
  std::vector<double> v = LocalFit(x, 4, 2, 0);
  const auto [lo, hi] = QuantilePair(v, 0.02, 0.98);
  s.Swing = hi - lo;
  s.Noise = NoiseOf(x);
  const double scale = std::fabs(countsPerMmhg);
  auto mmhg = [&](double counts) { return Fixed(counts / scale, 1) + " mmHg"; };

  // A square wave: most samples at its two levels, and edges as steep down as up; over
  // the whole stretch, or over a second or more of it.
  {
    const double share = SquareShare(raw, 0, n, scale, kSquareEdges);
    if (share > 0.0) {
      s.Found = Cause::SquareWave;
      s.Reason = "a square wave, no pulse: " + Fixed(100.0 * share, 0) +
                 " % of the samples sit at two levels, and it falls as steeply as it rises";
      return s;
    }
    s.Square.assign(n, false);
    for (int from = 0; from + kWindow <= n; from += kWindow / 2)
      if (SquareShare(raw, from, from + kWindow, scale, 1) > 0.0)
        for (int k = from; k < from + kWindow; ++k) s.Square[k] = true;
    const int square = static_cast<int>(std::count(s.Square.begin(), s.Square.end(), true));
    if (square > kHeldShare * n) {
      s.Found = Cause::SquareWave;
      s.Reason = "a square wave for " + Fixed(square / kSamplesPerSecond, 1) +
                 " s of the stretch: no pulse there";
      return s;
    }
  }

  // Flat: no swing worth the name, in mmHg where the scale is known, against the noise,
  // and against the converter's own step.
  if ((scale > 0.0 && s.Swing < kFlatMmhg * scale) || s.Swing < kFlatNoise * s.Noise ||
      s.Swing < 4.0) {
    s.Found = Cause::Flat;
    s.Reason = "no pulse: the pressure swings by " +
               (scale > 0.0 ? mmhg(s.Swing) : Fixed(s.Swing, 0) + " counts") +
               (scale > 0.0 ? " (less than " + Fixed(kFlatMmhg, 0) + " mmHg)" : "") +
               ", no more than its noise (" + Fixed(s.Noise, 1) + " counts RMS) would";
    return s;
  }

  // Noise.
  if (s.Noise > kNoiseShare * s.Swing) {
    s.Found = Cause::Noise;
    s.Reason = "the pulse is lost in noise: " + Fixed(s.Noise, 1) + " counts RMS, " +
               Fixed(100.0 * s.Noise / s.Swing, 0) + " % of its swing (at most " +
               Fixed(100.0 * kNoiseShare, 0) + " % is read)";
    return s;
  }

  // Held at one level: for half a second anywhere, or cut off at the top or the bottom
  // again and again.
  {
    // On the mean of nine samples, whose noise is a third of the samples': a level held
    // with noise on it stays within about the noise RMS.
    const std::vector<double> mean9 = LocalFit(x, 4, 0, 0);
    double band = std::max(1.5 * s.Noise, 2.0);
    if (scale > 0.0) band = std::max(band, 0.5 * scale);
    const int least = static_cast<int>(std::lround(kHeldSeconds * kSamplesPerSecond));
    MarkRuns(mean9, band, least, s.Held);
    int held = 0;
    for (bool h : s.Held) held += h;
    if (held >= n * 9 / 10) {
      s.Found = Cause::Flat;
      s.Reason = "no pulse: the pressure is held at one level for " +
                 Fixed(held / kSamplesPerSecond, 2) + " s of the stretch";
      return s;
    }
    // A level held at the foot of the pulse is the pressure resting between slow beats:
    // a flush or a saturation holds it above the pulse's foot.
    for (const auto& [i, j] : RunsOf(s.Held)) {
      double level = 0.0;
      for (int k = i; k < j; ++k) level += mean9[k];
      level /= j - i;
      if (level <= lo + 0.1 * s.Swing) {
        for (int k = i; k < j; ++k) s.Held[k] = false;
      } else {
        // The mean of nine leaves the run's edges out: the jump onto the level and off it.
        for (int k = std::max(0, i - 5); k < std::min(n, j + 5); ++k) s.Held[k] = true;
      }
    }
    const double top = *std::max_element(x.begin(), x.end());
    const double bottom = *std::min_element(x.begin(), x.end());
    // Cut off means the very same reading at the very end of the range, sample after
    // sample: a rounded top or foot, however slow, is never that flat in A/D counts.
    // And cut off while moving: the line runs into the end of the range and out of it
    // again at a good share of the pulse's rate, where a flat foot is reached and left
    // slowly.
    std::vector<bool> clipped(n, false);
    auto cutOff = [&](double at, bool isTop) {
      std::vector<bool> runs(n, false);
      MarkRuns(x, 0.0, kClippedSamples, runs, isTop ? at : -INFINITY, isTop ? INFINITY : at);
      int count = 0;
      for (const auto& [i, j] : RunsOf(runs)) {
        const double in = i > 0 ? std::fabs(x[i] - x[i - 1]) : 0.0;
        const double out = j < n ? std::fabs(x[j] - x[j - 1]) : 0.0;
        if (std::max(in, out) >= kClippedSteep * s.Swing &&
            std::min(in, out) >= kClippedEdge * s.Swing) {
          ++count;
          for (int k = i; k < j; ++k) clipped[k] = true;
        }
      }
      return count;
    };
    const int tops = cutOff(top, true), feet = cutOff(bottom, false);
    const bool cut = tops >= kClippedRuns || feet >= kClippedRuns;
    if (cut)
      for (int i = 0; i < n; ++i) s.Held[i] = s.Held[i] || clipped[i];
    held = 0;
    for (bool h : s.Held) held += h;
    if (cut || held > kHeldShare * n) {
      s.Found = Cause::Saturation;
      s.Reason = cut ? std::string("the pressure is cut off at the ") +
                           (tops >= kClippedRuns ? "top" : "bottom") + " of its range " +
                           std::to_string(std::max(tops, feet)) +
                           " times (saturation): the pulse's true height is not recorded"
                     : "the pressure is held at one level for " +
                           Fixed(held / kSamplesPerSecond, 2) +
                           " s of the stretch (a flush or saturation)";
      return s;
    }
  }

  // Ringing: a train of swings quicker than any wave of a pulse, in a second or more of
  // the stretch.
  s.Period = PeriodOf(x);
  {
    const std::vector<double> smooth = RingingLevel(x);
    for (int from = 0; from + kWindow <= n; from += kWindow / 2)
      if (RingingSwings(smooth, from, from + kWindow, s.Swing, s.Noise) >= kRingingSwings)
        for (int k = from; k < from + kWindow; ++k) s.Ringing[k] = true;
    const int ringing = static_cast<int>(std::count(s.Ringing.begin(), s.Ringing.end(), true));
    if (ringing > kHeldShare * n) {
      s.Found = Cause::Ringing;
      s.Reason = "the line rings for " + Fixed(ringing / kSamplesPerSecond, 1) +
                 " s of the stretch: trains of " + std::to_string(kRingingSwings) +
                 " swings or more, each within " +
                 Fixed(1000.0 * kRingingGap / kSamplesPerSecond, 0) +
                 " ms of the last, quicker than any wave of a pulse (an underdamped catheter "
                 "or a loose transducer)";
      return s;
    }
  }
  return s;
}

}  // namespace analysis
