// The 8253 timer at ports 0x40-0x43: channel 0 drives IRQ 0 (its period is the
// scheduler's next event), channel 2 the speaker. Per channel: the access mode (low,
// high, low then high), the byte expected next, the divisor (0 = 65536) and, for reads,
// a latched count.
#include "chips/interrupts.h"
#include "chips/ports.h"
#include "chips/private/motherboard.h"
#include "chips/speaker.h"

namespace chips {

namespace {

struct TimerChannel {
  uint8_t Access = 3;  // 1 low byte, 2 high byte, 3 low then high
  uint8_t Mode = 3;
  bool HighNext = false;  // in access 3: the next byte is the high one
  uint8_t LowByte = 0;
  uint32_t Divisor = 0;  // as loaded; 0 = 65536
  bool Loaded = false;
  bool Latched = false;
  uint16_t LatchValue = 0;
  bool ReadHighNext = false;
  uint32_t Counts() const { return Divisor == 0 ? 65536u : Divisor; }  // input counts a period
};

TimerChannel Channels[3];

// The count a channel shows now (counting down from its divisor, restarting at 0). Only
// channel 0's time is kept; the others read as just loaded.
uint16_t CurrentCount(int channel) {
  const uint32_t counts = Channels[channel].Counts();
  const int64_t elapsed = channel == 0 ? CountsSinceReload() : 0;
  return static_cast<uint16_t>(counts - static_cast<uint32_t>(elapsed % counts));
}

void WriteChannel(int channel, uint8_t value) {
  TimerChannel& c = Channels[channel];
  bool complete = false;
  switch (c.Access) {
    case 1:
      c.Divisor = value;
      complete = true;
      break;
    case 2:
      c.Divisor = static_cast<uint32_t>(value) << 8;
      complete = true;
      break;
    default:
      if (!c.HighNext) {
        c.LowByte = value;
        c.HighNext = true;
      } else {
        c.Divisor = c.LowByte | (static_cast<uint32_t>(value) << 8);
        c.HighNext = false;
        complete = true;
      }
  }
  if (!complete) return;
  c.Loaded = true;
  if (channel == 0) Channel0Reloaded();
}

uint8_t ReadChannel(int channel) {
  TimerChannel& c = Channels[channel];
  const uint16_t value = c.Latched ? c.LatchValue : CurrentCount(channel);
  uint8_t byte = 0;
  if (c.Access == 1) {
    byte = static_cast<uint8_t>(value & 0xFF);
    c.Latched = false;
  } else if (c.Access == 2) {
    byte = static_cast<uint8_t>(value >> 8);
    c.Latched = false;
  } else if (!c.ReadHighNext) {
    byte = static_cast<uint8_t>(value & 0xFF);
    c.ReadHighNext = true;
  } else {
    byte = static_cast<uint8_t>(value >> 8);
    c.ReadHighNext = false;
    c.Latched = false;
  }
  return byte;
}

void ControlWord(uint8_t value) {
  const int channel = value >> 6;
  if (channel == 3) return;  // read-back command: not on an 8253
  TimerChannel& c = Channels[channel];
  const uint8_t access = (value >> 4) & 3;
  if (access == 0) {
    c.Latched = true;
    c.LatchValue = CurrentCount(channel);
    c.ReadHighNext = false;
  } else {
    c.Access = access;
    c.Mode = (value >> 1) & 7;
    c.HighNext = false;
    c.ReadHighNext = false;
    c.Latched = false;
  }
}

uint8_t TimerPortIn(uint16_t port) {
  StartMachine();
  std::lock_guard<MachineMutex> g(MachineLock);
  if (port == 0x43) return 0xFF;  // the control register cannot be read
  return ReadChannel(port - 0x40);
}

void TimerPortOut(uint16_t port, uint8_t value) {
  StartMachine();
  {
    std::lock_guard<MachineMutex> g(MachineLock);
    if (port == 0x43) {
      ControlWord(value);
      return;
    }
    WriteChannel(port - 0x40, value);
  }
  if (port == 0x42) SpeakerStateChanged();
}

}  // namespace

void ClaimTimerPorts() {
  ClaimPorts(0x40, 0x43, TimerPortIn, TimerPortOut);
}

uint32_t Channel0Counts() {
  return Channels[0].Counts();
}

uint32_t Channel2Divisor() {
  return Channels[2].Loaded ? Channels[2].Counts() : 0;
}

void ResetPit() {
  for (auto& c : Channels) c = TimerChannel{};
}

uint32_t TimerDivisor() {
  std::lock_guard<MachineMutex> g(MachineLock);
  return Channel0Counts();
}

double TimerPeriodSeconds() {
  return static_cast<double>(TimerDivisor()) / kTimerInputHz;
}

}  // namespace chips
