// A synthetic tonometer recording with known landmarks, for the analysis tests.
//
// Each beat is built from its foot: an incident wave and a reflected wave (each a smooth
// bump (u/c)^k e^(k(1 - u/c)) that starts from zero) up to the end of ejection, where the
// pulse breaks into the dicrotic wave and the diastolic runoff, which decays to the next
// foot. The foot is the beat's lowest point and the notch a corner at the end of
// ejection, both by construction. Beats vary in length and height, breathing moves the
// baseline, and the converter adds noise; the derived waveform is a second, central
// shape on the same beats, some samples later.
//
// Some beats may come early (an ectopic beat: shorter, lower, and the next beat late to
// make up) and some late (a pause). With an ECG, each beat's QRS mark lies a fixed delay
// before its foot; the ectopic beats have one too.
//
// A shape with a DicroticLag is smooth throughout, like the simulated board's pulse: the
// two systolic waves ride on a runoff that rises with the upstroke and decays through the
// whole beat, and the dicrotic wave is a bell of its own, centred DicroticLag after
// Ejection. There is no corner; the notch is the sharp upward bend into the dicrotic wave,
// and a second bend of nearly the same sharpness follows the wave where the runoff takes
// over again.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace synthetic {

struct Shape {
  double C1 = 0.09, K1 = 3.0, A1 = 1.0;  // incident wave: peak time, sharpness, size
  double Arrival = 0.12, C2 = 0.10, K2 = 3.0, A2 = 0.5;  // reflected wave, from its arrival
  double Ejection = 0.30;                                // end of ejection (the notch), s
  double Dicrotic = 0.12, C3 = 0.04;                     // dicrotic wave after the notch
  double Tau = 0.45;                                     // diastolic decay, s
  // A broad wave under both systolic waves that holds the pressure up through systole
  // (the arteries' own store), relative, with its peak time, s; 0: none.
  double A3 = 0, C4 = 0.15;
  // Smooth shapes only: the bell's centre after Ejection (0: the corner shape), s; the
  // runoff's size (relative, like A1) and rise time, s.
  double DicroticLag = 0, Runoff = 0.55, RunoffRise = 0.055;
  bool Smooth() const { return DicroticLag > 0; }
};

struct Params {
  double HeartRate = 72;      // beats a minute
  double Diastolic = 80;      // mmHg at the foot
  double PulsePressure = 40;  // mmHg, foot to maximum
  double DerivedPulse = 30;   // mmHg, of the derived shape
  double Zero = 400;          // counts at 0 mmHg
  double Gain = 20;           // counts a mmHg
  double Noise = 0;           // counts RMS
  double LengthJitter = 0;    // beat length, fraction RMS
  double HeightJitter = 0;    // beat height, fraction RMS
  double Wander = 0;          // breathing, mmHg amplitude
  double Breathing = 0;       // pulse heights swing this share, peak to peak, with it
  double FirstFoot = 0.05;    // s, the first foot after the start
  int DerivedDelay = 15;      // samples
  double Ectopics = 0;        // chance a beat comes early, 0..1
  double Pauses = 0;          // chance a beat comes late
  double Alternans = 0;       // every other beat this share lower
  double TriggerDelay = 0.1;  // s, QRS mark to foot
  int WeakBeat = -1;          // this beat (counted from the one before the start) is
  double WeakShare = 1;       // only this share as high: a beat that barely lifts the pulse
  unsigned Seed = 1;
  Shape Measured;
  Shape Derived;
};

inline double Bump(double v, double c, double k) {
  if (v <= 0) return 0;
  double r = v / c;
  return std::pow(r, k) * std::exp(k * (1 - r));
}

// The systolic waves above the foot level, relative (not yet scaled), at u seconds.
inline double Systole(const Shape& s, double u) {
  return s.A1 * Bump(u, s.C1, s.K1) + s.A2 * Bump(u - s.Arrival, s.C2, s.K2) +
         s.A3 * Bump(u, s.C4, 2.0);
}

// A smooth shape's runoff, relative, in a beat of `period` seconds: 0 at both feet.
inline double Runoff(const Shape& s, double u, double period) {
  if (u <= 0 || u >= period) return 0;
  const double tail = std::exp(-period / s.Tau);
  return s.Runoff * (1 - std::exp(-u / s.RunoffRise)) * (std::exp(-u / s.Tau) - tail) / (1 - tail);
}

// Everything of the beat that scales with the systolic waves, relative.
inline double Unscaled(const Shape& s, double u, double period) {
  return s.Smooth() ? Systole(s, u) + Runoff(s, u, period) : Systole(s, u);
}

// The largest systolic value, for scaling to the pulse pressure; a smooth shape's at the
// nominal `period`.
inline double SystolicTop(const Shape& s, double period) {
  double top = 0;
  for (double u = 0; u < s.Ejection; u += 1e-4) top = std::max(top, Unscaled(s, u, period));
  return top;
}

