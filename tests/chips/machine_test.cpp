// The port bus, the interrupt controller, the timer and the two clocks.
#include "tests/common/machine.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "chips/interrupts.h"
#include "chips/ports.h"
#include "runtime/runtime.h"
#include "tests/common/child.h"

namespace {

using namespace chips;

// --- The bus ------------------------------------------------------------------------------

uint8_t LastWritten = 0;
uint16_t LastPort = 0;
uint8_t EchoIn(uint16_t port) {
  return static_cast<uint8_t>(port & 0xFF);
}
void RecordOut(uint16_t port, uint8_t v) {
  LastPort = port;
  LastWritten = v;
}

using PortBus = Machine;

TEST_F(PortBus, UnclaimedPortsAreAnEmptyBus) {
  for (uint16_t port : {0x2EC, 0x2ED, 0x300, 0x3F8, 0xFFFF}) {
    EXPECT_EQ(PortIn(port), 0xFF) << port;
    PortOut(port, 0x12);  // ignored: nothing answers
    EXPECT_EQ(PortIn(port), 0xFF) << port;
  }
}

TEST_F(PortBus, ADeviceAnswersOnlyInItsRange) {
  ASSERT_TRUE(ClaimPorts(0x2EC, 0x2ED, EchoIn, RecordOut));
  EXPECT_EQ(PortIn(0x2EC), 0xEC);
  EXPECT_EQ(PortIn(0x2ED), 0xED);
  EXPECT_EQ(PortIn(0x2EE), 0xFF);
  EXPECT_EQ(PortIn(0x2EB), 0xFF);
  PortOut(0x2ED, 0x5A);
  EXPECT_EQ(LastPort, 0x2ED);
  EXPECT_EQ(LastWritten, 0x5A);
  // Overlaps with a claimed range, and the interrupt controller's ports, are refused.
  EXPECT_FALSE(ClaimPorts(0x2ED, 0x2F0, EchoIn, RecordOut));
  EXPECT_FALSE(ClaimPorts(0x40, 0x40, EchoIn, RecordOut));
  EXPECT_FALSE(ClaimPorts(0x1F, 0x20, EchoIn, RecordOut));
  ReleasePorts(0x2EC, 0x2ED);
  EXPECT_EQ(PortIn(0x2EC), 0xFF);
  EXPECT_TRUE(ClaimPorts(0x2EC, 0x2ED, nullptr, nullptr));
  EXPECT_EQ(PortIn(0x2EC), 0xFF);  // a device without a reader reads as the empty bus
}

// --- Timer reprogramming -------------------------------------------------------------

void LoadChannel0(uint16_t divisor) {
  // As the sampling clock does it: every interrupt masked meanwhile, then IRQ 0 enabled.
  const uint8_t mask = PortIn(0x21);
  PortOut(0x21, 0xFF);
  PortOut(0x43, 0x36);
  PortOut(0x40, static_cast<uint8_t>(divisor & 0xFF));
  PortOut(0x40, static_cast<uint8_t>(divisor >> 8));
  PortOut(0x21, static_cast<uint8_t>(mask & 0xFE));
}

using Timer = Machine;

TEST_F(Timer, StartUpStateIsTheStandardTimerAndMask) {
  EXPECT_EQ(PortIn(0x21), 0xB8);
  EXPECT_EQ(TimerDivisor(), 65536u);
  EXPECT_NEAR(1.0 / TimerPeriodSeconds(), 18.2, 0.01);
}

TEST_F(Timer, PortBytesGiveThePeriod) {
  struct Case {
    uint8_t Low, High;
    uint32_t Divisor;
  };
  for (const Case& c : {Case{0x6A, 0x24, 9322}, Case{0x00, 0x00, 65536}, Case{0x01, 0x00, 1},
                        Case{0xFF, 0xFF, 65535}, Case{0x9C, 0x2E, 11932}}) {
    const uint32_t before = TimerDivisor();
    PortOut(0x43, 0x36);
    PortOut(0x40, c.Low);
    EXPECT_EQ(TimerDivisor(), before) << "half a divisor takes no effect";
    PortOut(0x40, c.High);
    EXPECT_EQ(TimerDivisor(), c.Divisor);
    EXPECT_DOUBLE_EQ(TimerPeriodSeconds(), c.Divisor / 1193182.0);
  }
}

TEST_F(Timer, AHalfWrittenDivisorChangesNothing) {
  LoadChannel0(9322);
  PortOut(0x43, 0x36);
  PortOut(0x40, 0x10);  // low byte only
  EXPECT_EQ(TimerDivisor(), 9322u);
  PortOut(0x40, 0x00);
  EXPECT_EQ(TimerDivisor(), 0x10u);
}

TEST_F(Timer, SingleByteAccessModes) {
  PortOut(0x43, 0x16);  // channel 0, low byte only
  PortOut(0x40, 0x80);
  EXPECT_EQ(TimerDivisor(), 0x80u);
  PortOut(0x43, 0x26);  // high byte only
  PortOut(0x40, 0x01);
  EXPECT_EQ(TimerDivisor(), 0x100u);
}

TEST_F(Timer, LatchedCountReadsBackLowThenHigh) {
  LoadChannel0(9322);
  PortOut(0x43, 0x00);  // latch channel 0
  const uint8_t low = PortIn(0x40);
  const uint8_t high = PortIn(0x40);
  EXPECT_EQ(low | (high << 8), 9322);  // no virtual time has passed since the load
}

TEST_F(Timer, TheSamplingClockMaskRule) {
  for (auto [before, after] : {std::pair{0xB8, 0xB8}, std::pair{0xB9, 0xB8}, std::pair{0xFF, 0xFE},
                               std::pair{0x01, 0x00}}) {
    PortOut(0x21, static_cast<uint8_t>(before));
    LoadChannel0(9322);
    EXPECT_EQ(PortIn(0x21), after) << before;
    EXPECT_EQ(PicMask(), after);
  }
}

// --- The interrupt controller on the fast clock -----------------------------------------

std::atomic<int> Deliveries{0};
void CountAndEnd() {
  Deliveries.fetch_add(1);
  PortOut(0x20, 0x20);
}
void CountWithoutEnd() {
  Deliveries.fetch_add(1);
}

class Interrupts : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    Deliveries = 0;
  }
};

