// The speaker: the divisor rule, the gate at port 0x61, and silence at every end.
#include "chips/speaker.h"

#include <cmath>
#include <complex>
#include <vector>

#include "chips/ports.h"
#include "runtime/runtime.h"
#include "tests/common/child.h"
#include "tests/common/machine.h"

namespace {

using namespace chips;

using Speaker = Machine;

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
    EXPECT_EQ(PortIn(0x61) & 3, 3);
  }
}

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
    runtime::RunHaltActions();  // what Halt runs after the exit handlers
    std::printf("%.0f", SpeakerHz());
  });
  EXPECT_EQ(r.Output, "440 0");
}

// The window's tone: its spectrum holds the square wave's odd harmonics and nothing above
// 16 kHz, so nothing is folded back into the audible range.
double Amplitude(const std::vector<float>& x, int rate, double hz) {
  std::complex<double> sum = 0;
  for (size_t n = 0; n < x.size(); ++n)
    sum += double{x[n]} * std::polar(1.0, -2 * M_PI * hz * n / rate);
  return 2 * std::abs(sum) / x.size();
}

TEST(Tone, ASquareWaveOfOddHarmonicsBelowTheLimit) {
  const int rate = 48000;
  std::vector<float> x(rate / 10);  // 0.1 s: every whole-hertz multiple of 10 is a bin
  for (double hz : {300.0, 1000.0, 7000.0, 15000.0}) {
    double phase = 0;
    SynthesizeTone(hz, rate, phase, x.data(), static_cast<int>(x.size()));
    const double fundamental = Amplitude(x, rate, hz);
    EXPECT_GT(fundamental, 0.1) << hz;
    for (int k = 2; k * hz < rate / 2; ++k) {
      const double a = Amplitude(x, rate, k * hz);
      if (k % 2 == 1 && k * hz < 16000) {
        EXPECT_NEAR(a, fundamental / k, fundamental * 0.01) << hz << " harmonic " << k;
      } else {
        EXPECT_LT(a, fundamental * 1e-4) << hz << " harmonic " << k;
      }
    }
    // Between the harmonics: nothing (an aliased component would land there).
    EXPECT_LT(Amplitude(x, rate, hz * 1.5 + 10), fundamental * 1e-4) << hz;
  }
}

TEST(Tone, AboveTheAudibleRangeItIsSilence) {
  std::vector<float> x(4800, 1.0f);
  for (double hz : {20000.0, 25000.0, 64789.0, 0.0}) {
    double phase = 0.3;
    SynthesizeTone(hz, 48000, phase, x.data(), static_cast<int>(x.size()));
    for (float v : x) ASSERT_EQ(v, 0.0f) << hz;
  }
}

}  // namespace
