// The motherboard of the stand-in PC: the interrupt vector table, the 8259 interrupt
// controller, the 8253 timer (channel 0 drives IRQ 0, channel 2 the speaker), the speaker
// gate at port 0x61, and the two clocks that make the timer's interrupts happen.
//
// Registers (all under one lock, since the real clock's thread shares them):
//   8259  Mask  the interrupt mask register, port 0x21 (bit 0 = IRQ 0 masked)
//         Isr   IRQ 0 in service: set on delivery, cleared by 0x20 to port 0x20
//         Irr   IRQ 0 requested and not yet delivered (one bit: requests merge)
//   8253  per channel: access mode (low, high, low then high), the byte expected next,
//         the divisor (0 = 65536) and, for reads, a latched count
//   0x61  bit 0 gate of channel 2, bit 1 speaker data on
//
// Real clock: a thread sleeps to absolute deadlines on the monotonic clock, start +
// n periods, so the long-run rate is the timer's own; a deadline missed by more than a
// period is dropped, as the controller's one request bit would drop it.
// Fast clock: virtual time in timer input counts, advanced only by WaitForInterrupt,
// which jumps to the next timer event and delivers it at once.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "platform/devices.h"
#include "platform/host.h"
#include "platform/interrupts.h"
#include "platform/ports.h"
#include "platform/runtime.h"