TEST_F(Interrupts, EachWaitDeliversOneTickAndAdvancesOnePeriod) {
  LoadChannel0(9322);
  SetIntVec(8, CountAndEnd);
  const double start = EmulatedSeconds();
  for (int i = 1; i <= 256; ++i) {
    WaitForInterrupt();
    EXPECT_EQ(Deliveries, i);
  }
  EXPECT_EQ(SamplingTicks(), 256u);
  EXPECT_NEAR(EmulatedSeconds() - start, 256 * 9322 / 1193182.0, 1e-9);
}

TEST_F(Interrupts, NothingIsDeliveredWhileMaskedAndThePendingOneFollowsTheUnmask) {
  LoadChannel0(9322);
  SetIntVec(8, CountAndEnd);
  PortOut(0x21, 0xB9);
  for (int i = 0; i < 5; ++i) WaitForInterrupt();
  EXPECT_EQ(Deliveries, 0);
  EXPECT_EQ(SamplingTicks(), 0u);
  const double at = EmulatedSeconds();
  PortOut(0x21, 0xB8);
  WaitForInterrupt();
  EXPECT_EQ(Deliveries, 1);  // the request held while masked, one for all five
  EXPECT_EQ(EmulatedSeconds(), at) << "the pending request needs no new tick";
  WaitForInterrupt();
  EXPECT_EQ(Deliveries, 2);
  EXPECT_GT(EmulatedSeconds(), at);
}

TEST_F(Interrupts, NoSecondTickWhileInServiceAndThePendingOneAfterTheEnd) {
  LoadChannel0(9322);
  SetIntVec(8, CountWithoutEnd);
  WaitForInterrupt();
  EXPECT_EQ(Deliveries, 1);
  EXPECT_EQ(PortIn(0x20) & 1, 1) << "IRQ 0 in service";
  for (int i = 0; i < 4; ++i) WaitForInterrupt();
  EXPECT_EQ(Deliveries, 1);
  const double at = EmulatedSeconds();
  PortOut(0x20, 0x20);  // end of interrupt
  EXPECT_EQ(PortIn(0x20) & 1, 0);
  WaitForInterrupt();
  EXPECT_EQ(Deliveries, 2);
  EXPECT_EQ(EmulatedSeconds(), at);
  PortOut(0x20, 0x20);
  WaitForInterrupt();
  EXPECT_EQ(Deliveries, 3);
  EXPECT_GT(EmulatedSeconds(), at);
}

TEST_F(Interrupts, OtherCommandBytesDoNotEndTheInterrupt) {
  LoadChannel0(9322);
  SetIntVec(8, CountWithoutEnd);
  WaitForInterrupt();
  PortOut(0x20, 0x0B);  // a read-register command, not an end of interrupt
  WaitForInterrupt();
  EXPECT_EQ(Deliveries, 1);
}

