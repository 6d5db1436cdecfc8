// The beats are the stretches between consecutive marks. Each is aligned on its own
// foot: the tangent at its steepest rise, taken down to the lowest pressure before it,
// gives a foot that noise moves little; the average of the beats so aligned then shows
// where the pulse really leaves the diastolic level, and every beat is moved by that
// same small offset. Beats whose length strays from the median, or whose shape strays
// from the others', are left out before the final average.
#include "analysis/ensemble.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/fit.h"
#include "support/rounding.h"

namespace analysis {

namespace {

// The marks lie up to eight samples after the foot (the steepest rise moved seven
// samples earlier); a beat's upstroke is sought from eight samples before its mark.
constexpr int kMarkLead = 8;
// Points taken before the tangent foot for the first, provisional average.
constexpr int kProvisionalLead = 8;
// An upstroke must rise at least this fraction as steeply as the median one.
constexpr long double kSlopeFraction = 0.3L;
// A beat is unlike the others when its shape difference exceeds both this many times the
// median difference and this share of the pulse height.
constexpr long double kShapeFactor = 2.5L;
constexpr long double kShapeFloor = 0.05L;
// The diastolic valley: points within this share of the pulse height of its lowest.
constexpr long double kValleyShare = 0.005L;

long double Median(std::vector<long double> v) {
  if (v.empty()) return 0.0L;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0L;
}

long double Mean(const std::vector<long double>& v) {
  long double s = 0.0L;
  for (long double a : v) s += a;
  return v.empty() ? 0.0L : s / static_cast<long double>(v.size());
}

// The `length` points of `x` from position `start` on (1-based, fractional), or false
// when they do not all lie within the recording.
bool Window(std::span<const long double> x, long double start, int length,
            std::vector<long double>& out) {
  const long double n = static_cast<long double>(x.size());
  if (!(start >= 1.0L) || start + length - 1 > n) return false;
  out.resize(length);
  for (int j = 0; j < length; ++j) out[j] = CubicAt(x, start - 1.0L + j);
  return true;
}

std::vector<long double> AverageOf(const std::vector<std::vector<long double>>& beats) {
  if (beats.empty()) return {};
  std::vector<long double> avg(beats[0].size(), 0.0L);
  for (const auto& b : beats)
    for (size_t j = 0; j < avg.size(); ++j) avg[j] += b[j];
  for (auto& a : avg) a /= static_cast<long double>(beats.size());
  return avg;
}

// Where the averaged pulse leaves the diastolic level: the lowest point before its
// steepest rise, between samples by a parabola through its neighbours. `searchEnd`
// bounds the search for the rise; `reach` how far before it the minimum may lie.
long double PulseFoot(const std::vector<long double>& avg, int searchEnd, int reach) {
  auto slope = LocalFit(avg, 2, 2, 1);
  auto smooth = LocalFit(avg, 2, 2, 0);
  const int n = static_cast<int>(avg.size());
  searchEnd = std::clamp(searchEnd, 1, n);
  int steep = 0;
  for (int j = 1; j < searchEnd; ++j)
    if (slope[j] > slope[steep]) steep = j;
  int low = steep;
  for (int j = steep; j >= std::max(0, steep - reach); --j)
    if (smooth[j] < smooth[low]) low = j;
  // In a flat valley the lowest point is left to the noise: the pulse leaves the
  // diastolic level where the valley ends, the last point still within a small share of
  // the pulse height of its lowest.
  long double top = smooth[low];
  for (long double v : smooth) top = std::max(top, v);
  const long double near = kValleyShare * (top - smooth[low]);
  int last = low;
  while (last + 1 < steep && smooth[last + 1] <= smooth[low] + near) ++last;
  long double pos = last;
  if (last == low && low > 0 && low < n - 1) {
    long double a = smooth[low - 1], b = smooth[low], c = smooth[low + 1];
    long double den = a - 2.0L * b + c;
    if (den > 0.0L) pos += std::clamp(0.5L * (a - c) / den, -0.5L, 0.5L);
  }
  return pos;
}

// The offset from the tangent feet to the true foot: how many samples the pulse leaves
// the diastolic level before the tangent foot, found on a provisional average of the
// beats aligned on their tangent feet. NaN when fewer than the minimum beats fit.
long double FootOffset(std::span<const long double> x, const std::vector<long double>& feet,
                       int length, std::vector<std::vector<long double>>* windows,
                       std::vector<int>* which, long double* footAt) {
  std::vector<std::vector<long double>> beats;
  std::vector<long double> w;
  for (size_t k = 0; k < feet.size(); ++k) {
    if (!std::isfinite(feet[k])) continue;
    if (Window(x, feet[k] - kProvisionalLead, length + kProvisionalLead, w)) {
      beats.push_back(w);
      if (which) which->push_back(static_cast<int>(k));
    }
  }
  if (static_cast<int>(beats.size()) < kMinimumBeats) return std::numeric_limits<long double>::quiet_NaN();
  auto avg = AverageOf(beats);
  long double foot =
      PulseFoot(avg, kProvisionalLead + std::max(8, length / 3), std::clamp(length / 3, 6, 40));
  if (footAt) *footAt = foot;
  if (windows) *windows = std::move(beats);
  return static_cast<long double>(kProvisionalLead) - foot;
}

// The RMS difference between a beat and the average over one cycle from the foot, both
// taken from their foot value and divided by their own height.
long double ShapeDifference(const std::vector<long double>& beat, const std::vector<long double>& avg,
                            int from, int length) {
  auto norm = [&](const std::vector<long double>& v, std::vector<long double>& out) {
    const int lo = std::max(0, from - 1), hi = std::min<int>(v.size() - 1, from + 1);
    long double base = 0.0L;
    for (int j = lo; j <= hi; ++j) base += v[j];
    base /= static_cast<long double>(hi - lo + 1);
    long double top = base;
    for (int j = from; j < from + length; ++j) top = std::max(top, v[j]);
    long double h = top - base;
    if (!(h > 0.0L)) return false;
    out.resize(length);
    for (int j = 0; j < length; ++j) out[j] = (v[from + j] - base) / h;
    return true;
  };
  std::vector<long double> a, b;
  if (!norm(beat, a) || !norm(avg, b)) return std::numeric_limits<long double>::infinity();
  long double s = 0.0L;
  for (int j = 0; j < length; ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
  return std::sqrt(s / static_cast<long double>(length));
}

std::vector<Upstroke> Upstrokes(std::span<const long double> x, const std::vector<int>& marks,
                                int delay) {
  auto slope = LocalFit(x, 2, 2, 1);
  auto smooth = LocalFit(x, 2, 2, 0);
  const int n = static_cast<int>(x.size());
  std::vector<Upstroke> ups(marks.size());
  for (size_t i = 0; i < marks.size(); ++i) {
    int from = marks[i] - kMarkLead + delay;
    int to = (i + 1 < marks.size() ? marks[i + 1] - kMarkLead : n + 1) + delay;
    ups[i] = FindUpstroke(x, slope, smooth, std::max(1, from), std::min(n + 1, to));
  }
  // A stretch without a real upstroke still has a steepest point; it rises far less
  // steeply than the beats do.
  std::vector<long double> slopes;
  for (const auto& u : ups)
    if (u.Found) slopes.push_back(u.Slope);
  long double med = Median(slopes);
  for (auto& u : ups)
    if (u.Found && u.Slope < kSlopeFraction * med) u.Found = false;
  return ups;
}

}  // namespace

bool ReadBeatMarks(std::span<const int16_t> onsets, std::vector<int>& marks, std::string& reason) {
  marks.clear();
  for (size_t k = 0; k < onsets.size(); ++k) {
    int v = onsets[k];
    if (v == 0) break;
    const std::string slot = "BeatOnsets[" + std::to_string(k + 1) + "]";
    if (v < 1 || v > kSamplesPerBlock) {
      reason = slot + " = " + std::to_string(v) + " lies outside samples 1.." +
               std::to_string(kSamplesPerBlock);
      return false;
    }
    if (!marks.empty() && v <= marks.back()) {
      reason = slot + " = " + std::to_string(v) + " does not follow BeatOnsets[" +
               std::to_string(k) + "] = " + std::to_string(marks.back());
      return false;
    }
    marks.push_back(v);
  }
  return true;
}

Upstroke FindUpstroke(std::span<const long double> x, std::span<const long double> slope,
                      std::span<const long double> smooth, int from, int to) {
  Upstroke u;
  const int n = static_cast<int>(x.size());
  from = std::max(1, from);
  to = std::min(n + 1, to);
  if (to - from < 8) return u;
  int steep = from;
  for (int i = from; i < to; ++i)
    if (slope[i - 1] > slope[steep - 1]) steep = i;
  // At the end of the stretch the rise may go on past it; at its very start the foot
  // lies before it.
  if (steep >= to - 2 || steep <= from || !(slope[steep - 1] > 0.0L)) return u;
  const int reach = std::clamp((to - from) / 3, 6, 40);
  int low = steep;
  for (int i = steep; i >= std::max(1, steep - reach); --i)
    if (smooth[i - 1] < smooth[low - 1]) low = i;
  u.Found = true;
  u.Steepest = steep;
  u.Slope = slope[steep - 1];
  long double foot = steep - (smooth[steep - 1] - smooth[low - 1]) / u.Slope;
  u.Foot = std::clamp(foot, static_cast<long double>(low), static_cast<long double>(steep));
  return u;
}

int FilterDelay(const TransferFilter& filter) {
  long double total = 0.0L, moment = 0.0L;
  for (int j = 1; j <= kFilterTaps; ++j) {
    long double lag = j < kFilterTaps ? 32 - j : 0;
    total += filter[j - 1];
    moment += static_cast<long double>(filter[j - 1]) * lag;
  }
  if (!(std::fabs(total) > 0.05L)) return 15;
  long double c = moment / total;
  if (!std::isfinite(c) || c < 0.0L || c > 31.0L) return 15;
  return Round(c);
}

const char* BeatFateText(BeatFate fate) {
  switch (fate) {
    case BeatFate::Accepted: return "accepted";
    case BeatFate::NoFoot: return "no upstroke at an end";
    case BeatFate::TooShort: return "too short";
    case BeatFate::TooLong: return "too long";
    case BeatFate::Shape: return "unlike the others";
  }
  return "?";
}

Ensemble AverageBeats(std::span<const long double> measured, std::span<const long double> derived,
                      const std::vector<int>& marks, int delay, bool fromMark) {
  Ensemble e;
  const int nm = static_cast<int>(marks.size());
  if (nm < kMinimumBeats + 1) {
    e.Refusal = "too few beats marked: " + std::to_string(std::max(0, nm - 1)) +
                " (BeatOnsets holds " + std::to_string(nm) + " marks); at least " +
                std::to_string(kMinimumBeats) + " beats are needed";
    return e;
  }
  auto up1 = Upstrokes(measured, marks, 0);
  auto up2 = Upstrokes(derived, marks, delay);

  std::vector<long double> lengths;
  for (int k = 0; k + 1 < nm; ++k) {
    Beat b;
    b.Mark = marks[k];
    b.NextMark = marks[k + 1];
    if (up1[k].Found && up1[k + 1].Found && up1[k + 1].Foot > up1[k].Foot) {
      b.Foot = up1[k].Foot;
      b.Length = up1[k + 1].Foot - up1[k].Foot;
      b.Fate = BeatFate::Accepted;
      lengths.push_back(b.Length);
    }
    e.Beats.push_back(b);
  }
  const long double median = Median(lengths);
  int regular = 0;
  for (auto& b : e.Beats) {
    if (b.Fate != BeatFate::Accepted) continue;
    if (b.Length < (1.0L - kLengthTolerance) * median) b.Fate = BeatFate::TooShort;
    else if (b.Length > (1.0L + kLengthTolerance) * median) b.Fate = BeatFate::TooLong;
    else ++regular;
  }
  auto countText = [&]() {
    int found = 0, shortOrLong = 0, shape = 0;
    for (const auto& b : e.Beats) {
      if (b.Fate != BeatFate::NoFoot) ++found;
      if (b.Fate == BeatFate::TooShort || b.Fate == BeatFate::TooLong) ++shortOrLong;
      if (b.Fate == BeatFate::Shape) ++shape;
    }
    return std::to_string(e.Beats.size()) + " beats marked, " + std::to_string(found) +
           " with an upstroke at both ends, " + std::to_string(shortOrLong) +
           " left out for their length, " + std::to_string(shape) + " for their shape";
  };
  if (regular < kMinimumBeats) {
    e.Refusal = "too few usable beats (" + countText() + "); at least " +
                std::to_string(kMinimumBeats) + " are needed";
    return e;
  }

  // The provisional average: one cycle from the tangent foot, a little before it.
  std::vector<long double> regularLengths;
  std::vector<long double> tangentFeet;
  for (const auto& b : e.Beats) {
    bool use = b.Fate == BeatFate::Accepted;
    if (use) regularLengths.push_back(b.Length);
    tangentFeet.push_back(use ? b.Foot : std::numeric_limits<long double>::quiet_NaN());
  }
  const int cycle = std::clamp(Round(Mean(regularLengths)), 8, kPulsePoints);
  std::vector<std::vector<long double>> windows;
  std::vector<int> which;
  long double footAt = 0.0L;
  long double offset1 = FootOffset(measured, tangentFeet, cycle, &windows, &which, &footAt);
  if (std::isnan(offset1)) {
    e.Refusal = "too few beats lie whole within the recording (" + countText() + ")";
    return e;
  }

  // Shape: each provisional beat against the provisional average.
  {
    auto avg = AverageOf(windows);
    const int from = std::clamp(Round(footAt), 0, kProvisionalLead);
    std::vector<long double> devs;
    for (size_t i = 0; i < windows.size(); ++i) {
      long double d = ShapeDifference(windows[i], avg, from, cycle);
      e.Beats[which[i]].Deviation = d;
      devs.push_back(d);
    }
    const long double med = Median(devs);
    for (size_t i = 0; i < windows.size(); ++i) {
      Beat& b = e.Beats[which[i]];
      if (b.Deviation > kShapeFactor * med && b.Deviation > kShapeFloor) b.Fate = BeatFate::Shape;
    }
  }

  std::vector<long double> accepted;
  for (const auto& b : e.Beats)
    if (b.Fate == BeatFate::Accepted) accepted.push_back(b.Length);
  e.Accepted = static_cast<int>(accepted.size());
  if (e.Accepted < kMinimumBeats) {
    e.Refusal = "too few usable beats (" + countText() + "); at least " +
                std::to_string(kMinimumBeats) + " are needed";
    return e;
  }
  e.MeanLength = Mean(accepted);
  e.PulseLength = std::clamp(Round(e.MeanLength), 8, kPulsePoints);

  // With a trigger, point 1 is the mean trigger mark before the foot.
  int lead = 0;
  if (fromMark) {
    std::vector<long double> delays;
    for (const auto& b : e.Beats)
      if (b.Fate == BeatFate::Accepted) delays.push_back(b.Foot - offset1 - b.Mark);
    lead = std::clamp(Round(Mean(delays)), 0, e.PulseLength / 2);
  }
  e.OnsetIndex = lead + 1;

  std::vector<std::vector<long double>> beats1;
  std::vector<long double> w;
  for (auto& b : e.Beats) {
    if (b.Fate != BeatFate::Accepted) continue;
    b.Start1 = b.Foot - offset1 - lead;
    if (Window(measured, b.Start1, e.PulseLength, w)) {
      b.Averaged1 = true;
      beats1.push_back(w);
    }
  }
  if (static_cast<int>(beats1.size()) < kMinimumBeats) {
    e.Refusal = "too few accepted beats lie whole within the recording (" +
                std::to_string(beats1.size()) + " of " + std::to_string(e.Accepted) + ")";
    return e;
  }
  e.Pulse1 = AverageOf(beats1);
  e.Aligned1 = std::move(beats1);

  // The derived waveform: the same beats, each on its own derived foot.
  std::vector<long double> feet2(e.Beats.size(), std::numeric_limits<long double>::quiet_NaN());
  for (size_t k = 0; k < e.Beats.size(); ++k)
    if (e.Beats[k].Fate == BeatFate::Accepted && up2[k].Found) feet2[k] = up2[k].Foot;
  long double offset2 = FootOffset(derived, feet2, e.PulseLength, nullptr, nullptr, nullptr);
  std::vector<std::vector<long double>> beats2;
  if (!std::isnan(offset2)) {
    for (size_t k = 0; k < e.Beats.size(); ++k) {
      if (!std::isfinite(feet2[k])) continue;
      Beat& b = e.Beats[k];
      b.Start2 = feet2[k] - offset2 - lead;
      if (Window(derived, b.Start2, e.PulseLength, w)) {
        b.Averaged2 = true;
        beats2.push_back(w);
      }
    }
  }
  if (static_cast<int>(beats2.size()) < kMinimumBeats) {
    e.Refusal = "the derived waveform shows too few of the accepted beats (" +
                std::to_string(beats2.size()) + " of " + std::to_string(e.Accepted) +
                " with an upstroke and whole within the recording)";
    return e;
  }
  e.Pulse2 = AverageOf(beats2);
  return e;
}

}  // namespace analysis
