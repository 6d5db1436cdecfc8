// Channel choice, resampling to 128 per second, and the stretch of counts.
#include "formats/stretch.h"

#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <optional>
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
support::Result<int> FindSignal(const Recording& r, const std::string& wanted, const char* role) {
  if (const std::optional<long long> n = ParseInteger(wanted)) {
    if (*n >= 1 && *n <= static_cast<long long>(r.Signals.size())) return static_cast<int>(*n - 1);
    return support::Refused{"there is no signal number " + wanted + " for the " + role +
                            " (the record has " + std::to_string(r.Signals.size()) + ")"};
  }
  for (size_t i = 0; i < r.Signals.size(); ++i)
    if (Lower(Trim(r.Signals[i].Name)) == Lower(Trim(wanted))) return static_cast<int>(i);
  return support::Refused{"there is no signal named \"" + wanted + "\" for the " + role};
}

support::Result<> Usable(const Signal& s, const char* role) {
  if (!s.Refusal.empty())
    return support::Refused{"the " + std::string(role) + " signal " + s.Name +
                            " cannot be used: " + s.Refusal};
  if (s.Rate < kLowestRate)
    return support::Refused{"the " + std::string(role) + " signal " + s.Name + " runs at " +
                            FormatNumber(s.Rate) + " Hz, below the 50 Hz a pulse needs"};
  return {};
}

// The samples a signal has at 128 a second (as a real number: it may be past counting).
double ResampledLength(const Signal& s) {
  const uint64_t length = std::max<uint64_t>(s.Length, s.Samples.size());
  if (length == 0 || !(s.Rate > 0)) return 0;
  return std::floor(static_cast<double>(length - 1) * (kRate / s.Rate)) + 1;
}

// The first sample in [from, to) of `signal` that is missing (NaN or beyond its ends)
// and not in an absent stretch, or -1; no signal (no trigger) misses none.
long long FirstMissing(const GridSignal& signal, long long from, long long to) {
  if (signal.Length == 0) return -1;
  for (long long k = from; k < to; ++k)
    if (k < 0 || k >= signal.Length || (!std::isfinite(signal.At(k)) && !signal.AbsentAt(k)))
      return k;
  return -1;
}

// A stretch of `count` from grid sample `from` lies within the samples held.
bool HeldStretch(const GridSignal& s, long long from, long long count) {
  return s.Length == 0 ||
         s.Held(std::max<long long>(from, 0), std::min<long long>(from + count, s.Length));
}

}  // namespace

support::Result<ChannelChoice> ChooseChannels(const Recording& r, const std::string& pressure,
                                              const std::string& trigger) {
  ChannelChoice c;
  if (!pressure.empty()) {
    support::Result<int> found = FindSignal(r, pressure, "pressure");
    if (!found) return support::Refused{found.Why()};
    c.Pressure = found.Value();
  } else {
    for (size_t i = 0; i < r.Signals.size() && c.Pressure < 0; ++i)
      if (PickedByRule(r.Signals[i].Units, kPressureUnits) &&
          NameIn(r.Signals[i].Name, kPressureNames))
        c.Pressure = static_cast<int>(i);
    if (c.Pressure < 0)
      return support::Refused{
          "the record has no arterial pressure signal (units mmHg or kPa, a name such as ABP or "
          "ART); name one with --pressure"};
  }
  const Signal& p = r.Signals[c.Pressure];
  if (support::Result<> usable = Usable(p, "pressure"); !usable)
    return support::Refused{usable.Why()};
  // A pressure given without units (a CSV column) is taken as mmHg; one in other units
  // is no pressure this system can turn into counts.
  if (!Compact(p.Units).empty() && !FindUnits(p.Units, kPressureUnits))
    return support::Refused{"the pressure signal " + p.Name + " is in " + p.Units +
                            ", not in mmHg, kPa or Pa"};
  if (!trigger.empty()) {
    support::Result<int> found = FindSignal(r, trigger, "trigger");
    if (!found) return support::Refused{found.Why()};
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
    if (c.Trigger == c.Pressure)
      return support::Refused{"the pressure and the trigger are the same signal"};
    if (support::Result<> usable = Usable(r.Signals[c.Trigger], "trigger"); !usable)
      return support::Refused{usable.Why()};
  }
  return c;
}

