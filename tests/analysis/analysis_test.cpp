#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <random>

#include "analysis/ensemble.h"
#include "analysis/fit.h"
#include "analysis/landmarks.h"
#include "analysis/quality.h"
#include "analysis/recording.h"
#include "analysis/reference.h"
#include "records/records.h"
#include "tests/analysis/pulse_generator.h"

using namespace analysis;

namespace {

// ---------------------------------------------------------------------------------------
// The truth of a shape, from the noise-free beat on a fine grid: the landmarks as the
// pulse-wave practice defines them on the pulse itself (first peak: the first maximum
// after the steepest rise, or the shoulder before it where the rise slows most; second
// peak: the maximum after that shoulder, or a second maximum, or the point where the fall
// slows most), and the notch at the end of ejection.
struct Truth {
  double Steepest = 0, P1 = 0, P2 = -1, Notch = 0;  // s after the foot; P2 -1 = none
};

Truth TruthOf(const synthetic::Shape& s) {
  const double h = 1.0 / 4096;
  auto f = [&](double u) { return synthetic::Systole(s, u); };
  const int n = static_cast<int>(s.Ejection / h);
  std::vector<double> d1(n), d2(n);
  for (int i = 0; i < n; ++i) {
    double u = i * h;
    d1[i] = (f(u + h) - f(u - h)) / (2 * h);
    d2[i] = (f(u + h) - 2 * f(u) + f(u - h)) / (h * h);
  }
  Truth t;
  t.Notch = s.Ejection;
  int steep = 1;
  for (int i = 1; i < n; ++i)
    if (d1[i] > d1[steep]) steep = i;
  t.Steepest = steep * h;
  auto first = [&](const std::vector<double>& d, int from, int to, bool down) {
    for (int i = std::max(0, from); i + 1 < to; ++i)
      if (down ? (d[i] > 0 && d[i + 1] <= 0) : (d[i] < 0 && d[i + 1] >= 0)) return i;
    return -1;
  };
  // A bend of d2 that makes no zero crossing: a local maximum below 0 that stands out
  // by 15 % of the largest |d2| of systole on both sides.
  double span = 0;
  for (int i = steep; i < n; ++i) span = std::max(span, std::fabs(d2[i]));
  auto bend = [&](int from, int to) {
    double lowBefore = d2[std::max(0, from)];
    for (int i = std::max(1, from + 1); i + 1 < to; ++i) {
      lowBefore = std::min(lowBefore, d2[i - 1]);
      if (!(d2[i] >= d2[i - 1] && d2[i] > d2[i + 1] && d2[i] < 0)) continue;
      if (d2[i] - lowBefore < 0.15 * span) continue;
      double lowAfter = *std::min_element(d2.begin() + i + 1, d2.begin() + to);
      if (d2[i] - lowAfter >= 0.15 * span) return i;
    }
    return -1;
  };
  const int gap = static_cast<int>(2.0 / 128 / h);
  const int peak = first(d1, steep, n, true);
  int shoulder = first(d2, steep + gap, n, false);
  if (shoulder >= 0 && ((peak >= 0 && shoulder > peak) || d1[shoulder] <= 0)) shoulder = -1;
  if (shoulder < 0) shoulder = bend(steep + gap, peak >= 0 ? peak : n);
  int p1 = -1, p2 = -1;
  if (shoulder >= 0) {
    p1 = shoulder;
    p2 = peak;
  } else {
    p1 = peak;
    const int trough = first(d1, peak + 1, n, false);
    const int second = trough >= 0 ? first(d1, trough + 1, n, true) : -1;
    if (second >= 0) {
      p2 = second;
    } else {
      const int fastest = first(d2, peak, n, false);
      p2 = fastest >= 0 ? first(d2, fastest + 1, n, true) : bend(peak + 1, n);
    }
  }
  t.P1 = p1 * h;
  t.P2 = p2 >= 0 ? p2 * h : -1;
  return t;
}

VisitRecord VisitOf(const synthetic::Recording& rec, const synthetic::Params& p,
                    const std::vector<int>& marks) {
  VisitRecord v{};
  v.Waveform1.Samples = rec.Measured;
  v.Waveform2.Samples = rec.Derived;
  v.Waveform1.SiteIndex = 1;
  v.Waveform2.SiteIndex = 8;
  v.CalibrationZero = static_cast<float>(p.Zero);
  v.CalibrationGain = static_cast<float>(p.Gain);
  for (size_t k = 0; k < marks.size() && k < 128; ++k) v.BeatOnsets[k] = static_cast<int16_t>(marks[k]);
  return v;
}

// A Patient whose radial set lags the measured waveform by `delay` samples exactly.
PatientRecord PatientWithDelay(int delay) {
  PatientRecord p{};
  for (auto& set : p.TransferFilters) {
    set.fill(0.0f);
    set[32 - delay - 1] = 1.0f;  // element j weighs the sample 32 - j ticks old
  }
  return p;
}

// The generated beat nearest to an analysed one.
size_t NearestBeat(const synthetic::Recording& rec, long double position) {
  size_t best = 0;
  for (size_t k = 0; k < rec.Feet.size(); ++k)
    if (std::fabs(rec.Feet[k] * 128 + 1 - position) < std::fabs(rec.Feet[best] * 128 + 1 - position))
      best = k;
  return best;
}

// Where a time after the foot lies in an average, as a fractional index: each averaged
// beat puts its point 1 at its own Start.
double TrueIndex(const synthetic::Recording& rec, const Ensemble& e, double after, bool derived,
                 int delay) {
  double sum = 0;
  int n = 0;
  for (const auto& b : e.Beats) {
    if (!(derived ? b.Averaged2 : b.Averaged1)) continue;
    size_t k = NearestBeat(rec, b.Foot);
    double foot = rec.Feet[k] * 128 + 1 + (derived ? delay : 0);
    sum += foot + after * 128 - static_cast<double>(derived ? b.Start2 : b.Start1) + 1;
    ++n;
  }
  return sum / n;
}

// The noise-free pressure at the points of an average, averaged over the same beats.
std::vector<double> NoiseFreeAverage(const synthetic::Recording& rec, const synthetic::Params& p,
                                     const Ensemble& e, bool derived) {
  const synthetic::Shape& s = derived ? p.Derived : p.Measured;
  const double top = synthetic::SystolicTop(s);
  const double scale = derived ? p.DerivedPulse / p.PulsePressure : 1.0;
  const double shift = derived ? p.DerivedDelay / 128.0 : 0.0;
  std::vector<double> avg(e.PulseLength, 0.0);
  int n = 0;
  for (const auto& b : e.Beats) {
    if (!(derived ? b.Averaged2 : b.Averaged1)) continue;
    ++n;
    for (int j = 0; j < e.PulseLength; ++j) {
      double t = (static_cast<double>(derived ? b.Start2 : b.Start1) - 1 + j) / 128.0;
      size_t m = 0;
      while (m + 1 < rec.Feet.size() && rec.Feet[m + 1] + shift <= t) ++m;
      avg[j] += p.Diastolic + rec.WanderAt(t) +
                synthetic::Beat(s, t - rec.Feet[m] - shift, rec.Periods[m], rec.Heights[m] * scale, top);
    }
  }
  for (auto& v : avg) v /= n;
  return avg;
}

synthetic::Params RandomCase(std::mt19937& rng) {
  auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  synthetic::Params p;
  p.HeartRate = u(50, 110);
  p.Diastolic = u(60, 95);
  p.PulsePressure = u(30, 70);
  p.DerivedPulse = p.PulsePressure * u(0.7, 0.9);
  p.Zero = u(200, 600);
  p.Gain = u(12, 30);
  p.Noise = u(0, 8);
  p.LengthJitter = u(0, 0.03);
  p.HeightJitter = u(0, 0.02);
  p.Wander = u(0, 1.0);
  p.FirstFoot = u(0.02, 0.4);
  p.Seed = static_cast<unsigned>(rng());
  const double ejection = 0.413 - 0.0017 * p.HeartRate + u(-0.01, 0.01);
  auto& m = p.Measured;  // peripheral: early peak, late shoulder
  m.C1 = u(0.08, 0.105);
  m.C2 = u(0.08, 0.10);
  m.A2 = u(0.45, 0.7);
  m.Ejection = ejection;
  m.Arrival = std::min(u(0.07, 0.13), ejection - 0.07 - m.C2);
  m.Dicrotic = u(0.08, 0.15);
  m.Tau = u(0.35, 0.55);
  auto& d = p.Derived;  // central: shoulder, then the late peak
  d.C1 = u(0.06, 0.075);
  d.A1 = 0.7;
  d.C2 = u(0.10, 0.12);
  d.A2 = u(0.8, 1.1);
  d.Ejection = ejection;
  d.Arrival = std::min(u(0.05, 0.08), ejection - 0.06 - d.C2);
  d.Dicrotic = u(0.04, 0.07);
  d.Tau = u(0.4, 0.6);
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------

TEST(LocalFit, ReproducesACubicAndItsDerivatives) {
  std::vector<long double> x(40);
  auto f = [](long double t) { return 3.0L - 2.0L * t + 0.5L * t * t - 0.01L * t * t * t; };
  for (int i = 0; i < 40; ++i) x[i] = f(i);
  auto v = LocalFit(x, 3, 3, 0), d1 = LocalFit(x, 3, 3, 1), d2 = LocalFit(x, 3, 3, 2),
       d3 = LocalFit(x, 4, 3, 3);
  for (int i : {0, 1, 10, 38, 39}) {  // the ends too, where the window slides inward
    long double t = i;
    EXPECT_NEAR(v[i], f(t), 1e-9) << i;
    EXPECT_NEAR(d1[i], -2.0L + t - 0.03L * t * t, 1e-9) << i;
    EXPECT_NEAR(d2[i], 1.0L - 0.06L * t, 1e-9) << i;
    EXPECT_NEAR(d3[i], -0.06L, 1e-9) << i;
  }
}

TEST(LocalFit, CubicInterpolationPassesThroughSamplesAndFollowsALine) {
  std::vector<long double> x = {1, 4, 2, 8, 5, 7};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(CubicAt(x, i), x[i], 1e-12);
  std::vector<long double> line = {0, 2, 4, 6, 8};
  EXPECT_NEAR(CubicAt(line, 1.25L), 2.5L, 1e-12);
  EXPECT_NEAR(CubicAt(line, -3.0L), 0.0L, 1e-12);  // outside: the end sample
}

TEST(BeatMarks, TakenUpToTheFirstZeroAndChecked) {
  struct Case {
    std::vector<int16_t> onsets;
    bool ok;
    size_t count;
    const char* reason;
  } cases[] = {
      {{10, 120, 230, 0, 500}, true, 3, ""},
      {{0, 128, 256}, true, 0, ""},
      {{10, 1025, 0}, false, 0, "BeatOnsets[2] = 1025 lies outside samples 1..1024"},
      {{-3, 100, 0}, false, 0, "BeatOnsets[1] = -3 lies outside"},
      {{10, 120, 120, 0}, false, 0, "BeatOnsets[3] = 120 does not follow BeatOnsets[2] = 120"},
  };
  for (const auto& c : cases) {
    std::array<int16_t, 128> onsets{};
    std::copy(c.onsets.begin(), c.onsets.end(), onsets.begin());
    std::vector<int> marks;
    std::string reason;
    EXPECT_EQ(ReadBeatMarks(onsets, marks, reason), c.ok) << reason;
    if (c.ok) EXPECT_EQ(marks.size(), c.count);
    else EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

TEST(FilterDelay, IsTheCentreOfTheCoefficientsWeight) {
  TransferFilter f{};
  f[16] = 1.0f;  // the identity set: slot 0 weighs the sample 15 ticks old
  EXPECT_EQ(FilterDelay(f), 15);
  f.fill(0.0f);
  f[32] = 1.0f;  // the newest sample
  EXPECT_EQ(FilterDelay(f), 0);
  f.fill(0.0f);
  f[29] = 0.5f;  // element 30: 2 ticks old
  f[27] = 0.5f;  // element 28: 4 ticks old
  EXPECT_EQ(FilterDelay(f), 3);
  f.fill(0.0f);
  f[0] = 0.5f;
  f[1] = -0.5f;  // sums to 0: no usable lag
  EXPECT_EQ(FilterDelay(f), 15);
  EXPECT_GE(FilterDelay(BuiltInFilters[0]), 0);
  EXPECT_LE(FilterDelay(BuiltInFilters[0]), 15);
}

// The main measure of the analysis: over many synthetic recordings (heart rate 50-110,
// pressures, reflection timing and size, noise, beat-to-beat and breathing variation),
// the landmarks of both averaged pulses fall within 2 samples of the truth, the heart rate
// within 0.5 bpm and the pressures within 1 mmHg.
TEST(SyntheticRecordings, LandmarksHeartRateAndPressuresMatchTheTruth) {
  std::mt19937 rng(20261221);
  int landmarks = 0, hits = 0, cases = 0;
  std::string misses;
  for (int c = 0; c < 120; ++c) {
    synthetic::Params p = RandomCase(rng);
    synthetic::Recording rec = synthetic::Generate(p);
    VisitRecord visit = VisitOf(rec, p, rec.Marks);
    PatientRecord patient = PatientWithDelay(p.DerivedDelay);
    AnalysisResult r = AnalyseRecording(patient, visit, {});
    ASSERT_EQ(r.Refusal, "") << "case " << c;
    ++cases;
    const Ensemble& e = r.Beats;

    // Heart rate over the averaged beats' true lengths.
    double periods = 0;
    int n = 0;
    for (const auto& b : e.Beats) {
      if (!b.Averaged1) continue;
      size_t k = NearestBeat(rec, b.Foot);
      periods += rec.Periods[k];
      ++n;
    }
    EXPECT_NEAR(r.HeartRate, 60.0 * n / periods, 0.5) << "case " << c;

    // Pressures: the truth is the noise-free average of the same beats at the same
    // points.
    for (int block = 1; block <= 2; ++block) {
      auto truth = NoiseFreeAverage(rec, p, e, block == 2);
      const PulseResults& m = block == 1 ? r.Measured.Results : r.Derived.Results;
      double top = *std::max_element(truth.begin(), truth.end());
      double mean = 0;
      for (double v : truth) mean += v / truth.size();
      EXPECT_NEAR(m.Systolic, top, 1.0) << "case " << c << " block " << block;
      EXPECT_NEAR(m.Diastolic, truth[m.Foot - 1], 1.0) << "case " << c << " block " << block;
      EXPECT_NEAR(m.Mean, mean, 1.0) << "case " << c << " block " << block;
    }

    const PulseResults& m1 = r.Measured.Results;
    const PulseResults& m2 = r.Derived.Results;
    auto check = [&](int found, double expected, const char* what) {
      ++landmarks;
      bool hit = found > 0 && expected > 0 && std::fabs(found - expected) <= 2.0;
      if (found <= 0 && expected <= 0) hit = true;
      if (hit) ++hits;
      else
        misses += "case " + std::to_string(c) + " " + what + ": " + std::to_string(found) +
                  " for " + std::to_string(expected) + "\n";
    };
    for (int block = 1; block <= 2; ++block) {
      const bool derived = block == 2;
      const synthetic::Shape& s = derived ? p.Derived : p.Measured;
      const PulseResults& m = derived ? m2 : m1;
      Truth t = TruthOf(s);
      auto at = [&](double after) { return TrueIndex(rec, e, after, derived, p.DerivedDelay); };
      std::string b = derived ? "derived " : "measured ";
      check(m.Foot, at(0), (b + "foot").c_str());
      check(m.FirstPeak, at(t.P1), (b + "first peak").c_str());
      check(m.HasSecondPeak ? m.SecondPeak : 0, t.P2 >= 0 ? at(t.P2) : -1, (b + "second peak").c_str());
      check(m.Notch, at(t.Notch), (b + "notch").c_str());
    }
  }
  const double share = static_cast<double>(hits) / landmarks;
  std::printf("%d cases, %d landmarks, %.1f %% within 2 samples\n%s", cases, landmarks,
              100.0 * share, misses.c_str());
  EXPECT_GE(share, 0.95);
}
