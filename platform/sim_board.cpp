// The simulated A/D board and its signal model.
//
// The pressure is a radial pulse built beat by beat: a fast upstroke into an early
// shoulder (the percussion wave), a late systolic peak (the reflected wave), the
// dicrotic notch at the end of ejection with the small dicrotic wave after it, and an
// exponential diastolic decay to the foot of the next beat. The timings follow the beat
// period (shorter ejection at faster rates); beat length and pressures vary slightly
// from beat to beat and with respiration. The ECG on the next channel has a P wave, a
// sharp QRS about 170 ms ahead of each upstroke (the transit time to the wrist) and a
// T wave. Everything is drawn from one seeded generator, so a run is reproducible.
#include "platform/sim_board.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "platform/calibrator.h"

namespace platform {

namespace {

struct SimModelRow {
  const char* Name;
  uint8_t Code;
  uint8_t Channels;               // the larger of single-ended and differential
  std::array<uint16_t, 4> Gains;  // 0 where the model has no such gain
};

// The board models, by identification code (high nibble; the low nibble is the
// revision, which the driver ignores).
constexpr std::array<SimModelRow, 7> kModels = {{
    {"DT2801", 0x02, 16, {1, 2, 4, 8}},
    {"DT2805", 0x12, 8, {1, 10, 100, 500}},
    {"DT2808", 0x22, 16, {1, 0, 0, 0}},
    {"DT2801-A", 0x52, 16, {1, 2, 4, 8}},
    {"DT2801/5716", 0x82, 8, {1, 2, 4, 8}},
    {"DT2805/5716", 0x92, 8, {1, 10, 100, 500}},
    {"DT2818", 0xA2, 4, {1, 0, 0, 0}},
}};

constexpr uint16_t kErrorCommandOverwrite = 1u << 1;
constexpr uint16_t kErrorClockSet = 1u << 2;
constexpr uint16_t kErrorChannel = 1u << 8;
constexpr uint16_t kErrorGain = 1u << 9;
constexpr uint16_t kErrorDataForCommand = 1u << 13;

constexpr double kTransitTime = 0.17;   // R wave to the foot of the radial pulse, s
constexpr double kLead = 0.03;          // a beat's window opens this long before its foot
constexpr double kRespiration = 0.25;   // breaths a second
constexpr double kPi = std::numbers::pi;

// The command still waiting for its two data bytes; None means the next write must go to the
// command port.
enum class Pending { None, SetClock, Convert };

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

struct Board {
  SimSettings Settings;
  const SimModelRow* Model = &kModels[3];
  uint16_t Errors = 0;
  std::array<uint8_t, 2> Queue{};
  int QueueLength = 0;
  int QueueNext = 0;
  uint8_t LastData = 0;
  Pending Command = Pending::None;
  std::array<uint8_t, 2> Params{};
  int ParamCount = 0;
  bool Hung = false;
  bool ResetSeen = false;
  long Conversions = 0;
  Generator Noise;
  Generator Beats;
  std::array<Beat, 3> Window;  // previous, current and next beat
};

Board board;
double emulatedClock = 0;
double CountingClock() { return emulatedClock; }
SimTimeSource timeSource = CountingClock;

double Gauss(double t, double mu, double sigma) {
  const double z = (t - mu) / sigma;
  return std::exp(-0.5 * z * z);
}

// The pulse shape of one beat, u seconds after its foot, before scaling to the beat's
// pressures: the waves of ejection and reflection on top of the runoff that decays
// through diastole and reaches 0 at the next window.
double Shape(const Beat& b, double u) {
  const double e = b.Scale;
  const double end = b.Period - kLead;
  double s = 0.42 * Gauss(u, 0.076 * e, 0.024 * e)    // upstroke and early shoulder
             + 0.66 * Gauss(u, 0.180 * e, 0.064 * e)  // late systolic peak
             + 0.14 * Gauss(u, 0.380 * e, 0.028 * e); // dicrotic wave
  if (u > 0 && u < end) {
    const double tau = 0.55 * e;
    const double rise = 1.0 - std::exp(-u / (0.055 * e));
    const double tail = std::exp(-end / tau);
    s += 0.58 * rise * (std::exp(-u / tau) - tail) / (1.0 - tail);
  }
  return s;
}

void FinishBeat(Beat& b) {
  b.Scale = std::clamp(std::sqrt(b.Period / 0.8333), 0.6, 1.25);
  double top = 0;
  for (int i = 0; i <= 400; ++i) {
    const double u = -kLead + (b.Period) * i / 400.0;
    top = std::max(top, Shape(b, u));
  }
  b.ShapeMax = top > 0 ? top : 1;
}

Beat NextBeat(const Beat& previous) {
  const SimSettings& s = board.Settings;
  Beat b;
  b.Foot = previous.Foot + previous.Period;
  const double phase = 2.0 * kPi * kRespiration * b.Foot;
  const double basePeriod = 60.0 / s.HeartRate;
  // Sinus arrhythmia: the heart beats faster while breathing in.
  b.Period = basePeriod * (1.0 - 0.03 * std::sin(phase)) * (1.0 + 0.008 * board.Beats.Normal());
  const double pulse = s.Systolic - s.Diastolic;
  b.Systolic = s.Systolic + 0.035 * pulse * std::sin(phase + 1.0) + 0.6 * board.Beats.Normal();
  b.Diastolic = s.Diastolic + 0.02 * pulse * std::sin(phase + 1.0) + 0.3 * board.Beats.Normal();
  if (b.Systolic < b.Diastolic + 5) b.Systolic = b.Diastolic + 5;
  FinishBeat(b);
  return b;
}

void StartBeats() {
  board.Beats.State = board.Settings.Seed * 0x2545F4914F6CDD1Dull + 7;
  Beat first;
  first.Period = 60.0 / board.Settings.HeartRate;
  first.Foot = 0.35 - first.Period;  // the first full beat's foot at 0.35 s
  first.Systolic = board.Settings.Systolic;
  first.Diastolic = board.Settings.Diastolic;
  FinishBeat(first);
  board.Window[0] = first;
  board.Window[1] = NextBeat(first);
  board.Window[2] = NextBeat(board.Window[1]);
}

// Moves the window of beats forward until the current one holds t.
void Advance(double t) {
  while (t >= board.Window[2].Foot - kLead) {
    board.Window[0] = board.Window[1];
    board.Window[1] = board.Window[2];
    board.Window[2] = NextBeat(board.Window[1]);
  }
}

const Beat& BeatAt(double t) {
  return t >= board.Window[1].Foot - kLead ? board.Window[1] : board.Window[0];
}

double EcgOfBeat(const Beat& b, double t) {
  const double r = b.Foot - kTransitTime;
  const double e = b.Scale;
  return 70.0 * Gauss(t, r - 0.16, 0.022)      // P wave
         - 70.0 * Gauss(t, r - 0.028, 0.008)   // Q
         + 1150.0 * Gauss(t, r, 0.0095)        // R
         - 260.0 * Gauss(t, r + 0.027, 0.009)  // S
         + 210.0 * Gauss(t, r + 0.26 * e, 0.045 * e);  // T wave
}

uint16_t Counts(double value) {
  const double c = std::round(value);
  return static_cast<uint16_t>(std::clamp(c, 0.0, 4095.0));
}

uint16_t Convert(int channel) {
  const SimSettings& s = board.Settings;
  const double t = timeSource();
  const double noise = s.Noise * board.Noise.Normal();
  if (channel == s.Channel) {
    // The calibrator holds the tonometer at a steady pressure while it is set.
    const CalibratorInput calibrator = GetCalibratorInput();
    const double mmHg = calibrator == CalibratorInput::Zero      ? 0.0
                        : calibrator == CalibratorInput::Hundred ? 100.0
                                                                 : SimPressure(t);
    return Counts(s.Zero + s.Gain * mmHg + noise);
  }
  if (channel == s.Channel + 1) return Counts(2048.0 + SimEcg(t) + noise);
  return Counts(2048.0 + noise);
}

// Replaces the queue, so bytes not yet read from an earlier result are lost.
void Deliver(uint8_t low, uint8_t high) {
  board.Queue = {low, high};
  board.QueueLength = 2;
  board.QueueNext = 0;
}

bool Silent() { return board.Settings.Fault == SimFault::Absent || board.Hung; }

// Accepts the text only when all of it is one finite number: "12x" leaves a rest, and "inf" or
// "nan", which strtod takes, fail the last test. `value` may be written even on refusal.
bool ParseNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && end && *end == '\0' && std::isfinite(value);
}

}  // namespace

