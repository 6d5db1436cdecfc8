#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <regex>

#include "analysis/beats.h"
#include "analysis/ensemble.h"
#include "analysis/fit.h"
#include "analysis/landmarks.h"
#include "analysis/quality.h"
#include "analysis/quantile.h"
#include "analysis/analyse_recording.h"
#include "analysis/reference.h"
#include "records/records.h"
#include "tests/analysis/pulse_generator.h"
#include "tests/analysis/synthetic_suite.h"
#include "tests/common/quality_block.h"

using namespace analysis;
using suite::NearestBeat;
using suite::PatientWithDelay;
using suite::TrueIndex;
using suite::Truth;
using suite::TruthOf;
using suite::VisitOf;

namespace {

// A plain recording: one case of the kind the suite draws, with the rate, noise and
// variation given.
synthetic::Params PlainCase(double noise = 3, unsigned seed = 7, double rate = 70,
                            suite::Kind kind = suite::Kind::Shoulders) {
  std::mt19937 rng(seed);
  synthetic::Params p = suite::RandomCase(rng, kind, rate);
  p.Noise = noise;
  p.LengthJitter = 0.01;
  p.HeightJitter = 0.005;
  p.Wander = 0.3;
  p.Gain = 20;
  p.Zero = 400;
  p.Ectopics = p.Pauses = 0;
  return p;
}

struct Analysed {
  synthetic::Params P;
  synthetic::Recording Rec;
  records::VisitRecord Visit;
  records::PatientRecord Patient;
  AnalysisResult R;
  std::string Why;  // the refusal; "" when analysed
};

Analysed Analyse(const synthetic::Params& p, const AnalysisOptions& o = {}, bool trigger = false) {
  Analysed a{p, synthetic::Generate(p), {}, PatientWithDelay(p.DerivedDelay), {}, {}};
  a.Visit = VisitOf(a.Rec, p, trigger ? a.Rec.EcgMarks : a.Rec.Marks);
  a.Visit.TriggerChannel = trigger ? 1 : 0;
  support::Result<AnalysisResult> analysed = AnalyseRecording(a.Patient, a.Visit, o);
  a.Why = analysed.Why();
  a.R = std::move(analysed.Value());
  return a;
}

// The noise-free pressure at the points of a stored average, averaged over the same
// beats: point j (0-based) of a beat lies at its Start plus j - (OnsetIndex - 1).
std::vector<double> NoiseFreeAverage(const synthetic::Recording& rec, const synthetic::Params& p,
                                     const Ensemble& e, bool derived) {
  const synthetic::Shape& s = derived ? p.Derived : p.Measured;
  const double top = synthetic::SystolicTop(s, 60.0 / p.HeartRate);
  const double scale = derived ? p.DerivedPulse / p.PulsePressure : 1.0;
  const double shift = derived ? p.DerivedDelay / 128.0 : 0.0;
  std::vector<double> avg(e.PulseLength(), 0.0);
  int n = 0;
  for (const auto& b : e.Beats) {
    if (!(derived ? b.Averaged2 : b.Averaged1)) continue;
    ++n;
    const double start = static_cast<double>(derived ? b.Start2 : b.Start1) - (e.OnsetIndex - 1);
    for (int j = 0; j < e.PulseLength(); ++j) {
      double t = (start - 1 + j) / 128.0;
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

// The heart rate of a recording: every generated beat from the first foot found to the
// last, per minute.
double TrueRate(const synthetic::Recording& rec, const Ensemble& e) {
  const size_t a = NearestBeat(rec, e.Beats.front().Foot),
               b = NearestBeat(rec, e.Beats.back().NextFoot);
  return 60.0 * (b - a) / (rec.Feet[b] - rec.Feet[a]);
}

}  // namespace

// ---------------------------------------------------------------------------------------

// The median is the middle value or the mean of the two middle ones; a quantile lies
// between the sorted values at rank q (n - 1) and is the median at 0.5.
TEST(Quantile, IsLinearBetweenTheSortedValuesAndTheMedianAtAHalf) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> v;
    double q, want;
  } cases[] = {
      {{}, 0.5, 0},
      {{3}, 0.5, 3},
      {{4, 1, 3}, 0.5, 3},
      {{4, 1, 3, 2}, 0.5, 2.5},
      {{5, 1, 4, 2, 3}, 0.25, 2},
      {{10, 20}, 0.05, 10.5},
      {{7, 9, 8}, 0, 7},
      {{7, 9, 8}, 1, 9},
      {{7, 9, 8}, 2, 9},
      {{2, inf, 1}, 0.5, 2},  // an infinite value beyond the rank does not spoil it
      {{1, inf}, 0.5, inf},
  };
  for (const auto& c : cases) {
    const double got = Quantile(c.v, c.q);
    if (std::isinf(c.want)) {
      EXPECT_EQ(got, c.want) << c.v.size() << " values, q " << c.q;
    } else {
      EXPECT_NEAR(got, c.want, 1e-15) << c.v.size() << " values, q " << c.q;
    }
    if (c.q == 0.5) {
      EXPECT_EQ(Median(c.v), got);
    }
  }
}

TEST(LocalFit, ReproducesACubicAndItsDerivatives) {
  std::vector<double> x(40);
  auto f = [](double t) { return 3.0 - 2.0 * t + 0.5 * t * t - 0.01 * t * t * t; };
  for (int i = 0; i < 40; ++i) x[i] = f(i);
  // A window of 39 points is too wide for exact weights; they are solved in floating point.
  auto v = LocalFit(x, 3, 3, 0), d1 = LocalFit(x, 3, 3, 1), d2 = LocalFit(x, 3, 3, 2),
       d3 = LocalFit(x, 4, 3, 3), wide = LocalFit(x, 19, 3, 1);
  for (int i : {0, 1, 10, 38, 39}) {  // the ends too, where the window slides inward
    double t = i;
    EXPECT_NEAR(v[i], f(t), 1e-9) << i;
    EXPECT_NEAR(d1[i], -2.0 + t - 0.03 * t * t, 1e-9) << i;
    EXPECT_NEAR(wide[i], -2.0 + t - 0.03 * t * t, 1e-6) << i;
    EXPECT_NEAR(d2[i], 1.0 - 0.06 * t, 1e-9) << i;
    EXPECT_NEAR(d3[i], -0.06, 1e-9) << i;
  }
}

// Fits of whole counts are exact up to their one rounding: the Savitzky-Golay weights
// come out as the published fractions, a slope does not depend on the level it is taken
// at, and a flat line is flat to the last bit. Then two equal slopes are equal, and which
// is the steeper is the rule's choice, not the arithmetic's.
TEST(LocalFit, FitsOfWholeCountsAreExact) {
  struct Case {
    int Half, Degree, Order;
    std::vector<double> Weights;  // of the centre point, over a unit impulse
  } cases[] = {
      {2, 2, 0, {-3 / 35.0, 12 / 35.0, 17 / 35.0, 12 / 35.0, -3 / 35.0}},
      {2, 2, 1, {-2 / 10.0, -1 / 10.0, 0.0, 1 / 10.0, 2 / 10.0}},
      {3, 2, 0, {-2 / 21.0, 3 / 21.0, 6 / 21.0, 7 / 21.0, 6 / 21.0, 3 / 21.0, -2 / 21.0}},
      {3,
       4,
       2,
       {-13 / 132.0, 67 / 132.0, -19 / 132.0, -70 / 132.0, -19 / 132.0, 67 / 132.0, -13 / 132.0}},
      {4, 0, 0, std::vector<double>(9, 1 / 9.0)},
  };
  for (const Case& c : cases) {
    const int width = 2 * c.Half + 1;
    for (int j = 0; j < width; ++j) {
      std::vector<double> impulse(3 * width, 0.0);
      impulse[width + c.Half - j + c.Half] = 1.0;  // weighs point width + c.Half at place j
      const std::vector<double> fit = LocalFit(impulse, c.Half, c.Degree, c.Order);
      EXPECT_EQ(fit[width + c.Half], c.Weights[width - 1 - j])
          << "half " << c.Half << " degree " << c.Degree << " order " << c.Order << " weight " << j;
    }
  }
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> count(0, 400);
  std::vector<double> x(64), raised(64);
  for (double& v : x) v = count(rng);
  for (int level : {1, 1000, 29000}) {
    for (size_t i = 0; i < x.size(); ++i) raised[i] = x[i] + level;
    for (auto [half, degree, order] : {std::tuple{2, 2, 1}, {3, 4, 1}, {3, 4, 2}, {4, 3, 3}}) {
      const std::vector<double> a = LocalFit(x, half, degree, order),
                                b = LocalFit(raised, half, degree, order);
      for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(a[i], b[i]) << "order " << order << " at " << i << ", level " << level;
    }
    const std::vector<double> flat(40, level);
    for (auto [half, degree, order] : {std::tuple{2, 2, 0}, {2, 2, 1}, {3, 4, 2}, {4, 2, 0}}) {
      const std::vector<double> fit = LocalFit(flat, half, degree, order);
      for (size_t i = 0; i < flat.size(); ++i)
        ASSERT_EQ(fit[i], order == 0 ? level : 0.0) << "order " << order << " at " << i;
    }
  }
}

TEST(LocalFit, CubicInterpolationPassesThroughSamplesAndFollowsALine) {
  std::vector<double> x = {1, 4, 2, 8, 5, 7};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(CubicAt(x, i), x[i], 1e-12);
  std::vector<double> line = {0, 2, 4, 6, 8};
  EXPECT_NEAR(CubicAt(line, 1.25), 2.5, 1e-12);
  EXPECT_NEAR(CubicAt(line, -3.0), 0.0, 1e-12);  // outside: the end sample
}

TEST(BeatMarks, TakenUpToTheFirstZeroAFirstZeroIsAMarkAndChecked) {
  struct Case {
    std::vector<int16_t> onsets;
    bool ok;
    std::vector<int> marks;
    const char* reason;
  } cases[] = {
      {{10, 120, 230, 0, 500}, true, {10, 120, 230}, ""},
      // The beat marking keeps a first mark of exactly 0; the list goes on after it.
      {{0, 128, 256, 384, 0}, true, {0, 128, 256, 384}, ""},
      {{0, 0, 5}, true, {}, ""},
      {{}, true, {}, ""},
      {{10, 1025, 0}, false, {}, "BeatOnsets[2] = 1025 lies outside samples 0..1024"},
      {{-3, 100, 0}, false, {}, "BeatOnsets[1] = -3 lies outside"},
      {{10, 120, 120, 0}, false, {}, "BeatOnsets[3] = 120 does not follow BeatOnsets[2] = 120"},
  };
  for (const auto& c : cases) {
    std::array<int16_t, 128> onsets{};
    std::copy(c.onsets.begin(), c.onsets.end(), onsets.begin());
    support::Result<std::vector<int>> marks = ReadBeatMarks(onsets);
    EXPECT_EQ(marks.Ok(), c.ok) << marks.Why();
    if (c.ok)
      EXPECT_EQ(marks.Value(), c.marks);
    else
      EXPECT_NE(marks.Why().find(c.reason), std::string::npos) << marks.Why();
  }
}

TEST(FilterDelay, IsTheCentreOfTheCoefficientsWeight) {
  records::TransferFilter f{};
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
  EXPECT_GE(FilterDelay(records::BuiltInFilters[0]), 0);
  EXPECT_LE(FilterDelay(records::BuiltInFilters[0]), 15);
}

// The main measure of the analysis, the synthetic suite (its figures are printed by
// bench/analysis_suite): 200 recordings of three kinds of pulse, heart rate 45-150,
// analysed with the trigger and without; over every averaged pulse the landmarks, the
// augmentation index and the ejection duration lie within their tolerances in at least
// 95 % of cases each, and both ways give the same landmarks and index.
TEST(SyntheticSuite, LandmarksAndIndicesMatchTheTruthTriggerOnAndOff) {
  const suite::Figures f = suite::Run(200, 20261225);
  suite::Print(f, stdout);
  ASSERT_GE(f.Pulses, 760) << f.Misses;
  EXPECT_LE(f.Refused, 8) << f.Misses;
  EXPECT_GE(suite::Share(f.FirstPeak, f.Pulses), 95.0) << f.Misses;
  EXPECT_GE(suite::Share(f.SecondPeak, f.Pulses), 95.0) << f.Misses;
  EXPECT_GE(suite::Share(f.Notch, f.Pulses), 95.0) << f.Misses;
  EXPECT_GE(suite::Share(f.Augmentation, f.Pulses), 95.0) << f.Misses;
  EXPECT_GE(suite::Share(f.Ejection, f.Pulses), 95.0) << f.Misses;
  EXPECT_GE(suite::Share(f.HeartRate, 2 * f.Recordings - f.Refused), 99.0) << f.Misses;
  // The two ways agree on every recording; the two waveforms' notches on every analysis;
  // and no clean recording has a sample taken for a bad one.
  EXPECT_EQ(f.AgreeLandmarks, f.Compared) << f.Misses;
  EXPECT_EQ(f.AgreeAugmentation, f.Compared) << f.Misses;
  EXPECT_EQ(f.NotchAgree, f.NotchPairs) << f.Misses;
  EXPECT_EQ(f.FalseBad, 0);
}

// At a fast rate the delay from the QRS to the foot is a large share of the beat; the
// stored pulse starts at the QRS and still holds the whole beat, and every landmark is
// the one found without the trigger.
TEST(Trigger, PulseStartsAtTheQrsAndHoldsTheWholeBeat) {
  for (double rate : {72.0, 110.0, 140.0}) {
    synthetic::Params p = PlainCase(2, 5, rate);
    p.TriggerDelay = 0.18;
    Analysed on = Analyse(p, {}, true), off = Analyse(p, {}, false);
    ASSERT_EQ(on.Why, "") << rate;
    ASSERT_EQ(off.Why, "") << rate;
    const Ensemble& e = on.R.Beats;
    EXPECT_NEAR(e.OnsetIndex, 1 + 0.18 * 128, 2) << rate;
    EXPECT_EQ(e.PulseLength(), e.OnsetIndex - 1 + e.Cycle) << rate;
    EXPECT_NEAR(e.Cycle, 60 * 128 / rate, 2) << rate;
    EXPECT_EQ(off.R.Beats.OnsetIndex, 1);
    EXPECT_EQ(off.R.Beats.PulseLength(), off.R.Beats.Cycle);
    for (int block = 0; block < 2; ++block) {
      const PulseResults& a = block ? on.R.Derived.Results : on.R.Measured.Results;
      const PulseResults& b = block ? off.R.Derived.Results : off.R.Measured.Results;
      ASSERT_GT(a.Notch, 0) << rate;
      EXPECT_EQ(a.Foot, e.OnsetIndex);
      EXPECT_EQ(a.Notch - a.Foot, b.Notch - b.Foot) << rate;
      EXPECT_EQ(a.FirstPeak - a.Foot, b.FirstPeak - b.Foot) << rate;
      EXPECT_EQ(a.HasSecondPeak, b.HasSecondPeak) << rate;
      EXPECT_NEAR(a.AugmentationIndex, b.AugmentationIndex, 0.005) << rate;
      EXPECT_NEAR(a.EjectionMs, b.EjectionMs, 1.0) << rate;
      const Truth t = TruthOf(block ? p.Derived : p.Measured, 60.0 / rate);
      EXPECT_NEAR(a.EjectionMs, t.EjectionMs(), 16) << rate;
      EXPECT_NEAR(a.Notch, TrueIndex(on.Rec, e, t.Notch, block == 1, p.DerivedDelay), 2) << rate;
      EXPECT_NEAR(a.AugmentationIndex, t.Augmentation, 0.04) << rate;
    }
    EXPECT_NEAR(on.R.SubendocardialViability, off.R.SubendocardialViability, 0.01) << rate;
    EXPECT_NEAR(on.R.TensionTimeIndex, off.R.TensionTimeIndex, 1) << rate;
  }
}

// An upstroke whose rise is steepest on two samples (two windows of different samples
// with the same slope) is placed at the first of them, and its foot where the same from
// the start of the rise, at every level of the line: the slopes are equal to the last
// bit, and the earlier one counts. (Fitted in floating point, the two slopes differ in
// their last bits, by the level: either sample was taken, as the level fell.)
TEST(BeatFinding, AnUpstrokeSteepestOnTwoSamplesIsPlacedAtTheFirstAtAnyLevel) {
  constexpr int kPeriod = 80, kFlat = 30;
  // Counts above the foot level: the 5-point slope is 19.2 at the 9th and at the 10th.
  const int rise[] = {0, 0, 0, 4, 10, 17, 31, 47, 67, 87, 107, 123, 133, 137};
  constexpr int kRise = sizeof rise / sizeof rise[0];
  std::vector<double> feet;  // of each upstroke, at the first level
  for (int level : {0, 100, 903, 2000, 5000, 12345, 30000}) {
    std::vector<double> x(records::kSamplesPerBlock);
    for (int i = 0; i < records::kSamplesPerBlock; ++i) {
      const int u = i % kPeriod;
      x[i] = level + (u < kFlat           ? 0
                      : u < kFlat + kRise ? rise[u - kFlat]
                                          : std::max(0, 137 - 3 * (u - kFlat - kRise + 1)));
    }
    const std::vector<Upstroke> ups = FindFeet(x, {}, false);
    ASSERT_GE(ups.size(), 12u) << level;
    if (feet.empty())
      for (const Upstroke& u : ups) feet.push_back(u.Foot);
    ASSERT_EQ(ups.size(), feet.size()) << level;
    for (size_t k = 0; k < ups.size(); ++k) {
      const Upstroke& u = ups[k];
      const int start = (u.Steepest - 1) / kPeriod * kPeriod;  // of the beat, 0-based
      EXPECT_EQ(u.Steepest, start + kFlat + 8 + 1) << "level " << level;
      EXPECT_EQ(u.Slope, 19.2) << "level " << level;
      EXPECT_NEAR(u.Foot, feet[k], 1e-9) << "level " << level << ", upstroke " << k;
    }
  }
}

// The saved marks are hints: a recording whose marks miss most beats, or hold none, or
// start with a mark of exactly 0, is analysed on all its beats, and gives the results of
// complete marks; so is one whose upstrokes vary in steepness from beat to beat.
TEST(BeatFinding, TheBeatsComeFromTheWaveformNotFromTheMarks) {
  synthetic::Params p = PlainCase(3, 9, 120);
  Analysed full = Analyse(p);
  ASSERT_EQ(full.Why, "");
  const size_t beats = full.R.Beats.Beats.size();
  EXPECT_GE(beats, full.Rec.Marks.size() - 3);
  struct Case {
    const char* name;
    std::vector<int> marks;
  } cases[] = {
      {"three marks", {full.Rec.Marks[2], full.Rec.Marks[7], full.Rec.Marks[11]}},
      {"no marks", {}},
      {"a first mark of 0",
       [&] {
         std::vector<int> m = full.Rec.Marks;
         m[0] = 0;
         return m;
       }()},
  };
  for (const auto& c : cases) {
    records::VisitRecord v = VisitOf(full.Rec, p, c.marks);
    const support::Result<AnalysisResult> analysed = AnalyseRecording(full.Patient, v, {});
    ASSERT_EQ(analysed.Why(), "") << c.name;
    const AnalysisResult& r = analysed.Value();
    EXPECT_EQ(r.Beats.Beats.size(), beats) << c.name;
    EXPECT_EQ(r.Measured.Results.Notch, full.R.Measured.Results.Notch) << c.name;
    EXPECT_NEAR(r.HeartRate, full.R.HeartRate, 1e-9) << c.name;
  }
  // Every other beat half as high and rising half as steeply (the marks of the
  // acquisition, on one threshold, miss such beats): all are found, and the heart rate
  // counts them all.
  p.Alternans = 0.5;
  Analysed alternating = Analyse(p);
  ASSERT_EQ(alternating.Why, "");
  EXPECT_EQ(alternating.R.Beats.Beats.size(), beats);
  EXPECT_NEAR(alternating.R.HeartRate, TrueRate(alternating.Rec, alternating.R.Beats), 0.5);

  // Every other beat barely a quarter as high (too short a filling): the pressure alone
  // does not make it a beat, but with an ECG mark before it, it is one.
  p.Alternans = 0.75;
  Analysed ecg = Analyse(p, {}, true);
  ASSERT_EQ(ecg.Why, "");
  EXPECT_EQ(ecg.R.Beats.Beats.size(), beats);
  EXPECT_NEAR(ecg.R.HeartRate, TrueRate(ecg.Rec, ecg.R.Beats), 0.5);
  records::VisitRecord none = VisitOf(ecg.Rec, p, {});
  const support::Result<AnalysisResult> plain = AnalyseRecording(ecg.Patient, none, {});
  ASSERT_EQ(plain.Why(), "");
  EXPECT_NEAR(static_cast<double>(plain.Value().Beats.Beats.size()), beats / 2.0, 1.0);
}

// Early and late systolic waves as two peaks with a dip between them, as in young and
// in central pulses: the dip is no notch. At every rate the notch is the end of ejection
// and both peaks and the index are found.
TEST(Notch, TheDipBetweenTwoSystolicPeaksIsNotTheNotch) {
  for (double rate : {55.0, 90.0, 125.0, 145.0}) {
    synthetic::Params p = PlainCase(2, 21, rate, suite::Kind::TwoPeaks);
    Analysed a = Analyse(p);
    ASSERT_EQ(a.Why, "") << rate;
    for (int block = 0; block < 2; ++block) {
      const PulseResults& m = block ? a.R.Derived.Results : a.R.Measured.Results;
      const Truth t = TruthOf(block ? p.Derived : p.Measured, 60.0 / rate);
      ASSERT_GT(t.P2, 0) << rate;
      ASSERT_TRUE(m.HasSecondPeak) << rate << " block " << block;
      EXPECT_NEAR(m.SecondPeak, TrueIndex(a.Rec, a.R.Beats, t.P2, block == 1, p.DerivedDelay), 2)
          << rate;
      EXPECT_GT(m.Notch, m.SecondPeak) << rate;
      EXPECT_NEAR(m.EjectionMs, t.EjectionMs(), 16) << rate << " block " << block;
      EXPECT_NEAR(m.AugmentationIndex, t.Augmentation, 0.04) << rate;
    }
  }
}

// The aortic valve closes once a beat: the derived notch lies where the measured one
// does, however much more sharply the derived pulse bends later on.
TEST(Notch, BothWaveformsEndEjectionTogether) {
  synthetic::Params p = PlainCase(2, 31, 80, suite::Kind::Smooth);
  // A second dicrotic-like bend late in the derived beat, sharper than its notch.
  p.Derived.Dicrotic = 0.03;
  Analysed a = Analyse(p);
  ASSERT_EQ(a.Why, "");
  const PulseResults& m = a.R.Measured.Results;
  const PulseResults& d = a.R.Derived.Results;
  ASSERT_GT(m.Notch, 0);
  ASSERT_GT(d.Notch, 0);
  EXPECT_LE(std::abs(d.Notch - m.Notch), 2);
  EXPECT_NEAR(d.EjectionMs, m.EjectionMs, 2 * support::kMsPerSample);
}

// A notch placed again (where the other waveform has it) moves only what follows from
// the notch; the pressures alone, for a calibration, are the full measurement's.
TEST(Notch, PlacedAgainMovesOnlyWhatFollowsFromIt) {
  Analysed a = Analyse(PlainCase(2, 41, 75, suite::Kind::Smooth));
  ASSERT_EQ(a.Why, "");
  const Ensemble& e = a.R.Beats;
  const int foot = e.FullLead + 1;
  const FittedPulse fitted(e.Full1, foot, e.Cycle, e.HeartRate);
  const PulseResults own = fitted.Results();
  ASSERT_GT(own.Notch, 0);
  const PulseResults moved = fitted.Results(own.Notch + 10);
  EXPECT_LE(std::abs(moved.Notch - (own.Notch + 10)), 2);
  EXPECT_NEAR(moved.EjectionMs - own.EjectionMs, (moved.Notch - own.Notch) * support::kMsPerSample,
              support::kMsPerSample);
  EXPECT_GT(moved.SystolicArea, own.SystolicArea);
  EXPECT_LT(moved.DiastolicArea, own.DiastolicArea);
  const PulseResults again = fitted.Results();
  EXPECT_EQ(again.Notch, own.Notch);
  for (const PulseResults* r : {&moved, &again}) {
    EXPECT_EQ(r->Foot, own.Foot);
    EXPECT_EQ(r->Steepest, own.Steepest);
    EXPECT_EQ(r->TangentFoot, own.TangentFoot);
    EXPECT_EQ(r->Systolic, own.Systolic);
    EXPECT_EQ(r->DpDtMax, own.DpDtMax);
  }

  const PulseResults alone = MeasurePressures(e.Full1, foot, e.Cycle);
  EXPECT_EQ(alone.Foot, own.Foot);
  EXPECT_EQ(alone.SystolicIndex, own.SystolicIndex);
  EXPECT_EQ(alone.Systolic, own.Systolic);
  EXPECT_EQ(alone.Diastolic, own.Diastolic);
  EXPECT_EQ(alone.Mean, own.Mean);
  EXPECT_EQ(alone.Notch, 0);
  EXPECT_EQ(alone.FirstPeak, 0);
  // A beat of fewer than 8 points has no results.
  EXPECT_EQ(MeasurePressures(e.Full1, foot, 7).Systolic, 0);
  EXPECT_EQ(FittedPulse(e.Full1, foot, 7, e.HeartRate).Results().Foot, 0);
}

// A pause does not raise the heart rate: it is the beats a minute of the recording, and
// the beats the average left out are named with the reason.
TEST(HeartRate, CountsEveryBeatAndTheAverageSaysWhichItLeftOut) {
  synthetic::Params p = PlainCase(2, 47, 75);
  p.Pauses = 0.15;
  p.Ectopics = 0.1;
  Analysed a = Analyse(p);
  ASSERT_EQ(a.Why, "");
  const Ensemble& e = a.R.Beats;
  int early = 0, late = 0;
  for (size_t k = 0; k < e.Beats.size(); ++k) {
    const Beat& b = e.Beats[k];
    const size_t g = NearestBeat(a.Rec, b.Foot);
    const double length = a.Rec.Periods[g] * 128;
    if (length > 1.3 * 128 * 60 / 75) {
      EXPECT_EQ(b.Fate, BeatFate::TooLong) << k;
      ++late;
    } else if (length < 0.75 * 128 * 60 / 75) {
      EXPECT_EQ(b.Fate, BeatFate::TooShort) << k;
      ++early;
    }
  }
  ASSERT_GT(late, 0) << "the seed gave no pause";
  ASSERT_GT(early, 0) << "the seed gave no early beat";
  EXPECT_NEAR(a.R.HeartRate, TrueRate(a.Rec, e), 0.5);
  EXPECT_LT(a.R.HeartRate, 73);  // the average of the regular beats alone would say 75
}

// With a trigger the ECG says how many beats there were: a beat whose upstroke barely
// lifts the pressure is no upstroke on the waveform, but its QRS still counts it, while a
// pause (no QRS in it) still counts as one beat.
TEST(HeartRate, WithATriggerEveryQrsIsABeatAndAPauseStaysOne) {
  struct Case {
    const char* Name;
    double Pauses;
    int WeakBeat;
  } cases[] = {{"a weak beat", 0, 5}, {"pauses", 0.15, -1}, {"both", 0.1, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    synthetic::Params p = PlainCase(2, 47, 110);
    p.Pauses = c.Pauses;
    p.WeakBeat = c.WeakBeat;
    p.WeakShare = 0.03;
    Analysed a = Analyse(p, {}, true);
    ASSERT_EQ(a.Why, "");
    const Ensemble& e = a.R.Beats;
    if (c.WeakBeat >= 0) {
      // The weak beat is no upstroke of its own: the waveform alone would miss it.
      const double weak = a.Rec.Feet[c.WeakBeat] * 128 + 1;
      for (const Beat& b : e.Beats) EXPECT_GT(std::abs(b.Foot - weak), 8) << "found it";
    }
    EXPECT_NEAR(a.R.HeartRate, TrueRate(a.Rec, e), 0.5);
  }
}

// Without a trigger or saved marks the waveform alone tells the beats: a beat far steeper
// than the rest does not make the others too weak to count, a beat a third as high where
// the rhythm leaves a gap still counts, and a pause with no beat in it stays one beat.
TEST(HeartRate, WithoutMarksTheRhythmFindsAWeakBeatAndAPauseStaysOne) {
  struct Case {
    const char* Name;
    int Beat;
    double Share;
    double Pauses;
  } cases[] = {{"a beat three times as high", 5, 3.0, 0},
               {"a beat a third as high", 5, 0.33, 0},
               {"pauses", -1, 1, 0.15},
               {"a weak beat and pauses", 6, 0.33, 0.1}};
  for (const double rate : {70.0, 110.0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + " at " + std::to_string(rate));
      synthetic::Params p = PlainCase(2, 47, rate);
      p.WeakBeat = c.Beat;
      p.WeakShare = c.Share;
      p.Pauses = c.Pauses;
      const synthetic::Recording rec = synthetic::Generate(p);
      const records::VisitRecord visit = VisitOf(rec, p, {});
      const support::Result<AnalysisResult> r =
          AnalyseRecording(PatientWithDelay(p.DerivedDelay), visit, {});
      ASSERT_TRUE(r) << r.Why();
      EXPECT_NEAR(r.Value().HeartRate, TrueRate(rec, r.Value().Beats), 0.5);
    }
  }
}

// A slow pulse whose dicrotic wave rises half as steeply as the beat, but not half as
// high, beating a little unevenly: the dicrotic wave is no beat (counted as beats, they
// made the rhythm look irregular and the analysis refuse, or read 9 bpm too high).
TEST(HeartRate, AStrongDicroticWaveIsNoBeat) {
  for (const unsigned seed : {1u, 4u, 28u, 48u}) {
    for (const double rate : {48.0, 55.0, 65.0}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " at " + std::to_string(rate));
      synthetic::Params p = PlainCase(2, seed, rate);
      p.Measured.Dicrotic = 0.25;
      p.Derived.Dicrotic = 0.15;
      p.LengthJitter = 0.08;
      const synthetic::Recording rec = synthetic::Generate(p);
      const support::Result<AnalysisResult> r =
          AnalyseRecording(PatientWithDelay(p.DerivedDelay), VisitOf(rec, p, {}), {});
      ASSERT_TRUE(r) << r.Why();
      EXPECT_NEAR(r.Value().HeartRate, TrueRate(rec, r.Value().Beats), 0.5);
    }
  }
}

