// The sampling clock: timer channel 0 reprogrammed to the sampling rate, with a vector 8
// handler that only raises the flag Tick.
//
//   Tick             1 when a tick has happened since the loop last cleared it
//   StartClock       channel 0 to 1193180 / rate, TickHandler on vector 8, exit action
//   StopClock        the previous handler and the standard divisor back
//   SetTimerDivisor  loads channel 0 with every interrupt masked meanwhile
//   TickHandler      Tick := 1, end of interrupt
//   ClockRunning     true between StartClock and StopClock
//
// The same module serves acquire and replay; loading it touches no port.
#pragma once

#include <atomic>
#include <cstdint>

namespace acquisition {

inline constexpr uint16_t kSamplingRate = 128;

// A byte written by the interrupt and read and cleared by the loop: read and written
// whole, never counted.
extern std::atomic<uint8_t> Tick;

void StartClock(uint16_t rate);
void StopClock();
void SetTimerDivisor(uint16_t divisor);
void TickHandler();
bool ClockRunning();

// Idles until Tick is set, then clears it: the waits of the calibration.
void AwaitTick();

}  // namespace acquisition