TEST_F(Interrupts, TheStartUpHandlerCountsTheTimeOfDayUntilReplaced) {
  const InterruptHandler bios = GetIntVec(8);
  ASSERT_NE(bios, nullptr);
  for (int i = 0; i < 3; ++i) WaitForInterrupt();
  EXPECT_EQ(BiosTicks(), 3u);
  EXPECT_EQ(SamplingTicks(), 0u) << "sampling ticks count only after the first reprogramming";
  EXPECT_NEAR(EmulatedSeconds(), 3 * 65536 / 1193182.0, 1e-9);
  LoadChannel0(9322);
  SetIntVec(8, CountAndEnd);
  for (int i = 0; i < 10; ++i) WaitForInterrupt();
  EXPECT_EQ(BiosTicks(), 3u) << "the time of day stands still while the sampling clock runs";
  SetIntVec(8, bios);
  LoadChannel0(0);
  WaitForInterrupt();
  EXPECT_EQ(BiosTicks(), 4u);
  EXPECT_EQ(SamplingTicks(), 11u);
}

TEST_F(Interrupts, ReprogrammingStartsTheNewPeriodAtOnce) {
  SetIntVec(8, CountAndEnd);
  WaitForInterrupt();  // one standard period
  const double at = EmulatedSeconds();
  LoadChannel0(1193);
  WaitForInterrupt();
  EXPECT_NEAR(EmulatedSeconds() - at, 1193 / 1193182.0, 1e-12);
}

TEST_F(Interrupts, FastRunsAreDeterministic) {
  auto run = [] {
    ResetMachine();
    LoadChannel0(9322);
    SetIntVec(8, CountAndEnd);
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
      WaitForInterrupt();
      times.push_back(EmulatedSeconds());
    }
    return times;
  };
  EXPECT_EQ(run(), run());
}

TEST_F(Interrupts, ASignalEndsTheProgramAtTheNextWait) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const ChildResult r = RunInChild([sig] {
      runtime::StartRuntime();
      ::raise(sig);
      std::printf("recorded\n");
      WaitForInterrupt();
      std::printf("not reached\n");
    });
    EXPECT_EQ(r.ExitCode, 128 + sig);
    EXPECT_EQ(r.Output, "recorded\n");
  }
}

// --- The real clock --------------------------------------------------------------------
// Only that interrupts come from the timer thread and the controller's rules hold there;
// rates and lateness are the benchmark's.

// While the program is busy the timer thread delivers, on time; a program that waits
// takes its interrupts itself, so that waiting for a tick wakes one thread, not two.
std::atomic<std::thread::id> MainThread;
std::atomic<int> OnMain{0}, OnThread{0};

void CountWhere() {
  (std::this_thread::get_id() == MainThread.load() ? OnMain : OnThread).fetch_add(1);
  Deliveries.fetch_add(1);
  PortOut(0x20, 0x20);
}

TEST_F(Interrupts, RealClockDeliversOnItsThreadWhileBusyAndToAWaitingProgramItself) {
  SetClockMode(ClockMode::Real);
  MainThread.store(std::this_thread::get_id());
  OnMain.store(0);
  OnThread.store(0);
  SetIntVec(8, CountWhere);
  LoadChannel0(1193);  // about 1000 a second
  // Busy: no wait at all for 100 ms.
  const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < busyUntil) {
  }
  EXPECT_GE(OnThread.load(), 20) << "interrupts come while the program is busy";
  EXPECT_EQ(OnMain.load(), 0);
  // Waiting: the waits take them.
  const int before = Deliveries.load();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Deliveries < before + 50 && std::chrono::steady_clock::now() < limit) WaitForInterrupt();
  EXPECT_GE(Deliveries.load(), before + 50);
  EXPECT_GE(OnMain.load(), 25) << OnThread.load() << " on the thread";
  EXPECT_GE(SamplingTicks(), 70u);
}

TEST_F(Interrupts, RealClockHoldsTheRequestWhileInService) {
  SetClockMode(ClockMode::Real);
  SetIntVec(8, CountWithoutEnd);
  LoadChannel0(1193);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Deliveries < 1 && std::chrono::steady_clock::now() < limit) WaitForInterrupt();
  ASSERT_EQ(Deliveries, 1);
  // Many periods go by; nothing more is delivered until the end of interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(Deliveries, 1);
  PortOut(0x20, 0x20);
  while (Deliveries < 2 && std::chrono::steady_clock::now() < limit) WaitForInterrupt();
  EXPECT_EQ(Deliveries, 2);
}

