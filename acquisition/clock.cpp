// The sampling clock.
#include "acquisition/clock.h"

#include "chips/interrupts.h"
#include "chips/ports.h"
#include "runtime/runtime.h"
#include "support/rounding.h"

namespace acquisition {

std::atomic<uint8_t> Tick{0};

namespace {

constexpr uint16_t kTimerCommand = 0x43;
constexpr uint16_t kTimerChannel0 = 0x40;
constexpr uint16_t kPicCommand = 0x20;
constexpr uint16_t kPicMask = 0x21;
constexpr uint8_t kEndOfInterrupt = 0x20;
constexpr uint8_t kTimerVector = 8;

// The timer's input frequency, as the system has always held it: a Single.
constexpr float kTimerInput = 1193180.0f;

bool running = false;
bool exitInstalled = false;
runtime::ExitHandler previousExitProc = nullptr;
chips::InterruptHandler previousVector = nullptr;

// The exit action: the timer is given back however the program ends.
void ClockExit() {
  runtime::ExitProc = previousExitProc;
  if (running) StopClock();
}

}  // namespace

bool ClockRunning() { return running; }

void SetTimerDivisor(uint16_t divisor) {
  const uint8_t mask = chips::PortIn(kPicMask);
  chips::PortOut(kPicMask, 0xFF);
  // Channel 0, low byte then high byte, mode 3 (square wave), binary counting.
  chips::PortOut(kTimerCommand, 0x36);
  chips::PortOut(kTimerChannel0, static_cast<uint8_t>(divisor & 0xFF));
  chips::PortOut(kTimerChannel0, static_cast<uint8_t>(divisor >> 8));
  chips::PortOut(kPicMask, static_cast<uint8_t>(mask & 0xFE));
}

void TickHandler() {
  Tick.store(1);
  chips::PortOut(kPicCommand, kEndOfInterrupt);
}

void StartClock(uint16_t rate) {
  running = true;
  if (!exitInstalled) {
    exitInstalled = true;
    previousExitProc = runtime::ExitProc;
    runtime::ExitProc = ClockExit;
  }
  const uint16_t divisor =
      static_cast<uint16_t>(support::Round(kTimerInput / static_cast<long double>(rate)));
  // The timer first, then the handler: for the moment between, the previous handler
  // runs at the new rate.
  SetTimerDivisor(divisor);
  previousVector = chips::GetIntVec(kTimerVector);
  chips::SetIntVec(kTimerVector, TickHandler);
}

void StopClock() {
  chips::SetIntVec(kTimerVector, previousVector);
  SetTimerDivisor(0);
  running = false;
}

void AwaitTick() {
  while (Tick.load() == 0) chips::WaitForInterrupt();
  Tick.store(0);
}

}  // namespace acquisition