// Samples that cannot be pressure: single readings of 0, a huge one, a step to 0. They
// are found, the beats holding them are left out and say so, and too few clean beats
// refuse with that reason.
TEST(BadSamples, AreFoundAndTheirBeatsLeftOut) {
  synthetic::Params p = PlainCase(3, 51, 80);
  Analysed clean = Analyse(p);
  ASSERT_EQ(clean.Why, "");
  EXPECT_EQ(clean.R.Beats.BadSamples, 0);
  // A beat's samples from the middle of the recording, as the filter gives them: the
  // derived waveform of a bad reading is spoiled for the filter's length after it.
  auto spoil = [&](records::VisitRecord& v, int at, int16_t value) {
    v.Waveform1.Samples[at - 1] = value;
    for (int k = at; k < std::min(1024, at + 33); ++k)
      v.Waveform2.Samples[k - 1] =
          static_cast<int16_t>(v.Waveform2.Samples[k - 1] + (value - 2000) / 40);
  };
  struct Case {
    const char* name;
    std::function<void(records::VisitRecord&)> change;
    bool refused;
  } cases[] = {
      {"one reading of 0", [&](records::VisitRecord& v) { spoil(v, 500, 0); }, false},
      {"one huge reading", [&](records::VisitRecord& v) { spoil(v, 420, 32000); }, false},
      {"three readings of 0 in a row",
       [&](records::VisitRecord& v) {
         for (int i = 0; i < 3; ++i) spoil(v, 610 + i, 0);
       },
       false},
      {"a step to 0 for 40 samples",
       [&](records::VisitRecord& v) {
         for (int i = 0; i < 40; ++i) spoil(v, 300 + i, 0);
       },
       false},
      {"2 % of the readings 0",
       [&](records::VisitRecord& v) {
         std::mt19937 rng(3);
         for (int i = 0; i < 20; ++i) spoil(v, std::uniform_int_distribution<int>(1, 1024)(rng), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    records::VisitRecord v = clean.Visit;
    c.change(v);
    const support::Result<AnalysisResult> analysed = AnalyseRecording(clean.Patient, v, {});
    if (c.refused) {
      // The refusal counts the samples that cannot be pressure.
      std::smatch count;
      const std::string why = analysed.Why();
      ASSERT_TRUE(std::regex_search(why, count,
                                    std::regex("of the ([0-9]+) samples that cannot be pressure")))
          << c.name << ": " << why;
      EXPECT_GT(std::stoi(count[1]), 0) << c.name;
      continue;
    }
    ASSERT_EQ(analysed.Why(), "") << c.name;
    const AnalysisResult& r = analysed.Value();
    EXPECT_GT(r.Beats.BadSamples, 0) << c.name;
    int left = 0;
    for (const auto& b : r.Beats.Beats) {
      if (b.Fate != BeatFate::BadSamples) continue;
      ++left;
      EXPECT_GE(b.BadSample, b.Foot - 20) << c.name;
      EXPECT_LE(b.BadSample, b.NextFoot + 40) << c.name;
    }
    EXPECT_GE(left, 1) << c.name;
    EXPECT_NEAR(r.Measured.Results.Systolic, clean.R.Measured.Results.Systolic, 1.0) << c.name;
    EXPECT_NEAR(r.Measured.Results.Diastolic, clean.R.Measured.Results.Diastolic, 1.0) << c.name;
    EXPECT_NEAR(r.Measured.Results.DpDtMax, clean.R.Measured.Results.DpDtMax,
                0.05 * clean.R.Measured.Results.DpDtMax)
        << c.name;
    EXPECT_NEAR(r.HeartRate, clean.R.HeartRate, 0.5) << c.name;
    EXPECT_NEAR(r.SubendocardialViability, clean.R.SubendocardialViability, 0.05) << c.name;
  }
}

TEST(BadSamples, SpikesAndStepsOnAPulseAndNothingOnAClean) {
  synthetic::Params p = PlainCase(4, 61, 100);
  synthetic::Recording rec = synthetic::Generate(p);
  std::vector<double> x(rec.Measured.begin(), rec.Measured.end());
  const auto none = FindBadSamples(x);
  EXPECT_EQ(std::count(none.begin(), none.end(), true), 0);
  x[100] = 0;
  x[101] = 0;
  x[500] = 30000;
  for (int i = 800; i < 830; ++i) x[i] = 0;
  const auto bad = FindBadSamples(x);
  EXPECT_TRUE(bad[100] && bad[101] && bad[500]);
  for (int i = 800; i < 830; ++i) EXPECT_TRUE(bad[i]) << i;
  EXPECT_EQ(std::count(bad.begin(), bad.end(), true), 33);
  const auto fixed = Repaired(x, bad);
  EXPECT_NEAR(fixed[100], x[99] + (x[102] - x[99]) / 3, 1e-9);
  EXPECT_NEAR(fixed[500], (x[499] + x[501]) / 2, 1e-9);
}

// The search by its definition, sorted out in full: each sample against the median of the
// five around it (the window slid inward at the ends; the end samples against the line
// through the two beside them, the next ones against the median of three), and against
// the 5th to 95th percentile of those medians, linear between sorted values.
std::vector<bool> BadSamplesByDefinition(const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<bool> bad(n, false);
  if (n < 5) return bad;
  auto middle = [](std::vector<double> w) {
    std::sort(w.begin(), w.end());
    return w[w.size() / 2];
  };
  std::vector<double> med(n);
  for (int i = 0; i < n; ++i) {
    const int first = std::clamp(i - 2, 0, n - 5);
    med[i] = middle({x.begin() + first, x.begin() + first + 5});
  }
  std::vector<double> sorted = med;
  std::sort(sorted.begin(), sorted.end());
  auto quantile = [&](double q) {
    const double rank = q * (n - 1);
    const size_t k = static_cast<size_t>(rank);
    const double f = rank - static_cast<double>(k);
    return f == 0 || k + 1 >= sorted.size() ? sorted[k] : (1 - f) * sorted[k] + f * sorted[k + 1];
  };
  const double lo = quantile(0.05), hi = quantile(0.95), swing = std::max(hi - lo, 1.0);
  for (int i = 0; i < n; ++i) {
    double expect = med[i];
    if (i == 0 || i == n - 1)
      expect = i == 0 ? 2 * x[1] - x[2] : 2 * x[n - 2] - x[n - 3];
    else if (i == 1 || i == n - 2)
      expect = middle({x[i - 1], x[i], x[i + 1]});
    bad[i] = std::fabs(x[i] - expect) > 0.35 * swing || x[i] < lo - 0.75 * swing ||
             x[i] > hi + 0.75 * swing;
  }
  return bad;
}

// Stretches of every length up to a few blocks: whole counts in a narrow range (ties in
// every window), pulses with spikes, steps and drop-outs, and fractional values.
TEST(BadSamples, TheSearchFindsWhatItsDefinitionFinds) {
  std::mt19937 rng(20260402);
  std::uniform_int_distribution<int> narrow(0, 3), wide(-32768, 32767), place(0, 4095);
  std::uniform_real_distribution<double> unit(0, 1);
  int found = 0;
  for (int draw = 0; draw < 600; ++draw) {
    const int n = draw < 40 ? draw : draw % 3 == 0 ? 1024 : 5 + place(rng) % 300;
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i) {
      switch (draw % 4) {
        case 0:
          x[i] = 1000 + narrow(rng);
          break;
        case 1:
          x[i] = 2000 + 400 * std::sin(i * 0.1) + narrow(rng);
          break;
        case 2:
          x[i] = unit(rng) * 50;
          break;
        default:
          x[i] = wide(rng);
      }
    }
    for (int k = 0; k < n / 50; ++k) {
      const int at = place(rng) % n;
      x[at] = k % 3 == 0 ? 0 : k % 3 == 1 ? 30000 : x[at] + 900;
    }
    const std::vector<bool> got = FindBadSamples(x), want = BadSamplesByDefinition(x);
    ASSERT_EQ(got, want) << "draw " << draw << ", " << n << " samples";
    found += static_cast<int>(std::count(got.begin(), got.end(), true));
  }
  EXPECT_GT(found, 1000);  // the draws hold bad samples to find
}

TEST(Quantile, APairIsTheTwoQuantilesOfTheSameValues) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> value(0, 20);
  for (int n = 1; n <= 60; ++n)
    for (auto [low, high] :
         {std::pair{0.05, 0.95}, {0.0, 1.0}, {0.5, 0.5}, {0.3, 0.31}, {0.95, 0.05}, {0.02, 0.98}}) {
      std::vector<double> v(n);
      for (double& x : v) x = value(rng);
      const auto [a, b] = QuantilePair(v, low, high);
      EXPECT_EQ(a, Quantile(v, low)) << n << " values, " << low;
      EXPECT_EQ(b, Quantile(v, high)) << n << " values, " << high;
    }
  EXPECT_EQ(QuantilePair({}, 0.05, 0.95), std::pair(0.0, 0.0));
}

// A result outside physiology is stored missing, and the reason is given.
TEST(Physiology, ResultsOutsideTheBoundsAreMissingWithTheReason) {
  synthetic::Params p = PlainCase(2, 71, 70);
  Analysed a = Analyse(p);
  ASSERT_EQ(a.Why, "");
  ASSERT_TRUE(a.R.Derived.Results.HasSecondPeak);
  ASSERT_GT(a.R.Derived.Results.Notch, 0);
  EXPECT_TRUE(a.R.Notes.empty());
  struct Case {
    const char* name;
    std::function<void(AnalysisResult&)> change;
    const char* says;
    std::function<bool(const AnalysisResult&)> missing;
  } cases[] = {
      {"ejection too short", [](AnalysisResult& r) { r.Measured.Results.EjectionMs = 120; },
       "measured ejection duration 120 ms lies outside 150..450 ms",
       [](const AnalysisResult& r) { return r.Measured.Results.Notch == 0; }},
      {"derived ejection too long", [](AnalysisResult& r) { r.Derived.Results.EjectionMs = 470; },
       "derived ejection duration 470 ms",
       [](const AnalysisResult& r) {
         return r.Derived.Results.Notch == 0 && std::isnan(r.TensionTimeIndex) &&
                std::isnan(r.SubendocardialViability) && std::isnan(r.EndSystolicPressure);
       }},
      {"augmentation too low",
       [](AnalysisResult& r) { r.Derived.Results.AugmentationIndex = -0.86; },
       "derived augmentation index -86 % lies outside -50..80 %",
       [](const AnalysisResult& r) {
         return !r.Derived.Results.HasSecondPeak && std::isnan(r.AugmentedPressure);
       }},
      {"augmentation too high",
       [](AnalysisResult& r) { r.Measured.Results.AugmentationIndex = 0.85; },
       "measured augmentation index 85 %",
       [](const AnalysisResult& r) { return r.Measured.Results.SecondPeak == 0; }},
      {"viability too high", [](AnalysisResult& r) { r.Derived.Results.DiastolicArea *= 4; },
       "subendocardial viability",
       [](const AnalysisResult& r) {
         return std::isnan(r.SubendocardialViability) && !std::isnan(r.TensionTimeIndex);
       }},
  };
  for (const auto& c : cases) {
    AnalysisResult r = a.R;
    c.change(r);
    VisitResults(r, {});
    ASSERT_EQ(r.Notes.size(), 1u) << c.name;
    EXPECT_NE(r.Notes[0].find(c.says), std::string::npos) << c.name << ": " << r.Notes[0];
    EXPECT_NE(r.Notes[0].find("stored missing"), std::string::npos) << c.name;
    EXPECT_TRUE(c.missing(r)) << c.name;
    records::VisitRecord v = a.Visit;
    StoreResults(r, v);
    if (std::string(c.name).find("ejection") != std::string::npos) {
      const records::WaveformBlock& w =
          std::string(c.says).find("derived") == 0 ? v.Waveform2 : v.Waveform1;
      EXPECT_EQ(w.EjectionDuration, records::MissingValue) << c.name;
      EXPECT_EQ(w.LowerMarkIndex, 0) << c.name;
    }
  }
}

TEST(Refusals, SayWhyAndNameTheCause) {
  synthetic::Params p = PlainCase();
  synthetic::Recording rec = synthetic::Generate(p);
  const records::PatientRecord patient = PatientWithDelay(15);
  const records::VisitRecord good = VisitOf(rec, p, rec.Marks);
  struct Case {
    const char* name;
    std::function<void(records::VisitRecord&, AnalysisOptions&)> change;
    const char* says;
  } cases[] = {
      {"no recording",
       [](records::VisitRecord& v, AnalysisOptions&) { v.Waveform1.Samples.fill(0); },
       "the Visit holds no recording"},
      {"no calibration", [](records::VisitRecord& v, AnalysisOptions&) { v.CalibrationGain = 0; },
       "no calibration"},
      // Two calibration readings a few counts apart: thousands of mmHg.
      {"a gain of a hundredth of a count",
       [](records::VisitRecord& v, AnalysisOptions&) { v.CalibrationGain = 0.01f; },
       "no blood pressure"},
      {"a zero far above the pulse",
       [](records::VisitRecord& v, AnalysisOptions&) { v.CalibrationZero = 40000.0f; },
       "no blood pressure"},
      {"gain not a number",
       [](records::VisitRecord& v, AnalysisOptions&) { v.CalibrationGain = std::nanf(""); },
       "no calibration"},
      {"marks out of order",
       [](records::VisitRecord& v, AnalysisOptions&) {
         std::swap(v.BeatOnsets[2], v.BeatOnsets[3]);
       },
       "the beat marks cannot be used: BeatOnsets[4]"},
      {"two beats only",
       [](records::VisitRecord& v, AnalysisOptions&) {
         // The pressure held at its diastolic level after the first 2.5 beats.
         for (int i = 300; i < 1024; ++i) v.Waveform1.Samples[i] = v.Waveform1.Samples[299];
         for (int i = 315; i < 1024; ++i) v.Waveform2.Samples[i] = v.Waveform2.Samples[314];
       },
       "held at one level"},
      {"sbp without dbp", [](records::VisitRecord&, AnalysisOptions& o) { o.Systolic = 120; },
       "--sbp needs --dbp"},
      {"dbp alone", [](records::VisitRecord&, AnalysisOptions& o) { o.Diastolic = 80; },
       "--dbp needs --sbp or --map"},
      {"all three",
       [](records::VisitRecord&, AnalysisOptions& o) {
         o.Systolic = 120, o.Diastolic = 80, o.Mean = 90;
       },
       "not all three"},
      {"systolic below diastolic",
       [](records::VisitRecord&, AnalysisOptions& o) { o.Systolic = 70, o.Diastolic = 80; },
       "must lie above"},
      {"mean below diastolic",
       [](records::VisitRecord&, AnalysisOptions& o) { o.Mean = 80, o.Diastolic = 80; },
       "must lie above"},
      {"cuff out of range",
       [](records::VisitRecord&, AnalysisOptions& o) { o.Systolic = 900, o.Diastolic = 80; },
       "--sbp 900.0 mmHg lies outside"},
      {"cuff not a number",
       [](records::VisitRecord&, AnalysisOptions& o) {
         o.Systolic = std::nanl(""), o.Diastolic = 80;
       },
       "--sbp"},
  };
  for (const auto& c : cases) {
    records::VisitRecord v = good;
    AnalysisOptions o;
    c.change(v, o);
    const support::Result<AnalysisResult> r = AnalyseRecording(patient, v, o);
    EXPECT_NE(r.Why().find(c.says), std::string::npos) << c.name << ": " << r.Why();
  }
  // A missing tonometer calibration is no refusal when the cuff gives one.
  records::VisitRecord v = good;
  v.CalibrationGain = 0;
  AnalysisOptions cuff;
  cuff.Systolic = 125;
  cuff.Diastolic = 75;
  EXPECT_EQ(AnalyseRecording(patient, v, cuff).Why(), "");
}

TEST(BeatSelection, LeavesOutAnArtefactAndKeepsTheResults) {
  synthetic::Params p = PlainCase(2);
  Analysed clean = Analyse(p);
  ASSERT_EQ(clean.Why, "");
  for (const auto& b : clean.R.Beats.Beats) EXPECT_EQ(b.Fate, BeatFate::Accepted) << b.Foot;

  // A movement artefact: a large bump in the diastole of the third beat.
  records::VisitRecord moved = clean.Visit;
  const int at = static_cast<int>(clean.R.Beats.Beats[2].Foot) + 50;
  for (int i = 0; i < 20; ++i) {
    auto bump = static_cast<int16_t>(p.Gain * 15 * std::sin(std::numbers::pi * i / 20));
    moved.Waveform1.Samples[at + i] = static_cast<int16_t>(moved.Waveform1.Samples[at + i] + bump);
  }
  const support::Result<AnalysisResult> analysed = AnalyseRecording(clean.Patient, moved, {});
  ASSERT_EQ(analysed.Why(), "");
  const AnalysisResult& a = analysed.Value();
  EXPECT_EQ(a.Beats.Beats[2].Fate, BeatFate::Shape);
  EXPECT_NEAR(a.Measured.Results.Systolic, clean.R.Measured.Results.Systolic, 1.0);
  EXPECT_NEAR(a.Measured.Results.Diastolic, clean.R.Measured.Results.Diastolic, 1.0);
  EXPECT_NEAR(a.Measured.Results.Notch, clean.R.Measured.Results.Notch, 1);
  EXPECT_NEAR(a.HeartRate, clean.R.HeartRate, 0.5);
}

TEST(Calibration, CuffPressuresMapBothWaveformsByTheMeasuredPulse) {
  synthetic::Params p = PlainCase();
  Analysed tono = Analyse(p);
  ASSERT_EQ(tono.Why, "");
  const PulseResults& m = tono.R.Measured.Results;

  AnalysisOptions sd;
  sd.Systolic = m.Systolic;
  sd.Diastolic = m.Diastolic;
  Analysed bySd = Analyse(p, sd);
  ASSERT_EQ(bySd.Why, "");
  EXPECT_EQ(bySd.R.Source, CalibrationSource::CuffSystolicDiastolic);
  AnalysisOptions dm;
  dm.Diastolic = m.Diastolic;
  dm.Mean = m.Mean;
  Analysed byDm = Analyse(p, dm);
  ASSERT_EQ(byDm.Why, "");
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
  ASSERT_EQ(c.Why, "");
  EXPECT_NEAR(c.R.Measured.Results.Systolic, 140, 1e-6);
  EXPECT_NEAR(c.R.Measured.Results.Diastolic, 70, 1e-6);
  const double scale = 70.0 / (m.Systolic - m.Diastolic);
  EXPECT_NEAR(c.R.Derived.Results.Systolic,
              70 + (tono.R.Derived.Results.Systolic - m.Diastolic) * scale, 0.05);
  cuff = {};
  cuff.Diastolic = 70;
  cuff.Mean = 95;
  Analysed cm = Analyse(p, cuff);
  ASSERT_EQ(cm.Why, "");
  EXPECT_NEAR(cm.R.Measured.Results.Mean, 95, 1e-6);
  EXPECT_EQ(cm.R.Source, CalibrationSource::CuffDiastolicMean);
}

TEST(Calibration, NegativeGainIsACalibrationTooAndGivesTheSameResults) {
  synthetic::Params p = PlainCase();
  Analysed a = Analyse(p);
  ASSERT_EQ(a.Why, "");
  records::VisitRecord v = a.Visit;
  for (auto* s : {&v.Waveform1.Samples, &v.Waveform2.Samples})
    for (auto& x : *s) x = static_cast<int16_t>(4000 - x);
  v.CalibrationZero = static_cast<float>(4000 - p.Zero);
  v.CalibrationGain = static_cast<float>(-p.Gain);
  const support::Result<AnalysisResult> analysed = AnalyseRecording(a.Patient, v, {});
  ASSERT_EQ(analysed.Why(), "");
  const AnalysisResult& r = analysed.Value();
  EXPECT_NEAR(r.Measured.Results.Systolic, a.R.Measured.Results.Systolic, 0.01);
  EXPECT_NEAR(r.Derived.Results.Diastolic, a.R.Derived.Results.Diastolic, 0.01);
  EXPECT_EQ(r.Measured.Results.FirstPeak, a.R.Measured.Results.FirstPeak);
  EXPECT_EQ(r.Derived.Results.Notch, a.R.Derived.Results.Notch);
  EXPECT_NEAR(r.HeartRate, a.R.HeartRate, 0.01);
}

TEST(SyntheticRecordings, AWaveWithoutReflectionHasNoSecondPeak) {
  synthetic::Params p = PlainCase(1);
  p.Measured.A2 = 0;
  Analysed a = Analyse(p);
  ASSERT_EQ(a.Why, "");
  EXPECT_FALSE(a.R.Measured.Results.HasSecondPeak);
  EXPECT_NEAR(a.R.Measured.Results.FirstPeak, a.R.Measured.Results.SystolicIndex, 1);
  records::VisitRecord v = a.Visit;
  StoreResults(a.R, v);
  EXPECT_EQ(v.Waveform1.SecondPeakIndex, 0);
  EXPECT_EQ(v.Waveform1.AugmentationIndex, records::MissingValue);
  // The derived pulse keeps its late peak: the central results are there.
  EXPECT_TRUE(a.R.Derived.Results.HasSecondPeak);
  EXPECT_GT(v.Waveform2.AugmentationIndex, 0.0f);
  EXPECT_NE(v.AugmentedPressure, records::MissingValue);
}

TEST(CentralIndices, FollowFromTheDerivedPulseAndItsNotch) {
  synthetic::Params p = PlainCase(2);
  Analysed a = Analyse(p);
  ASSERT_EQ(a.Why, "");
  const AnalysisResult& r = a.R;
  const PulseResults& c = r.Derived.Results;
  auto truth = NoiseFreeAverage(a.Rec, p, r.Beats, true);
  const int notch =
      static_cast<int>(std::lround(TrueIndex(a.Rec, r.Beats, p.Derived.Ejection, true, 15)));
  double sys = 0, dia = 0;
  for (int j = c.Foot - 1; j < c.Foot - 1 + r.Beats.Cycle; ++j)
    (j < notch - 1 ? sys : dia) += truth[j];
  const double hr = static_cast<double>(r.HeartRate);
  EXPECT_NEAR(r.TensionTimeIndex, sys / 128 * hr, 0.04 * sys / 128 * hr);
  EXPECT_NEAR(r.DiastolicTimeIndex, dia / 128 * hr, 0.04 * dia / 128 * hr);
  EXPECT_NEAR(r.SubendocardialViability, r.DiastolicTimeIndex / r.TensionTimeIndex, 1e-9);
  // Systole and diastole together make the whole beat.
  EXPECT_NEAR(r.TensionTimeIndex + r.DiastolicTimeIndex, c.Mean * r.Beats.Cycle / 128 * hr, 1e-6);
  EXPECT_NEAR(r.EndSystolicPressure, truth[c.Notch - 1], 1.0);
  EXPECT_GT(r.MeanSystolicPressure, r.MeanDiastolicPressure);
  EXPECT_NEAR(r.AugmentedPressure, c.SecondPeakPressure - c.FirstPeakPressure, 1e-9);
  EXPECT_NEAR(c.AugmentationIndex, r.AugmentedPressure / (c.Systolic - c.Diastolic), 1e-9);
  // Ejection is timed from the tangent foot to the notch, between points.
  EXPECT_NEAR(c.EjectionMs, (c.Notch - c.TangentFoot) * support::kMsPerSample,
              0.5 * support::kMsPerSample);
  EXPECT_GE(c.TangentFoot, c.Foot - 1);
  EXPECT_LE(c.TangentFoot, c.Steepest);
}

TEST(Quality, IndicesOfHandMadeBeats) {
  // Three beats of one shape, flat at the foot and at the top so that the smoothing that
  // finds both leaves them exact: 200, 220 and 180 counts high, on levels 1000, 1008 and
  // 992.
  std::vector<double> shape = {0, 0, 0, 0, 0, 0.3, 0.7, 1, 1, 1, 1, 1, 0.8, 0.6, 0.4, 0.3, 0.2};
  std::vector<std::vector<double>> beats;
  const double heights[] = {200, 220, 180}, levels[] = {1000, 1008, 992};
  for (int k = 0; k < 3; ++k) {
    std::vector<double> b;
    for (double s : shape) b.push_back(levels[k] + heights[k] * s);
    beats.push_back(b);
  }
  std::vector<double> avg(shape.size());
  for (size_t j = 0; j < avg.size(); ++j) avg[j] = (beats[0][j] + beats[1][j] + beats[2][j]) / 3;
  Quality q = MeasureQuality(beats, avg, 3, 3);
  // The top is found on the smoothed beat, which may stand a little above the flat top;
  // every beat's height scales by the same factor. Each index is kept to one decimal, and
  // the operator index is made of the indices so kept.
  const double k = q.PulseHeight / 200.0;
  EXPECT_NEAR(k, 1.0, 0.03);
  EXPECT_EQ(q.PulseHeight, QualityIndex(q.PulseHeight));
  EXPECT_EQ(q.HeightVariation, 10.0);                // SD 20 of 200
  EXPECT_NEAR(q.DiastolicVariation, 4.0 / k, 0.05);  // SD 8 of 200
  EXPECT_EQ(q.DiastolicVariation, QualityIndex(q.DiastolicVariation));
  EXPECT_EQ(q.ShapeVariation, 0.0);
  EXPECT_EQ(q.Correlation, 100.0) << "one shape, only its height and level differ";
  EXPECT_EQ(q.GoodBeats, 100.0);
  const double dv = q.DiastolicVariation / 5, weak = 100 / q.PulseHeight;
  EXPECT_EQ(q.OperatorIndex, QualityIndex(100 - 20 * (weak * weak + 4 + dv * dv)));
  EXPECT_EQ(q.Flags, kHeightVaries | kOperatorBelow);

  // Beats alike: only the pulse height counts, a quarter of 20 points at twice the limit.
  for (auto& b : beats) b = avg;
  q = MeasureQuality(beats, avg, 3, 3);
  EXPECT_EQ(q.OperatorIndex,
            QualityIndex(100 - 20 * (100 / q.PulseHeight) * (100 / q.PulseHeight)));
  EXPECT_NEAR(q.OperatorIndex, 95.0, 0.3);
  EXPECT_EQ(q.Flags, 0);

  // The share of good beats is of the beats found: three of four reach the limit, three
  // of five do not.
  q = MeasureQuality(beats, avg, 3, 4);
  EXPECT_EQ(q.GoodBeats, 75.0);
  EXPECT_EQ(q.Flags & kFewGoodBeats, 0);
  q = MeasureQuality(beats, avg, 3, 5);
  EXPECT_EQ(q.GoodBeats, 60.0);
  EXPECT_EQ(q.Flags, kFewGoodBeats);

  // A beat of another shape lowers the correlation; a flat one correlates with nothing.
  beats[2] = {1000, 1000, 1000, 1000, 1100, 1200, 1100, 1000, 1000,
              1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000};
  q = MeasureQuality(beats, avg, 3, 3);
  EXPECT_LT(q.Correlation, 86.0);
  EXPECT_GT(q.Correlation, 0.0);
  EXPECT_NE(q.Flags & kLowCorrelation, 0);
  beats[2].assign(shape.size(), 1000);
  q = MeasureQuality(beats, avg, 3, 3);
  EXPECT_NEAR(q.Correlation, 200.0 / 3, 0.05) << "two beats of r 1 and one of r 0";
}

TEST(Quality, EachIndexIsKeptToOneDecimalAndComparedAsKept) {
  struct Case {
    double measured, kept;
  } cases[] = {
      {79.986, 80.0}, {79.95, 80.0}, {79.94, 79.9}, {80.04, 80.0},   {4.96, 5.0},
      {4.94, 4.9},    {0.05, 0.0},   {-0.26, -0.3}, {99.999, 100.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QualityIndex(c.measured), c.kept) << static_cast<double>(c.measured);
    // Printed as kept, and read back from its Single as kept.
    Quality q;
    q.PulseHeight = 500;
    q.HeightVariation = q.DiastolicVariation = q.ShapeVariation = QualityIndex(c.measured);
    q.OperatorIndex = q.GoodBeats = q.Correlation = QualityIndex(c.measured);
    q.Flags = QualityFlags(q);
    std::array<uint8_t, 41> bytes{};
    EncodeQuality(q, bytes);
    const std::optional<Quality> back = DecodeQuality(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->OperatorIndex, c.kept);
    EXPECT_EQ(back->Correlation, c.kept);
    EXPECT_EQ(QualityFlags(*back), q.Flags);
  }
  EXPECT_TRUE(std::isnan(QualityIndex(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(IndexText(79.9), "79.9");
  EXPECT_EQ(IndexText(static_cast<float>(79.9)), "79.9");
  EXPECT_EQ(IndexText(-0.3), "-0.3");
  EXPECT_EQ(IndexText(1033.4), "1033.4");
  EXPECT_EQ(IndexText(std::numeric_limits<double>::quiet_NaN()), "?");
  EXPECT_EQ(WholePoints(79.9), 79);
  EXPECT_EQ(WholePoints(80.0), 80);
}

namespace {

// A recording analysed as the tonometer's and as an arterial line read from a file.
struct BothKinds {
  Analysed Tonometer, Line;
};

BothKinds AnalyseBothKinds(const synthetic::Params& p) {
  BothKinds both{Analyse(p), Analyse(p)};
  MarkRecordingKind(both.Line.Visit, RecordingKind::ArterialLine);
  EXPECT_EQ(RecordingKindOf(both.Line.Visit), RecordingKind::ArterialLine);
  support::Result<AnalysisResult> line = AnalyseRecording(both.Line.Patient, both.Line.Visit, {});
  both.Line.Why = line.Why();
  both.Line.R = std::move(line.Value());
  return both;
}

std::string Grades(const Quality& q) {
  char text[240];
  std::snprintf(text, sizeof text,
                "kind %d height %.1f hv %.1f dv %.1f sv %.1f oi %.1f good %.1f r %.1f flags %d",
                static_cast<int>(q.Kind), static_cast<double>(q.PulseHeight),
                static_cast<double>(q.HeightVariation), static_cast<double>(q.DiastolicVariation),
                static_cast<double>(q.ShapeVariation), static_cast<double>(q.OperatorIndex),
                static_cast<double>(q.GoodBeats), static_cast<double>(q.Correlation), q.Flags);
  return text;
}

}  // namespace

TEST(Quality, AnArterialLineIsGradedByItsOwnRules) {
  // Ventilated: the pulse pressure swings 8 % peak to peak with each breath, and the foot
  // with it by 3 mmHg either way. Physiology in an arterial line; beyond the tonometry
  // practice's steadiness.
  for (unsigned seed : {3u, 11u, 19u}) {
    for (double rate : {60.0, 90.0, 120.0}) {
      synthetic::Params p = PlainCase(2, seed, rate);
      p.Breathing = 0.08;
      p.Wander = 3;
      const BothKinds both = AnalyseBothKinds(p);
      ASSERT_EQ(both.Tonometer.Why, "") << seed << " " << rate;
      ASSERT_EQ(both.Line.Why, "") << seed << " " << rate;
      const Quality &t = both.Tonometer.R.Grades, &a = both.Line.R.Grades;
      SCOPED_TRACE(Grades(t));
      EXPECT_EQ(t.Kind, RecordingKind::Tonometer);
      EXPECT_EQ(a.Kind, RecordingKind::ArterialLine);
      // The same indices and flags: only the rules that grade them differ.
      EXPECT_EQ(Grades(t).substr(7), Grades(a).substr(7));
      EXPECT_NE(t.Flags & (kHeightVaries | kDiastolicVaries | kOperatorBelow), 0);
      EXPECT_FALSE(Acceptable(t));
      EXPECT_EQ(GradeText(t), "poor");
      EXPECT_TRUE(Acceptable(a));
      EXPECT_EQ(GradeText(a), "acceptable arterial line");
      EXPECT_GE(a.Correlation, kCorrelationLimit);
      EXPECT_GE(a.GoodBeats, kGoodBeatsLimit);
    }
  }
  // A steady line is acceptable by both rules; the tonometer's are kept for the tonometer.
  synthetic::Params p = PlainCase(2, 11);
  const BothKinds steady = AnalyseBothKinds(p);
  ASSERT_EQ(steady.Line.Why, "");
  EXPECT_TRUE(Acceptable(steady.Tonometer.R.Grades)) << Grades(steady.Tonometer.R.Grades);
  EXPECT_TRUE(Acceptable(steady.Line.R.Grades)) << Grades(steady.Line.R.Grades);
}

TEST(Quality, BeatsLeftOutCountAgainstTheGradeOfBothKinds) {
  // Seeds whose recording holds three early beats within the window (each leaves out the
  // shortened beat before it and the long one after it), at three rates. (At 60 a minute
  // so few regular beats remain that the analysis refuses: no grade at all.)
  int tried = 0;
  for (double rate : {80.0, 95.0, 110.0}) {
    for (unsigned seed = 1, here = 0; seed < 400 && here < 3; ++seed) {
      synthetic::Params p = PlainCase(2, 11, rate);
      p.Ectopics = 0.2;
      p.Seed = seed;
      const synthetic::Recording rec = synthetic::Generate(p);
      int early = 0;
      for (size_t k = 0; k + 1 < rec.Feet.size(); ++k)
        early += !rec.Regular[k + 1] && rec.Periods[k] < 0.8 * 60 / rate && rec.Feet[k] > 0.3 &&
                 rec.Feet[k + 1] + rec.Periods[k + 1] < 1024 / 128.0 - 0.1;
      if (early != 3) continue;
      const BothKinds both = AnalyseBothKinds(p);
      if (!both.Tonometer.Why.empty()) continue;
      ++tried, ++here;
      SCOPED_TRACE(std::to_string(rate) + " bpm, seed " + std::to_string(seed));
      for (const Analysed* a : {&both.Tonometer, &both.Line}) {
        const Quality& q = a->R.Grades;
        int left = 0;
        for (const Beat& b : a->R.Beats.Beats)
          left += b.Fate == BeatFate::TooShort || b.Fate == BeatFate::TooLong;
        EXPECT_GE(left, 5) << Grades(q);
        EXPECT_LT(q.GoodBeats, kGoodBeatsLimit) << Grades(q);
        EXPECT_NE(q.Flags & kFewGoodBeats, 0) << Grades(q);
        EXPECT_FALSE(Acceptable(q)) << Grades(q);
      }
    }
  }
  EXPECT_EQ(tried, 9);
}

TEST(Quality, TheImportsMarkSpeaksOnlyForTheSamplesItWasMadeFor) {
  synthetic::Params p = PlainCase(2, 5);
  const synthetic::Recording rec = synthetic::Generate(p);
  records::VisitRecord v = VisitOf(rec, p, rec.Marks);
  for (int i = 0; i < 41; ++i) v.Unused164[i] = static_cast<uint8_t>(0xC0 + i);
  EXPECT_EQ(RecordingKindOf(v), RecordingKind::Tonometer) << "no mark";
  MarkRecordingKind(v, RecordingKind::ArterialLine);
  EXPECT_EQ(RecordingKindOf(v), RecordingKind::ArterialLine);
  EXPECT_EQ(v.Unused164[0], 'S');
  EXPECT_EQ(v.Unused164[1], 'R');
  for (int i = 8; i < 41; ++i) EXPECT_EQ(v.Unused164[i], 0xC0 + i) << i;
  struct Case {
    const char* name;
    std::function<void(records::VisitRecord&)> change;
    RecordingKind kind;
  } cases[] = {
      {"the derived samples and the results change",
       [](records::VisitRecord& w) {
         w.Waveform2.Samples[3] += 1;
         w.HeartRate = 12;
       },
       RecordingKind::ArterialLine},
      {"one measured sample", [](records::VisitRecord& w) { w.Waveform1.Samples[700] += 1; },
       RecordingKind::Tonometer},
      {"a recording saved since",
       [&](records::VisitRecord& w) {
         w.Waveform1.Samples = synthetic::Generate(PlainCase(2, 6)).Measured;
       },
       RecordingKind::Tonometer},
      {"a byte of the hash", [](records::VisitRecord& w) { w.Unused164[6] ^= 0x10; },
       RecordingKind::Tonometer},
      {"another kind", [](records::VisitRecord& w) { w.Unused164[3] = 3; },
       RecordingKind::Tonometer},
      {"another version", [](records::VisitRecord& w) { w.Unused164[2] = 2; },
       RecordingKind::Tonometer},
      {"marked a tonometer's",
       [](records::VisitRecord& w) { MarkRecordingKind(w, RecordingKind::Tonometer); },
       RecordingKind::Tonometer},
  };
  for (const Case& c : cases) {
    records::VisitRecord w = v;
    c.change(w);
    EXPECT_EQ(RecordingKindOf(w), c.kind) << c.name;
  }
}

TEST(Quality, StoredLayoutRoundTripsAndLeavesTheRestOfTheStretch) {
  Quality q;
  q.PulseHeight = 812.5;
  q.HeightVariation = 2.2;
  q.DiastolicVariation = 1.5;
  q.ShapeVariation = 3.7;
  q.OperatorIndex = 88;
  q.GoodBeats = 77.8;
  q.Correlation = 91.3;
  q.Beats = 7;
  q.Marked = 9;
  q.Flags = kShapeVaries;
  q.Calibration = 2;
  q.Kind = RecordingKind::ArterialLine;
  std::array<uint8_t, 41> bytes;
  for (int i = 0; i < 41; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  EncodeQuality(q, bytes);
  EXPECT_EQ(bytes[0], 'Q');
  EXPECT_EQ(bytes[1], 'I');
  EXPECT_EQ(bytes[2], 2);
  EXPECT_EQ(bytes[3], 33);
  EXPECT_EQ(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<uint32_t>(bytes[7]) << 24,
            0x444B2000u);  // 812.5f
  EXPECT_EQ(bytes[24], 7);
  EXPECT_EQ(bytes[27], 2);
  EXPECT_EQ(bytes[28], 2);
  uint8_t sum = 0;
  for (int i = 0; i <= 37; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  EXPECT_EQ(sum, 0);
  for (int i = 38; i < 41; ++i) EXPECT_EQ(bytes[i], 0xA0 + i) << i;
  const std::optional<Quality> back = DecodeQuality(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->PulseHeight, 812.5);
  EXPECT_EQ(back->HeightVariation, 2.2) << "the decimal kept, not the Single's neighbour";
  EXPECT_EQ(back->ShapeVariation, 3.7);
  EXPECT_EQ(back->GoodBeats, 77.8);
  EXPECT_EQ(back->Correlation, 91.3);
  EXPECT_EQ(back->Marked, 9);
  EXPECT_EQ(back->Flags, kShapeVaries);
  EXPECT_EQ(back->Kind, RecordingKind::ArterialLine);
  EXPECT_EQ(back->Version, 2);
  struct Damage {
    const char* name;
    int at;
    uint8_t value;
  } damages[] = {{"a bit of an index", 10, static_cast<uint8_t>(bytes[10] ^ 1)},
                 {"a bit of the correlation", 35, static_cast<uint8_t>(bytes[35] ^ 4)},
                 {"version 3", 2, 3},
                 {"version 1 with the longer block", 2, 1},
                 {"kind 3", 28, 3},
                 {"the check byte", 37, static_cast<uint8_t>(bytes[37] + 1)}};
  for (const Damage& d : damages) {
    std::array<uint8_t, 41> damaged = bytes;
    damaged[d.at] = d.value;
    EXPECT_FALSE(DecodeQuality(damaged)) << d.name;
    // Checked again, a block of an unknown version or kind is still refused.
    if (d.at != 37) {
      uint8_t s = 0;
      for (int i = 0; i < 37; ++i) s = static_cast<uint8_t>(s + damaged[i]);
      damaged[37] = static_cast<uint8_t>(-s);
      EXPECT_EQ(DecodeQuality(damaged).has_value(), d.at == 10 || d.at == 35) << d.name;
    }
  }
  std::array<uint8_t, 41> zeros{};
  EXPECT_FALSE(DecodeQuality(zeros));
}

TEST(Quality, VersionOneBlocksAreStillRead) {
  // A block as the grades were kept before they knew the recording's kind: 24 bytes to
  // the check byte at 28, the bytes after it anything.
  records::VisitRecord v{};
  for (int i = 0; i < 41; ++i) v.Unused0[i] = static_cast<uint8_t>(0x30 + i);
  PutQuality(v, 79.986f, kOperatorBelow | 32 | 64);  // bits version 1 did not know
  std::array<uint8_t, 41>& b = v.Unused0;
  const std::optional<Quality> q = DecodeQuality(b);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Version, 1);
  EXPECT_EQ(q->Kind, RecordingKind::Tonometer);
  EXPECT_EQ(q->PulseHeight, 850.0);
  EXPECT_EQ(q->DiastolicVariation, 2.25) << "as measured then: version 1 kept no decimal";
  EXPECT_EQ(q->OperatorIndex, static_cast<double>(79.986f));
  EXPECT_EQ(q->Beats, 9);
  EXPECT_EQ(q->Marked, 10);
  EXPECT_EQ(q->Flags, kOperatorBelow);
  EXPECT_TRUE(std::isnan(q->GoodBeats));
  EXPECT_TRUE(std::isnan(q->Correlation));
  EXPECT_FALSE(Acceptable(*q));
  b[28] ^= 1;
  EXPECT_FALSE(DecodeQuality(b));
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
    support::Result<std::vector<ReferenceRow>> rows = ParseReferenceTable(c.text);
    EXPECT_EQ(rows.Ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(rows.Why().find(c.says), std::string::npos) << rows.Why();
    }
  }
}

TEST(Reference, AgeIsInterpolatedAndMissingOutsideTheTable) {
  std::vector<ReferenceRow> rows = {{20, 0}, {40, 16}, {60, 28}, {80, 26}};
  EXPECT_NEAR(ReferenceAgeOf(rows, 8), 30, 1e-12);
  EXPECT_NEAR(ReferenceAgeOf(rows, 16), 40, 1e-12);
  EXPECT_NEAR(ReferenceAgeOf(rows, 22), 50, 1e-12);
  EXPECT_NEAR(ReferenceAgeOf(rows, 27), 40 + 20.0 * 11 / 12,
              1e-12);  // the first age that reaches it
  EXPECT_TRUE(std::isnan(ReferenceAgeOf(rows, -5)));
  EXPECT_TRUE(std::isnan(ReferenceAgeOf(rows, 30)));
  // A row's own index gives its own age, and an age between two rows' lies between their
  // ages, where the line's rounding would step past (3.6e-15 here, not 0).
  const std::vector<ReferenceRow> steep = {{-25, -18.53}, {0, 31.48}};
  EXPECT_EQ(ReferenceAgeOf(steep, 31.48), 0.0);
  EXPECT_EQ(ReferenceAgeOf(steep, -18.53), -25.0);
  for (double index = -18.53; index <= 31.48; index += 0.37) {
    const double age = ReferenceAgeOf(steep, index);
    EXPECT_TRUE(age >= -25 && age <= 0) << index << ": " << age;
  }

  // Through the whole analysis: the age at which the table reaches the central index.
  synthetic::Params p = PlainCase(1);
  std::vector<ReferenceRow> table = {{10, -50}, {90, 150}};
  AnalysisOptions o;
  o.Reference = &table;
  Analysed a = Analyse(p, o);
  ASSERT_EQ(a.Why, "");
  EXPECT_NEAR(a.R.ReferenceAge, 10 + (100 * a.R.Derived.Results.AugmentationIndex + 50) * 80 / 200,
              1e-9);
}

TEST(Store, WritesEveryResultAndNothingElse) {
  synthetic::Params p = PlainCase(2);
  Analysed a = Analyse(p);
  ASSERT_EQ(a.Why, "");
  records::VisitRecord v = a.Visit;
  v.Waveform1.AveragedPulse.fill(5.0f);  // left from an earlier analysis
  v.Unused164.fill(0x5A);
  v.Waveform1.Unused3087 = {1, 2, 3, 4};
  v.Waveform2.Unused3103 = {7, 8};
  v.Medication1.Set("ACE");
  v.Unused0[39] = 0x77;
  const records::VisitRecord before = v;
  StoreResults(a.R, v);

  const int n = a.R.Beats.PulseLength();
  EXPECT_EQ(v.Waveform1.PulseLength, n);
  EXPECT_EQ(v.Waveform2.PulseLength, n);
  for (int k = 0; k < n; ++k)
    EXPECT_EQ(v.Waveform1.AveragedPulse[k], static_cast<float>(a.R.Measured.Pulse[k]));
  for (int k = n; k < records::kPulsePoints; ++k) EXPECT_EQ(v.Waveform1.AveragedPulse[k], 0.0f);
  EXPECT_EQ(v.Waveform1.SystolicPressure, static_cast<float>(a.R.Measured.Results.Systolic));
  EXPECT_EQ(v.Waveform2.LowerMarkIndex, a.R.Derived.Results.Notch);
  EXPECT_EQ(v.Waveform1.OnsetIndex, 1);
  EXPECT_EQ(v.HeartRate, static_cast<float>(a.R.HeartRate));
  EXPECT_EQ(v.ReferenceAge, records::MissingValue);  // no table given
  EXPECT_EQ(v.SubendocardialViability, static_cast<float>(a.R.SubendocardialViability));
  const std::optional<Quality> q = DecodeQuality(v.Unused0);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Calibration, 1);
  EXPECT_EQ(v.Unused0[39], 0x77);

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
