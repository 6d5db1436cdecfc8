// What is no pulse is refused with its cause, and never analysed: flat lines, square
// waves, flushes, saturation, ringing, noise, spikes and steps, alone and mixed with
// clean beats. Each case is a synthetic recording whose truth is known; the derived
// waveform is the measured one through a pure delay, as the transfer filter of an
// artefact gives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "analysis/artefacts.h"
#include "analysis/analyse_recording.h"
#include "records/records.h"
#include "tests/analysis/pulse_generator.h"
#include "tests/analysis/synthetic_suite.h"

using namespace analysis;

namespace {

constexpr int kN = 1024;
constexpr double kZero = 400, kGain = 20;  // counts at 0 mmHg, counts a mmHg
constexpr int kDelay = 15;

using Trace = std::vector<double>;  // mmHg, 1024 samples at 128 Hz

// A clean pulse: the suite's plain shape at `rate`, pressures `dia`/`dia + pp`.
Trace CleanPulse(double rate, double dia = 80, double pp = 40, unsigned seed = 3) {
  std::mt19937 rng(seed);
  synthetic::Params p = suite::RandomCase(rng, suite::Kind::Shoulders, rate);
  p.Diastolic = dia;
  p.PulsePressure = pp;
  p.Noise = 0;
  p.Zero = 0;
  p.Gain = 100;  // fine steps (and within 16 bits): the counts are turned back below
  p.Ectopics = p.Pauses = 0;
  p.LengthJitter = 0.01;
  const synthetic::Recording rec = synthetic::Generate(p);
  Trace t(kN);
  for (int i = 0; i < kN; ++i) t[i] = rec.Measured[i] / 100.0;
  return t;
}

// The recording of a trace, with converter noise of `noise` counts RMS.
records::VisitRecord VisitOfTrace(const Trace& mmhg, double noise = 2, unsigned seed = 9) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> unit(0, 1);
  records::VisitRecord v{};
  auto count = [&](double p) {
    return static_cast<int16_t>(std::clamp(std::lround(kZero + kGain * p + noise * unit(rng)),
                                           -32768L, 32767L));
  };
  for (int i = 0; i < kN; ++i) {
    v.Waveform1.Samples[i] = count(mmhg[i]);
    v.Waveform2.Samples[i] = count(mmhg[std::max(0, i - kDelay)]);
  }
  v.Waveform1.SiteIndex = 1;
  v.Waveform2.SiteIndex = 8;
  v.CalibrationZero = static_cast<float>(kZero);
  v.CalibrationGain = static_cast<float>(kGain);
  return v;
}

support::Result<AnalysisResult> AnalyseTrace(const Trace& t, double noise = 2, unsigned seed = 9) {
  return AnalyseRecording(suite::PatientWithDelay(kDelay), VisitOfTrace(t, noise, seed), {});
}

Trace Flat(double level) { return Trace(kN, level); }

// A square wave between `low` and `high` at `hz`; `edge` samples of linear transition
// (0: ideal), as a monitor's band limit or a resampler softens it.
Trace Square(double hz, double low, double high, int edge = 0) {
  Trace t(kN);
  const double period = 128.0 / hz;
  for (int i = 0; i < kN; ++i) {
    const double phase = std::fmod(i + 0.37 * period, period) / period;
    double v = phase < 0.5 ? high : low;
    if (edge > 0) {
      const double d = std::min(std::fabs(phase - 0.5), std::min(phase, 1 - phase)) * period;
      if (d < edge / 2.0) {
        const double w = 0.5 + d / edge;  // 0.5 at the edge, 1 past the transition
        const double other = v == high ? low : high;
        v = w * v + (1 - w) * other;
      }
    }
    t[i] = v;
  }
  return t;
}

// An underdamped line: the pulse through a second-order system of natural frequency `fn`
// and damping `zeta` (unit gain at rest), stepped finely.
Trace Ringing(const Trace& pulse, double fn, double zeta) {
  Trace out(kN);
  const double w = 2 * std::numbers::pi * fn;
  const int sub = 32;
  const double h = 1.0 / (128.0 * sub);
  double y = pulse[0], dy = 0;
  for (int i = 0; i < kN; ++i) {
    for (int k = 0; k < sub; ++k) {
      const double u = pulse[i];
      const double a = w * w * (u - y) - 2 * zeta * w * dy;
      dy += a * h;
      y += dy * h;
    }
    out[i] = y;
  }
  return out;
}