int SimModelCode(const std::string& model) {
  for (const auto& row : kModels)
    if (model == row.Name) return row.Code;
  return -1;
}

bool ParseSimSettings(const std::string& text, SimSettings& settings, std::string& reason) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) {
      if (comma >= text.size()) break;
      continue;
    }
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    double number = 0;
    auto need = [&](double low, double high) {
      if (!ParseNumber(value, number) || number < low || number > high) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", low, high);
        reason = key + "=" + value + " is not a number from " + range;
        return false;
      }
      return true;
    };
    // A whole number in range, else `what` after the item as the reason.
    auto needWhole = [&](double low, double high, const char* what) {
      if (ParseNumber(value, number) && number >= low && number <= high &&
          number == std::floor(number))
        return true;
      reason = key + "=" + value + what;
      return false;
    };
    if (key == "model") {
      if (SimModelCode(value) < 0) {
        reason = "model=" + value + " is no board model";
        return false;
      }
      settings.Model = value;
    } else if (key == "ch") {
      if (!needWhole(0, 254, " is not a channel number from 0 to 254")) return false;
      settings.Channel = static_cast<int>(number);
    } else if (key == "hr") {
      if (!need(20, 250)) return false;
      settings.HeartRate = number;
    } else if (key == "sbp") {
      if (!need(0, 300)) return false;
      settings.Systolic = number;
    } else if (key == "dbp") {
      if (!need(0, 300)) return false;
      settings.Diastolic = number;
    } else if (key == "zero") {
      if (!need(-100000, 100000)) return false;
      settings.Zero = number;
    } else if (key == "gain") {
      if (!need(-1000, 1000)) return false;
      settings.Gain = number;
    } else if (key == "noise") {
      if (!need(0, 1000)) return false;
      settings.Noise = number;
    } else if (key == "seed") {
      if (!needWhole(0, 4294967295.0, " is not a whole number")) return false;
      settings.Seed = static_cast<uint32_t>(number);
    } else if (key == "fault") {
      if (value == "absent") {
        settings.Fault = SimFault::Absent;
      } else if (value == "hang") {
        settings.Fault = SimFault::Hang;
      } else if (value.rfind("hang-after=", 0) == 0 || value.rfind("hang-after:", 0) == 0) {
        double n = 0;
        if (!ParseNumber(value.substr(11), n) || n < 0 || n != std::floor(n) || n > 1e12) {
          reason = "fault=" + value + " needs a whole number of conversions";
          return false;
        }
        settings.Fault = SimFault::HangAfter;
        settings.HangAfter = static_cast<long>(n);
      } else if (value == "none") {
        settings.Fault = SimFault::None;
      } else {
        reason = "fault=" + value + " is none of absent, hang, hang-after=N";
        return false;
      }
    } else {
      reason = "unknown setting " + item;
      return false;
    }
    if (comma >= text.size()) break;
  }
  if (settings.Systolic <= settings.Diastolic) {
    reason = "sbp must be above dbp";
    return false;
  }
  return true;
}