namespace platform {

namespace {

constexpr uint8_t kStartMask = 0xB8;
constexpr uint8_t kEndOfInterrupt = 0x20;
constexpr uint8_t kTimerVector = 8;

struct TimerChannel {
  uint8_t Access = 3;      // 1 low byte, 2 high byte, 3 low then high
  uint8_t Mode = 3;
  bool HighNext = false;   // in access 3: the next byte is the high one
  uint8_t LowByte = 0;
  uint32_t Divisor = 0;    // as loaded; 0 = 65536
  bool Loaded = false;
  bool Latched = false;
  uint16_t LatchValue = 0;
  bool ReadHighNext = false;
  uint32_t Counts() const { return Divisor == 0 ? 65536u : Divisor; }  // input counts a period
};

std::mutex Lock;
std::condition_variable Changed;  // the timer thread's wake-up: reprogramming, EOI, mask

uint8_t Mask = kStartMask;
bool Isr = false;
bool Irr = false;
TimerChannel Channels[3];
uint8_t Port61 = 0;
uint64_t Generation = 0;  // counts the reloads of channel 0
bool FirstReprogrammed = false;

std::atomic<InterruptHandler> Vectors[256];
std::atomic<uint32_t> SamplingCount{0};
std::atomic<uint32_t> BiosCount{0};
std::atomic<int64_t> DeliveryDeadline{0};

bool ModeChosen = false;
ClockMode Mode = ClockMode::Real;
bool Started = false;

// Fast clock: time in timer input counts.
int64_t VirtualNow = 0;
int64_t VirtualNext = 0;
int64_t VirtualReload = 0;

// Real clock.
std::thread TimerThread;
bool StopThread = false;
int WakeFd = -1;  // an eventfd the timer thread writes after each delivery
int64_t RealStartNs = 0;
int64_t RealReloadNs = 0;

uint32_t PeriodCounts() { return Channels[0].Counts(); }

// n periods in nanoseconds, exactly, without overflow for any run length.
int64_t PeriodsNs(int64_t n, uint32_t counts) {
  const int64_t total = n * counts;
  return total / kTimerInputHz * 1000000000LL +
         (total % kTimerInputHz) * 1000000000LL / kTimerInputHz;
}

void BiosTimerHandler() {
  BiosCount.fetch_add(1);
  PortOut(0x20, kEndOfInterrupt);
}

void ChooseMode() {
  if (ModeChosen) return;
  ModeChosen = true;
  const char* text = std::getenv("TONO_CLOCK");
  const std::string value = text == nullptr ? "" : text;
  if (value.empty() || value == "real") {
    Mode = ClockMode::Real;
  } else if (value == "fast") {
    Mode = ClockMode::Fast;
  } else {
    std::fprintf(stderr, "TONO_CLOCK must be real or fast, not \"%s\"\n", value.c_str());
    Halt(1);
  }
}

bool Deliverable() { return Irr && (Mask & 1) == 0 && !Isr; }

// Takes the request into service and runs the handler with the lock released; the
// handler's end of interrupt takes the lock itself.
void Deliver(std::unique_lock<std::mutex>& held) {
  Isr = true;
  Irr = false;
  const InterruptHandler handler = Vectors[kTimerVector].load();
  const bool sampling = FirstReprogrammed;
  held.unlock();
  if (handler != nullptr) {
    handler();
  } else {
    PortOut(0x20, kEndOfInterrupt);  // an empty vector: nothing to run, nothing in service
  }
  if (sampling) SamplingCount.fetch_add(1);
  held.lock();
}

void SignalWake() {
  if (WakeFd < 0) return;
  const uint64_t one = 1;
  ssize_t written = ::write(WakeFd, &one, sizeof one);
  (void)written;  // a full counter still wakes the reader
}

void TimerThreadBody() {
  // Signals belong to the main flow, which halts on them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);  // wake within a microsecond of a deadline

  std::unique_lock<std::mutex> held(Lock);
  uint64_t seen = Generation;
  int64_t base = RealReloadNs;
  int64_t n = 0;
  while (!StopThread) {
    if (seen != Generation) {
      seen = Generation;
      base = RealReloadNs;
      n = 0;
    }
    if (Deliverable()) {
      Deliver(held);
      SignalWake();
      continue;
    }
    const uint32_t counts = PeriodCounts();
    const int64_t due = base + PeriodsNs(n + 1, counts);
    const int64_t now = MonotonicNs();
    if (now < due) {
      Changed.wait_until(held, std::chrono::steady_clock::time_point(
                                   std::chrono::nanoseconds(due)));
      continue;
    }
    ++n;
    // Deadlines that went by while the host was away merge into this one.
    const int64_t behind = (now - base) * static_cast<int64_t>(kTimerInputHz) / 1000000000LL;
    const int64_t passed = behind / counts;
    if (passed > n) n = passed;
    Irr = true;
    DeliveryDeadline.store(due);
    if (!Deliverable()) SignalWake();  // still an event for a wait: time has moved on
  }
}

void StopMachine();

void StartMachine() {
  if (Started) return;
  Started = true;
  ChooseMode();
  for (auto& v : Vectors) v.store(nullptr);
  Vectors[kTimerVector].store(BiosTimerHandler);
  if (Mode == ClockMode::Real) {
    RealStartNs = MonotonicNs();
    RealReloadNs = RealStartNs;
    WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    StopThread = false;
    // A program that returns from main rather than halting stops the thread first.
    static const bool stopAtExit = std::atexit(StopMachine) == 0;
    (void)stopAtExit;
    TimerThread = std::thread(TimerThreadBody);
  } else {
    VirtualNow = 0;
    VirtualReload = 0;
    VirtualNext = PeriodCounts();
  }
}

void StopMachine() {
  if (TimerThread.joinable()) {
    {
      std::lock_guard<std::mutex> g(Lock);
      StopThread = true;
    }
    Changed.notify_all();
    TimerThread.join();
  }
  if (WakeFd >= 0) ::close(WakeFd);
  WakeFd = -1;
}

// A complete divisor has been written to channel 0: the new period starts now.
void ReloadChannel0() {
  ++Generation;
  FirstReprogrammed = true;
  if (Mode == ClockMode::Real) {
    RealReloadNs = MonotonicNs();
  } else {
    VirtualReload = VirtualNow;
    VirtualNext = VirtualNow + PeriodCounts();
  }
}

// The count a channel shows now (counting down from its divisor, restarting at 0).
uint16_t CurrentCount(int channel) {
  const uint32_t counts = Channels[channel].Counts();
  int64_t elapsed = 0;
  if (channel == 0) {
    if (Mode == ClockMode::Real) {
      elapsed = (MonotonicNs() - RealReloadNs) * static_cast<int64_t>(kTimerInputHz) /
                1000000000LL;
    } else {
      elapsed = VirtualNow - VirtualReload;
    }
  }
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
  if (channel == 0) ReloadChannel0();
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

}  // namespace

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// --- Port handlers -------------------------------------------------------------------

uint8_t PicPortIn(uint16_t port) {
  StartMachine();
  std::lock_guard<std::mutex> g(Lock);
  if (port == 0x21) return Mask;
  return Isr ? 0x01 : 0x00;  // port 0x20 reads the in-service register
}

void PicPortOut(uint16_t port, uint8_t value) {
  StartMachine();
  {
    std::lock_guard<std::mutex> g(Lock);
    if (port == 0x21) {
      Mask = value;
    } else if (value == kEndOfInterrupt) {
      Isr = false;
    }
  }
  Changed.notify_all();
}

uint8_t TimerPortIn(uint16_t port) {
  StartMachine();
  std::lock_guard<std::mutex> g(Lock);
  if (port == 0x43) return 0xFF;  // the control register cannot be read
  return ReadChannel(port - 0x40);
}

void TimerPortOut(uint16_t port, uint8_t value) {
  StartMachine();
  bool channel0 = false;
  {
    std::lock_guard<std::mutex> g(Lock);
    if (port == 0x43) {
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
    } else {
      WriteChannel(port - 0x40, value);
      channel0 = port == 0x40;
    }
  }
  if (channel0) Changed.notify_all();
  if (port == 0x42) SpeakerStateChanged();
}

uint8_t SpeakerGateIn(uint16_t) {
  std::lock_guard<std::mutex> g(Lock);
  return Port61;
}

void SpeakerGateOut(uint16_t, uint8_t value) {
  {
    std::lock_guard<std::mutex> g(Lock);
    Port61 = value;
  }
  SpeakerStateChanged();
}

uint32_t SpeakerChannelDivisor() {
  std::lock_guard<std::mutex> g(Lock);
  if (!Channels[2].Loaded) return 0;
  return Channels[2].Counts();
}

bool SpeakerGateOpen() {
  std::lock_guard<std::mutex> g(Lock);
  return (Port61 & 3) == 3;
}

// --- The vector table and the waits --------------------------------------------------

InterruptHandler GetIntVec(uint8_t vector) {
  StartMachine();
  return Vectors[vector].load();
}

void SetIntVec(uint8_t vector, InterruptHandler handler) {
  StartMachine();
  Vectors[vector].store(handler);
}

void WaitForInterrupt() {
  StartMachine();
  ServiceHost();
  if (Mode == ClockMode::Fast) {
    std::unique_lock<std::mutex> held(Lock);
    if (!Deliverable()) {
      // Nothing waiting: time jumps to the next timer event.
      VirtualNow = VirtualNext;
      VirtualNext += PeriodCounts();
      Irr = true;
      DeliveryDeadline.store(PeriodsNs(VirtualNow, 1));
    }
    if (Deliverable()) Deliver(held);
    return;
  }

  // Real clock: sleep until the timer thread has delivered, a key is typed, a signal
  // comes or one period has gone by.
  IdleHost(WakeFd, PeriodsNs(1, PeriodCounts()));
  uint64_t drained = 0;
  ssize_t got = ::read(WakeFd, &drained, sizeof drained);
  (void)got;
}

void SetClockMode(ClockMode mode) {
  if (Started && mode != Mode) {
    StopMachine();
    Started = false;
  }
  ModeChosen = true;
  Mode = mode;
}

ClockMode CurrentClockMode() {
  ChooseMode();
  return Mode;
}

double EmulatedSeconds() {
  StartMachine();
  if (Mode == ClockMode::Fast) {
    std::lock_guard<std::mutex> g(Lock);
    return static_cast<double>(VirtualNow) / kTimerInputHz;
  }
  return static_cast<double>(MonotonicNs() - RealStartNs) / 1e9;
}

uint32_t SamplingTicks() { return SamplingCount.load(); }
uint32_t BiosTicks() { return BiosCount.load(); }

uint32_t TimerDivisor() {
  std::lock_guard<std::mutex> g(Lock);
  return PeriodCounts();
}

double TimerPeriodSeconds() { return static_cast<double>(TimerDivisor()) / kTimerInputHz; }

uint8_t PicMask() {
  std::lock_guard<std::mutex> g(Lock);
  return Mask;
}

int64_t CurrentDeadlineNs() { return DeliveryDeadline.load(); }

void ResetInterrupts() {
  StopMachine();
  std::lock_guard<std::mutex> g(Lock);
  Started = false;
  Mask = kStartMask;
  Isr = false;
  Irr = false;
  for (auto& c : Channels) c = TimerChannel{};
  Port61 = 0;
  Generation = 0;
  FirstReprogrammed = false;
  SamplingCount.store(0);
  BiosCount.store(0);
  DeliveryDeadline.store(0);
  VirtualNow = VirtualNext = VirtualReload = 0;
}

}  // namespace platform
