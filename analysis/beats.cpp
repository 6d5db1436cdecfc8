// Beats are sought on the pressure waveform, not taken from the saved marks: the marks
// were set once, on one threshold, while the recording was made, and miss beats whose
// upstroke is less steep than the others. A beat is an upstroke: a peak of the slope that
// rises a good share as steeply as the typical beat and lifts the pulse a good share as
// high (so that the dicrotic wave, which also rises, is no beat). The saved marks only
// vouch for a weaker upstroke where they say a beat lies.
//
// Samples that cannot be pressure are found first, on their distance from the local
// median and from the signal's range, both measured against its own swing, and bridged
// for the search so that a dropped reading makes no upstroke of its own.
#include "analysis/beats.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "analysis/fit.h"
#include "analysis/quantile.h"

namespace analysis {

namespace {

constexpr int kBlock = 1024;
// A sample further than this share of the signal's swing from the median of the five
// around it is a spike; one further than kRangeShare outside the range the signal keeps
// (its 5th to 95th percentile) is no pressure either.
constexpr double kSpikeShare = 0.35;
constexpr double kRangeShare = 0.75;
// Upstrokes: a slope peak stands highest within this many samples either side...
constexpr int kPeakHalf = 3;
// ...and beats are at least this far apart (0.19 s; 300 a minute).
constexpr int kRefractory = 24;
// The share of the typical beat's slope and rise a beat must reach, and the lower shares
// a saved mark may vouch for (a weak beat after too short a filling).
constexpr double kSlopeShare = 0.4;
constexpr double kHintedShare = 0.2;
constexpr double kRiseShare = 0.35, kHintedRise = 0.15;
// A gap between beats of this many typical intervals has a beat missing; one is sought in
// it at least this share of an interval from either neighbour.
constexpr double kMissedGap = 1.6, kBeatApart = 0.6;
// The steepest candidates passed over when the typical beat's scale is set.
constexpr size_t kOutlyingBeats = 2;
// How far before the steepest rise the minimum may lie, at most.
constexpr int kFootReach = 40;
// A pressure mark lies this far about the steepest rise (it is the steepest rise moved
// seven samples earlier, on a smoothed signal); an ECG mark up to kTriggerReach samples
// before the foot.
constexpr int kMarkBefore = 16, kMarkAfter = 4;

}  // namespace

support::Result<std::vector<int>> ReadBeatMarks(std::span<const int16_t> onsets) {
  std::vector<int> marks;
  for (size_t k = 0; k < onsets.size(); ++k) {
    const int v = onsets[k];
    // The first mark may be exactly 0; after it, a 0 ends the list.
    if (v == 0 && !(k == 0 && k + 1 < onsets.size() && onsets[k + 1] > 0)) break;
    const std::string slot = "BeatOnsets[" + std::to_string(k + 1) + "]";
    if (v < 0 || v > kBlock) {
      return support::Refused{slot + " = " + std::to_string(v) + " lies outside samples 0.." +
                              std::to_string(kBlock)};
    }
    if (!marks.empty() && v <= marks.back()) {
      return support::Refused{slot + " = " + std::to_string(v) + " does not follow BeatOnsets[" +
                              std::to_string(k) + "] = " + std::to_string(marks.back())};
    }
    marks.push_back(v);
  }
  return marks;
}

namespace {

double MedianOfThree(double a, double b, double c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The larger of the two pairs' smaller values and the smaller of their larger values leave
// out the lowest and the highest of a..d; the median of five is the middle one of those
// two and e.
double MedianOfFive(double a, double b, double c, double d, double e) {
  return MedianOfThree(e, std::max(std::min(a, b), std::min(c, d)),
                       std::min(std::max(a, b), std::max(c, d)));
}

}  // namespace

std::vector<bool> FindBadSamples(std::span<const double> x) {
  const int n = static_cast<int>(x.size());
  std::vector<bool> bad(n, false);
  if (n < 5) return bad;
  // The median of the five around each sample; the window slides inward at the ends, so
  // that the first three and the last three share one.
  std::vector<double> med(n);
  for (int i = 2; i < n - 2; ++i)
    med[i] = MedianOfFive(x[i - 2], x[i - 1], x[i], x[i + 1], x[i + 2]);
  med[0] = med[1] = med[2];
  med[n - 1] = med[n - 2] = med[n - 3];
  const auto [lo, hi] = QuantilePair(med, 0.05, 0.95);
  const double swing = std::max(hi - lo, 1.0);
  const double spike = kSpikeShare * swing;
  const double below = lo - kRangeShare * swing, above = hi + kRangeShare * swing;
  auto far = [&](int i, double expect) {
    return std::fabs(x[i] - expect) > spike || x[i] < below || x[i] > above;
  };
  // At the two ends a window of five is not centred on the sample, and a steep rise there
  // would stand far from its median: the end samples are compared with the line through
  // the two beside them, the next ones with the median of three.
  bad[0] = far(0, 2.0 * x[1] - x[2]);
  bad[1] = far(1, MedianOfThree(x[0], x[1], x[2]));
  for (int i = 2; i < n - 2; ++i) bad[i] = far(i, med[i]);
  bad[n - 2] = far(n - 2, MedianOfThree(x[n - 3], x[n - 2], x[n - 1]));
  bad[n - 1] = far(n - 1, 2.0 * x[n - 2] - x[n - 3]);
  return bad;
}

std::vector<double> Repaired(std::span<const double> x, const std::vector<bool>& bad) {
  std::vector<double> y(x.begin(), x.end());
  const int n = static_cast<int>(y.size());
  for (int i = 0; i < n;) {
    if (!bad[i]) {
      ++i;
      continue;
    }
    int j = i;
    while (j < n && bad[j]) ++j;  // bad run i..j-1
    const bool left = i > 0, right = j < n;
    for (int k = i; k < j; ++k) {
      if (left && right)
        y[k] = y[i - 1] + (y[j] - y[i - 1]) * (k - i + 1) / static_cast<double>(j - i + 1);
      else if (left)
        y[k] = y[i - 1];
      else if (right)
        y[k] = y[j];
    }
    i = j;
  }
  return y;
}

std::vector<Upstroke> FindFeet(std::span<const double> x, const std::vector<int>& marks,
                               bool trigger) {
  const int n = static_cast<int>(x.size());
  std::vector<Upstroke> ups;
  if (n < 2 * kPeakHalf + 8) return ups;
  const auto slope = LocalFit(x, 2, 2, 1);
  const auto smooth = LocalFit(x, 2, 2, 0);

  // Candidates: the peaks of the slope, with how high the pulse rises through them. Of a
  // rise equally steep on several samples the first is the peak; the fits of whole counts
  // are exact, so that equally steep is equal to the last bit.
  struct Candidate {
    int At;
    double Slope, Rise;
  };
  std::vector<Candidate> cands;
  for (int i = kPeakHalf; i < n - kPeakHalf; ++i) {
    if (!(slope[i] > 0.0)) continue;
    bool peak = true;
    for (int k = i - kPeakHalf; k <= i + kPeakHalf && peak; ++k)
      if (k != i && (slope[k] > slope[i] || (k < i && slope[k] == slope[i]))) peak = false;
    if (!peak) continue;
    double low = smooth[i], top = smooth[i];
    for (int k = std::max(0, i - kRefractory); k <= i; ++k) low = std::min(low, smooth[k]);
    for (int k = i; k <= std::min(n - 1, i + kRefractory); ++k) top = std::max(top, smooth[k]);
    cands.push_back({i, slope[i], top - low});
  }
  if (cands.empty()) return ups;
  // The typical beat: the candidates at least half as steep as the steepest and rising at
  // least half as high as the highest, where steepest and highest are the third of their
  // kind, so that one or two beats far above the rest (a beat after a pause, a flush of
  // the line) do not set the scale every other beat is measured by, and a dicrotic wave,
  // which may rise half as steeply as a beat but not half as high, is no typical beat.
  auto beyondOutliers = [&](double Candidate::*of) {
    std::vector<double> v;
    for (const auto& c : cands) v.push_back(c.*of);
    std::sort(v.begin(), v.end(), std::greater<double>());
    return v[std::min<size_t>(kOutlyingBeats, v.size() - 1)];
  };
  const double steepest = beyondOutliers(&Candidate::Slope);
  const double highest = beyondOutliers(&Candidate::Rise);
  std::vector<double> slopes, rises;
  auto gather = [&](double least) {
    for (const auto& c : cands)
      if (c.Slope >= 0.5 * steepest && c.Rise >= least)
        slopes.push_back(c.Slope), rises.push_back(c.Rise);
  };
  gather(0.5 * highest);
  if (slopes.empty()) gather(-INFINITY);  // none of the steepest is high: the slope alone
  const double typical = Median(slopes), rise = Median(rises);

  // The mark, not yet taken by another upstroke, that stands for the one at `at` with its
  // foot at `foot`: a pressure mark the nearest about the steepest rise, an ECG mark the
  // last before the foot; -1 when there is none. Marks count samples from 1, `at` from 0.
  std::vector<bool> used(marks.size(), false);
  auto markOf = [&](int at, double foot) {
    int best = -1;
    for (size_t k = 0; k < marks.size(); ++k) {
      const int pos = marks[k] - 1;
      if (used[k] || !(trigger ? (pos >= foot - kTriggerReach && pos <= foot + 1)
                               : (pos >= at - kMarkBefore && pos <= at + kMarkAfter)))
        continue;
      const int was = best < 0 ? 0 : marks[best] - 1;
      if (best < 0 || (trigger ? pos > was : std::abs(pos - at) < std::abs(was - at)))
        best = static_cast<int>(k);
    }
    return best;
  };
  auto footOf = [&](int at, int floor) {
    int low = at;
    for (int k = at; k >= std::max(floor, at - kFootReach); --k)
      if (smooth[k] < smooth[low]) low = k;
    const double f = at - (smooth[at] - smooth[low]) / slope[at];
    return std::clamp(f, static_cast<double>(low), static_cast<double>(at));
  };

  // The steepest first; a candidate within the refractory time of one taken is not a beat.
  std::vector<Candidate> order;
  for (const auto& c : cands)
    if (c.Slope >= kHintedShare * typical && c.Rise >= kHintedRise * rise) order.push_back(c);
  std::sort(order.begin(), order.end(),
            [](const Candidate& a, const Candidate& b) { return a.Slope > b.Slope; });
  auto take = [&](const Candidate& c, bool hinted) {
    Upstroke u;
    u.Steepest = c.At + 1;
    u.Slope = c.Slope;
    u.Hinted = hinted;
    ups.push_back(u);
  };
  for (const auto& c : order) {
    bool near = false;
    for (const Upstroke& u : ups) near = near || std::abs(u.Steepest - 1 - c.At) < kRefractory;
    if (near) continue;
    const bool clear = c.Slope >= kSlopeShare * typical && c.Rise >= kRiseShare * rise;
    // One mark vouches for one upstroke, and a clear one takes its own mark too: a weak
    // rise beside a beat is not vouched for by that beat's mark.
    const int mark = markOf(c.At, footOf(c.At, std::max(0, c.At - kRefractory)));
    if (!clear && mark < 0) continue;
    if (mark >= 0) used[mark] = true;
    take(c, !clear);
  }
  // A beat too weak to pass on its own and vouched for by no mark is still a beat where
  // the rhythm says one is missing: in a gap of more than kMissedGap typical intervals, the
  // steepest candidate that stands apart from both neighbours as a premature beat does
  // (after kBeatApart of an interval; the dicrotic wave comes sooner) is taken.
  for (bool more = true; more && ups.size() >= 3;) {
    more = false;
    std::vector<int> t;  // the steepest rises taken, in time order
    for (const Upstroke& u : ups) t.push_back(u.Steepest - 1);
    std::sort(t.begin(), t.end());
    std::vector<double> intervals;
    for (size_t i = 1; i < t.size(); ++i) intervals.push_back(t[i] - t[i - 1]);
    const double typicalInterval = Median(intervals);
    for (size_t i = 1; i < t.size() && !more; ++i) {
      if (t[i] - t[i - 1] < kMissedGap * typicalInterval) continue;
      for (const auto& c : order) {  // the steepest first
        if (c.At < t[i - 1] + kBeatApart * typicalInterval ||
            c.At > t[i] - kBeatApart * typicalInterval)
          continue;
        take(c, true);
        more = true;
        break;
      }
    }
  }
  std::sort(ups.begin(), ups.end(),
            [](const Upstroke& a, const Upstroke& b) { return a.Steepest < b.Steepest; });
  // The foot: the minimum is sought back to halfway to the previous upstroke. An upstroke
  // whose minimum would lie at the very start of the recording has its foot before it.
  std::vector<Upstroke> found;
  for (size_t k = 0; k < ups.size(); ++k) {
    const int at = ups[k].Steepest - 1;
    const int floor = k == 0 ? 0 : (ups[k - 1].Steepest - 1 + at) / 2;
    const double f = footOf(at, floor);
    if (k == 0 && f <= 1.0 && at - kFootReach < 0) continue;
    ups[k].Foot = f + 1.0;
    found.push_back(ups[k]);
  }
  return found;
}

}  // namespace analysis
