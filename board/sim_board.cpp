// The simulated A/D board: the command protocol of a DT2801-series board at the data
// and command ports, converting the signal model of sim_signal.cpp. Its models are the
// driver's own table (board/board_models.h).
#include "board/sim_board.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "board/board_models.h"
#include "board/sim_signal.h"

namespace board {

namespace {

using board::BoardModels;
using board::kBoardModelCount;

// The register is read as two bytes, so bits 8 and up arrive in the second: a gain error alone,
// 0x0200, reads as 0x00 and then 0x02.
constexpr uint16_t kErrorCommandOverwrite = 1u << 1;
constexpr uint16_t kErrorClockSet = 1u << 2;
constexpr uint16_t kErrorChannel = 1u << 8;
constexpr uint16_t kErrorGain = 1u << 9;
constexpr uint16_t kErrorDataForCommand = 1u << 13;

// Every model answers with revision 2 in the low nibble of its identification code (the
// driver looks only at the high one).
constexpr uint8_t kRevision = 0x02;
constexpr int kDefaultModel = 3;  // DT2801-A

enum class Pending { None, SetClock, Convert };

// The whole state of the one simulated board. Bytes from QueueNext up to QueueLength are still to
// be read; Params fills while Command is not None.
struct Board {
  SimSettings Settings;
  int Model = kDefaultModel;  // row of the board table
  uint16_t Errors = 0;
  std::array<uint8_t, 2> Queue{};
  int QueueLength = 0;
  int QueueNext = 0;
  // Kept apart from Queue so that a read with nothing waiting repeats the last byte.
  uint8_t LastData = 0;
  Pending Command = Pending::None;
  std::array<uint8_t, 2> Params{};
  int ParamCount = 0;
  // Once set, only SimReset clears it, since a hung board ignores even the reset command.
  bool Hung = false;
  bool ResetSeen = false;
  long Conversions = 0;
};

Board board;
double emulatedClock = 0;
double CountingClock() {
  return emulatedClock;
}
SimTimeSource timeSource = CountingClock;

// Replaces whatever was still unread, and the low byte is read first.
void Deliver(uint8_t low, uint8_t high) {
  board.Queue = {low, high};
  board.QueueLength = 2;
  board.QueueNext = 0;
}

// Both write functions drop their byte when this holds. The reads tell the two cases apart: an
// absent board gives status 0xFF, a hung one 0x00.
bool Silent() {
  return board.Settings.Fault == SimFault::Absent || board.Hung;
}

// The finite number the whole text writes, or nothing.
std::optional<double> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Each test catches something different: errno a value out of range such as 1e999, the end
  // pointer trailing text as in "72x", and isfinite the words "inf" and "nan", which strtod
  // accepts.
  if (errno != 0 || !end || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

int ModelRow(const std::string& model) {
  for (int row = 0; row < kBoardModelCount; ++row)
    if (model == BoardModels[row].Name) return row;
  return -1;
}

// The channels of a model: the larger of its single-ended and differential ones.
int ModelChannels(int row) {
  // DT2801 has 16 and 8, so channels 0 to 15 pass; DT2805 has 0 and 8, so 0 to 7 pass.
  return std::max<int>(BoardModels[row].SingleEnded, BoardModels[row].Differential);
}

}  // namespace

// For DT2801-A the result is 0x50 | 0x02 = 0x52. ParseSimSettings uses the -1 to refuse an unknown
// name.
int SimModelCode(const std::string& model) {
  const int row = ModelRow(model);
  return row < 0 ? -1 : board::BoardModelCodes[row] | kRevision;
}

// Works through the items from left to right over the defaults, so a repeated key takes its last
// value. The first bad item ends the parse with its reason.
support::Result<SimSettings> ParseSimSettings(const std::string& text) {
  SimSettings settings;
  size_t pos = 0;
  // The bound includes text.size() so that an empty text or a trailing comma still makes one pass,
  // finds an empty item and breaks.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) {
      if (comma >= text.size()) break;
      continue;
    }
    // Only the first '=' splits, so "fault=hang-after=5" keeps "hang-after=5" as its value. An
    // item without '=' becomes a key with an empty value.
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    double number = 0;
    // Both bounds are included. On success the value is left in `number` for the caller to store.
    auto need = [&](double low, double high) -> support::Result<> {
      const std::optional<double> parsed = ParseNumber(value);
      if (!parsed || *parsed < low || *parsed > high) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", low, high);
        return support::Refused{key + "=" + value + " is not a number from " + range};
      }
      number = *parsed;
      return {};
    };
    // A whole number in range, else `what` after the item as the reason.
    auto needWhole = [&](double low, double high, const char* what) -> support::Result<> {
      const std::optional<double> parsed = ParseNumber(value);
      if (parsed && *parsed >= low && *parsed <= high && *parsed == std::floor(*parsed)) {
        number = *parsed;
        return {};
      }
      return support::Refused{key + "=" + value + what};
    };
    if (key == "model") {
      if (SimModelCode(value) < 0) {
        return support::Refused{"model=" + value + " is no board model"};
      }
      settings.Model = value;
    } else if (key == "ch") {
      // The limit is 254 because the ECG sits on the channel after it, and 255 is the highest a
      // one-byte channel parameter can name.
      if (auto r = needWhole(0, 254, " is not a channel number from 0 to 254"); !r)
        return support::Refused{r.Why()};
      settings.Channel = static_cast<int>(number);
    } else if (key == "hr") {
      if (auto r = need(20, 250); !r) return support::Refused{r.Why()};
      settings.HeartRate = number;
    } else if (key == "sbp") {
      if (auto r = need(0, 300); !r) return support::Refused{r.Why()};
      settings.Systolic = number;
    } else if (key == "dbp") {
      if (auto r = need(0, 300); !r) return support::Refused{r.Why()};
      settings.Diastolic = number;
    } else if (key == "zero") {
      if (auto r = need(-100000, 100000); !r) return support::Refused{r.Why()};
      settings.Zero = number;
    } else if (key == "gain") {
      if (auto r = need(-1000, 1000); !r) return support::Refused{r.Why()};
      settings.Gain = number;
    } else if (key == "noise") {
      if (auto r = need(0, 1000); !r) return support::Refused{r.Why()};
      settings.Noise = number;
    } else if (key == "seed") {
      // The upper bound is the largest uint32_t, so the cast below cannot overflow.
      if (auto r = needWhole(0, 4294967295.0, " is not a whole number"); !r)
        return support::Refused{r.Why()};
      settings.Seed = static_cast<uint32_t>(number);
    } else if (key == "fault") {
      if (value == "absent") {
        settings.Fault = SimFault::Absent;
      } else if (value == "hang") {
        settings.Fault = SimFault::Hang;
      } else if (value.rfind("hang-after=", 0) == 0 || value.rfind("hang-after:", 0) == 0) {
        // Both spellings of the prefix are 11 characters long, so one offset serves; the form with
        // ':' is accepted as well.
        const std::optional<double> n = ParseNumber(value.substr(11));
        if (!n || *n < 0 || *n != std::floor(*n) || *n > 1e12) {
          return support::Refused{"fault=" + value + " needs a whole number of conversions"};
        }
        settings.Fault = SimFault::HangAfter;
        settings.HangAfter = static_cast<long>(*n);
      } else if (value == "none") {
        settings.Fault = SimFault::None;
      } else {
        return support::Refused{"fault=" + value + " is none of absent, hang, hang-after=N"};
      }
    } else {
      return support::Refused{"unknown setting " + item};
    }
    if (comma >= text.size()) break;
  }
  // Checked after the loop because the two keys may come in either order. A key left out counts
  // with its default: "sbp=70" alone is refused against dbp 80.
  if (settings.Systolic <= settings.Diastolic) {
    return support::Refused{"sbp must be above dbp"};
  }
  return settings;
}