void SimReset(const SimSettings& settings) {
  board = Board{};
  board.Settings = settings;
  for (const auto& row : kModels)
    if (settings.Model == row.Name) board.Model = &row;
  board.Noise.State = settings.Seed * 0x9E3779B97F4A7C15ull + 1;
  emulatedClock = 0;
  StartBeats();
}

const SimSettings& SimCurrentSettings() { return board.Settings; }

void SimSetTimeSource(SimTimeSource source) { timeSource = source ? source : CountingClock; }

long SimConversions() { return board.Conversions; }

// A waiting byte hides the ready bit, and so does a command short of its data. After a reset the
// status is 0x01, and 0x04 once the code has been read; a conversion refused for its channel gives
// 0x81, then 0x84 after both bytes.
uint8_t SimReadStatus() {
  if (board.Settings.Fault == SimFault::Absent) return 0xFF;
  if (board.Hung) return 0x00;
  uint8_t status = 0;
  if (board.QueueNext < board.QueueLength)
    status |= 0x01;
  else if (board.Command == Pending::None)
    status |= 0x04;
  if (board.Errors != 0) status |= 0x80;
  return status;
}

uint8_t SimReadData() {
  if (board.Settings.Fault == SimFault::Absent) return 0xFF;
  if (!board.Hung && board.QueueNext < board.QueueLength)
    board.LastData = board.Queue[board.QueueNext++];
  return board.LastData;
}