// The samples from..to (seconds) of `t` replaced by `with`'s.
Trace Spliced(Trace t, const Trace& with, double from, double to) {
  for (int i = std::max(0, static_cast<int>(from * 128)); i < std::min(kN, static_cast<int>(to * 128));
       ++i)
    t[i] = with[i];
  return t;
}

}  // namespace

// Every kind of stretch that holds no pulse is refused with its own cause; none is ever
// analysed. The mixed cases hold clean beats for the rest of the stretch.
TEST(Artefacts, EachCauseIsRefusedWithItsOwnWord) {
  const Trace clean = CleanPulse(72);
  Trace flush(kN);
  for (int i = 0; i < kN; ++i) flush[i] = i < 3 * 128 ? 250 : (i < 4 * 128 ? 0 : clean[i]);
  Trace clippedTop = clean, clippedFoot = clean;
  for (auto& v : clippedTop) v = std::min(v, 110.0);  // the converter's end at 110 mmHg
  for (auto& v : clippedFoot) v = std::max(v, 88.0);
  struct Case {
    std::string name;
    Trace trace;
    double noise;
    Cause cause;
  };
  std::vector<Case> cases;
  for (double level : {-16.0, 0.0, 80.0, 250.0})
    for (double noise : {0.0, 2.0, 10.0})
      cases.push_back({"flat at " + std::to_string(level) + " mmHg, noise " +
                           std::to_string(noise),
                       Flat(level), noise, Cause::Flat});
  for (double hz : {1.0, 2.0, 4.0, 8.0, 16.0})
    for (int edge : {0, 2}) {
      if (hz == 16 && edge) continue;  // a 16 Hz wave softened over 2 of its 8 samples
      cases.push_back({"square wave " + std::to_string(hz) + " Hz, edge " + std::to_string(edge),
                       Square(hz, -46, 12, edge), 2, Cause::SquareWave});
    }
  cases.push_back({"square wave 0..100 mmHg at 2 Hz", Square(2, 0, 100), 2, Cause::SquareWave});
  cases.push_back({"a flush: 250 mmHg for 3 s, 0 for 1 s, then beats", flush, 2,
                   Cause::Saturation});
  cases.push_back({"saturation at the top of the range", clippedTop, 0, Cause::Saturation});
  cases.push_back({"saturation at the bottom of the range", clippedFoot, 0, Cause::Saturation});
  // Lines that ring four times a beat or more (a line damped more, at 9 Hz with a damping
  // of 0.1 or above, rings fewer times than a pulse has waves, and is read: see below).
  for (auto [fn, zeta] : {std::pair{6.0, 0.05}, {6.0, 0.1}, {9.0, 0.05}, {12.0, 0.05}, {12.0, 0.1}})
    cases.push_back({"ringing at " + std::to_string(fn) + " Hz, damping " + std::to_string(zeta),
                     Ringing(clean, fn, zeta), 2, Cause::Ringing});
  for (double share : {0.1, 0.2})
    cases.push_back({"noise of " + std::to_string(share) + " of the pulse pressure", clean,
                     share * 40 * kGain, Cause::Noise});
  // Mixed with clean beats: a third of the stretch or more is the artefact.
  cases.push_back({"3 s of square wave, then beats", Spliced(clean, Square(2, -46, 12), 0, 3), 2,
                   Cause::SquareWave});
  cases.push_back({"beats, then 3 s at 250 mmHg", Spliced(clean, Flat(250), 5, 8), 2,
                   Cause::Saturation});
  cases.push_back({"beats, then 4 s of ringing",
                   Spliced(clean, Ringing(clean, 8, 0.05), 4, 8), 2, Cause::Ringing});
  cases.push_back({"beats, then 4 s at 0 mmHg", Spliced(clean, Flat(0), 4, 8), 2, Cause::Flat});
  cases.push_back({"beats, then 4 s at 80 mmHg (the diastolic level)",
                   Spliced(clean, Flat(80), 4, 8), 2, Cause::Flat});
  // (Two beats at least on each side: one odd beat at an end is no step.)
  for (double at : {2.0, 4.0, 5.0})
    for (double by : {-30.0, 40.0}) {
      Trace stepped = clean;
      for (int i = static_cast<int>(at * 128); i < kN; ++i) stepped[i] += by;
      cases.push_back({"a step of " + std::to_string(by) + " mmHg at " + std::to_string(at) + " s",
                       stepped, 2, Cause::Step});
    }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const support::Result<AnalysisResult> r = AnalyseTrace(c.trace, c.noise);
    ASSERT_FALSE(r) << "analysed: HR " << static_cast<double>(r.Value().HeartRate) << ", "
                    << static_cast<double>(r.Value().Measured.Results.Systolic) << "/"
                    << static_cast<double>(r.Value().Measured.Results.Diastolic);
    EXPECT_EQ(CauseWord(static_cast<Cause>(r.Kind())), std::string(CauseWord(c.cause)))
        << r.Why();
    EXPECT_FALSE(r.Why().empty());
  }
}

