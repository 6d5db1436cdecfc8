// What the chips ask of the window host, through the seams it registers: the speaker's
// tone output and the keyboard's key sources. Each test registers its own in place of
// the host's, and gives the host's back at the end.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chips/interrupts.h"
#include "chips/keyboard.h"
#include "chips/ports.h"
#include "chips/speaker.h"
#include "platform/private/window.h"
#include "tests/common/child.h"
#include "tests/common/machine.h"

namespace {

using namespace chips;

std::vector<double> Told;  // the tones told to the output, in order

class Seams : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    Told.clear();
    SetToneOutput([](double hz) { Told.push_back(hz); });
  }
  void TearDown() override {
    ::unsetenv("TONO_SOUND");
    platform::RegisterHostSeams();
    Machine::TearDown();
  }
};

TEST_F(Seams, TheToneOutputIsToldTheToneAndTheSilence) {
  Sound(1000);
  ASSERT_FALSE(Told.empty());
  EXPECT_DOUBLE_EQ(Told.back(), 1193182.0 / 1193);
  EXPECT_DOUBLE_EQ(Told.back(), SpeakerHz());
  NoSound();
  EXPECT_EQ(Told.back(), 0.0);
  // A divisor written to channel 2 while the gate is open changes the tone at once.
  Sound(500);
  PortOut(0x43, 0xB6);
  PortOut(0x42, 0x00);
  PortOut(0x42, 0x10);
  EXPECT_DOUBLE_EQ(Told.back(), 1193182.0 / 0x1000);
}

TEST_F(Seams, WithTonoSoundOffOnlySilenceIsTold) {
  ::setenv("TONO_SOUND", "off", 1);
  ResetPorts();  // the speaker reads TONO_SOUND when it comes up with the motherboard
  Sound(1000);
  EXPECT_GT(SpeakerHz(), 0.0) << "the speaker itself still sounds";
  NoSound();
  ASSERT_FALSE(Told.empty());
  for (double hz : Told) EXPECT_EQ(hz, 0.0);
}

// The key sources as a test registers them: what the keyboard asked, and what they give.
struct Sources {
  int Starts = 0;
  int Steps = 0;
  std::string Typed;  // each Step pushes its next character while any is left
  bool Left = true;
};
Sources K;

void RegisterTestSources() {
  K = Sources{};
  KeySources s;
  s.Start = [] { ++K.Starts; };
  s.Step = [] {
    ++K.Steps;
    if (K.Typed.empty()) return;
    PushKey(StrokeOfChar(static_cast<uint8_t>(K.Typed[0])));
    K.Typed.erase(0, 1);
  };
  s.Left = [] { return K.Left; };
  s.ScriptEnded = [] { return K.Typed.empty(); };
  SetKeySources(s);
}

TEST_F(Seams, TheFirstLookStartsTheSourcesAndALookAtAnEmptyBufferStepsThem) {
  RegisterTestSources();
  PushKey(StrokeOfChar('a'));
  EXPECT_TRUE(KeyPressed());
  EXPECT_EQ(K.Starts, 1);
  EXPECT_EQ(K.Steps, 0) << "a key waits: the sources are not asked";
  EXPECT_EQ(ReadKey(), 'a');
  EXPECT_FALSE(KeyPressed());
  EXPECT_EQ(K.Steps, 1);
  K.Typed = "xy";
  EXPECT_EQ(ReadKey(), 'x');
  EXPECT_EQ(ReadKey(), 'y');
  EXPECT_EQ(K.Starts, 1) << "started once";
}

TEST_F(Seams, AReadWithNoSourceLeftEndsTheProgram) {
  struct Case {
    const char* Name;
    bool Registered;  // false: no sources at all
  };
  for (const Case& c : {Case{"sources with nothing left", true}, Case{"no sources", false}}) {
    const ChildResult r = RunInChild([&c] {
      if (c.Registered) {
        RegisterTestSources();
        K.Left = false;
      } else {
        SetKeySources(KeySources{});
      }
      std::printf("%d;", KeyPressed() ? 1 : 0);
      std::fflush(stdout);
      ReadKey();
      std::printf("not reached");
    });
    EXPECT_EQ(r.ExitCode, 0) << c.Name;
    EXPECT_EQ(r.Output, "0;") << c.Name << ": a key test only says no key; a read ends the run";
  }
}

}  // namespace
