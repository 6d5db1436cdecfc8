// Channel choice, resampling to 128 per second, and the stretch of counts.
#include "formats/stretch.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

#include "formats/text.h"
#include "support/result.h"

namespace formats {

namespace {

constexpr double kLowestRate = 50.0;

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

bool IsPressureUnit(const std::string& units) {
  const std::string u = Compact(units);
  return u == "mmhg" || u == "kpa";
}

bool IsMillivolt(const std::string& units) {
  const std::string u = Compact(units);
  return u == "mv" || u == "uv" || u == "µv" || u == "microv";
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

double TriggerMillivolts(const std::string& units, double v) {
  const std::string u = Compact(units);
  return u == "mv"                                   ? v
         : (u == "uv" || u == "µv" || u == "microv") ? v / 1000.0
         : u == "v"                                  ? v * 1000.0
                                                     : v;
}

// The guard of missing samples around a gap: the reach of the resampling filter, 42 of
// the slower sample periods of input and output.
double FilterReach(double rate) {
  return 42.0 / std::min(rate, kRate);
}

}  // namespace

ChannelChoice ChooseChannels(const Recording& r, const std::string& pressure,
                             const std::string& trigger) {
  ChannelChoice c;
  if (!pressure.empty()) {
    Result<int> found = FindSignal(r, pressure, "pressure");
    if (!found) {
      c.Refusal = found.Why();
      return c;
    }
    c.Pressure = found.Value();
  } else {
    for (size_t i = 0; i < r.Signals.size() && c.Pressure < 0; ++i)
      if (IsPressureUnit(r.Signals[i].Units) && NameIn(r.Signals[i].Name, kPressureNames))
        c.Pressure = static_cast<int>(i);
    if (c.Pressure < 0) {
      c.Refusal =
          "the record has no arterial pressure signal (units mmHg or kPa, a name such as ABP or "
          "ART); name one with --pressure";
      return c;
    }
  }
  if (Result<> usable = Usable(r.Signals[c.Pressure], "pressure"); !usable) {
    c.Refusal = usable.Why();
    return c;
  }
  // A pressure given without units (a CSV column) is taken as mmHg; one in other units
  // is no pressure this system can turn into counts.
  const std::string units = Compact(r.Signals[c.Pressure].Units);
  if (!units.empty() && units != "mmhg" && units != "kpa" && units != "pa") {
    c.Refusal = "the pressure signal " + r.Signals[c.Pressure].Name + " is in " +
                r.Signals[c.Pressure].Units + ", not in mmHg, kPa or Pa";
    return c;
  }
  if (!trigger.empty()) {
    Result<int> found = FindSignal(r, trigger, "trigger");
    if (!found) {
      c.Refusal = found.Why();
      return c;
    }
    c.Trigger = found.Value();
  } else {
    // The first ECG lead, usable or not: one that cannot be used is said, not passed
    // over for the next lead or for none.
    for (size_t i = 0; i < r.Signals.size() && c.Trigger < 0; ++i)
      if (static_cast<int>(i) != c.Pressure && IsMillivolt(r.Signals[i].Units) &&
          NameIn(r.Signals[i].Name, kEcgNames))
        c.Trigger = static_cast<int>(i);
  }
  if (c.Trigger >= 0) {
    if (c.Trigger == c.Pressure) {
      c.Refusal = "the pressure and the trigger are the same signal";
      return c;
    }
    c.Refusal = Usable(r.Signals[c.Trigger], "trigger").Why();
  }
  return c;
}

std::vector<double> ResampleSignal(const Signal& s) {
  const size_t n = s.Samples.size();
  if (n == 0 || !(s.Rate > 0)) return {};
  const double ratio = kRate / s.Rate;
  const size_t outCount = static_cast<size_t>(std::floor((n - 1) * ratio)) + 1;
  // The resampler gets the gaps bridged by holding the last sample; the bridged part
  // is then marked missing again, with the filter's reach around it.
  std::vector<float> in(n);
  double held = 0;
  for (size_t i = 0; i < n && !std::isfinite(held = s.Samples[i]); ++i) held = 0;
  if (!std::isfinite(held)) held = 0;
  for (size_t i = 0; i < n; ++i) {
    if (std::isfinite(s.Samples[i])) held = s.Samples[i];
    in[i] = static_cast<float>(held);
  }
  std::vector<float> out(outCount + 64, 0.0f);
  SRC_DATA data{};
  data.data_in = in.data();
  data.input_frames = static_cast<long>(n);
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size());
  data.end_of_input = 1;
  data.src_ratio = ratio;
  std::vector<double> result(outCount, std::nan(""));
  if (src_simple(&data, SRC_SINC_BEST_QUALITY, 1) != 0) return result;
  for (size_t k = 0; k < outCount && k < static_cast<size_t>(data.output_frames_gen); ++k)
    result[k] = out[k];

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

double PressureInMmHg(const std::string& units, double value) {
  const std::string u = Compact(units);
  if (u == "kpa") return value * 760.0 / 101.325;
  if (u == "pa") return value * 760.0 / 101325.0;
  return value;
}

Stretch CutStretch(const std::vector<double>& pressure, const std::string& pressureUnits,
                   const std::vector<double>& trigger, const std::string& triggerUnits,
                   double start, const Calibration& cal) {
  Stretch s;
  const long long first = std::llround(start * kRate);
  s.Start = static_cast<double>(first) / kRate;
  const long long from = first - kLeadIn;
  const long long to = from + kStretchSamples;  // one past the last
  if (from < 0) {
    s.Refusal = "the stretch would begin before the record: a start needs " +
                FormatNumber(kLeadIn / kRate) + " s of recording before it";
    return s;
  }
  const long long have = static_cast<long long>(pressure.size());
  if (to > have || (!trigger.empty() && to > static_cast<long long>(trigger.size()))) {
    s.Refusal = "the record ends before the stretch from " + FormatNumber(s.Start) + " s does";
    return s;
  }
  if (!(cal.Gain != 0 && std::isfinite(cal.Gain) && std::isfinite(cal.Zero))) {
    s.Refusal =
        "no usable calibration: give --zero and --gain, or set the Visit's CalibrationZero and "
        "CalibrationGain";
    return s;
  }
  auto gapAt = [&](long long k, const char* which) {
    s.Refusal = "the " + std::string(which) + " is missing at " +
                FormatNumber(static_cast<double>(k) / kRate) +
                " s, inside the stretch (a gap in the record, or the resampling filter's reach of "
                "one or of the record's end)";
    s.Pressure.clear();
    s.Trigger.clear();
  };
  for (long long k = from; k < to; ++k) {
    const double v = pressure[k];
    if (!std::isfinite(v)) {
      gapAt(k, "pressure");
      return s;
    }
    const double counts = std::nearbyint(cal.Zero + cal.Gain * PressureInMmHg(pressureUnits, v));
    if (counts < -32768 || counts > 32767) {
      s.Refusal = "a pressure of " + FormatNumber(PressureInMmHg(pressureUnits, v)) + " mmHg at " +
                  FormatNumber(static_cast<double>(k) / kRate) +
                  " s is outside the 16-bit counts of the calibration";
      s.Pressure.clear();
      return s;
    }
    s.Pressure.push_back(static_cast<int16_t>(counts));
  }
  if (!trigger.empty()) {
    for (long long k = from; k < to; ++k) {
      const double v = trigger[k];
      if (!std::isfinite(v)) {
        gapAt(k, "trigger");
        return s;
      }
      const double counts = std::clamp(
          std::nearbyint(2048.0 + 400.0 * TriggerMillivolts(triggerUnits, v)), -32768.0, 32767.0);
      s.Trigger.push_back(static_cast<int16_t>(counts));
    }
  }
  return s;
}

std::optional<double> FindStart(const std::vector<double>& pressure,
                                const std::string& pressureUnits,
                                const std::vector<double>& trigger, double from) {
  const long long n = static_cast<long long>(pressure.size());
  auto fits = [&](long long first) {
    const long long from = first - kLeadIn, to = from + kStretchSamples;
    if (from < 0 || to > n || (!trigger.empty() && to > static_cast<long long>(trigger.size())))
      return false;
    for (long long k = from; k < to; ++k)
      if (!std::isfinite(pressure[k]) || (!trigger.empty() && !std::isfinite(trigger[k])))
        return false;
    // Pulsating throughout: every two seconds (a beat at 30 a minute) swing by 5 mmHg
    // between their 5th and 95th percentiles.
    for (long long w = from; w + 256 <= to; w += 256) {
      std::vector<double> values;
      for (long long k = w; k < w + 256; ++k)
        values.push_back(PressureInMmHg(pressureUnits, pressure[k]));
      std::sort(values.begin(), values.end());
      if (values[values.size() - 1 - values.size() / 20] - values[values.size() / 20] < 5.0)
        return false;
    }
    return true;
  };
  // The earliest start that leaves room for the lead-in, then every whole second.
  long long first = kLeadIn;
  if (from > 0 && std::isfinite(from))
    first = std::max<long long>(kLeadIn, static_cast<long long>(std::ceil(from * kRate)));
  for (; first + kStretchSamples - kLeadIn <= n; first = (first / 128 + 1) * 128)
    if (fits(first)) return static_cast<double>(first) / kRate;
  return std::nullopt;
}

}  // namespace formats
