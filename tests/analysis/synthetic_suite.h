// The synthetic suite: many recordings of physiological pulses with known landmarks,
// each analysed with and without a trigger channel, and how often the analysis finds
// every landmark and index within its tolerance. The analysis tests assert a floor on
// these figures; bench/analysis_suite prints them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "analysis/analyse_recording.h"
#include "records/records.h"
#include "tests/analysis/pulse_generator.h"

namespace suite {

using analysis::AnalysisResult;
using analysis::Ensemble;
using analysis::PulseResults;

// The truth of a shape, from the noise-free beat on a fine grid: the landmarks as the
// pulse-wave practice defines them on the pulse itself (first peak: the first maximum
// after the steepest rise, or the shoulder before it where the rise slows most; second
// peak: the maximum after that shoulder, or a second maximum, or the point where the fall
// slows most), and the notch at the end of ejection: the corner of a corner shape; of a
// smooth one the bottom of the dip before the dicrotic bell or, without a dip, the
// sharpest upward bend in the 80 ms before the bell's centre.
struct Truth {
  double Steepest = 0, P1 = 0, P2 = -1, Notch = 0;  // s after the foot; P2 -1 = none
  double Augmentation = 0;                          // (P2 - P1) / (maximum - foot), with P2
  double TangentFoot = 0;  // where the tangent at the steepest rise meets the foot level
  double EjectionMs() const { return 1000 * (Notch - TangentFoot); }
};

inline Truth TruthOf(const synthetic::Shape& s, double period) {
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
  t.TangentFoot = t.Steepest - f(t.Steepest) / d1[steep];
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
  double height = 0;
  for (double u = 0; u < period; u += h) height = std::max(height, f(u) - f(0));
  if (p2 >= 0) t.Augmentation = (f(t.P2) - f(t.P1)) / height;
  return t;
}

inline records::VisitRecord VisitOf(const synthetic::Recording& rec, const synthetic::Params& p,
                                    const std::vector<int>& marks) {
  records::VisitRecord v{};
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
inline records::PatientRecord PatientWithDelay(int delay) {
  records::PatientRecord p{};
  for (auto& set : p.TransferFilters) {
    set.fill(0.0f);
    set[32 - delay - 1] = 1.0f;  // element j weighs the sample 32 - j ticks old
  }
  return p;
}

// The generated beat nearest to an analysed one.
inline size_t NearestBeat(const synthetic::Recording& rec, double position) {
  size_t best = 0;
  for (size_t k = 0; k < rec.Feet.size(); ++k)
    if (std::fabs(rec.Feet[k] * 128 + 1 - position) <
        std::fabs(rec.Feet[best] * 128 + 1 - position))
      best = k;
  return best;
}

// Where an instant `after` seconds past the true foot lies in a stored average, as a
// fractional index: each averaged beat has its foot point (index OnsetIndex) at Start.
inline double TrueIndex(const synthetic::Recording& rec, const Ensemble& e, double after,
                        bool derived, int delay) {
  double sum = 0;
  int n = 0;
  for (const auto& b : e.Beats) {
    if (!(derived ? b.Averaged2 : b.Averaged1)) continue;
    size_t k = NearestBeat(rec, b.Foot);
    double foot = rec.Feet[k] * 128 + 1 + (derived ? delay : 0);
    sum += e.OnsetIndex + foot + after * 128 - static_cast<double>(derived ? b.Start2 : b.Start1);
    ++n;
  }
  return n ? sum / n : 0;
}

// The kinds of pulse the suite draws.
enum class Kind {
  Shoulders,  // peripheral: early peak, late shoulder; central: early shoulder, late peak
  Smooth,     // the same waves, smooth throughout, as the simulated board makes them
  TwoPeaks,   // both systolic waves separate peaks with a dip between them, on a broad wave
};

inline const char* KindName(Kind k) {
  switch (k) {
    case Kind::Shoulders:
      return "shoulders";
    case Kind::Smooth:
      return "smooth";
    case Kind::TwoPeaks:
      return "two peaks";
  }
  return "?";
}

// The aortic valve closes once a beat: a smooth shape's dicrotic bell, which places its
// notch, lies as long after the foot in both waveforms.
inline void SameClosure(synthetic::Shape& m, synthetic::Shape& d, double width, double lag) {
  m.C3 = d.C3 = width;
  m.DicroticLag = d.DicroticLag = lag * width;
}

// One recording: heart rate 45-150, the ejection duration of the rate (413 - 1.7 x HR ms,
// give or take 10 ms), the systolic waves' timing shortened with it, pressures, calibration,
// noise, beat-to-beat and breathing variation, now and then an early beat or a pause, and
// an ECG 40-200 ms before the foot. A `rate` given is taken instead of a drawn one.
inline synthetic::Params RandomCase(std::mt19937& rng, Kind kind, double rate = 0) {
  auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  synthetic::Params p;
  p.HeartRate = u(45, 150);
  if (rate > 0) p.HeartRate = rate;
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
  p.TriggerDelay = u(0.04, 0.2);
  const bool irregular = u(0, 1) < 0.3;
  p.Ectopics = irregular ? 0.08 : 0;
  p.Pauses = irregular ? 0.04 : 0;
  p.Seed = static_cast<unsigned>(rng());
  const double ejection = std::max(0.16, 0.413 - 0.0017 * p.HeartRate + u(-0.01, 0.01));
  // The systolic waves' timing shortens with the ejection duration, but less: the
  // upstroke is the ventricle's own, the reflection's arrival the arteries'.
  const double q = std::sqrt(ejection / 0.29);
  auto& m = p.Measured;
  auto& d = p.Derived;
  m.Ejection = d.Ejection = ejection;
  if (kind == Kind::TwoPeaks) {
    for (synthetic::Shape* s : {&m, &d}) {
      // The reflected wave rises less steeply than the ventricle's own upstroke.
      s->C1 = q * u(0.055, 0.07);
      s->K1 = u(4.5, 6);
      s->C2 = q * u(0.06, 0.08);
      s->K2 = u(3, 4);
      s->A2 = s == &m ? u(0.6, 0.85) : u(0.85, 1.15);
      s->Arrival = q * u(0.08, 0.1);
      // On a broad wave that holds the pressure up through systole, as in any artery.
      s->A3 = u(0.4, 0.7);
      s->C4 = q * u(0.12, 0.16);
      s->Tau = u(0.35, 0.6);
      s->Dicrotic = s == &m ? u(0.08, 0.15) : u(0.04, 0.07);
    }
    return p;
  }
  m.C1 = q * u(0.08, 0.105);
  m.C2 = q * u(0.08, 0.10);
  m.A2 = u(0.45, 0.7);
  m.Arrival = std::min(q * u(0.07, 0.13), ejection - 0.07 * q - m.C2);
  m.Dicrotic = u(0.08, 0.15);
  m.Tau = u(0.35, 0.55);
  d.C1 = q * u(0.06, 0.075);
  d.A1 = 0.7;
  d.C2 = q * u(0.10, 0.12);
  d.A2 = u(0.8, 1.1);
  d.Arrival = std::min(q * u(0.05, 0.08), ejection - 0.06 * q - d.C2);
  d.Dicrotic = u(0.04, 0.07);
  d.Tau = u(0.4, 0.6);
  if (kind == Kind::Smooth) {
    for (synthetic::Shape* s : {&m, &d}) {
      const bool central = s == &d;
      s->Dicrotic = central ? u(0.06, 0.10) : u(0.10, 0.16);
      s->Runoff = u(0.3, 0.6);
      s->Tau = u(0.45, 0.6);
    }
    SameClosure(m, d, u(0.022, 0.034), u(1.5, 1.9));
  }
  return p;
}

// The analysis of one drawn recording, with or without the trigger: without it the
// saved marks are the pressure's, a third of them lost (the analysis finds the beats
// itself); with it they are the ECG's.
inline support::Result<AnalysisResult> AnalyseCase(const synthetic::Params& p,
                                                   const synthetic::Recording& rec, bool trigger,
                                                   std::mt19937& rng) {
  std::vector<int> marks;
  if (trigger) {
    marks = rec.EcgMarks;
  } else {
    for (int m : rec.Marks)
      if (std::uniform_int_distribution<int>(0, 2)(rng) != 0) marks.push_back(m);
  }
  records::VisitRecord visit = VisitOf(rec, p, marks);
  visit.TriggerChannel = trigger ? 1 : 0;
  return analysis::AnalyseRecording(PatientWithDelay(p.DerivedDelay), visit, {});
}

// How often each result lies within its tolerance, over every averaged pulse (both
// waveforms, trigger on and off) of the suite.
struct Figures {
  int Recordings = 0, Refused = 0, Pulses = 0;
  int FirstPeak = 0, SecondPeak = 0, Notch = 0, Augmentation = 0, Ejection = 0;
  int HeartRate = 0;  // recordings (both ways) within 0.5 bpm of the truth
  int AgreeLandmarks = 0, AgreeAugmentation = 0, Compared = 0;  // trigger on against off
  int NotchPairs = 0;  // analyses with a notch in both waveforms
  int NotchAgree = 0;  // of them, those whose two notches lie within 2 samples
  int FalseBad = 0;    // analyses that took a sample of a clean recording for a bad one
  std::string Misses;  // one line for each result outside its tolerance
};

inline double Share(int hits, int of) {
  return of ? 100.0 * hits / of : 0.0;
}

// A pulse's landmarks, counted from its foot: (first peak, second peak or -1, notch or -1).
inline std::array<int, 3> FromFoot(const PulseResults& m) {
  return {m.FirstPeak - m.Foot, m.HasSecondPeak ? m.SecondPeak - m.Foot : -1000,
          m.Notch > 0 ? m.Notch - m.Foot : -1000};
}

inline Figures Run(int recordings, unsigned seed) {
  Figures f;
  std::mt19937 rng(seed);
  for (int c = 0; c < recordings; ++c) {
    const Kind kind = static_cast<Kind>(c % 3);
    const synthetic::Params p = RandomCase(rng, kind);
    const synthetic::Recording rec = synthetic::Generate(p);
    ++f.Recordings;
    AnalysisResult both[2];
    bool made = true;
    for (int trigger = 0; trigger < 2; ++trigger) {
      const support::Result<AnalysisResult> analysed = AnalyseCase(p, rec, trigger == 1, rng);
      const std::string id = "recording " + std::to_string(c) + " (" + KindName(kind) + ", " +
                             std::to_string(static_cast<int>(p.HeartRate)) + " bpm, trigger " +
                             (trigger ? "on" : "off") + ")";
      if (!analysed) {
        ++f.Refused;
        made = false;
        f.Misses += id + " refused: " + analysed.Why() + "\n";
        continue;
      }
      AnalysisResult& r = both[trigger];
      r = analysed.Value();
      const Ensemble& e = r.Beats;
      f.FalseBad += e.BadSamples > 0;
      const PulseResults& m1 = r.Measured.Results;
      const PulseResults& m2 = r.Derived.Results;
      // Both waveforms end ejection together: their notches, counted from their feet.
      f.NotchPairs += m1.Notch > 0 && m2.Notch > 0;
      if (m1.Notch > 0 && m2.Notch > 0 &&
          std::abs((m1.Notch - m1.Foot) - (m2.Notch - m2.Foot)) <= 2)
        ++f.NotchAgree;
      else if (m1.Notch > 0 && m2.Notch > 0)
        f.Misses +=
            id + " notches " + std::to_string(m1.Notch) + " and " + std::to_string(m2.Notch) + "\n";
      // The heart rate of the recording: every true beat from the first foot found to
      // the last.
      double first = 1e9, last = -1e9;
      for (const auto& b : e.Beats)
        first = std::min(first, b.Foot), last = std::max(last, b.NextFoot);
      const size_t k0 = NearestBeat(rec, first), k1 = NearestBeat(rec, last);
      const double rate = 60.0 * (k1 - k0) / (rec.Feet[k1] - rec.Feet[k0]);
      if (std::fabs(static_cast<double>(r.HeartRate) - rate) <= 0.5)
        ++f.HeartRate;
      else
        f.Misses += id + " heart rate " + std::to_string(static_cast<double>(r.HeartRate)) +
                    " for " + std::to_string(rate) + "\n";

      for (int block = 0; block < 2; ++block) {
        const bool derived = block == 1;
        const synthetic::Shape& s = derived ? p.Derived : p.Measured;
        const PulseResults& m = derived ? r.Derived.Results : r.Measured.Results;
        const Truth t = TruthOf(s, 60.0 / p.HeartRate);
        auto at = [&](double after) { return TrueIndex(rec, e, after, derived, p.DerivedDelay); };
        const std::string where = id + (derived ? " derived " : " measured ");
        ++f.Pulses;
        auto near = [&](int found, double truth, double tolerance, const char* what) {
          const bool hit = found > 0 && std::fabs(found - truth) <= tolerance;
          if (!hit)
            f.Misses +=
                where + what + " " + std::to_string(found) + " for " + std::to_string(truth) + "\n";
          return hit;
        };
        f.FirstPeak += near(m.FirstPeak, at(t.P1), 2, "first peak");
        if (t.P2 < 0) {
          const bool hit = !m.HasSecondPeak;
          f.SecondPeak += hit;
          f.Augmentation += hit;
          if (!hit)
            f.Misses += where + "second peak " + std::to_string(m.SecondPeak) + " for none\n";
        } else {
          f.SecondPeak += near(m.HasSecondPeak ? m.SecondPeak : 0, at(t.P2), 2, "second peak");
          const bool hit = m.HasSecondPeak && std::fabs(static_cast<double>(m.AugmentationIndex) -
                                                        t.Augmentation) <= 0.04;
          f.Augmentation += hit;
          if (!hit)
            f.Misses +=
                where + "augmentation " +
                std::to_string(m.HasSecondPeak ? static_cast<double>(m.AugmentationIndex) : -9) +
                " for " + std::to_string(t.Augmentation) + "\n";
        }
        f.Notch += near(m.Notch, at(t.Notch), 2, "notch");
        f.Ejection +=
            near(m.Notch > 0 ? static_cast<int>(std::lround(static_cast<double>(m.EjectionMs))) : 0,
                 t.EjectionMs(), 16, "ejection duration");
      }
    }
    if (!made) continue;
    ++f.Compared;
    bool landmarks = true, ai = true;
    for (int block = 0; block < 2; ++block) {
      const PulseResults& off = block ? both[0].Derived.Results : both[0].Measured.Results;
      const PulseResults& on = block ? both[1].Derived.Results : both[1].Measured.Results;
      const auto a = FromFoot(off), b = FromFoot(on);
      for (int i = 0; i < 3; ++i) landmarks = landmarks && std::abs(a[i] - b[i]) <= 1;
      ai = ai && off.HasSecondPeak == on.HasSecondPeak &&
           (!off.HasSecondPeak ||
            std::fabs(static_cast<double>(off.AugmentationIndex - on.AugmentationIndex)) <= 0.02);
    }
    f.AgreeLandmarks += landmarks;
    f.AgreeAugmentation += ai;
    if (!landmarks || !ai)
      f.Misses += "recording " + std::to_string(c) + ": trigger on and off disagree\n";
  }
  return f;
}

inline void Print(const Figures& f, std::FILE* out) {
  std::fprintf(out,
               "%d recordings, %d analyses refused; %d averaged pulses (both waveforms, trigger on "
               "and off)\n",
               f.Recordings, f.Refused, f.Pulses);
  std::fprintf(out, "  first peak within 2 samples          %5.1f %%\n",
               Share(f.FirstPeak, f.Pulses));
  std::fprintf(out, "  second peak within 2 samples         %5.1f %%\n",
               Share(f.SecondPeak, f.Pulses));
  std::fprintf(out, "  notch within 2 samples               %5.1f %%\n", Share(f.Notch, f.Pulses));
  std::fprintf(out, "  augmentation index within 4 points   %5.1f %%\n",
               Share(f.Augmentation, f.Pulses));
  std::fprintf(out, "  ejection duration within 16 ms       %5.1f %%\n",
               Share(f.Ejection, f.Pulses));
  std::fprintf(out, "  heart rate within 0.5 bpm            %5.1f %% of %d analyses\n",
               Share(f.HeartRate, 2 * f.Recordings - f.Refused), 2 * f.Recordings - f.Refused);
  std::fprintf(out,
               "  measured and derived notch within 2 samples of each other %5.1f %% of %d; clean "
               "samples taken for bad: %d\n",
               Share(f.NotchAgree, f.NotchPairs), f.NotchPairs, f.FalseBad);
  std::fprintf(out,
               "  trigger on and off: landmarks within 1 sample %5.1f %%, augmentation index "
               "within 2 points %5.1f %% of %d\n",
               Share(f.AgreeLandmarks, f.Compared), Share(f.AgreeAugmentation, f.Compared),
               f.Compared);
}

}  // namespace suite
