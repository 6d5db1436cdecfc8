// The speaker: the divisor rule, the gate at port 0x61, and silence at every end.
#include "platform/ports.h"
#include "platform/runtime.h"
#include "platform/speaker.h"
#include "tests/common/child.h"
#include "tests/platform/fixture.h"

namespace {

using namespace platform;

using Speaker = Machine;

// The division drops the remainder: 1193180 / 300 = 3977.27 gives 3977. The pitch is then worked
// out from the timer's own clock, 1193182 Hz.
TEST_F(Speaker, TheDivisorIs1193180DivTheFrequency) {
  struct Case {
    uint16_t Hz;
    uint32_t Divisor;
  };
  for (const Case& c : {Case{300, 3977}, Case{19, 62798}, Case{1000, 1193}, Case{64789, 18},
                        Case{65535, 18}, Case{2047 - 1747, 3977}}) {
    Sound(c.Hz);
    EXPECT_EQ(SpeakerDivisor(), c.Divisor) << c.Hz;
    EXPECT_DOUBLE_EQ(SpeakerHz(), 1193182.0 / c.Divisor);
    // Bits 0 and 1 are the timer gate and the speaker line; both must be set for a tone.
    EXPECT_EQ(PortIn(0x61) & 3, 3);
  }
}

// At 18 Hz the divisor would be 66287, too big for the timer's 16 bits, so such calls change
// nothing.
TEST_F(Speaker, EighteenHertzAndBelowLeaveTheToneAsItIs) {
  Sound(300);
  const double tone = SpeakerHz();
  for (uint16_t hz : {18, 13, 1, 0}) {
    Sound(hz);
    EXPECT_EQ(SpeakerDivisor(), 3977u) << hz;
    EXPECT_EQ(SpeakerHz(), tone) << hz;
  }
  NoSound();
  Sound(13);  // and silence stays silence
  EXPECT_EQ(SpeakerHz(), 0.0);
}

TEST_F(Speaker, NoSoundClosesTheGateAndKeepsTheOtherBits) {
  PortOut(0x61, 0x80);
  Sound(440);
  EXPECT_EQ(PortIn(0x61), 0x83);
  NoSound();
  EXPECT_EQ(PortIn(0x61), 0x80);
  EXPECT_EQ(SpeakerHz(), 0.0);
}

TEST_F(Speaker, EveryProgramEndSilencesIt) {
  const ChildResult r = RunInChild([] {
    Sound(440);
    std::printf("%.0f ", SpeakerHz());
    // Called directly, so the child lives on to print the pitch afterwards.
    RunHaltActions();  // what Halt runs after the exit handlers
    std::printf("%.0f", SpeakerHz());
  });
  EXPECT_EQ(r.Output, "440 0");
}

}  // namespace