support::Result<> PairFits(const Recording& r, const ChannelChoice& c) {
  // At 128 a second the two are held again, in memory, as a record is (a signal slower
  // than 128 a second grows).
  const double resampled = ResampledLength(r.Signals[c.Pressure]) +
                           (c.Trigger >= 0 ? ResampledLength(r.Signals[c.Trigger]) : 0);
  if (resampled > static_cast<double>(kMostRecordSamples))
    return support::Refused{"the pressure and trigger would hold " + FormatNumber(resampled) +
                            " samples at 128 a second, more than the " +
                            std::to_string(kMostRecordSamples) + " a record may hold"};
  return {};
}

namespace {

// libsoxr at its very high quality (linear phase, 28 bits, its double-precision
// engine), on one thread (a scan runs its own workers): output k lies k / 128 s after
// in[0].
std::vector<float> SoxrBlock(const std::vector<double>& in, double rate, size_t count) {
  // Room for every output the input makes: given less, a one-shot conversion stops short
  // of even the room it was given.
  const size_t all =
      static_cast<size_t>(std::floor(static_cast<double>(in.size() - 1) * (kRate / rate))) + 64;
  std::vector<double> out(all, 0.0);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  size_t used = 0, made = 0;
  if (soxr_oneshot(rate, kRate, 1, in.data(), in.size(), &used, out.data(), out.size(), &made,
                   &io, &quality, &runtime) != nullptr)
    return {};
  return std::vector<float>(out.begin(),
                            out.begin() + static_cast<std::ptrdiff_t>(std::min(made, count)));
}

// libsamplerate's best sinc, which may begin at any phase of the grid: the converter's
// first output lies at its first input sample, each next one a period of the ratio
// later. Off the grid's phase 0, the block is fed from one sample before its first (a
// copy of it), and the ratio stepped for the first step alone so that the second output
// lies `phase` periods after in[0]: that one is output 0 here, the first is dropped. The
// copy reaches only outputs within the resampler's reach of the start.
std::vector<float> SincBlock(const std::vector<double>& samples, double rate, double phase,
                             size_t count) {
  const double ratio = kRate / rate;
  std::vector<float> in;
  in.reserve(samples.size() + 1);
  if (phase > 0) in.push_back(static_cast<float>(samples[0]));
  for (double v : samples) in.push_back(static_cast<float>(v));
  std::vector<float> out(count);
  size_t got = 0;
  int error = 0;
  SRC_STATE* state = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
  if (state == nullptr) return {};
  size_t used = 0;
  if (phase > 0) {
    const double step = 1.0 / (1.0 + phase * rate / kRate);
    float dropped = 0;
    SRC_DATA first{};
    first.data_in = in.data();
    first.input_frames = static_cast<long>(in.size());
    first.data_out = &dropped;
    first.output_frames = 1;
    first.src_ratio = step;
    first.end_of_input = 1;
    if (src_set_ratio(state, step) != 0 || src_process(state, &first) != 0 ||
        src_set_ratio(state, ratio) != 0) {
      src_delete(state);
      return {};
    }
    used = static_cast<size_t>(first.input_frames_used);
  }
  for (;;) {
    SRC_DATA data{};
    data.data_in = in.data() + used;
    data.input_frames = static_cast<long>(in.size() - used);
    data.data_out = out.data() + got;
    data.output_frames = static_cast<long>(count - got);
    data.src_ratio = ratio;
    data.end_of_input = 1;
    if (src_process(state, &data) != 0) break;
    used += static_cast<size_t>(data.input_frames_used);
    got += static_cast<size_t>(data.output_frames_gen);
    if (data.output_frames_gen == 0 || got == count) break;
  }
  src_delete(state);
  out.resize(got);
  return out;
}

}  // namespace

std::vector<float> ResampleBlock(const std::vector<double>& in, double rate, double phase,
                                 size_t count) {
  if (in.empty() || count == 0 || !(rate > 0)) return {};
  if (phase == 0 && GridAligns(rate)) return SoxrBlock(in, rate, count);
  return SincBlock(in, rate, phase, count);
}