// Drops pending commands, errors, the hang and the conversion count, and restarts the signal model
// from its seed. The time source is kept. A model name not in the table leaves the default row.
void SimReset(const SimSettings& settings) {
  board = Board{};
  board.Settings = settings;
  if (const int row = ModelRow(settings.Model); row >= 0) board.Model = row;
  emulatedClock = 0;
  SimSignalReset(settings);
}

const SimSettings& SimCurrentSettings() {
  return board.Settings;
}

void SimSetTimeSource(SimTimeSource source) {
  timeSource = source ? source : CountingClock;
}

long SimConversions() {
  return board.Conversions;
}

// The ready bit shows only when no byte waits and no command lacks parameters. Around a good
// conversion the status goes 0x04, then 0x00 after command 0x0C, 0x01 after its second parameter,
// and 0x04 again once both bytes are read.
uint8_t SimReadStatus() {
  if (board.Settings.Fault == SimFault::Absent) return 0xFF;
  if (board.Hung) return 0x00;
  uint8_t status = 0;
  if (board.QueueNext < board.QueueLength)
    status |= 0x01;
  else if (board.Command == Pending::None)
    status |= 0x04;
  // Added to the other bits, so a refused conversion shows 0x81 while its result waits.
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
  // Tested before the command runs: with HangAfter 3, three conversions complete and the next
  // command other than stop hangs the board. With 0, the first such command does, even a reset.
  if (board.Settings.Fault == SimFault::HangAfter &&
      board.Conversions >= board.Settings.HangAfter && value != 0x0F) {
    board.Hung = true;
    return;
  }
  // A command that comes while parameters are outstanding abandons the earlier one. Commands 0x00,
  // 0x03 and 0x0C clear the flag again below, so it remains after 0x01 or an unknown command.
  if (board.Command != Pending::None && value != 0x0F) board.Errors |= kErrorCommandOverwrite;
  board.Command = Pending::None;
  board.ParamCount = 0;
  switch (value) {
    case 0x0F:  // stop: whatever was going on ends; a stale byte stays in the data port
      board.QueueLength = board.QueueNext = 0;
      break;
    case 0x00:  // reset: the errors go, the identification code comes
      board.Errors = 0;
      // The reset that triggers the hang leaves no identification code to read.
      if (board.Settings.Fault == SimFault::Hang && !board.ResetSeen) {
        board.ResetSeen = true;
        board.Hung = true;
        return;
      }
      board.ResetSeen = true;
      board.Queue[0] = static_cast<uint8_t>(SimModelCode(BoardModels[board.Model].Name));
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

// Nothing happens until the second parameter byte, which runs the command at once.
void SimWriteData(uint8_t value) {
  if (Silent()) return;
  if (board.Command == Pending::None) {
    board.Errors |= kErrorDataForCommand;
    return;
  }
  // The index stays below 2 because ParamCount returns to 0 at the second byte and at every
  // accepted command.
  board.Params[board.ParamCount++] = value;
  if (board.ParamCount < 2) return;
  const Pending command = board.Command;
  board.Command = Pending::None;
  board.ParamCount = 0;
  if (command == Pending::SetClock) {
    // The low byte comes first: 0x21, 0x00 is 33. The period is only checked, not stored, so it
    // does not pace conversions.
    const int period = board.Params[0] + 256 * board.Params[1];
    if (period < 2) board.Errors |= kErrorClockSet;
    return;
  }
  const uint8_t gain = board.Params[0];
  const uint8_t channel = board.Params[1];
  // The gain is an index into Gains, not a factor, and the range test must come first to keep the
  // index valid. On DT2808 index 1 holds 0 and is refused.
  if (gain > 3 || BoardModels[board.Model].Gains[gain] == 0) board.Errors |= kErrorGain;
  if (channel >= ModelChannels(board.Model)) board.Errors |= kErrorChannel;
  // A conversion happens at the emulated time of the machine.
  const uint16_t result = board.Errors != 0 ? 0 : SimConvert(channel, timeSource());
  // A refused conversion counts too and delivers 0, so the reader still gets two bytes, but it
  // draws no noise from the signal model.
  ++board.Conversions;
  // A result of 2000 is 0x07D0 and is read as 0xD0, then 0x07.
  Deliver(static_cast<uint8_t>(result & 0xFF), static_cast<uint8_t>(result >> 8));
}

}  // namespace board