// --- The waits' host ---------------------------------------------------------------------
// A host registered with the waits as the window host registers itself: it watches a
// pipe, and its own deadline when a case sets one, and notes what the waits did with it.
struct HostSeen {
  int Pumps = 0;
  int Watches = 0;
  int64_t MachineUntilNs = 0;  // what the last watch was told
  std::vector<WaitWoke> Wakes;
};
HostSeen Seen;
// CLOCK_MONOTONIC in nanoseconds, the waits' clock.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
bool HostGivesInput = false;
int HostFd = -1;
int64_t HostDeadlineAfterNs = 0;  // 0: none

const WaitHost TestHost{[] {
                          ++Seen.Pumps;
                          return HostGivesInput;
                        },
                        [](int64_t untilNs) {
                          ++Seen.Watches;
                          Seen.MachineUntilNs = untilNs;
                          WaitWatch watch;
                          watch.Fds[1] = HostFd;
                          if (HostDeadlineAfterNs > 0)
                            watch.UntilNs = NowNs() + HostDeadlineAfterNs;
                          return watch;
                        },
                        [](const WaitWoke& woke) {
                          Seen.Wakes.push_back(woke);
                          return woke.Ready[1] || woke.Deadline;
                        }};

class WaitHostSeam : public Interrupts {
 protected:
  void SetUp() override {
    Interrupts::SetUp();
    ASSERT_EQ(::pipe(Pipe), 0);
    Seen = HostSeen{};
  }
  void TearDown() override {
    SetWaitHost(WaitHost{});
    ::close(Pipe[0]);
    ::close(Pipe[1]);
    Interrupts::TearDown();
  }
  int Pipe[2] = {-1, -1};
};

TEST_F(WaitHostSeam, ARealClockWaitPumpsSleepsOnTheHostsWatchAndPumpsWhatWokeIt) {
  struct Case {
    const char* What;
    bool Input, Readable;
    int64_t DeadlineAfterNs;
    uint16_t Divisor;
    int Pumps, Watches;
    bool Ready, Deadline;  // what the one sleep's end told the host
  };
  // Divisor 0 (55 ms) where the host is to end the sleep long before the tick.
  const Case cases[] = {
      {"input from the pump: no sleep", true, true, 0, 0, 1, 0, false, false},
      {"the host's descriptor speaks", false, true, 0, 0, 2, 1, true, false},
      {"the host's deadline comes first", false, false, 1000000, 0, 2, 1, false, true},
      {"a quiet host: the tick ends the sleep", false, false, 0, 1193, 1, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ResetMachine();
    SetClockMode(ClockMode::Real);
    Seen = HostSeen{};
    HostGivesInput = c.Input;
    HostFd = Pipe[0];
    HostDeadlineAfterNs = c.DeadlineAfterNs;
    char byte = 0;
    if (c.Readable) {
      ASSERT_EQ(::write(Pipe[1], "k", 1), 1);
    }
    SetIntVec(8, CountAndEnd);
    LoadChannel0(c.Divisor);
    SetWaitHost(TestHost);
    const int64_t before = NowNs();
    WaitForInterrupt();
    EXPECT_EQ(Seen.Pumps, c.Pumps);
    EXPECT_EQ(Seen.Watches, c.Watches);
    if (c.Watches > 0) {
      // The machine's own end of the sleep: never more than one period on.
      const double period = (c.Divisor == 0 ? 65536 : c.Divisor) * 1e9 / kTimerInputHz;
      EXPECT_LE(static_cast<double>(Seen.MachineUntilNs - before), period + 1e6);
      ASSERT_EQ(Seen.Wakes.size(), 1u);
      EXPECT_EQ(Seen.Wakes[0].Ready[1], c.Ready);
      EXPECT_FALSE(Seen.Wakes[0].Ready[0]) << "no descriptor was watched there";
      EXPECT_EQ(Seen.Wakes[0].Deadline, c.Deadline);
    }
    if (c.Readable) {
      ASSERT_EQ(::read(Pipe[0], &byte, 1), 1);
    }
    SetWaitHost(WaitHost{});
  }
}

TEST_F(WaitHostSeam, WithoutAHostTheWaitsStillTakeTheirTicks) {
  SetClockMode(ClockMode::Real);
  SetWaitHost(TestHost);
  SetWaitHost(WaitHost{});
  SetIntVec(8, CountAndEnd);
  LoadChannel0(1193);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Deliveries < 5 && std::chrono::steady_clock::now() < limit) WaitForInterrupt();
  EXPECT_EQ(Deliveries, 5);
  EXPECT_EQ(Seen.Pumps, 0);
  EXPECT_EQ(Seen.Watches, 0);
}

}  // namespace
