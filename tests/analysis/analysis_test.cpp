#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numbers>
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
// slows most), and the notch at the end of ejection: the corner of a corner shape; of a
// smooth one the bottom of the dip before the dicrotic bell or, without a dip, the
// sharpest upward bend in the 80 ms before the bell's centre.
struct Truth {
  double Steepest = 0, P1 = 0, P2 = -1, Notch = 0;  // s after the foot; P2 -1 = none
};

Truth TruthOf(const synthetic::Shape& s, double period) {
  const double h = 1.0 / 4096;
  const double top = synthetic::SystolicTop(s, period);
  auto f = [&](double u) { return synthetic::Beat(s, u, period, top, top); };
  Truth t;
  t.Notch = s.Ejection;
  if (s.Smooth()) {
    const double bell = s.Ejection + s.DicroticLag;
    double best = -1e300;
    for (double u = bell - 0.08; u < bell; u += h) {
      double d = f(u + h) - 2 * f(u) + f(u - h);
      if (d > best) best = d, t.Notch = u;
    }
    // A dip before the bell: the notch is its bottom.
    for (double u = t.Notch - 2.0 / 128; u < bell; u += h)
      if (f(u) < f(u - h) && f(u) <= f(u + h)) {
        t.Notch = u;
        break;
      }
  }
  // The peaks lie in systole, before the notch's own bend.
  const int n = static_cast<int>((s.Smooth() ? t.Notch - 2.0 / 128 : s.Ejection) / h);
  std::vector<double> d1(n), d2(n);
  for (int i = 0; i < n; ++i) {
    double u = i * h;
    d1[i] = (f(u + h) - f(u - h)) / (2 * h);
    d2[i] = (f(u + h) - 2 * f(u) + f(u - h)) / (h * h);
  }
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
  for (size_t k = 0; k < marks.size() && k < 128; ++k)
    v.BeatOnsets[k] = static_cast<int16_t>(marks[k]);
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
    if (std::fabs(rec.Feet[k] * 128 + 1 - position) <
        std::fabs(rec.Feet[best] * 128 + 1 - position))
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
  const double top = synthetic::SystolicTop(s, 60.0 / p.HeartRate);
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
      avg[j] +=
          p.Diastolic + rec.WanderAt(t) +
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

// A case of smooth shapes, as the simulated board makes them: the same systolic waves on
// a runoff, and a dicrotic bell whose far side bends the pulse up again nearly as sharply
// as the notch does.
synthetic::Params SmoothCase(std::mt19937& rng) {
  synthetic::Params p = RandomCase(rng);
  auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  for (synthetic::Shape* s : {&p.Measured, &p.Derived}) {
    const bool central = s == &p.Derived;
    s->C3 = u(0.022, 0.034);
    s->DicroticLag = u(1.5, 1.9) * s->C3;
    s->Dicrotic = central ? u(0.06, 0.10) : u(0.10, 0.16);
    s->Runoff = u(0.3, 0.6);
    s->Tau = u(0.45, 0.6);
  }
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
    if (c.ok)
      EXPECT_EQ(marks.size(), c.count);
    else
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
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
// pressures, reflection timing and size, noise, beat-to-beat and breathing variation;
// 120 of corner shapes, then 60 of smooth ones), the landmarks of both averaged pulses
// fall within 2 samples of the truth, the heart rate within 0.5 bpm and the pressures
// within 1 mmHg.
TEST(SyntheticRecordings, LandmarksHeartRateAndPressuresMatchTheTruth) {
  constexpr int kCornerCases = 120, kSmoothCases = 60;
  std::mt19937 rng(20261221);
  int landmarks = 0, hits = 0, cases = 0;
  int kindLandmarks[2] = {0, 0}, kindHits[2] = {0, 0}, notches[2] = {0, 0}, notchHits[2] = {0, 0};
  std::string misses;
  for (int c = 0; c < kCornerCases + kSmoothCases; ++c) {
    const int kind = c < kCornerCases ? 0 : 1;
    synthetic::Params p = kind == 0 ? RandomCase(rng) : SmoothCase(rng);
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
      ++kindLandmarks[kind];
      bool hit = found > 0 && expected > 0 && std::fabs(found - expected) <= 2.0;
      if (found <= 0 && expected <= 0) hit = true;
      if (std::strstr(what, "notch")) notches[kind]++, notchHits[kind] += hit;
      if (hit)
        ++hits, ++kindHits[kind];
      else
        misses += "case " + std::to_string(c) + " " + what + ": " + std::to_string(found) +
                  " for " + std::to_string(expected) + "\n";
    };
    for (int block = 1; block <= 2; ++block) {
      const bool derived = block == 2;
      const synthetic::Shape& s = derived ? p.Derived : p.Measured;
      const PulseResults& m = derived ? m2 : m1;
      Truth t = TruthOf(s, 60.0 / p.HeartRate);
      auto at = [&](double after) { return TrueIndex(rec, e, after, derived, p.DerivedDelay); };
      std::string b = derived ? "derived " : "measured ";
      check(m.Foot, at(0), (b + "foot").c_str());
      check(m.FirstPeak, at(t.P1), (b + "first peak").c_str());
      check(m.HasSecondPeak ? m.SecondPeak : 0, t.P2 >= 0 ? at(t.P2) : -1,
            (b + "second peak").c_str());
      check(m.Notch, at(t.Notch), (b + "notch").c_str());
    }
  }
  const double share = static_cast<double>(hits) / landmarks;
  std::printf("%d cases, %d landmarks, %.1f %% within 2 samples\n", cases, landmarks,
              100.0 * share);
  for (int kind = 0; kind < 2; ++kind) {
    std::printf("%s shapes: %.1f %% of %d landmarks, notches %.1f %% of %d\n",
                kind == 0 ? "corner" : "smooth", 100.0 * kindHits[kind] / kindLandmarks[kind],
                kindLandmarks[kind], 100.0 * notchHits[kind] / notches[kind], notches[kind]);
    EXPECT_GE(static_cast<double>(kindHits[kind]) / kindLandmarks[kind], 0.95) << kind;
    EXPECT_GE(static_cast<double>(notchHits[kind]) / notches[kind], 0.95) << kind;
  }
  std::printf("%s", misses.c_str());
  EXPECT_GE(share, 0.95);
}

namespace {

// A plain recording: one case of the kind the sweep draws, with the noise and variation
// given.
synthetic::Params PlainCase(double noise = 3, unsigned seed = 7) {
  std::mt19937 rng(seed);
  synthetic::Params p = RandomCase(rng);
  p.HeartRate = 70;
  p.Noise = noise;
  p.LengthJitter = 0.01;
  p.HeightJitter = 0.005;
  p.Wander = 0.3;
  p.Gain = 20;
  p.Zero = 400;
  return p;
}

struct Analysed {
  synthetic::Params P;
  synthetic::Recording Rec;
  VisitRecord Visit;
  PatientRecord Patient;
  AnalysisResult R;
};

Analysed Analyse(const synthetic::Params& p, const AnalysisOptions& o = {}) {
  Analysed a{p, synthetic::Generate(p), {}, PatientWithDelay(p.DerivedDelay), {}};
  a.Visit = VisitOf(a.Rec, p, a.Rec.Marks);
  a.R = AnalyseRecording(a.Patient, a.Visit, o);
  return a;
}

}  // namespace

TEST(Trigger, AveragesStartAtTheTriggerMarkAndTheOnsetIsTheFoot) {
  synthetic::Params p = PlainCase();
  synthetic::Recording rec = synthetic::Generate(p);
  std::vector<int> marks;  // an ECG mark 25 samples ahead of each foot
  for (double f : rec.Feet) {
    long m = std::lround(f * 128) + 1 - 25;
    if (m >= 1 && m <= 1024) marks.push_back(static_cast<int>(m));
  }
  VisitRecord v = VisitOf(rec, p, marks);
  v.TriggerChannel = 1;
  AnalysisResult r = AnalyseRecording(PatientWithDelay(p.DerivedDelay), v, {});
  ASSERT_EQ(r.Refusal, "");
  EXPECT_NEAR(r.Beats.OnsetIndex, 26, 2);
  EXPECT_NEAR(r.Measured.Results.Foot, TrueIndex(rec, r.Beats, 0, false, 15), 2.0);
  Truth t = TruthOf(p.Measured, 60.0 / p.HeartRate);
  EXPECT_NEAR(r.Measured.Results.FirstPeak, TrueIndex(rec, r.Beats, t.P1, false, 15), 2.0);
  EXPECT_NEAR(r.Measured.Results.Notch, TrueIndex(rec, r.Beats, t.Notch, false, 15), 2.0);
  // Without the trigger the same beats start at the foot.
  v.TriggerChannel = 0;
  AnalysisResult plain = AnalyseRecording(PatientWithDelay(p.DerivedDelay), v, {});
  ASSERT_EQ(plain.Refusal, "");
  EXPECT_EQ(plain.Beats.OnsetIndex, 1);
  EXPECT_NEAR(r.Measured.Results.Notch - r.Beats.OnsetIndex,
              plain.Measured.Results.Notch - plain.Beats.OnsetIndex, 1);
}

TEST(Calibration, CuffPressuresMapBothWaveformsByTheMeasuredPulse) {
  synthetic::Params p = PlainCase();
  Analysed tono = Analyse(p);
  ASSERT_EQ(tono.R.Refusal, "");
  const PulseResults& m = tono.R.Measured.Results;

  AnalysisOptions sd;
  sd.Systolic = m.Systolic;
  sd.Diastolic = m.Diastolic;
  Analysed bySd = Analyse(p, sd);
  ASSERT_EQ(bySd.R.Refusal, "");
  EXPECT_EQ(bySd.R.Source, CalibrationSource::CuffSystolicDiastolic);
  AnalysisOptions dm;
  dm.Diastolic = m.Diastolic;
  dm.Mean = m.Mean;
  Analysed byDm = Analyse(p, dm);
  ASSERT_EQ(byDm.R.Refusal, "");
  // Cuff values that agree with the tonometer give the tonometer's map back, and so the
  // same derived pressures.
  for (const Analysed* a : {&bySd, &byDm}) {
    EXPECT_NEAR(a->R.Gain, p.Gain, 0.5);
    EXPECT_NEAR(a->R.Derived.Results.Systolic, tono.R.Derived.Results.Systolic, 0.05);
    EXPECT_NEAR(a->R.Derived.Results.Diastolic, tono.R.Derived.Results.Diastolic, 0.05);
    EXPECT_NEAR(a->R.EndSystolicPressure, tono.R.EndSystolicPressure, 0.05);
  }

  // Other cuff values: the measured pulse takes them exactly, the derived one follows the
  // same straight line.
  AnalysisOptions cuff;
  cuff.Systolic = 140;
  cuff.Diastolic = 70;
  Analysed c = Analyse(p, cuff);
  ASSERT_EQ(c.R.Refusal, "");
  EXPECT_NEAR(c.R.Measured.Results.Systolic, 140, 1e-6);
  EXPECT_NEAR(c.R.Measured.Results.Diastolic, 70, 1e-6);
  const long double scale = 70.0L / (m.Systolic - m.Diastolic);
  EXPECT_NEAR(c.R.Derived.Results.Systolic,
              70 + (tono.R.Derived.Results.Systolic - m.Diastolic) * scale, 0.05);
  cuff = {};
  cuff.Diastolic = 70;
  cuff.Mean = 95;
  Analysed cm = Analyse(p, cuff);
  ASSERT_EQ(cm.R.Refusal, "");
  EXPECT_NEAR(cm.R.Measured.Results.Mean, 95, 1e-6);
  EXPECT_EQ(cm.R.Source, CalibrationSource::CuffDiastolicMean);
}

TEST(Calibration, NegativeGainIsACalibrationTooAndGivesTheSameResults) {
  synthetic::Params p = PlainCase();
  Analysed a = Analyse(p);
  ASSERT_EQ(a.R.Refusal, "");
  VisitRecord v = a.Visit;
  for (auto* s : {&v.Waveform1.Samples, &v.Waveform2.Samples})
    for (auto& x : *s) x = static_cast<int16_t>(4000 - x);
  v.CalibrationZero = static_cast<float>(4000 - p.Zero);
  v.CalibrationGain = static_cast<float>(-p.Gain);
  AnalysisResult r = AnalyseRecording(a.Patient, v, {});
  ASSERT_EQ(r.Refusal, "");
  EXPECT_NEAR(r.Measured.Results.Systolic, a.R.Measured.Results.Systolic, 0.01);
  EXPECT_NEAR(r.Derived.Results.Diastolic, a.R.Derived.Results.Diastolic, 0.01);
  EXPECT_EQ(r.Measured.Results.FirstPeak, a.R.Measured.Results.FirstPeak);
  EXPECT_EQ(r.Derived.Results.Notch, a.R.Derived.Results.Notch);
  EXPECT_NEAR(r.HeartRate, a.R.HeartRate, 0.01);
}

TEST(Refusals, SayWhyAndNameTheCause) {
  synthetic::Params p = PlainCase();
  synthetic::Recording rec = synthetic::Generate(p);
  const PatientRecord patient = PatientWithDelay(15);
  const VisitRecord good = VisitOf(rec, p, rec.Marks);
  struct Case {
    const char* name;
    std::function<void(VisitRecord&, AnalysisOptions&)> change;
    const char* says;
  } cases[] = {
      {"no recording", [](VisitRecord& v, AnalysisOptions&) { v.Waveform1.Samples.fill(0); },
       "the Visit holds no recording"},
      {"no calibration", [](VisitRecord& v, AnalysisOptions&) { v.CalibrationGain = 0; },
       "no calibration"},
      // Two calibration readings a few counts apart: thousands of mmHg.
      {"a gain of a hundredth of a count",
       [](VisitRecord& v, AnalysisOptions&) { v.CalibrationGain = 0.01f; },
       "which is no blood pressure"},
      {"a zero far above the pulse",
       [](VisitRecord& v, AnalysisOptions&) { v.CalibrationZero = 40000.0f; },
       "which is no blood pressure"},
      {"gain not a number",
       [](VisitRecord& v, AnalysisOptions&) { v.CalibrationGain = std::nanf(""); },
       "no calibration"},
      {"no marks", [](VisitRecord& v, AnalysisOptions&) { v.BeatOnsets.fill(0); },
       "too few beats marked: 0"},
      {"three marks",
       [](VisitRecord& v, AnalysisOptions&) {
         std::fill(v.BeatOnsets.begin() + 3, v.BeatOnsets.end(), 0);
       },
       "too few beats marked: 2"},
      {"marks out of order",
       [](VisitRecord& v, AnalysisOptions&) { std::swap(v.BeatOnsets[2], v.BeatOnsets[3]); },
       "the beat marks cannot be used: BeatOnsets[4]"},
      {"beats of every length",
       [](VisitRecord& v, AnalysisOptions&) {
         const int16_t marks[] = {20, 60, 200, 230, 420, 470, 700, 0};
         std::fill(v.BeatOnsets.begin(), v.BeatOnsets.end(), 0);
         std::copy(std::begin(marks), std::end(marks), v.BeatOnsets.begin());
       },
       "too few usable beats"},
      {"sbp without dbp", [](VisitRecord&, AnalysisOptions& o) { o.Systolic = 120; },
       "--sbp needs --dbp"},
      {"dbp alone", [](VisitRecord&, AnalysisOptions& o) { o.Diastolic = 80; },
       "--dbp needs --sbp or --map"},
      {"all three",
       [](VisitRecord&, AnalysisOptions& o) { o.Systolic = 120, o.Diastolic = 80, o.Mean = 90; },
       "not all three"},
      {"systolic below diastolic",
       [](VisitRecord&, AnalysisOptions& o) { o.Systolic = 70, o.Diastolic = 80; },
       "must lie above"},
      {"mean below diastolic",
       [](VisitRecord&, AnalysisOptions& o) { o.Mean = 80, o.Diastolic = 80; }, "must lie above"},
      {"cuff out of range",
       [](VisitRecord&, AnalysisOptions& o) { o.Systolic = 900, o.Diastolic = 80; },
       "--sbp 900.0 mmHg lies outside"},
      {"cuff not a number",
       [](VisitRecord&, AnalysisOptions& o) { o.Systolic = std::nanl(""), o.Diastolic = 80; },
       "--sbp"},
  };
  for (const auto& c : cases) {
    VisitRecord v = good;
    AnalysisOptions o;
    c.change(v, o);
    AnalysisResult r = AnalyseRecording(patient, v, o);
    EXPECT_NE(r.Refusal.find(c.says), std::string::npos) << c.name << ": " << r.Refusal;
  }
  // A missing tonometer calibration is no refusal when the cuff gives one.
  VisitRecord v = good;
  v.CalibrationGain = 0;
  AnalysisOptions cuff;
  cuff.Systolic = 125;
  cuff.Diastolic = 75;
  EXPECT_EQ(AnalyseRecording(patient, v, cuff).Refusal, "");
}

TEST(BeatSelection, LeavesOutAFalseMarkAndAnArtefactAndKeepsTheResults) {
  synthetic::Params p = PlainCase(2);
  Analysed clean = Analyse(p);
  ASSERT_EQ(clean.R.Refusal, "");
  for (const auto& b : clean.R.Beats.Beats) EXPECT_EQ(b.Fate, BeatFate::Accepted) << b.Mark;

  // A false mark halfway through the fourth beat splits it in two short ones.
  std::vector<int> marks = clean.Rec.Marks;
  marks.insert(marks.begin() + 4, (marks[3] + marks[4]) / 2);
  VisitRecord split = VisitOf(clean.Rec, p, marks);
  AnalysisResult r = AnalyseRecording(clean.Patient, split, {});
  ASSERT_EQ(r.Refusal, "");
  int left = 0;
  for (const auto& b : r.Beats.Beats) left += b.Fate != BeatFate::Accepted;
  EXPECT_GE(left, 1);
  EXPECT_EQ(r.Beats.Accepted, clean.R.Beats.Accepted - 1);

  // A movement artefact: a large bump in the diastole of the third beat.
  VisitRecord moved = clean.Visit;
  const int at = clean.Rec.Marks[2] + 50;
  for (int i = 0; i < 20; ++i) {
    auto bump = static_cast<int16_t>(p.Gain * 25 * std::sin(std::numbers::pi * i / 20));
    moved.Waveform1.Samples[at + i] = static_cast<int16_t>(moved.Waveform1.Samples[at + i] + bump);
  }
  AnalysisResult a = AnalyseRecording(clean.Patient, moved, {});
  ASSERT_EQ(a.Refusal, "");
  EXPECT_EQ(a.Beats.Beats[2].Fate, BeatFate::Shape);
  for (const AnalysisResult* x : {&r, &a}) {
    EXPECT_NEAR(x->Measured.Results.Systolic, clean.R.Measured.Results.Systolic, 1.0);
    EXPECT_NEAR(x->Measured.Results.Diastolic, clean.R.Measured.Results.Diastolic, 1.0);
    EXPECT_NEAR(x->Measured.Results.Notch, clean.R.Measured.Results.Notch, 1);
    EXPECT_NEAR(x->HeartRate, clean.R.HeartRate, 0.5);
  }
}

TEST(SyntheticRecordings, AWaveWithoutReflectionHasNoSecondPeak) {
  synthetic::Params p = PlainCase(1);
  p.Measured.A2 = 0;
  Analysed a = Analyse(p);
  ASSERT_EQ(a.R.Refusal, "");
  EXPECT_FALSE(a.R.Measured.Results.HasSecondPeak);
  EXPECT_NEAR(a.R.Measured.Results.FirstPeak, a.R.Measured.Results.SystolicIndex, 1);
  VisitRecord v = a.Visit;
  StoreResults(a.R, v);
  EXPECT_EQ(v.Waveform1.SecondPeakIndex, 0);
  EXPECT_EQ(v.Waveform1.AugmentationIndex, MissingValue);
  // The derived pulse keeps its late peak: the central results are there.
  EXPECT_TRUE(a.R.Derived.Results.HasSecondPeak);
  EXPECT_GT(v.Waveform2.AugmentationIndex, 0.0f);
  EXPECT_NE(v.AugmentedPressure, MissingValue);
}

TEST(CentralIndices, FollowFromTheDerivedPulseAndItsNotch) {
  synthetic::Params p = PlainCase(2);
  Analysed a = Analyse(p);
  ASSERT_EQ(a.R.Refusal, "");
  const AnalysisResult& r = a.R;
  const PulseResults& c = r.Derived.Results;
  auto truth = NoiseFreeAverage(a.Rec, p, r.Beats, true);
  const int notch =
      static_cast<int>(std::lround(TrueIndex(a.Rec, r.Beats, p.Derived.Ejection, true, 15)));
  double sys = 0, dia = 0;
  for (int j = 0; j < static_cast<int>(truth.size()); ++j)
    (j >= c.Foot - 1 && j < notch - 1 ? sys : dia) += truth[j];
  const double hr = 60.0 * 128 / static_cast<double>(r.Beats.MeanLength);
  EXPECT_NEAR(r.TensionTimeIndex, sys / 128 * hr, 0.04 * sys / 128 * hr);
  EXPECT_NEAR(r.DiastolicTimeIndex, dia / 128 * hr, 0.04 * dia / 128 * hr);
  EXPECT_NEAR(r.SubendocardialViability, r.DiastolicTimeIndex / r.TensionTimeIndex, 1e-9);
  // Systole and diastole together make the whole beat.
  EXPECT_NEAR(r.TensionTimeIndex + r.DiastolicTimeIndex,
              c.Mean * 60 * r.Beats.PulseLength / r.Beats.MeanLength, 1e-6);
  EXPECT_NEAR(r.EndSystolicPressure, truth[c.Notch - 1], 1.0);
  EXPECT_GT(r.MeanSystolicPressure, r.MeanDiastolicPressure);
  EXPECT_NEAR(r.AugmentedPressure, c.SecondPeakPressure - c.FirstPeakPressure, 1e-9);
  EXPECT_NEAR(c.AugmentationIndex, r.AugmentedPressure / (c.Systolic - c.Diastolic), 1e-9);
  EXPECT_NEAR(c.EjectionMs, (c.Notch - c.Foot) * 7.8125, 1e-9);
}

TEST(Quality, IndicesOfHandMadeBeats) {
  // Three beats of one shape, flat at the foot and at the top so that the smoothing that
  // finds both leaves them exact: 200, 220 and 180 counts high, on levels 1000, 1008 and
  // 992.
  std::vector<long double> shape = {0, 0, 0, 0,   0,   0.3, 0.7, 1,  1,
                                    1, 1, 1, 0.8, 0.6, 0.4, 0.3, 0.2};
  std::vector<std::vector<long double>> beats;
  const long double heights[] = {200, 220, 180}, levels[] = {1000, 1008, 992};
  for (int k = 0; k < 3; ++k) {
    std::vector<long double> b;
    for (long double s : shape) b.push_back(levels[k] + heights[k] * s);
    beats.push_back(b);
  }
  std::vector<long double> avg(shape.size());
  for (size_t j = 0; j < avg.size(); ++j) avg[j] = (beats[0][j] + beats[1][j] + beats[2][j]) / 3;
  Quality q = MeasureQuality(beats, avg, 3);
  // The top is found on the smoothed beat, which may stand a little above the flat top;
  // every beat's height scales by the same factor.
  const long double k = q.PulseHeight / 200.0L;
  EXPECT_NEAR(k, 1.0, 0.03);
  EXPECT_NEAR(q.HeightVariation, 10.0, 1e-9);        // SD 20 of 200
  EXPECT_NEAR(q.DiastolicVariation, 4.0 / k, 1e-9);  // SD 8 of 200
  EXPECT_NEAR(q.ShapeVariation, 0.0, 1e-9);
  const long double dv = 4.0L / k / 5, weak = 100 / q.PulseHeight;
  EXPECT_NEAR(q.OperatorIndex, 100 - 20 * (weak * weak + 4 + dv * dv), 1e-9);
  EXPECT_EQ(q.Flags, kHeightVaries | kOperatorBelow);

  // Beats alike: only the pulse height counts, a quarter of 20 points at twice the limit.
  for (auto& b : beats) b = avg;
  q = MeasureQuality(beats, avg, 3);
  EXPECT_NEAR(q.OperatorIndex, 100 - 20 * (100 / q.PulseHeight) * (100 / q.PulseHeight), 1e-9);
  EXPECT_NEAR(q.OperatorIndex, 95.0, 0.3);
  EXPECT_EQ(q.Flags, 0);
}

TEST(Quality, GradesOfSyntheticRecordings) {
  const uint8_t four = kWeakSignal | kHeightVaries | kDiastolicVaries | kShapeVaries;
  struct Case {
    const char* name;
    std::function<void(synthetic::Params&)> change;
    uint8_t set, clear;  // flags that must be set, and flags that must be clear
  } cases[] = {
      {"steady", [](synthetic::Params&) {}, 0, four},
      {"heights vary", [](synthetic::Params& p) { p.HeightJitter = 0.2; }, kHeightVaries,
       kWeakSignal | kDiastolicVaries},
      {"breathing", [](synthetic::Params& p) { p.Wander = 4; }, kDiastolicVaries,
       kWeakSignal | kHeightVaries},
      {"weak", [](synthetic::Params& p) { p.Gain = 1.5, p.Noise = 0.3; }, kWeakSignal,
       kHeightVaries | kDiastolicVaries | kShapeVaries},
      {"noisy", [](synthetic::Params& p) { p.Noise = 40; }, kShapeVaries, kWeakSignal},
  };
  for (const auto& c : cases) {
    synthetic::Params p = PlainCase(2, 11);
    c.change(p);
    Analysed a = Analyse(p);
    ASSERT_EQ(a.R.Refusal, "") << c.name;
    const Quality& q = a.R.Grades;
    EXPECT_EQ(q.Flags & c.set, c.set) << c.name;
    EXPECT_EQ(q.Flags & c.clear, 0) << c.name << ": height " << static_cast<double>(q.PulseHeight)
                                    << " hv " << static_cast<double>(q.HeightVariation) << " dv "
                                    << static_cast<double>(q.DiastolicVariation) << " sv "
                                    << static_cast<double>(q.ShapeVariation);
    EXPECT_EQ((q.Flags & kOperatorBelow) != 0, c.set != 0)
        << c.name << " " << static_cast<double>(q.OperatorIndex);
    if (c.set == 0) {
      EXPECT_NEAR(q.PulseHeight, p.Gain * p.PulsePressure, 0.05 * p.Gain * p.PulsePressure);
    }
  }
}

TEST(Quality, StoredLayoutRoundTripsAndLeavesTheRestOfTheStretch) {
  Quality q;
  q.PulseHeight = 812.5;
  q.HeightVariation = 2.25;
  q.DiastolicVariation = 1.5;
  q.ShapeVariation = 3.75;
  q.OperatorIndex = 88;
  q.Beats = 7;
  q.Marked = 9;
  q.Flags = kShapeVaries;
  q.Calibration = 2;
  std::array<uint8_t, 41> bytes;
  for (int i = 0; i < 41; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  EncodeQuality(q, bytes);
  EXPECT_EQ(bytes[0], 'Q');
  EXPECT_EQ(bytes[1], 'I');
  EXPECT_EQ(bytes[2], 1);
  EXPECT_EQ(bytes[3], 24);
  EXPECT_EQ(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<uint32_t>(bytes[7]) << 24,
            0x444B2000u);  // 812.5f
  EXPECT_EQ(bytes[24], 7);
  EXPECT_EQ(bytes[27], 2);
  for (int i = 29; i < 41; ++i) EXPECT_EQ(bytes[i], 0xA0 + i) << i;
  Quality back;
  ASSERT_TRUE(DecodeQuality(bytes, back));
  EXPECT_EQ(back.PulseHeight, 812.5L);
  EXPECT_EQ(back.ShapeVariation, 3.75L);
  EXPECT_EQ(back.Marked, 9);
  EXPECT_EQ(back.Flags, kShapeVaries);
  bytes[10] ^= 1;  // one damaged bit
  EXPECT_FALSE(DecodeQuality(bytes, back));
  std::array<uint8_t, 41> zeros{};
  EXPECT_FALSE(DecodeQuality(zeros, back));
}

TEST(Reference, TablesAreReadStrictly) {
  struct Case {
    const char* text;
    bool ok;
    const char* says;
  } cases[] = {
      {"# age  AI%\n20 2\n40, 18.5\n60\t30\n", true, ""},
      {"20 2\r\n40 18\r\n", true, ""},
      {"20 2\n", false, "at least 2 rows"},
      {"20 2\n40 x\n", false, "line 2: expected an age"},
      {"20 2\n40 18 5\n", false, "line 2"},
      {"20 2\n20 18\n", false, "line 2: the ages must rise"},
      {"20 2\n200 18\n", false, "outside 0..150"},
      {"20 2\n40 500\n", false, "outside -100..200"},
      {"20,2,3\n40 5\n", false, "more than one comma"},
      {"20 nan\n40 5\n", false, "line 1"},
  };
  for (const auto& c : cases) {
    std::vector<ReferenceRow> rows;
    std::string reason;
    EXPECT_EQ(ParseReferenceTable(c.text, rows, reason), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    }
  }
}

TEST(Reference, AgeIsInterpolatedAndMissingOutsideTheTable) {
  std::vector<ReferenceRow> rows = {{20, 0}, {40, 16}, {60, 28}, {80, 26}};
  EXPECT_NEAR(ReferenceAgeOf(rows, 8), 30, 1e-12);
  EXPECT_NEAR(ReferenceAgeOf(rows, 16), 40, 1e-12);
  EXPECT_NEAR(ReferenceAgeOf(rows, 22), 50, 1e-12);
  EXPECT_NEAR(ReferenceAgeOf(rows, 27), 40 + 20.0L * 11 / 12,
              1e-12);  // the first age that reaches it
  EXPECT_TRUE(std::isnan(ReferenceAgeOf(rows, -5)));
  EXPECT_TRUE(std::isnan(ReferenceAgeOf(rows, 30)));

  // Through the whole analysis: the age at which the table reaches the central index.
  synthetic::Params p = PlainCase(1);
  std::vector<ReferenceRow> table = {{10, -50}, {90, 150}};
  AnalysisOptions o;
  o.Reference = &table;
  Analysed a = Analyse(p, o);
  ASSERT_EQ(a.R.Refusal, "");
  EXPECT_NEAR(a.R.ReferenceAge, 10 + (100 * a.R.Derived.Results.AugmentationIndex + 50) * 80 / 200,
              1e-9);
}

TEST(Store, WritesEveryResultAndNothingElse) {
  synthetic::Params p = PlainCase(2);
  Analysed a = Analyse(p);
  ASSERT_EQ(a.R.Refusal, "");
  VisitRecord v = a.Visit;
  v.Waveform1.AveragedPulse.fill(5.0f);  // left from an earlier analysis
  v.Unused164.fill(0x5A);
  v.Waveform1.Unused3087 = {1, 2, 3, 4};
  v.Waveform2.Unused3103 = {7, 8};
  v.Medication1.Set("ACE");
  v.Unused0[35] = 0x77;
  const VisitRecord before = v;
  StoreResults(a.R, v);

  const int n = a.R.Beats.PulseLength;
  EXPECT_EQ(v.Waveform1.PulseLength, n);
  EXPECT_EQ(v.Waveform2.PulseLength, n);
  for (int k = 0; k < n; ++k)
    EXPECT_EQ(v.Waveform1.AveragedPulse[k], static_cast<float>(a.R.Measured.Pulse[k]));
  for (int k = n; k < kPulsePoints; ++k) EXPECT_EQ(v.Waveform1.AveragedPulse[k], 0.0f);
  EXPECT_EQ(v.Waveform1.SystolicPressure, static_cast<float>(a.R.Measured.Results.Systolic));
  EXPECT_EQ(v.Waveform2.LowerMarkIndex, a.R.Derived.Results.Notch);
  EXPECT_EQ(v.Waveform1.OnsetIndex, 1);
  EXPECT_EQ(v.HeartRate, static_cast<float>(a.R.HeartRate));
  EXPECT_EQ(v.ReferenceAge, MissingValue);  // no table given
  EXPECT_EQ(v.SubendocardialViability, static_cast<float>(a.R.SubendocardialViability));
  Quality q;
  ASSERT_TRUE(DecodeQuality(v.Unused0, q));
  EXPECT_EQ(q.Calibration, 1);
  EXPECT_EQ(v.Unused0[35], 0x77);

  // Everything the analysis does not own is as it was.
  EXPECT_EQ(v.Unused164, before.Unused164);
  EXPECT_EQ(v.Waveform1.Unused3087, before.Waveform1.Unused3087);
  EXPECT_EQ(v.Waveform2.Unused3103, before.Waveform2.Unused3103);
  EXPECT_EQ(v.Medication1.Text(), "ACE");
  EXPECT_EQ(v.BeatOnsets, before.BeatOnsets);
  EXPECT_EQ(v.Waveform1.Samples, before.Waveform1.Samples);
  EXPECT_EQ(v.Waveform2.Samples, before.Waveform2.Samples);
  EXPECT_EQ(v.CalibrationGain, before.CalibrationGain);
  EXPECT_EQ(v.NewRecording, before.NewRecording);
  EXPECT_EQ(v.Waveform1.SiteIndex, before.Waveform1.SiteIndex);
}