// The beat above its foot level, mmHg, u seconds after its foot, in a beat of `period`
// seconds whose height above the foot is `height`.
inline double Beat(const Shape& s, double u, double period, double height, double top) {
  const double a = height / top;
  if (s.Smooth()) {
    const double z = (u - s.Ejection - s.DicroticLag) / s.C3;
    return a * Unscaled(s, u, period) + height * s.Dicrotic * std::exp(-0.5 * z * z);
  }
  if (u < s.Ejection) return a * Systole(s, u);
  const double end = a * Systole(s, s.Ejection);
  const double span = period - s.Ejection;
  const double v = u - s.Ejection;
  const double e = std::exp(-span / s.Tau);
  const double w = (std::exp(-v / s.Tau) - e) / (1 - e);
  const double fade = (1 - v / span) * (1 - v / span);
  return end * w + height * s.Dicrotic * Bump(v, s.C3, 1.0) * fade;
}

struct Recording {
  std::array<int16_t, 1024> Measured{};
  std::array<int16_t, 1024> Derived{};
  std::vector<double> Feet;      // true feet of the measured beats, s from sample 1
  std::vector<double> Periods;   // their lengths, s
  std::vector<double> Heights;   // their heights above the foot, mmHg
  std::vector<int> Marks;        // marks as the acquisition makes them: steepest rise - 7
  std::vector<int> EcgMarks;     // QRS marks, TriggerDelay before each foot
  std::vector<bool> Regular;     // the beat neither early, nor late, nor just after one
  double SteepestAfterFoot = 0;  // s
  double WanderAt(double t) const {
    return WanderSize * std::sin(2 * std::numbers::pi * t / 4.0 + 0.7);
  }
  double WanderSize = 0;
};

// The true steepest point of a shape after its foot, s.
inline double Steepest(const Shape& s, double period) {
  double best = -1, at = 0;
  for (double u = 0; u < s.Ejection; u += 1e-4) {
    double d = Unscaled(s, u + 1e-5, period) - Unscaled(s, u - 1e-5, period);
    if (d > best) best = d, at = u;
  }
  return at;
}

inline Recording Generate(const Params& p) {
  Recording r;
  r.WanderSize = p.Wander;
  std::mt19937 rng(p.Seed);
  std::normal_distribution<double> unit(0.0, 1.0);
  const double period = 60.0 / p.HeartRate;
  // Beats from before the start to past the end.
  double foot = p.FirstFoot - period;
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  bool after = false;  // the beat after an early one comes late to make up
  while (foot < 1024.0 / 128.0 + period) {
    double t = period * (1 + p.LengthJitter * std::clamp(unit(rng), -2.5, 2.5));
    double h = p.PulsePressure * (1 + p.HeightJitter * std::clamp(unit(rng), -2.5, 2.5));
    const double roll = chance(rng);
    bool regular = !after;
    if (after) {  // the early beat itself: lower, and a long wait for the next
      t *= 1.35, h *= 0.75;
      after = false;
    } else if (roll < p.Ectopics) {  // the next beat comes early
      t *= 0.65, regular = false, after = true;
    } else if (roll < p.Ectopics + p.Pauses) {
      t *= 1.8, regular = false;
    }
    if (r.Feet.size() % 2) h *= 1 - p.Alternans;
    h *= 1 + 0.5 * p.Breathing * std::sin(2 * std::numbers::pi * foot / 4.0 + 0.7);
    if (static_cast<int>(r.Feet.size()) == p.WeakBeat) h *= p.WeakShare;
    r.Feet.push_back(foot);
    r.Periods.push_back(t);
    r.Heights.push_back(h);
    r.Regular.push_back(regular);
    foot += t;
  }
  const double top1 = SystolicTop(p.Measured, period), top2 = SystolicTop(p.Derived, period);
  const double delay = p.DerivedDelay / 128.0;
  auto value = [&](double t, const Shape& s, double shift, double top, double scale) {
    size_t k = 0;
    while (k + 1 < r.Feet.size() && r.Feet[k + 1] + shift <= t) ++k;
    double u = t - (r.Feet[k] + shift);
    return p.Diastolic + r.WanderAt(t) + Beat(s, u, r.Periods[k], r.Heights[k] * scale, top);
  };
  const double derivedScale = p.DerivedPulse / p.PulsePressure;
  for (int i = 1; i <= 1024; ++i) {
    double t = (i - 1) / 128.0;
    double m = value(t, p.Measured, 0, top1, 1.0);
    double d = value(t, p.Derived, delay, top2, derivedScale);
    r.Measured[i - 1] =
        static_cast<int16_t>(std::lround(p.Zero + p.Gain * m + p.Noise * unit(rng)));
    r.Derived[i - 1] = static_cast<int16_t>(std::lround(p.Zero + p.Gain * d + p.Noise * unit(rng)));
  }
  r.SteepestAfterFoot = Steepest(p.Measured, period);
  for (double f : r.Feet) {
    long mark = std::lround((f + r.SteepestAfterFoot) * 128.0) + 1 - 7;
    if (mark >= 1 && mark <= 1024) r.Marks.push_back(static_cast<int>(mark));
    long ecg = std::lround((f - p.TriggerDelay) * 128.0) + 1;
    if (ecg >= 1 && ecg <= 1024) r.EcgMarks.push_back(static_cast<int>(ecg));
  }
  return r;
}

}  // namespace synthetic