double ResamplerReach(double rate) {
  // Both filters span under 147 of the slower periods either side (soxr's very high
  // quality falls below 1e-15 of an impulse within 146 as measured from 50 to 2000 Hz,
  // beyond that only its Fourier stages' rounding; the best sinc spans 143); a few more
  // for the interpolation.
  return 150.0 / std::min(rate, kRate);
}

// Past 42 periods a step in the input (a gap bridged by the held sample) rings by about
// a thousandth of its size (by up to twice that through the best sinc), and by under a
// third of that from 60 periods on.
double BlankReach(double rate) {
  return 42.0 / std::min(rate, kRate);
}

support::Result<Channels> ResampleChannels(const Recording& r, const std::string& pressure,
                                           const std::string& trigger) {
  support::Result<ChannelChoice> choice = ChooseChannels(r, pressure, trigger);
  if (!choice) return support::Refused{choice.Why()};
  return ResampleChannels(r, choice.Value());
}

support::Result<Channels> ResampleChannels(const Recording& r, const ChannelChoice& choice) {
  if (support::Result<> fits = PairFits(r, choice); !fits) return fits.Refusal();
  Channels c;
  c.Choice = choice;
  c.Pressure = ResampleSignal(r.Signals[c.Choice.Pressure]);
  if (c.Choice.Trigger >= 0) c.Trigger = ResampleSignal(r.Signals[c.Choice.Trigger]);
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

int64_t StretchFirstSample(double start) {
  if (!(std::fabs(start * kRate) < kFarSamples)) return start > 0 ? INT64_MAX / 2 : INT64_MIN / 2;
  return std::llround(start * kRate) - kLeadIn;
}

support::Result<> StretchWhole(const GridSignal& pressure, const GridSignal& trigger,
                               double start) {
  if (!(std::fabs(start * kRate) < kFarSamples))
    return support::Refused{"the stretch from " + FormatNumber(start) +
                            " s lies beyond the record"};
  const long long from = std::llround(start * kRate) - kLeadIn;
  for (const auto& [signal, which] :
       {std::pair{&pressure, "pressure"}, std::pair{&trigger, "trigger"}})
    if (const long long k = FirstMissing(*signal, from, from + kStretchSamples); k >= 0)
      return support::Refused{"the " + std::string(which) + " is missing at " +
                                  FormatNumber(static_cast<double>(k) / kRate) +
                                  " s, inside the stretch (a gap in the record, or the resampling "
                                  "filter's reach of one or of the record's end)",
                              0, kStretchGap};
  return {};
}

const GridRange* StretchAbsent(const GridSignal& pressure, const GridSignal& trigger,
                               double start) {
  if (!(std::fabs(start * kRate) < kFarSamples)) return nullptr;
  const long long from = std::llround(start * kRate) - kLeadIn;
  for (const GridSignal* s : {&pressure, &trigger})
    for (const GridRange& a : s->Absent)
      if (a.From < from + kStretchSamples && a.To > from) return &a;
  return nullptr;
}

support::Result<Stretch> CutStretch(const GridSignal& pressure, const GridSignal& trigger,
                                    double start, const Calibration& cal) {
  Stretch s;
  s.Start = StretchStart(start);
  // Far outside any record (or no number): refused before the sample counts are formed,
  // which would not fit their integers.
  if (!(start * kRate < kFarSamples))
    return support::Refused{"the record ends before the stretch from " + FormatNumber(s.Start) +
                            " s does"};
  if (!(start * kRate > -kFarSamples))
    return support::Refused{"the stretch would begin before the record: a start needs " +
                            FormatNumber(kLeadIn / kRate) + " s of recording before it"};
  const long long first = std::llround(start * kRate);
  const long long from = first - kLeadIn;
  const long long to = from + kStretchSamples;  // one past the last
  if (from < 0)
    return support::Refused{"the stretch would begin before the record: a start needs " +
                            FormatNumber(kLeadIn / kRate) + " s of recording before it"};
  if (to > pressure.Length || (trigger.Length > 0 && to > trigger.Length))
    return support::Refused{"the record ends before the stretch from " + FormatNumber(s.Start) +
                            " s does"};
  if (!(cal.Gain != 0 && std::isfinite(cal.Gain) && std::isfinite(cal.Zero)))
    return support::Refused{
        "no usable calibration: give --zero and --gain, or set the Visit's CalibrationZero and "
        "CalibrationGain"};
  if (!HeldStretch(pressure, from, kStretchSamples) || !HeldStretch(trigger, from, kStretchSamples))
    return support::Refused{"the samples of the stretch from " + FormatNumber(s.Start) +
                            " s were not read"};
  if (support::Result<> whole = StretchWhole(pressure, trigger, start); !whole)
    return whole.Refusal();
  if (const GridRange* absent = StretchAbsent(pressure, trigger, start))
    return support::Refused{"the stretch from " + FormatNumber(s.Start) + " s needs the segment " +
                                absent->Why + ", whose files are not here",
                            0, kStretchAbsent};
  const UnitScale& toMmHg = ScaleOf(pressure.Units, kPressureUnits);
  const UnitScale& toMillivolts = ScaleOf(trigger.Units, kTriggerUnits);
  s.Pressure.reserve(kStretchSamples);
  for (long long k = from; k < to; ++k) {
    const double mmHg = Scaled(toMmHg, pressure.At(k));
    const double counts = std::nearbyint(cal.Zero + cal.Gain * mmHg);
    if (counts < -32768 || counts > 32767)
      return support::Refused{"a pressure of " + FormatNumber(mmHg) + " mmHg at " +
                              FormatNumber(static_cast<double>(k) / kRate) +
                              " s is outside the 16-bit counts of the calibration"};
    s.Pressure.push_back(static_cast<int16_t>(counts));
  }
  if (trigger.Length > 0) {
    s.Trigger.reserve(kStretchSamples);
    for (long long k = from; k < to; ++k) {
      const double counts = std::clamp(
          std::nearbyint(2048.0 + 400.0 * Scaled(toMillivolts, trigger.At(k))), -32768.0, 32767.0);
      s.Trigger.push_back(static_cast<int16_t>(counts));
    }
  }
  return s;
}

std::optional<double> FindStart(const GridSignal& pressure, const GridSignal& trigger, double from,
                                double* next) {
  const long long n = pressure.Length;
  const UnitScale& toMmHg = ScaleOf(pressure.Units, kPressureUnits);
  const long long held = pressure.First + static_cast<long long>(pressure.Samples.size());
  const long long heldTrigger =
      trigger.Length > 0 ? trigger.First + static_cast<long long>(trigger.Samples.size()) : held;
  auto fits = [&](long long first) {
    const long long from = first - kLeadIn, to = from + kStretchSamples;
    if (from < 0 || to > n || (trigger.Length > 0 && to > trigger.Length)) return false;
    if (FirstMissing(pressure, from, to) >= 0 || FirstMissing(trigger, from, to) >= 0) return false;
    for (long long k = from; k < to; ++k)
      if (!std::isfinite(pressure.At(k)) || (trigger.Length > 0 && !std::isfinite(trigger.At(k))))
        return false;  // an absent stretch holds no pulse to find
    // Pulsating throughout: every two seconds (a beat at 30 a minute) swing by 5 mmHg
    // between their 5th and 95th percentiles.
    for (long long w = from; w + 256 <= to; w += 256) {
      std::vector<double> values;
      for (long long k = w; k < w + 256; ++k) values.push_back(Scaled(toMmHg, pressure.At(k)));
      std::sort(values.begin(), values.end());
      if (values[values.size() - 1 - values.size() / 20] - values[values.size() / 20] < 5.0)
        return false;
    }
    return true;
  };
  if (next) *next = -1;
  // The earliest start that leaves room for the lead-in, then every whole second.
  long long first = kLeadIn;
  if (from * kRate >= static_cast<double>(n)) return std::nullopt;  // past the record
  if (from > 0 && std::isfinite(from))
    first = std::max<long long>(kLeadIn, static_cast<long long>(std::ceil(from * kRate)));
  for (; first + kStretchSamples - kLeadIn <= n; first = (first / 128 + 1) * 128) {
    const long long to = first - kLeadIn + kStretchSamples;
    if (first - kLeadIn < pressure.First || to > held || to > heldTrigger ||
        (trigger.Length > 0 && first - kLeadIn < trigger.First)) {
      if (next) *next = static_cast<double>(first) / kRate;
      return std::nullopt;
    }
    if (fits(first)) return static_cast<double>(first) / kRate;
  }
  return std::nullopt;
}

}  // namespace formats