void SimWriteCommand(uint8_t value) {
  if (Silent()) return;
  if (board.Settings.Fault == SimFault::HangAfter && board.Conversions >= board.Settings.HangAfter &&
      value != 0x0F) {
    board.Hung = true;
    return;
  }
  if (board.Command != Pending::None && value != 0x0F) board.Errors |= kErrorCommandOverwrite;
  board.Command = Pending::None;
  board.ParamCount = 0;
  switch (value) {
    case 0x0F:  // stop: whatever was going on ends; a stale byte stays in the data port
      board.QueueLength = board.QueueNext = 0;
      break;
    case 0x00:  // reset: the errors go, the identification code comes
      board.Errors = 0;
      if (board.Settings.Fault == SimFault::Hang && !board.ResetSeen) {
        board.ResetSeen = true;
        board.Hung = true;
        return;
      }
      board.ResetSeen = true;
      board.Queue[0] = board.Model->Code;
      board.QueueLength = 1;
      board.QueueNext = 0;
      break;
    case 0x01:  // error register, low byte first; it stays set for the status bit
      Deliver(static_cast<uint8_t>(board.Errors & 0xFF), static_cast<uint8_t>(board.Errors >> 8));
      break;
    case 0x03:
      board.Errors = 0;
      board.QueueLength = board.QueueNext = 0;
      board.Command = Pending::SetClock;
      break;
    case 0x0C:
      board.Errors = 0;
      board.QueueLength = board.QueueNext = 0;
      board.Command = Pending::Convert;
      break;
    default:  // a command this board does not know is taken and does nothing
      break;
  }
}

void SimWriteData(uint8_t value) {
  if (Silent()) return;
  if (board.Command == Pending::None) {
    board.Errors |= kErrorDataForCommand;
    return;
  }
  board.Params[board.ParamCount++] = value;
  if (board.ParamCount < 2) return;
  const Pending command = board.Command;
  board.Command = Pending::None;
  board.ParamCount = 0;
  if (command == Pending::SetClock) {
    const int period = board.Params[0] + 256 * board.Params[1];
    if (period < 2) board.Errors |= kErrorClockSet;
    return;
  }
  const uint8_t gain = board.Params[0];
  const uint8_t channel = board.Params[1];
  if (gain > 3 || board.Model->Gains[gain] == 0) board.Errors |= kErrorGain;
  if (channel >= board.Model->Channels) board.Errors |= kErrorChannel;
  const uint16_t result = board.Errors != 0 ? 0 : Convert(channel);
  ++board.Conversions;
  Deliver(static_cast<uint8_t>(result & 0xFF), static_cast<uint8_t>(result >> 8));
}

double SimPressure(double t) {
  Advance(t);
  const Beat& b = BeatAt(t);
  const Beat& next = &b == &board.Window[1] ? board.Window[2] : board.Window[1];
  const double u = t - b.Foot;
  const double along = std::clamp((u + kLead) / b.Period, 0.0, 1.0);
  const double floor = b.Diastolic + (next.Diastolic - b.Diastolic) * along;
  return floor + (b.Systolic - b.Diastolic) * Shape(b, u) / b.ShapeMax;
}

double SimEcg(double t) {
  Advance(t);
  const double wander = 25.0 * std::sin(2.0 * kPi * kRespiration * t);
  return wander + EcgOfBeat(board.Window[0], t) + EcgOfBeat(board.Window[1], t) +
         EcgOfBeat(board.Window[2], t);
}

}  // namespace platform
