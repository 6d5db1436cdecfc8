// Interrupts and time of the stand-in PC: the vector table, the 8259 interrupt
// controller (ports 0x20, 0x21), channel 0 of the 8253 timer (ports 0x40, 0x43), the
// real and the fast clock, and the idle wait.
//
//   InterruptHandler, GetIntVec, SetIntVec   the vector table (vector 8 is IRQ 0)
//   WaitForInterrupt    idles until the next interrupt or input event, at most one
//                       timer period (what HLT does)
//   ClockMode, SetClockMode, CurrentClockMode   real (TONO_CLOCK=real, the default) or
//                       fast (TONO_CLOCK=fast: virtual time, advanced only while idle)
//   EmulatedSeconds     the emulated time since start, in seconds
//   SamplingTicks       IRQ 0 deliveries since the first reprogramming of channel 0
//   BiosTicks           the time-of-day count of the start-up vector 8 handler
//   TimerDivisor, TimerPeriodSeconds, PicMask   the devices' state, read without a
//                       port access
//   MonotonicNs         the host's monotonic clock, ns
//   ResetInterrupts     back to the start-up state (timer thread stopped); for tests
//
// 8259: the mask register reads back what was written (0xB8 at start-up); writing 0x20
// to port 0x20 ends the interrupt in service. IRQ 0 is delivered only while mask bit 0 is
// clear and no IRQ 0 is in service; one that falls meanwhile stays pending (one bit, so
// several merge) and is delivered as soon as that is no longer so.
// 8253: interrupt period = divisor / 1193182 s, divisor 0 meaning 65536 (start-up).
//
// The chips are in pic.cpp, pit.cpp and vectors.cpp; the clocks are the two drivers of
// the next-event scheduler (scheduler.cpp). In
// the real clock a handler runs on the timer thread while the program is busy and inside
// WaitForInterrupt while it waits: a handler may touch only atomic variables and ports
// 0x20 and 0x21. In the fast clock it runs inside WaitForInterrupt on the main flow.
#pragma once

#include <cstdint>

namespace chips {

using InterruptHandler = void (*)();

InterruptHandler GetIntVec(uint8_t vector);
void SetIntVec(uint8_t vector, InterruptHandler handler);

// Every wait takes a signal that has come (the program ends) and pumps the host that has
// registered with SetWaitHost: the window's and the terminal's keys are pushed in, a
// frame due is presented.
void WaitForInterrupt();

// The waits' seam to a host above the machine (the window host registers itself with it
// when it first has a source to serve; without one the waits take signals and sleep):
//
//   Pump   a pass that never sleeps, at every wait before its sleep and again after a
//          sleep that the host's watch ended; true when it pushed input, so that the
//          wait ends without sleeping
//   Watch  before a sleep of the real clock that is to end at `untilNs` (CLOCK_MONOTONIC):
//          the host's descriptors to wait on for reading beside the timer, and its own
//          deadline when that comes sooner (one system call sleeps on all of it)
//   Woke   after that sleep: which of the watch's descriptors were readable, whether
//          its deadline or a signal ended the sleep; true when the host has something
//          to take, for which the wait pumps once more
inline constexpr int kWaitWatchFds = 2;
struct WaitWatch {
  int Fds[kWaitWatchFds] = {-1, -1};  // -1: none
  int64_t UntilNs = 0;                // 0: the machine's own end of the sleep
};
struct WaitWoke {
  bool Ready[kWaitWatchFds] = {false, false};
  bool Deadline = false;  // the watch's own deadline came
  bool Signal = false;
};
struct WaitHost {
  bool (*Pump)() = nullptr;
  WaitWatch (*Watch)(int64_t untilNs) = nullptr;
  bool (*Woke)(const WaitWoke& woke) = nullptr;
};
// Registers `host` (its functions all set); an empty WaitHost{} takes it away.
void SetWaitHost(const WaitHost& host);

enum class ClockMode { Real, Fast };

// Chosen from TONO_CLOCK at the first use of the interrupt machinery unless set before.
void SetClockMode(ClockMode mode);
ClockMode CurrentClockMode();

inline constexpr uint32_t kTimerInputHz = 1193182;

double EmulatedSeconds();
uint32_t SamplingTicks();
uint32_t BiosTicks();
uint32_t TimerDivisor();  // 1..65536
double TimerPeriodSeconds();
uint8_t PicMask();

// The host's monotonic clock in nanoseconds, the one all the devices keep time by.
int64_t MonotonicNs();

// For measurements of the real clock: the scheduled time (CLOCK_MONOTONIC, ns) of the
// interrupt being delivered; meaningful inside a handler.
int64_t CurrentDeadlineNs();

void ResetInterrupts();

}  // namespace chips