// What is no artefact stays analysed, and its rate and pressures are right: clean
// pulses from 40 to 180 a minute, a patient in shock, a hypertensive one, a few spikes,
// a weak pulse on a noisy converter, breathing.
TEST(Artefacts, PulsesAreNotTakenForArtefacts) {
  struct Case {
    std::string name;
    double rate, dia, pp, noise;
  } cases[] = {
      {"40 a minute", 40, 80, 40, 2},   {"72 a minute", 72, 80, 40, 2},
      {"150 a minute", 150, 80, 40, 2}, {"180 a minute", 180, 70, 30, 2},
      {"shock", 120, 28, 15, 2},        {"hypertension", 80, 110, 110, 2},
      {"noisy converter", 72, 80, 40, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const support::Result<AnalysisResult> r =
        AnalyseTrace(CleanPulse(c.rate, c.dia, c.pp), c.noise);
    ASSERT_TRUE(r) << r.Why();
    EXPECT_NEAR(r.Value().HeartRate, c.rate, 0.02 * c.rate);
    EXPECT_NEAR(r.Value().Measured.Results.Diastolic, c.dia, 2.0);
    EXPECT_NEAR(r.Value().Measured.Results.Systolic, c.dia + c.pp, 3.0);
  }
  // A line that rings less than a pulse swings is read; its overshoot is small.
  for (auto [fn, zeta] : {std::pair{9.0, 0.1}, {9.0, 0.2}, {12.0, 0.2}}) {
    SCOPED_TRACE("ringing at " + std::to_string(fn) + " Hz, damping " + std::to_string(zeta));
    const support::Result<AnalysisResult> r = AnalyseTrace(Ringing(CleanPulse(72), fn, zeta));
    ASSERT_TRUE(r) << r.Why();
    EXPECT_NEAR(r.Value().HeartRate, 72, 1.5);
    EXPECT_NEAR(r.Value().Measured.Results.Systolic, 120, 5.0);
  }
  // Spikes: a handful of dropped readings are bridged, their beats left out and counted.
  Trace spiked = CleanPulse(72);
  for (int at : {200, 470, 801}) spiked[at] = 0;
  const support::Result<AnalysisResult> r = AnalyseTrace(spiked);
  ASSERT_TRUE(r) << r.Why();
  EXPECT_NEAR(r.Value().HeartRate, 72, 1.5);
  EXPECT_GT(r.Value().Beats.BadSamples, 0);
}

// An upstroke of an artefact is no heart beat and takes no time from the rate; a true
// beat left out for its pressure still counts.
TEST(Artefacts, TheRateCountsHeartBeatsOnly) {
  const Trace clean = CleanPulse(60);
  // One second at 250 mmHg (a short flush) in 8 s of a pulse at 60 a minute: the beats
  // that hold it are no beats, the rate stays that of the others.
  const support::Result<AnalysisResult> flushed = AnalyseTrace(Spliced(clean, Flat(250), 4.0, 4.9));
  ASSERT_TRUE(flushed) << flushed.Why();
  EXPECT_NEAR(flushed.Value().HeartRate, 60, 1.5);
  int none = 0;
  for (const auto& b : flushed.Value().Beats.Beats) none += !IsHeartBeat(b.Fate);
  EXPECT_GE(none, 1);
}

// The screen alone, on counts without a calibration: a line is flat by its noise, a
// pulse is not, whatever its height in counts.
TEST(Artefacts, ScreenWithoutAScaleJudgesByTheNoise) {
  std::mt19937 rng(5);
  std::normal_distribution<double> unit(0, 1);
  std::vector<double> line(kN), pulse(kN);
  const Trace clean = CleanPulse(72);
  for (int i = 0; i < kN; ++i) {
    line[i] = 1000 + 30 * unit(rng);
    pulse[i] = 1000 + 3 * (clean[i] - 80) + 0.5 * unit(rng);  // a pulse of 120 counts
  }
  EXPECT_EQ(ScreenStretch(line, line, 0).Found, Cause::Flat);
  const Screening s = ScreenStretch(pulse, pulse, 0);
  EXPECT_EQ(s.Found, Cause::None) << s.Reason;
  EXPECT_NEAR(s.Period, 128 * 60 / 72.0, 3);
}
