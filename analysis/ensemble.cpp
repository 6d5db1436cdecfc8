// The beats are the stretches between consecutive feet found on the measured waveform.
// Each is aligned on its own foot: the tangent at its steepest rise, taken down to the
// lowest pressure before it, gives a foot that noise moves little; the average of the
// beats so aligned then shows where the pulse really leaves the diastolic level, and
// every beat is moved by that same small offset. Beats holding samples that cannot be
// pressure, beats whose length strays from the median (ectopic beats, pauses) and beats
// whose shape strays from the others' are left out of the average; the heart rate counts
// every heart beat among them. An upstroke that is no heart beat (the edge of pressure
// held at one level, a swing of a ringing line, a beat no circulation makes) counts
// neither in the average nor in the rate, and the time it takes is left out of the rate.
#include "analysis/ensemble.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "analysis/fit.h"
#include "analysis/quantile.h"
#include "support/rounding.h"

namespace analysis {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Points taken before the tangent foot for the first, provisional average, and at least
// as many before the foot in the averages the landmarks are sought on.
constexpr int kProvisionalLead = 8;
// A beat is unlike the others when its shape difference exceeds both this many times the
// median difference and this share of the pulse height.
constexpr double kShapeFactor = 2.5;
constexpr double kShapeFloor = 0.05;
// Within this share of that limit either side, a beat weighs in the averages by how far
// below the limit it lies: fully a tenth below, not at all a tenth above.
constexpr double kShapeBand = 0.1;
// The diastolic valley: points within this share of the pulse height of its lowest.
constexpr double kValleyShare = 0.005;
// The derived foot lies from a few samples before the measured foot to a few after it
// plus the filter's lag (whose centre of weight may lag more than its front edge).
constexpr double kDerivedBefore = 4.0, kDerivedAfter = 8.0;
// Samples the fits around a point reach on either side.
constexpr int kFitMargin = 3;

double Mean(const std::vector<double>& v) {
  double s = 0.0;
  for (double a : v) s += a;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

// The `length` points of `x` from position `start` on (1-based, fractional), or false
// when they do not all lie within the recording.
bool Window(std::span<const double> x, double start, int length, std::vector<double>& out) {
  const double n = static_cast<double>(x.size());
  if (!(start >= 1.0) || start + length - 1 > n) return false;
  out.resize(length);
  for (int j = 0; j < length; ++j) out[j] = CubicAt(x, start - 1.0 + j);
  return true;
}

std::vector<double> AverageOf(const std::vector<std::vector<double>>& beats) {
  if (beats.empty()) return {};
  std::vector<double> avg(beats[0].size(), 0.0);
  for (const auto& b : beats)
    for (size_t j = 0; j < avg.size(); ++j) avg[j] += b[j];
  for (auto& a : avg) a /= static_cast<double>(beats.size());
  return avg;
}

// A beat of the average: where its points start, and how much it weighs.
struct Weighted {
  double Start = 0, Weight = 1;
};

// The points of the beats of an average from their starts on, each read off the
// recording once: the average of all and each replicate's sum the same readings.
struct BeatReadings {
  int Length = 0;
  std::vector<double> Weight;  // [beat]
  std::vector<double> Value;   // [beat * Length + j]: the beat's point j
  // [beat]: the beat's points [From, To) lie within the recording (its positions rise
  // with j, so those that do are a run).
  std::vector<int> From, To;
};

BeatReadings ReadBeats(std::span<const double> x, const std::vector<Weighted>& starts, int length) {
  const double n = static_cast<double>(x.size());
  BeatReadings r;
  r.Length = length;
  r.Value.assign(starts.size() * static_cast<size_t>(length), 0.0);
  for (size_t b = 0; b < starts.size(); ++b) {
    const Weighted& s = starts[b];
    r.Weight.push_back(s.Weight);
    double* const value = r.Value.data() + b * static_cast<size_t>(length);
    int from = length, to = length;
    for (int j = 0; j < length; ++j) {
      const double pos = s.Start + j;
      if (pos >= 1.0 && pos <= n) {
        value[j] = CubicAt(x, pos - 1.0);
        if (from == length) from = j;
        to = j + 1;
      }
    }
    r.From.push_back(from);
    r.To.push_back(std::max(from, to));
  }
  return r;
}

// The mean of the points of the beats `which` (in order), each point over the beats whose
// point lies within the recording (the lead of the first beat may begin before it).
std::vector<double> CoveredAverage(const BeatReadings& r, const std::vector<size_t>& which) {
  const int length = r.Length;
  std::vector<double> sum(length, 0.0), count(length, 0.0);
  double* const s = sum.data();
  double* const c = count.data();
  for (const size_t b : which) {
    const double weight = r.Weight.at(b);
    const double* const value = r.Value.data() + b * static_cast<size_t>(length);
    for (int j = r.From.at(b); j < r.To.at(b); ++j) s[j] += weight * value[j], c[j] += weight;
  }
  int first = 0;
  while (first < length && !(count[first] > 0.0)) ++first;
  for (int j = 0; j < length; ++j)
    if (count[j] > 0.0) sum[j] /= count[j];
  // Points no beat reaches (none when a beat holds its whole lead) take the first one's.
  for (int j = 0; j < first && first < length; ++j) sum[j] = sum[first];
  return sum;
}

// Where the averaged pulse leaves the diastolic level: the lowest point before its
// steepest rise, between samples by a parabola through its neighbours. `searchEnd`
// bounds the search for the rise; `reach` how far before it the minimum may lie.
double PulseFoot(const std::vector<double>& avg, int searchEnd, int reach) {
  // The lowest point on the average itself: smoothing a valley whose sides differ in
  // steepness would move its bottom toward the gentler side, before the foot.
  auto slope = LocalFit(avg, 2, 2, 1);
  const std::vector<double>& smooth = avg;
  const int n = static_cast<int>(avg.size());
  searchEnd = std::clamp(searchEnd, 1, n);
  int steep = 0;
  for (int j = 1; j < searchEnd; ++j)
    if (slope[j] > slope[steep]) steep = j;
  double lowest = smooth[steep];
  for (int j = steep; j >= std::max(0, steep - reach); --j) lowest = std::min(lowest, smooth[j]);
  // The pulse leaves the diastolic level where it last rises through a small share of the
  // pulse height above its lowest before the steepest rise: at the end of a flat valley,
  // or just after the bottom of a sharp one. Between points, by a straight line, so that
  // the foot moves with the pulse and not by a point when another point of a flat valley
  // becomes the lowest.
  double top = lowest;
  for (double v : smooth) top = std::max(top, v);
  const double level = lowest + kValleyShare * (top - lowest);
  int last = steep;
  while (last > std::max(0, steep - reach) && smooth[last] > level) --last;
  double cross = last;
  if (last + 1 < n && smooth[last] <= level && smooth[last + 1] > smooth[last])
    cross += std::clamp((level - smooth[last]) / (smooth[last + 1] - smooth[last]), 0.0, 1.0);
  // In a sharp valley the foot is its bottom, between points by a parabola through the
  // lowest point and its neighbours; a valley flat for a point or more ends a point
  // before that rise, so that the two meet where a valley starts to flatten.
  int low = steep;
  for (int j = steep; j >= std::max(0, steep - reach); --j)
    if (smooth[j] < smooth[low]) low = j;
  double bottom = low;
  if (low > 0 && low < n - 1) {
    const double a = smooth[low - 1], b = smooth[low], c = smooth[low + 1];
    const double den = a - 2.0 * b + c;
    if (den > 0.0) bottom += std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
  }
  const double pos = std::max(bottom, cross - 1.0);
  return pos;
}

// The offset from the tangent feet to the true foot: how many samples the pulse leaves
// the diastolic level before the tangent foot, found on a provisional average of the
// beats aligned on their tangent feet (those whose feet are finite). NaN when fewer than
// the minimum beats fit.
double FootOffset(std::span<const double> x, const std::vector<double>& feet, int length,
                  std::vector<std::vector<double>>* windows, std::vector<int>* which,
                  double* footAt) {
  std::vector<std::vector<double>> beats;
  std::vector<double> w;
  for (size_t k = 0; k < feet.size(); ++k) {
    if (!std::isfinite(feet[k])) continue;
    if (Window(x, feet[k] - kProvisionalLead, length + kProvisionalLead, w)) {
      beats.push_back(w);
      if (which) which->push_back(static_cast<int>(k));
    }
  }
  if (static_cast<int>(beats.size()) < kMinimumBeats) return kNaN;
  auto avg = AverageOf(beats);
  double foot =
      PulseFoot(avg, kProvisionalLead + std::max(8, length / 3), std::clamp(length / 3, 6, 40));
  if (footAt) *footAt = foot;
  if (windows) *windows = std::move(beats);
  return static_cast<double>(kProvisionalLead) - foot;
}

// The RMS difference between a beat and the average over one cycle from the foot, both
// taken from their foot value and divided by their own height.
double ShapeDifference(const std::vector<double>& beat, const std::vector<double>& avg, int from,
                       int length) {
  auto norm = [&](const std::vector<double>& v, std::vector<double>& out) {
    const int lo = std::max(0, from - 1), hi = std::min<int>(v.size() - 1, from + 1);
    double base = 0.0;
    for (int j = lo; j <= hi; ++j) base += v[j];
    base /= static_cast<double>(hi - lo + 1);
    double top = base;
    for (int j = from; j < from + length; ++j) top = std::max(top, v[j]);
    double h = top - base;
    if (!(h > 0.0)) return false;
    out.resize(length);
    for (int j = 0; j < length; ++j) out[j] = (v[from + j] - base) / h;
    return true;
  };
  std::vector<double> a, b;
  if (!norm(beat, a) || !norm(avg, b)) return std::numeric_limits<double>::infinity();
  double s = 0.0;
  for (int j = 0; j < length; ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
  return std::sqrt(s / static_cast<double>(length));
}

// The first bad sample within positions from..to (1-based, clamped), or 0.
int BadWithin(const std::vector<bool>& bad, double from, double to) {
  const int n = static_cast<int>(bad.size());
  const int a = std::max(1, static_cast<int>(std::floor(from)));
  const int b = std::min(n, static_cast<int>(std::ceil(to)));
  for (int i = a; i <= b; ++i)
    if (bad[i - 1]) return i;
  return 0;
}

}  // namespace

int FilterDelay(const records::TransferFilter& filter) {
  double total = 0.0, moment = 0.0;
  for (int j = 1; j <= records::kFilterTaps; ++j) {
    double lag = j < records::kFilterTaps ? 32 - j : 0;
    total += filter[j - 1];
    moment += static_cast<double>(filter[j - 1]) * lag;
  }
  if (!(std::fabs(total) > 0.05)) return 15;
  double c = moment / total;
  if (!std::isfinite(c) || c < 0.0 || c > 31.0) return 15;
  return support::Round(c);
}

const char* BeatFateText(BeatFate fate) {
  switch (fate) {
    case BeatFate::Accepted:
      return "accepted";
    case BeatFate::BadSamples:
      return "holds samples that cannot be pressure";
    case BeatFate::TooShort:
      return "too short (an early beat)";
    case BeatFate::TooLong:
      return "too long (a pause)";
    case BeatFate::Shape:
      return "unlike the others";
    case BeatFate::Outside:
      return "not whole within the recording";
    case BeatFate::NoDerived:
      return "no upstroke in the derived waveform";
    case BeatFate::Low:
      return "pulse pressure too low for a good beat";
    case BeatFate::Stray:
      return "diastolic pressure far from the other beats'";
    case BeatFate::Held:
      return "no beat: pressure held at one level";
    case BeatFate::Square:
      return "no beat: a square wave";
    case BeatFate::Ringing:
      return "no beat: the line rings";
    case BeatFate::OutOfRange:
      return "no beat: pressures or length no circulation has";
  }
  return "?";
}

bool IsHeartBeat(BeatFate fate) {
  return fate != BeatFate::Held && fate != BeatFate::Square && fate != BeatFate::Ringing &&
         fate != BeatFate::OutOfRange;
}

support::Result<Ensemble> AverageBeats(std::span<const double> measured,
                                       std::span<const double> derived,
                                       const std::vector<int>& marksGiven, int delay, bool trigger,
                                       PressureScale scale) {
  Ensemble e;
  const int n = static_cast<int>(measured.size());

  // With a trigger, a mark too soon after the one before is ECG noise, no QRS.
  std::vector<int> qrs;
  for (int m : marksGiven)
    if (!trigger || qrs.empty() || m - qrs.back() >= kShortestQrsInterval) qrs.push_back(m);
  const std::vector<int>& marks = qrs;

  // Samples that cannot be pressure. The derived waveform is the measured one through the
  // transfer filter, so a bad measured sample spoils the derived samples of the filter's
  // length after it.
  const std::vector<bool> bad1 = FindBadSamples(measured);
  std::vector<bool> bad2 = FindBadSamples(derived);
  for (int i = 0; i < n; ++i) {
    if (!bad1[i]) continue;
    ++e.BadSamples;
    if (!e.FirstBad) e.FirstBad = i + 1;
    for (int k = i; k < std::min<int>(bad2.size(), i + records::kFilterTaps); ++k) bad2[k] = true;
  }
  // A stretch that holds no pulse is refused before any beat is sought in it.
  const Screening screen = ScreenStretch(measured, Repaired(measured, bad1),
                                         scale.PerCount > 0.0 ? 1.0 / scale.PerCount : 0.0);
  if (screen.Found != Cause::None)
    return support::Refused{screen.Reason, 0, static_cast<support::refusal::Kind>(screen.Found)};
  // Pressure held at one level is bridged like the bad samples, so that its edges, far
  // higher than any beat, neither count as beats nor set the scale the beats are found
  // by; the beats that hold it are none (below).
  std::vector<bool> gone1 = bad1;
  for (int i = 0; i < n; ++i) {
    if (!screen.Held[i] && !screen.Square[i]) continue;
    gone1[i] = true;
    for (int k = i; k < std::min<int>(bad2.size(), i + records::kFilterTaps); ++k) bad2[k] = true;
  }
  const std::vector<double> x1 = Repaired(measured, gone1), x2 = Repaired(derived, bad2);

  const std::vector<Upstroke> ups1 = FindFeet(x1, marks, trigger);
  const std::vector<Upstroke> ups2 = FindFeet(x2, {}, false);
  e.Upstrokes = static_cast<int>(ups1.size());
  for (const auto& u : ups1) e.Hinted += u.Hinted;

  auto countText = [&]() {
    int badBeats = 0, length = 0, shape = 0, outside = 0, pressure = 0;
    int held = 0, ringing = 0, range = 0, square = 0;
    for (const auto& b : e.Beats) {
      square += b.Fate == BeatFate::Square;
      badBeats += b.Fate == BeatFate::BadSamples;
      length += b.Fate == BeatFate::TooShort || b.Fate == BeatFate::TooLong;
      shape += b.Fate == BeatFate::Shape;
      outside += b.Fate == BeatFate::Outside || b.Fate == BeatFate::NoDerived;
      pressure += b.Fate == BeatFate::Low || b.Fate == BeatFate::Stray;
      held += b.Fate == BeatFate::Held;
      ringing += b.Fate == BeatFate::Ringing;
      range += b.Fate == BeatFate::OutOfRange;
    }
    std::string s = std::to_string(e.Beats.size()) + " whole beats found on the waveform";
    if (held + ringing + range + square) {
      s += ", " + std::to_string(held + ringing + range + square) + " of them no beat (";
      std::string parts;
      auto part = [&](int k, const char* what) {
        if (k) parts += (parts.empty() ? "" : ", ") + std::to_string(k) + " " + what;
      };
      part(held, "held at one level");
      part(square, "square wave");
      part(ringing, "ringing");
      part(range, "pressures or length out of range");
      s += parts + ")";
    }
    if (e.BadSamples)
      s += ", " + std::to_string(badBeats) + " holding some of the " +
           std::to_string(e.BadSamples) + " samples that cannot be pressure (the first at sample " +
           std::to_string(e.FirstBad) + ")";
    s += ", " + std::to_string(length) + " left out for their length, " + std::to_string(shape) +
         " for their shape";
    if (pressure) s += ", " + std::to_string(pressure) + " for their pressures";
    if (outside) s += ", " + std::to_string(outside) + " not whole in both waveforms";
    return s;
  };
  // The cause of too few good beats: the artefact that took most of them, where one did.
  auto causeOfFew = [&]() {
    int held = 0, ringing = 0, range = 0, square = 0;
    for (const auto& b : e.Beats) {
      held += b.Fate == BeatFate::Held;
      ringing += b.Fate == BeatFate::Ringing;
      range += b.Fate == BeatFate::OutOfRange;
      square += b.Fate == BeatFate::Square;
    }
    const int most = std::max({held, ringing, range, square});
    if (most == 0) return Cause::TooFewBeats;
    return most == held     ? Cause::Saturation
           : most == square ? Cause::SquareWave
           : most == ringing ? Cause::Ringing
                            : Cause::OutOfRange;
  };
  // Pressures no circulation has come from the calibration as much as from the line.
  auto withScale = [&](Cause cause, const std::string& why) {
    if (cause != Cause::OutOfRange || !(scale.PerCount > 0.0)) return why;
    return "the beats' pressures are no blood pressure: " + why +
           "; with pressures that come from the calibration, check it";
  };
  auto refuse = [&](const std::string& what) {
    const Cause cause = causeOfFew();
    return support::Refused{withScale(cause, what + " (" + countText() + "); at least " +
                                                 std::to_string(kMinimumBeats) + " are needed"),
                            0, static_cast<support::refusal::Kind>(cause)};
  };

  for (size_t k = 0; k + 1 < ups1.size(); ++k) {
    Beat b;
    b.Foot = ups1[k].Foot;
    b.NextFoot = ups1[k + 1].Foot;
    b.Length = b.NextFoot - b.Foot;
    if (trigger)
      for (int m : marks)
        if (m <= b.Foot && m >= b.Foot - kTriggerReach) b.Mark = m;  // the latest one
    e.Beats.push_back(b);
  }
  if (static_cast<int>(e.Beats.size()) < kMinimumBeats) return refuse("too few beats");

  // The lead before the foot the averages hold: with a trigger, back to the mean mark.
  int lead = 0;
  {
    std::vector<double> delays;
    for (const auto& b : e.Beats)
      if (b.Mark > 0) delays.push_back(b.Foot - b.Mark);
    e.TriggerBeats = static_cast<int>(delays.size());
    if (trigger && !delays.empty()) lead = std::max(0, support::Round(Mean(delays)));
  }
  const int fullLead = std::max(lead, kProvisionalLead);

  // Upstrokes that are no heart beat first: an edge of pressure held at one level, a
  // swing of a ringing line, a beat of a length or of pressures no circulation has.
  {
    const std::vector<double> smooth1 = LocalFit(x1, 2, 2, 0);
    auto mmhg = [&](double v) { return (v - scale.Base) * scale.PerCount; };
    std::vector<double> diastolic;
    for (auto& b : e.Beats) {
      const int from = std::max(0, static_cast<int>(std::floor(b.Foot)) - 1);
      const int to = std::min(n, static_cast<int>(std::ceil(b.NextFoot)));
      bool held = false, square = false, rings = false;
      double low = smooth1[from], top = smooth1[from], sum = 0.0;
      for (int i = from; i < to; ++i) {
        held = held || screen.Held[i];
        square = square || screen.Square[i];
        rings = rings || screen.Ringing[i];
        top = std::max(top, smooth1[i]);
        sum += x1[i];
      }
      low = CubicAt(smooth1, b.Foot - 1.0);
      if (held) {
        b.Fate = BeatFate::Held;
      } else if (square) {
        b.Fate = BeatFate::Square;
      } else if (rings) {
        b.Fate = BeatFate::Ringing;
      } else if (scale.PerCount > 0.0) {
        const double sys = mmhg(top), dia = mmhg(low), mean = mmhg(sum / (to - from));
        if (sys > kHighestSystolic || dia < kLowestDiastolic || mean < kLowestMean ||
            mean > kHighestMean)
          b.Fate = BeatFate::OutOfRange;
        else if (sys - dia < kLeastPulsePressure)
          b.Fate = BeatFate::Low;
        b.Diastolic = dia;
        if (b.Fate == BeatFate::Accepted) diastolic.push_back(dia);
      }
    }
    // Sun's beat-to-beat change, of the diastolic pressure and against the median beat
    // rather than the one before, so that one stray beat does not take its neighbour
    // with it. The systolic pressure is left to change: an early beat, pulsus alternans
    // and breathing move it by more than 20 mmHg, and they are the patient's.
    if (!diastolic.empty()) {
      const double dia = Median(diastolic);
      for (auto& b : e.Beats)
        if (b.Fate == BeatFate::Accepted && std::fabs(b.Diastolic - dia) > kPressureStray)
          b.Fate = BeatFate::Stray;
    }
  }

  // Bad samples next: the reason a clinician must hear. Then the length.
  std::vector<double> lengths;
  for (auto& b : e.Beats) {
    if (!IsHeartBeat(b.Fate)) continue;
    const int first = BadWithin(bad1, b.Foot - fullLead - kFitMargin, b.NextFoot + kFitMargin);
    const int second =
        BadWithin(bad2, b.Foot + delay - fullLead - kFitMargin, b.NextFoot + delay + kFitMargin);
    if (first || second) {
      b.BadSample = first ? first : second;
      b.Fate = BeatFate::BadSamples;
    } else if (b.Fate == BeatFate::Accepted) {
      lengths.push_back(b.Length);
    }
  }
  const double median = Median(lengths);
  // The rhythm of a heart: its typical beat 20 to 200 a minute. (A single beat may be
  // shorter: an early beat at a fast rate.)
  if (!lengths.empty() && (median < kShortestBeat * kSamplesPerSecond ||
                           median > kLongestBeat * kSamplesPerSecond)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the typical beat lasts %.0f ms, %.0f a minute, which is no heart's rhythm "
                  "(20 to 200 a minute are read)",
                  median * 1000.0 / kSamplesPerSecond, 60.0 * kSamplesPerSecond / median);
    return support::Refused{text, 0, static_cast<support::refusal::Kind>(Cause::OutOfRange)};
  }
  // A step of the level between two beats (the transducer moved, its zero changed) is no
  // change of the patient's: the diastolic pressure of the beats before a point and of
  // those after it (two at least on each side, so that one odd beat is no step) differ by
  // more than breathing or alternans moves it.
  {
    const double stepLimit =
        scale.PerCount > 0.0 ? kPressureStray / scale.PerCount : kStepShare * screen.Swing;
    std::vector<double> level, at;
    for (const auto& b : e.Beats)
      if (IsHeartBeat(b.Fate) && b.Fate != BeatFate::BadSamples)
        level.push_back(CubicAt(x1, b.Foot - 1.0)), at.push_back(b.Foot);
    for (size_t k = 2; k + 2 <= level.size(); ++k) {
      const double before = Median({level.begin(), level.begin() + k});
      const double after = Median({level.begin() + k, level.end()});
      if (std::fabs(after - before) > stepLimit) {
        const double step = after - before;
        char text[200];
        std::snprintf(text, sizeof text,
                      "the pressure steps by %.0f %s between the beats at %.2f s and %.2f s "
                      "(the transducer moved or its zero changed)",
                      scale.PerCount > 0.0 ? step * scale.PerCount : step,
                      scale.PerCount > 0.0 ? "mmHg" : "counts",
                      (at[k - 1] - 1.0) / kSamplesPerSecond, (at[k] - 1.0) / kSamplesPerSecond);
        return support::Refused{text, 0, static_cast<support::refusal::Kind>(Cause::Step)};
      }
    }
  }
  // A stretch a quarter of whose beats' time is no pulse is no steady recording, however
  // many good beats the rest holds.
  {
    // (Pressure held at one level is measured by its own samples, in the screen: the beat
    // that holds a short flush is long.)
    double none = 0.0, all = 0.0;
    for (const auto& b : e.Beats) {
      all += b.Length;
      if (!IsHeartBeat(b.Fate) && b.Fate != BeatFate::Held) none += b.Length;
    }
    if (none > kHeldShare * all)
      return support::Refused{
          withScale(causeOfFew(),
                    "a quarter or more of the stretch is no pulse (" + countText() + ")"),
          0, static_cast<support::refusal::Kind>(causeOfFew())};
    // Time that no beat covers (a line gone flat at the diastolic level, a pause) beyond
    // the beat or so before the first foot and after the last one.
    double covered = 0.0;
    for (const auto& b : e.Beats)
      if (IsHeartBeat(b.Fate) || b.Fate == BeatFate::Held) covered += b.Length;
    const double bare = n - covered;
    if (median > 0.0 && bare > std::max(kHeldShare * n, kBareBeats * median)) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "no pulse for %.1f s of the stretch: the beats found cover %.1f s of %.1f",
                    bare / kSamplesPerSecond, covered / kSamplesPerSecond, n / kSamplesPerSecond);
      return support::Refused{text + std::string(" (") + countText() + ")", 0,
                              static_cast<support::refusal::Kind>(Cause::Flat)};
    }
  }
  // The heart rate: the heart beats a minute of the time they take. A stretch of bad
  // samples may hide upstrokes; the beat that holds it counts as many beats as its length
  // holds median beats. With a trigger the ECG tells a pause from a beat whose upstroke
  // barely lifted the pressure: a beat counts as many beats as QRS marks fall in it (each
  // mark taken the mean trigger-to-foot delay before its foot, the window shifted half a
  // beat so that its ends fall between marks). A beat with no mark in it counts as one.
  {
    const bool byMarks = trigger && e.TriggerBeats > 0 && median > 0.0;
    double count = 0.0, time = 0.0;
    for (const auto& b : e.Beats) {
      if (!IsHeartBeat(b.Fate)) continue;
      time += b.Length;
      double beats = 1.0;
      if (b.Fate == BeatFate::BadSamples && median > 0.0)
        beats = std::max(1.0, std::round(b.Length / median));
      if (byMarks) {
        const double from = b.Foot - lead - median / 2.0, to = b.NextFoot - lead - median / 2.0;
        int inside = 0;
        for (int m : marks) inside += m >= from && m < to;
        beats = std::max<double>(beats, inside);
      }
      count += beats;
    }
    e.HeartRate = time > 0.0 ? 60.0 * kSamplesPerSecond * count / time : 0.0;
  }
  int regular = 0;
  for (auto& b : e.Beats) {
    if (b.Fate != BeatFate::Accepted) continue;
    if (b.Length < (1.0 - kLengthTolerance) * median)
      b.Fate = BeatFate::TooShort;
    else if (b.Length > (1.0 + kLengthTolerance) * median)
      b.Fate = BeatFate::TooLong;
    else
      ++regular;
  }
  if (regular < kMinimumBeats) return refuse("too few clean, regular beats");

  // The provisional average: one cycle from the tangent foot, a little before it.
  std::vector<double> regularLengths, tangentFeet;
  for (const auto& b : e.Beats) {
    const bool use = b.Fate == BeatFate::Accepted;
    if (use) regularLengths.push_back(b.Length);
    tangentFeet.push_back(use ? b.Foot : kNaN);
  }
  const int cycle = std::clamp(support::Round(Mean(regularLengths)), 8, records::kPulsePoints);
  std::vector<std::vector<double>> windows;
  std::vector<int> which;
  double footAt = 0.0;
  const double offset1 = FootOffset(x1, tangentFeet, cycle, &windows, &which, &footAt);
  if (std::isnan(offset1)) return refuse("too few beats lie whole within the recording");

  // Shape: each provisional beat against the provisional average.
  {
    auto avg = AverageOf(windows);
    const int from = std::clamp(support::Round(footAt), 0, kProvisionalLead);
    std::vector<double> devs;
    for (size_t i = 0; i < windows.size(); ++i) {
      double d = ShapeDifference(windows[i], avg, from, cycle);
      e.Beats[which[i]].Deviation = d;
      devs.push_back(d);
    }
    const double med = Median(devs);
    const double limit = std::max(kShapeFactor * med, kShapeFloor);
    for (size_t i = 0; i < windows.size(); ++i) {
      Beat& b = e.Beats[which[i]];
      if (b.Deviation > limit) b.Fate = BeatFate::Shape;
      // A beat near the limit weighs in the average by how near it lies, so that the
      // average does not jump when one count moves a beat across the limit.
      b.Weight = std::clamp(((1.0 + kShapeBand) * limit - b.Deviation) / (2.0 * kShapeBand * limit),
                            0.0, 1.0);
    }
  }

  // The derived foot of each beat: the first derived upstroke from a little before the
  // measured foot to a little after it plus the lag.
  std::vector<double> feet2(e.Beats.size(), kNaN);
  for (size_t k = 0; k < e.Beats.size(); ++k) {
    const double from = e.Beats[k].Foot - kDerivedBefore;
    const double to = e.Beats[k].Foot + delay + kDerivedAfter;
    for (const auto& u : ups2)
      if (u.Foot >= from && u.Foot <= to) {
        feet2[k] = u.Foot;
        break;
      }
  }
  std::vector<double> feet2Of(e.Beats.size(), kNaN);
  for (size_t k = 0; k < e.Beats.size(); ++k)
    if (e.Beats[k].Fate == BeatFate::Accepted) feet2Of[k] = feet2[k];
  double offset2 = FootOffset(x2, feet2Of, cycle, nullptr, nullptr, nullptr);
  if (std::isnan(offset2)) offset2 = offset1;

  std::vector<double> accepted;
  for (const auto& b : e.Beats)
    if (b.Fate == BeatFate::Accepted) accepted.push_back(b.Length);
  e.MeanLength = Mean(accepted);
  e.Cycle = std::clamp(support::Round(e.MeanLength), 8, records::kPulsePoints);
  lead = std::min(lead, records::kPulsePoints - e.Cycle);
  e.OnsetIndex = lead + 1;
  e.FullLead = fullLead;

  // A beat goes into the averages when its beat, from the foot to the next, lies whole
  // within the recording in both waveforms; the points before the foot are averaged over
  // the beats that have them.
  const int fullLength = fullLead + e.Cycle;
  std::vector<Weighted> starts1, starts2;
  std::vector<double> w;
  for (size_t k = 0; k < e.Beats.size(); ++k) {
    Beat& b = e.Beats[k];
    // A beat left out for its shape by a little still weighs a little (above).
    const bool nearly = b.Fate == BeatFate::Shape && b.Weight > 0.0;
    if (b.Fate != BeatFate::Accepted && !nearly) continue;
    const double start1 = b.Foot - offset1;
    if (!std::isfinite(feet2[k])) {
      if (!nearly) b.Fate = BeatFate::NoDerived;
      continue;
    }
    const double start2 = feet2[k] - offset2;
    const bool whole = start1 - kFitMargin >= 1.0 && start1 + e.Cycle - 1 <= n &&
                       start2 - kFitMargin >= 1.0 && start2 + e.Cycle - 1 <= n;
    if (!whole) {
      if (!nearly) b.Fate = BeatFate::Outside;
      continue;
    }
    starts1.push_back({start1 - fullLead, b.Weight});
    starts2.push_back({start2 - fullLead, b.Weight});
    if (nearly) continue;
    b.Start1 = start1;
    b.Start2 = start2;
    b.Averaged1 = b.Averaged2 = true;
    ++e.Accepted;
    Window(x1, b.Start1, e.Cycle, w);
    e.Aligned1.push_back(w);
  }
  if (e.Accepted < kMinimumBeats)
    return refuse("too few clean, regular beats lie whole within both waveforms");
  const BeatReadings read1 = ReadBeats(x1, starts1, fullLength);
  const BeatReadings read2 = ReadBeats(x2, starts2, fullLength);
  std::vector<size_t> every(starts1.size());
  for (size_t k = 0; k < every.size(); ++k) every[k] = k;
  e.Full1 = CoveredAverage(read1, every);
  e.Full2 = CoveredAverage(read2, every);
  if (e.Accepted >= 4) {
    // Drawn by a generator of our own with a fixed seed, so that the same beats give the
    // same readings on every machine and every run.
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&state]() {
      state += 0x9E3779B97F4A7C15ULL;
      uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      return z ^ (z >> 31);
    };
    for (int r = 0; r < kReplicates; ++r) {
      std::vector<size_t> drawn;
      double weight = 0.0;
      for (size_t k = 0; k < starts1.size(); ++k)
        if (next() % 3 != 0) drawn.push_back(k), weight += starts1[k].Weight;
      if (weight < kMinimumBeats) continue;
      e.Replicates1.push_back(CoveredAverage(read1, drawn));
      e.Replicates2.push_back(CoveredAverage(read2, drawn));
    }
  }
  return e;
}

}  // namespace analysis
