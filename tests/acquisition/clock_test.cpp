// The sampling clock: the timer's and the interrupt controller's port bytes, the vector,
// the flag, and the timer given back however the program ends.
//
// The exit test comes first: the clock module installs its exit action once a process,
// and the child that checks the order of the actions must be the first to start it.
#include "acquisition/clock.h"

#include <gtest/gtest.h>

#include <vector>

#include "chips/interrupts.h"
#include "chips/ports.h"
#include "runtime/runtime.h"
#include "tests/common/child.h"

namespace {

using namespace acquisition;

TEST(SamplingClock, ProgramEndGivesTheTimerBack) {
  const ChildResult r = RunInChild([] {
    chips::SetClockMode(chips::ClockMode::Fast);
    const chips::InterruptHandler bios = chips::GetIntVec(8);
    static chips::InterruptHandler saved;
    saved = bios;
    // Installed before the clock starts, so it runs after the clock's own action.
    runtime::ExitProc = [] {
      std::printf("divisor %u, vector %s\n", chips::TimerDivisor(),
                  chips::GetIntVec(8) == saved ? "restored" : "still the tick handler");
    };
    StartClock(128);
    chips::WaitForInterrupt();
    std::printf("running at %u\n", chips::TimerDivisor());
    runtime::Halt(1);  // as a fatal board error would
  });
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, "running at 9322\ndivisor 65536, vector restored\n");
}

struct PortByte {
  uint16_t Port;
  uint8_t Value;
  bool operator==(const PortByte&) const = default;
};

// The timer's ports answered by a logger in place of the timer; the interrupt
// controller stays the machine's own, its mask read back through the model.
std::vector<PortByte> written;

void LoggedOut(uint16_t port, uint8_t value) { written.push_back({port, value}); }

class ClockPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chips::ResetPorts();
    (void)chips::PortIn(0x21);  // the motherboard's devices claim their ports first
    chips::ReleasePorts(0x40, 0x43);
    ASSERT_TRUE(chips::ClaimPorts(0x40, 0x43, nullptr, LoggedOut));
    written.clear();
  }
  void TearDown() override { chips::ResetPorts(); }
};

TEST_F(ClockPortsTest, StartLoadsTheDivisorWithInterruptsMaskedMeanwhile) {
  for (uint8_t before : {uint8_t{0xB8}, uint8_t{0xB9}, uint8_t{0x00}, uint8_t{0xFF}}) {
    chips::PortOut(0x21, before);
    written.clear();
    StartClock(128);
    // 1193180 / 128 = 9321.72, rounded 9322 = 0x246A, low byte first.
    EXPECT_EQ(written, (std::vector<PortByte>{{0x43, 0x36}, {0x40, 0x6A}, {0x40, 0x24}}));
    // IRQ 0 enabled afterwards whatever its state, the other interrupts as they were.
    EXPECT_EQ(chips::PicMask(), before & 0xFE) << int(before);
    EXPECT_EQ(chips::GetIntVec(8), &TickHandler);
    EXPECT_TRUE(ClockRunning());
    written.clear();
    StopClock();
    EXPECT_EQ(written, (std::vector<PortByte>{{0x43, 0x36}, {0x40, 0x00}, {0x40, 0x00}}));
    EXPECT_EQ(chips::PicMask(), before & 0xFE);
    EXPECT_NE(chips::GetIntVec(8), &TickHandler);
    EXPECT_FALSE(ClockRunning());
  }
}

TEST(SamplingClock, HandlerRaisesAFlagNotACount) {
  Tick.store(0);
  TickHandler();
  EXPECT_EQ(Tick.load(), 1);
  TickHandler();
  EXPECT_EQ(Tick.load(), 1);
  Tick.store(0);
}

TEST(SamplingClock, TicksOnTheFastClock) {
  chips::ResetPorts();
  chips::ResetInterrupts();
  chips::SetClockMode(chips::ClockMode::Fast);
  const chips::InterruptHandler bios = chips::GetIntVec(8);
  StartClock(128);
  EXPECT_EQ(chips::TimerDivisor(), 9322u);
  EXPECT_EQ(chips::PicMask(), 0xB8);
  Tick.store(0);
  // Each delivery needs the handler's end of interrupt before the next can come.
  for (uint32_t n = 1; n <= 5; ++n) {
    AwaitTick();
    EXPECT_EQ(Tick.load(), 0);  // AwaitTick clears it
    EXPECT_EQ(chips::SamplingTicks(), n);
  }
  EXPECT_DOUBLE_EQ(chips::EmulatedSeconds(), 5.0 * 9322 / 1193182);
  StopClock();
  EXPECT_EQ(chips::TimerDivisor(), 65536u);
  EXPECT_EQ(chips::GetIntVec(8), bios);
  chips::ResetInterrupts();
}

}  // namespace
