// What the motherboard's chips say to one another, inside chips/ only: the 8259
// interrupt controller (pic.cpp), the 8253 timer (pit.cpp), the speaker gate at port 0x61
// (speaker.cpp) and the next-event scheduler that makes the timer's time pass
// (scheduler.cpp). Their registers are shared with the real clock's thread, so all of them are kept
// under MachineLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace chips {

// The lock of the machine's state. While the real clock's timer thread runs it is a
// mutex; otherwise (the fast clock, or a machine not yet started) the program's own flow
// is the only one to touch the chips, and taking the lock is a look at one flag, not a
// lock taken on every port access of every tick.
class MachineMutex {
 public:
  void lock() {
    if (Shared.load(std::memory_order_acquire)) Inner.lock();
  }
  void unlock() {
    if (Shared.load(std::memory_order_relaxed)) Inner.unlock();
  }
  // By the program's flow, holding no lock: before the timer thread starts (true), and
  // after it has ended (false).
  void Share(bool shared) { Shared.store(shared, std::memory_order_release); }

 private:
  std::atomic<bool> Shared{false};
  std::mutex Inner;
};

extern MachineMutex MachineLock;

// The bus's table of claims is read by the timer thread too (its handler's end of
// interrupt); shared with it as MachineLock is (ports.cpp).
void ShareBus(bool shared);

// The devices at the motherboard's ports claim them; the bus does this at its first use.
void PowerOnMotherboard();
void ClaimPicPorts();
void ClaimTimerPorts();
void ClaimSpeakerGatePort();

// The scheduler and the vector table come up at the first use of the machine (the
// clock chosen from TONO_CLOCK); every entry point of a chip calls this first.
void StartMachine();
// The vector table as at start-up (vectors.cpp); Vector reads an entry without
// starting the machine.
void ResetVectors();
void ResetBiosTicks();
using InterruptHandler = void (*)();
InterruptHandler Vector(uint8_t vector);

// --- 8259 (callers hold MachineLock) -------------------------------------------------
void RequestIrq0();      // the timer's output: one request bit, requests merge
bool Irq0Deliverable();  // requested, not masked, none in service
void TakeIrq0IntoService();
void ResetPic();

// --- 8253 (callers hold MachineLock) -------------------------------------------------
uint32_t Channel0Counts();   // input counts a period of channel 0 (divisor 0 = 65536)
uint32_t Channel2Divisor();  // channel 2's, 0 before it was first loaded
void ResetPit();

// --- The speaker gate, port 0x61 (speaker.cpp) ----------------------------------------
void ResetSpeakerGate();
// The speaker's output follows timer channel 2 and the gate: the timer's writes to
// channel 2 and the gate's own tell it (callers do not hold MachineLock).
void SpeakerStateChanged();

// --- The scheduler (callers hold MachineLock) ----------------------------------------
// Channel 0 was loaded with a complete divisor: its new period starts now.
void Channel0Reloaded();
// Timer input counts since channel 0 was last loaded.
int64_t CountsSinceReload();
// The interrupt controller can deliver now (an end of interrupt, an unmasked request):
// the scheduler delivers it without waiting for the next event.
void Irq0MayBeDelivered();

}  // namespace chips
