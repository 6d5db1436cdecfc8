// Channel choice, resampling to 128 per second, and the stretch of counts.
#include "formats/stretch.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "formats/input.h"
#include "formats/text.h"
#include "support/result.h"

namespace formats {

namespace {

constexpr double kLowestRate = 50.0;
// Samples at 128 a second beyond any record (2^45 s, a million years): a start this far from the
// record's start is refused before it is taken to a whole sample.
constexpr double kFarSamples = 0x1p52;

// Names of arterial pressure signals in the databases of the field, compared case-blind
// after dropping blanks, dashes and underscores.
const char* const kPressureNames[] = {"abp", "art",      "aobp",  "radial",  "bp",
                                      "ap",  "ibp",      "fap",   "rad",     "aortic",
                                      "ao",  "pressure", "artbp", "arterial"};
const char* const kEcgNames[] = {"ecg", "ekg",  "i",     "ii",   "iii",  "avr", "avl",
                                 "avf", "v",    "v1",    "v2",   "v3",   "v4",  "v5",
                                 "v6",  "mcl",  "mcl1",  "mcl6", "mlii", "mli", "mliii",
                                 "ml2", "lead", "ecgii", "ecg1", "ecg2"};

std::string Compact(const std::string& s) {
  std::string out;
  for (char c : Lower(Trim(s)))
    if (c != ' ' && c != '-' && c != '_' && c != '.') out.push_back(c);
  return out;
}

template <size_t N>
bool NameIn(const std::string& name, const char* const (&table)[N]) {
  const std::string c = Compact(name);
  for (const char* n : table)
    if (c == n) return true;
  // "ABP1", "ART 2", "ECG lead II": the usual name followed by a number or a lead.
  for (const char* n : table) {
    const std::string s = n;
    if (s.size() >= 2 && c.rfind(s, 0) == 0) {
      const std::string rest = c.substr(s.size());
      if (std::all_of(rest.begin(), rest.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return true;
      if (s == "ecg" || s == "ekg") return true;
    }
  }
  return false;
}

// Units as Compact writes them, and how a value in them becomes the unit the counts are
// made from (mmHg for a pressure, mV for a trigger): value × Times / Per, in that order.
// ByRule: a signal in these units may be picked when none is named.
struct UnitScale {
  const char* Units;
  double Times, Per;
  bool ByRule;
};
constexpr UnitScale kPressureUnits[] = {
    {"mmhg", 1, 1, true}, {"kpa", 760.0, 101.325, true}, {"pa", 760.0, 101325.0, false}};
constexpr UnitScale kTriggerUnits[] = {{"mv", 1, 1, true},
                                       {"uv", 1, 1000.0, true},
                                       {"µv", 1, 1000.0, true},
                                       {"microv", 1, 1000.0, true},
                                       {"v", 1000.0, 1, false}};
// Units that are none of these are taken as the counts' own unit (a pressure column
// without units as mmHg).
constexpr UnitScale kSameUnit = {"", 1, 1, false};

template <size_t N>
const UnitScale* FindUnits(const std::string& units, const UnitScale (&table)[N]) {
  const std::string u = Compact(units);
  for (const UnitScale& scale : table)
    if (u == scale.Units) return &scale;
  return nullptr;
}

template <size_t N>
const UnitScale& ScaleOf(const std::string& units, const UnitScale (&table)[N]) {
  const UnitScale* scale = FindUnits(units, table);
  return scale ? *scale : kSameUnit;
}

double Scaled(const UnitScale& scale, double v) {
  return v * scale.Times / scale.Per;
}

template <size_t N>
bool PickedByRule(const std::string& units, const UnitScale (&table)[N]) {
  const UnitScale* scale = FindUnits(units, table);
  return scale && scale->ByRule;
}

// A signal named by number (from 1) or by name, as an index into the signals.
Result<int> FindSignal(const Recording& r, const std::string& wanted, const char* role) {
  long long n = 0;
  if (ParseInteger(wanted, n)) {
    if (n >= 1 && n <= static_cast<long long>(r.Signals.size())) return static_cast<int>(n - 1);
    return Refused{"there is no signal number " + wanted + " for the " + role +
                   " (the record has " + std::to_string(r.Signals.size()) + ")"};
  }
  for (size_t i = 0; i < r.Signals.size(); ++i)
    if (Lower(Trim(r.Signals[i].Name)) == Lower(Trim(wanted))) return static_cast<int>(i);
  return Refused{"there is no signal named \"" + wanted + "\" for the " + role};
}

Result<> Usable(const Signal& s, const char* role) {
  if (!s.Refusal.empty())
    return Refused{"the " + std::string(role) + " signal " + s.Name +
                   " cannot be used: " + s.Refusal};
  if (s.Rate < kLowestRate)
    return Refused{"the " + std::string(role) + " signal " + s.Name + " runs at " +
                   FormatNumber(s.Rate) + " Hz, below the 50 Hz a pulse needs"};
  return {};
}

// The guard of missing samples around a gap: the reach of the resampling filter, 42 of
// the slower sample periods of input and output. Past it a step in the input (a gap
// bridged by the held sample) rings by about a thousandth of its size (by up to twice
// that through the converter the reach was first set for), and by under a third of
// that from 60 periods on.
double FilterReach(double rate) {
  return 42.0 / std::min(rate, kRate);
}

// The samples a signal has at 128 a second (as a real number: it may be past counting).
double ResampledLength(const Signal& s) {
  if (s.Samples.empty() || !(s.Rate > 0)) return 0;
  return std::floor(static_cast<double>(s.Samples.size() - 1) * (kRate / s.Rate)) + 1;
}

// The first sample in [from, to) of `signal` that is missing (NaN or beyond its ends),
// or -1; an empty signal (no trigger) misses none.
long long FirstMissing(const std::vector<double>& signal, long long from, long long to) {
  if (signal.empty()) return -1;
  const long long n = static_cast<long long>(signal.size());
  for (long long k = from; k < to; ++k)
    if (k < 0 || k >= n || !std::isfinite(signal[k])) return k;
  return -1;
}

}  // namespace

Result<ChannelChoice> ChooseChannels(const Recording& r, const std::string& pressure,
                                     const std::string& trigger) {
  ChannelChoice c;
  if (!pressure.empty()) {
    Result<int> found = FindSignal(r, pressure, "pressure");
    if (!found) return Refused{found.Why()};
    c.Pressure = found.Value();
  } else {
    for (size_t i = 0; i < r.Signals.size() && c.Pressure < 0; ++i)
      if (PickedByRule(r.Signals[i].Units, kPressureUnits) &&
          NameIn(r.Signals[i].Name, kPressureNames))
        c.Pressure = static_cast<int>(i);
    if (c.Pressure < 0)
      return Refused{
          "the record has no arterial pressure signal (units mmHg or kPa, a name such as ABP or "
          "ART); name one with --pressure"};
  }
  const Signal& p = r.Signals[c.Pressure];
  if (Result<> usable = Usable(p, "pressure"); !usable) return Refused{usable.Why()};
  // A pressure given without units (a CSV column) is taken as mmHg; one in other units
  // is no pressure this system can turn into counts.
  if (!Compact(p.Units).empty() && !FindUnits(p.Units, kPressureUnits))
    return Refused{"the pressure signal " + p.Name + " is in " + p.Units +
                   ", not in mmHg, kPa or Pa"};
  if (!trigger.empty()) {
    Result<int> found = FindSignal(r, trigger, "trigger");
    if (!found) return Refused{found.Why()};
    c.Trigger = found.Value();
  } else {
    // The first ECG lead, usable or not: one that cannot be used is said, not passed
    // over for the next lead or for none.
    for (size_t i = 0; i < r.Signals.size() && c.Trigger < 0; ++i)
      if (static_cast<int>(i) != c.Pressure && PickedByRule(r.Signals[i].Units, kTriggerUnits) &&
          NameIn(r.Signals[i].Name, kEcgNames))
        c.Trigger = static_cast<int>(i);
  }
  if (c.Trigger >= 0) {
    if (c.Trigger == c.Pressure) return Refused{"the pressure and the trigger are the same signal"};
    if (Result<> usable = Usable(r.Signals[c.Trigger], "trigger"); !usable)
      return Refused{usable.Why()};
  }
  // At 128 a second the two are held again, in memory, as a record is (a signal slower
  // than 128 a second grows).
  const double resampled =
      ResampledLength(p) + (c.Trigger >= 0 ? ResampledLength(r.Signals[c.Trigger]) : 0);
  if (resampled > static_cast<double>(kMostRecordSamples))
    return Refused{"the pressure and trigger would hold " + FormatNumber(resampled) +
                   " samples at 128 a second, more than the " + std::to_string(kMostRecordSamples) +
                   " a record may hold"};
  return c;
}

std::vector<double> ResampleSignal(const Signal& s) {
  const size_t n = s.Samples.size();
  // None for a signal that would be past what a record may hold (ChooseChannels refuses it).
  if (n == 0 || !(s.Rate > 0) || ResampledLength(s) > static_cast<double>(kMostRecordSamples))
    return {};
  const size_t outCount = static_cast<size_t>(ResampledLength(s));
  // The resampler gets the gaps bridged by holding the last sample; the bridged part
  // is then marked missing again, with the filter's reach around it.
  std::vector<double> in(n);
  double held = 0;
  for (size_t i = 0; i < n && !std::isfinite(held = s.Samples[i]); ++i) held = 0;
  if (!std::isfinite(held)) held = 0;
  for (size_t i = 0; i < n; ++i) {
    if (std::isfinite(s.Samples[i])) held = s.Samples[i];
    in[i] = held;
  }
  // In double precision throughout, at soxr's very high quality (linear phase, 28 bits,
  // its double-precision engine), on one thread: a scan runs a process a core.
  std::vector<double> out(outCount + 64, 0.0);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  size_t used = 0, made = 0;
  std::vector<double> result(outCount, std::nan(""));
  if (soxr_oneshot(s.Rate, kRate, 1, in.data(), n, &used, out.data(), out.size(), &made, &io,
                   &quality, &runtime) != nullptr)
    return result;
  for (size_t k = 0; k < outCount && k < made; ++k) result[k] = out[k];

  // Missing: within the reach of a missing input sample, or of the signal's ends.
  const double reach = FilterReach(s.Rate);
  auto blank = [&](double from, double to) {
    const long long a = static_cast<long long>(std::ceil(from * kRate));
    const long long b = static_cast<long long>(std::floor(to * kRate));
    for (long long k = std::max(0LL, a); k <= b && k < static_cast<long long>(outCount); ++k)
      result[k] = std::nan("");
  };
  blank(-1, reach);
  blank((n - 1) / s.Rate - reach, (n - 1) / s.Rate + 1);
  for (size_t i = 0; i < n;) {
    if (std::isfinite(s.Samples[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && !std::isfinite(s.Samples[j])) ++j;
    blank(i / s.Rate - reach, (j - 1) / s.Rate + reach);
    i = j;
  }
  return result;
}

Result<Channels> ResampleChannels(const Recording& r, const std::string& pressure,
                                  const std::string& trigger) {
  Result<ChannelChoice> choice = ChooseChannels(r, pressure, trigger);
  if (!choice) return Refused{choice.Why()};
  return ResampleChannels(r, choice.Value());
}

Channels ResampleChannels(const Recording& r, const ChannelChoice& choice) {
  Channels c;
  c.Choice = choice;
  const Signal& p = r.Signals[c.Choice.Pressure];
  c.PressureUnits = p.Units;
  c.Pressure = ResampleSignal(p);
  if (c.Choice.Trigger >= 0) {
    const Signal& t = r.Signals[c.Choice.Trigger];
    c.TriggerUnits = t.Units;
    c.Trigger = ResampleSignal(t);
  }
  return c;
}

double PressureInMmHg(const std::string& units, double value) {
  return Scaled(ScaleOf(units, kPressureUnits), value);
}

double StretchStart(double start) {
  // Past 2^45 s every number is a whole number of 1/128 s already.
  if (!(std::fabs(start * kRate) < kFarSamples)) return start;
  return static_cast<double>(std::llround(start * kRate)) / kRate;
}

Result<> StretchWhole(const std::vector<double>& pressure, const std::vector<double>& trigger,
                      double start) {
  if (!(std::fabs(start * kRate) < kFarSamples))
    return Refused{"the stretch from " + FormatNumber(start) + " s lies beyond the record"};
  const long long from = std::llround(start * kRate) - kLeadIn;
  for (const auto& [signal, which] :
       {std::pair{&pressure, "pressure"}, std::pair{&trigger, "trigger"}})
    if (const long long k = FirstMissing(*signal, from, from + kStretchSamples); k >= 0)
      return Refused{"the " + std::string(which) + " is missing at " +
                     FormatNumber(static_cast<double>(k) / kRate) +
                     " s, inside the stretch (a gap in the record, or the resampling filter's "
                     "reach of one or of the record's end)"};
  return {};
}

Result<Stretch> CutStretch(const std::vector<double>& pressure, const std::string& pressureUnits,
                           const std::vector<double>& trigger, const std::string& triggerUnits,
                           double start, const Calibration& cal) {
  Stretch s;
  s.Start = StretchStart(start);
  // Far outside any record (or no number): refused before the sample counts are formed,
  // which would not fit their integers.
  if (!(start * kRate < kFarSamples))
    return Refused{"the record ends before the stretch from " + FormatNumber(s.Start) + " s does"};
  if (!(start * kRate > -kFarSamples))
    return Refused{"the stretch would begin before the record: a start needs " +
                   FormatNumber(kLeadIn / kRate) + " s of recording before it"};
  const long long first = std::llround(start * kRate);
  const long long from = first - kLeadIn;
  const long long to = from + kStretchSamples;  // one past the last
  if (from < 0)
    return Refused{"the stretch would begin before the record: a start needs " +
                   FormatNumber(kLeadIn / kRate) + " s of recording before it"};
  const long long have = static_cast<long long>(pressure.size());
  if (to > have || (!trigger.empty() && to > static_cast<long long>(trigger.size())))
    return Refused{"the record ends before the stretch from " + FormatNumber(s.Start) + " s does"};
  if (!(cal.Gain != 0 && std::isfinite(cal.Gain) && std::isfinite(cal.Zero)))
    return Refused{
        "no usable calibration: give --zero and --gain, or set the Visit's CalibrationZero and "
        "CalibrationGain"};
  if (Result<> whole = StretchWhole(pressure, trigger, start); !whole) return Refused{whole.Why()};
  const UnitScale& toMmHg = ScaleOf(pressureUnits, kPressureUnits);
  const UnitScale& toMillivolts = ScaleOf(triggerUnits, kTriggerUnits);
  s.Pressure.reserve(kStretchSamples);
  for (long long k = from; k < to; ++k) {
    const double mmHg = Scaled(toMmHg, pressure[k]);
    const double counts = std::nearbyint(cal.Zero + cal.Gain * mmHg);
    if (counts < -32768 || counts > 32767)
      return Refused{"a pressure of " + FormatNumber(mmHg) + " mmHg at " +
                     FormatNumber(static_cast<double>(k) / kRate) +
                     " s is outside the 16-bit counts of the calibration"};
    s.Pressure.push_back(static_cast<int16_t>(counts));
  }
  if (!trigger.empty()) {
    s.Trigger.reserve(kStretchSamples);
    for (long long k = from; k < to; ++k) {
      const double counts = std::clamp(
          std::nearbyint(2048.0 + 400.0 * Scaled(toMillivolts, trigger[k])), -32768.0, 32767.0);
      s.Trigger.push_back(static_cast<int16_t>(counts));
    }
  }
  return s;
}

std::optional<double> FindStart(const std::vector<double>& pressure,
                                const std::string& pressureUnits,
                                const std::vector<double>& trigger, double from) {
  const long long n = static_cast<long long>(pressure.size());
  const UnitScale& toMmHg = ScaleOf(pressureUnits, kPressureUnits);
  auto fits = [&](long long first) {
    const long long from = first - kLeadIn, to = from + kStretchSamples;
    if (from < 0 || to > n || (!trigger.empty() && to > static_cast<long long>(trigger.size())))
      return false;
    if (FirstMissing(pressure, from, to) >= 0 || FirstMissing(trigger, from, to) >= 0) return false;
    // Pulsating throughout: every two seconds (a beat at 30 a minute) swing by 5 mmHg
    // between their 5th and 95th percentiles.
    for (long long w = from; w + 256 <= to; w += 256) {
      std::vector<double> values;
      for (long long k = w; k < w + 256; ++k) values.push_back(Scaled(toMmHg, pressure[k]));
      std::sort(values.begin(), values.end());
      if (values[values.size() - 1 - values.size() / 20] - values[values.size() / 20] < 5.0)
        return false;
    }
    return true;
  };
  // The earliest start that leaves room for the lead-in, then every whole second.
  long long first = kLeadIn;
  if (from * kRate >= static_cast<double>(n)) return std::nullopt;  // past the record
  if (from > 0 && std::isfinite(from))
    first = std::max<long long>(kLeadIn, static_cast<long long>(std::ceil(from * kRate)));
  for (; first + kStretchSamples - kLeadIn <= n; first = (first / 128 + 1) * 128)
    if (fits(first)) return static_cast<double>(first) / kRate;
  return std::nullopt;
}

}  // namespace formats
