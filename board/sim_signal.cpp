// The signal model of the simulated board, the one that also makes the bundled sample
// recording (tools/make_sample.cpp).
//
// The pressure is a radial pulse built beat by beat: a fast upstroke into an early
// shoulder (the percussion wave), a late systolic peak (the reflected wave), the
// dicrotic notch at the end of ejection with the small dicrotic wave after it, and an
// exponential diastolic decay to the foot of the next beat. The timings follow the beat
// period (shorter ejection at faster rates); beat length and pressures vary slightly
// from beat to beat and with respiration. The ECG on the next channel has a P wave, a
// sharp QRS about 170 ms ahead of each upstroke (the transit time to the wrist) and a
// T wave. Everything is drawn from seeded generators, so a run is reproducible.
#include "board/sim_signal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "chips/calibrator.h"

namespace board {

namespace {

constexpr double kTransitTime = 0.17;  // R wave to the foot of the radial pulse, s
constexpr double kLead = 0.03;         // a beat's window opens this long before its foot
constexpr double kRespiration = 0.25;  // breaths a second
constexpr double kPi = std::numbers::pi;

// splitmix64: small, fast and the same everywhere.
struct Generator {
  uint64_t State = 1;
  uint64_t Next() {
    uint64_t z = (State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Uniform() { return (static_cast<double>(Next() >> 11) + 0.5) * 0x1.0p-53; }
  // Standard normal, Box-Muller.
  double Normal() {
    const double u = Uniform(), v = Uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * kPi * v);
  }
};

struct Beat {
  double Foot = 0;      // time of the pressure foot, s
  double Period = 0.8;  // to the next foot, s
  double Systolic = 120;
  double Diastolic = 80;
  double Scale = 1;     // systolic timing scale of this beat
  double ShapeMax = 1;  // largest value of the unscaled shape
};

struct Signal {
  SimSettings Settings;
  Generator Noise;
  Generator Beats;
  std::array<Beat, 3> Window;  // previous, current and next beat
};

Signal signal;

// Twelve widths out a wave is below 1e-31 of its height, nothing in a sum of counts: it
// is taken as 0 without the exponential, which a sample would otherwise ask for fifteen
// times over waves long gone or yet to come.
double Gauss(double t, double mu, double sigma) {
  const double z = (t - mu) / sigma;
  if (z > 12.0 || z < -12.0) return 0.0;
  return std::exp(-0.5 * z * z);
}

// The pulse shape of one beat, u seconds after its foot, before scaling to the beat's
// pressures: the waves of ejection and reflection on top of the runoff that decays
// through diastole and reaches 0 at the next window.
double Shape(const Beat& b, double u) {
  const double e = b.Scale;
  const double end = b.Period - kLead;
  double s = 0.42 * Gauss(u, 0.076 * e, 0.024 * e)     // upstroke and early shoulder
             + 0.66 * Gauss(u, 0.180 * e, 0.064 * e)   // late systolic peak
             + 0.14 * Gauss(u, 0.380 * e, 0.028 * e);  // dicrotic wave
  if (u > 0 && u < end) {
    const double tau = 0.55 * e;
    const double rise = 1.0 - std::exp(-u / (0.055 * e));
    const double tail = std::exp(-end / tau);
    s += 0.58 * rise * (std::exp(-u / tau) - tail) / (1.0 - tail);
  }
  return s;
}

void FinishBeat(Beat& b) {
  // Systole shortens with the rate as ejection does, 1.7 ms a beat a minute from 413 ms
  // at none: the usual relation, which at 72 a minute gives the scale 1 the shape is
  // drawn for.
  const double rate = 60.0 / b.Period;
  b.Scale = std::clamp((413.0 - 1.7 * rate) / (413.0 - 1.7 * 72.0), 0.5, 1.25);
  double top = 0;
  for (int i = 0; i <= 400; ++i) {
    const double u = -kLead + (b.Period) * i / 400.0;
    top = std::max(top, Shape(b, u));
  }
  b.ShapeMax = top > 0 ? top : 1;
}

Beat NextBeat(const Beat& previous) {
  const SimSettings& s = signal.Settings;
  Beat b;
  b.Foot = previous.Foot + previous.Period;
  const double phase = 2.0 * kPi * kRespiration * b.Foot;
  const double basePeriod = 60.0 / s.HeartRate;
  // Sinus arrhythmia: the heart beats faster while breathing in.
  b.Period = basePeriod * (1.0 - 0.03 * std::sin(phase)) * (1.0 + 0.008 * signal.Beats.Normal());
  const double pulse = s.Systolic - s.Diastolic;
  b.Systolic = s.Systolic + 0.035 * pulse * std::sin(phase + 1.0) + 0.6 * signal.Beats.Normal();
  b.Diastolic = s.Diastolic + 0.02 * pulse * std::sin(phase + 1.0) + 0.3 * signal.Beats.Normal();
  if (b.Systolic < b.Diastolic + 5) b.Systolic = b.Diastolic + 5;
  FinishBeat(b);
  return b;
}

void StartBeats() {
  signal.Beats.State = signal.Settings.Seed * 0x2545F4914F6CDD1Dull + 7;
  Beat first;
  first.Period = 60.0 / signal.Settings.HeartRate;
  first.Foot = 0.35 - first.Period;  // the first full beat's foot at 0.35 s
  first.Systolic = signal.Settings.Systolic;
  first.Diastolic = signal.Settings.Diastolic;
  FinishBeat(first);
  signal.Window[0] = first;
  signal.Window[1] = NextBeat(first);
  signal.Window[2] = NextBeat(signal.Window[1]);
}

// Moves the window of beats forward until the current one holds t.
void Advance(double t) {
  while (t >= signal.Window[2].Foot - kLead) {
    signal.Window[0] = signal.Window[1];
    signal.Window[1] = signal.Window[2];
    signal.Window[2] = NextBeat(signal.Window[1]);
  }
}

const Beat& BeatAt(double t) {
  return t >= signal.Window[1].Foot - kLead ? signal.Window[1] : signal.Window[0];
}

double EcgOfBeat(const Beat& b, double t) {
  const double r = b.Foot - kTransitTime;
  const double e = b.Scale;
  return 70.0 * Gauss(t, r - 0.16, 0.022)              // P wave
         - 70.0 * Gauss(t, r - 0.028, 0.008)           // Q
         + 1150.0 * Gauss(t, r, 0.0095)                // R
         - 260.0 * Gauss(t, r + 0.027, 0.009)          // S
         + 210.0 * Gauss(t, r + 0.26 * e, 0.045 * e);  // T wave
}

uint16_t Counts(double value) {
  const double c = std::round(value);
  return static_cast<uint16_t>(std::clamp(c, 0.0, 4095.0));
}

}  // namespace

void SimSignalReset(const SimSettings& settings) {
  signal = Signal{};
  signal.Settings = settings;
  signal.Noise.State = settings.Seed * 0x9E3779B97F4A7C15ull + 1;
  StartBeats();
}

uint16_t SimConvert(int channel, double t) {
  const SimSettings& s = signal.Settings;
  const double noise = s.Noise * signal.Noise.Normal();
  if (channel == s.Channel) {
    // The calibrator holds the tonometer at a steady pressure while it is set.
    const chips::CalibratorInput calibrator = chips::GetCalibratorInput();
    const double mmHg = calibrator == chips::CalibratorInput::Zero      ? 0.0
                        : calibrator == chips::CalibratorInput::Hundred ? 100.0
                                                                        : SimPressure(t);
    return Counts(s.Zero + s.Gain * mmHg + noise);
  }
  if (channel == s.Channel + 1) return Counts(2048.0 + SimEcg(t) + noise);
  return Counts(2048.0 + noise);
}

double SimPressure(double t) {
  Advance(t);
  const Beat& b = BeatAt(t);
  const Beat& next = &b == &signal.Window[1] ? signal.Window[2] : signal.Window[1];
  const double u = t - b.Foot;
  const double along = std::clamp((u + kLead) / b.Period, 0.0, 1.0);
  const double floor = b.Diastolic + (next.Diastolic - b.Diastolic) * along;
  return floor + (b.Systolic - b.Diastolic) * Shape(b, u) / b.ShapeMax;
}

double SimEcg(double t) {
  Advance(t);
  const double wander = 25.0 * std::sin(2.0 * kPi * kRespiration * t);
  return wander + EcgOfBeat(signal.Window[0], t) + EcgOfBeat(signal.Window[1], t) +
         EcgOfBeat(signal.Window[2], t);
}

}  // namespace board
