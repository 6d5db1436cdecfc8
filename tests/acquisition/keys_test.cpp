// The keys of the live display: a stroke in the keyboard buffer folded into one byte,
// and what each code does in the loop both live programs share.
#include "acquisition/keys.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "acquisition/live.h"
#include "chips/keyboard.h"
#include "chips/speaker.h"
#include "graphics/graphics.h"
#include "platform/host.h"
#include "records/records.h"
#include "screen/graphics.h"
#include "screen/messages.h"

namespace {

using namespace acquisition;
using chips::KeyStroke;

void MidScale(int16_t& p, int16_t& t) {
  p = 2047;
  t = 0;
}

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TONO_VIDEO", "headless", 1);
    ::setenv("TONO_SOUND", "off", 1);
    ::unsetenv("TONO_ADAPTER");
    ::unsetenv("TONO_KEYS");
    keyscript::SetKeyScript({});
    DropPendingKeys();
    records::Patient = records::PatientRecord{};
    records::Visit = records::VisitRecord{};
    records::Patient.TransferFilters = records::BuiltInFilters;
    records::Visit.Waveform1.SiteIndex = 1;
    records::Visit.CalibrationZero = 400.0f;
    records::Visit.CalibrationGain = 20.0f;
    screen::MessageGroup = 3;
    InitLiveTrace();
    SetSampleSource(MidScale);
    DrawLiveScreen();
    QuitRequested = false;
  }
  void TearDown() override {
    chips::NoSound();
    screen::CloseGraphics();
  }
};

struct KeyCase {
  const char* Name;
  bool Pushed;       // false: the buffer stays empty
  KeyStroke Stroke;  // scan code, character
  uint8_t Code;      // what ReadKeyCode gives
  bool Handled;      // a key of the shared table
  float Scale;       // TriggerScale afterwards (0.03 before)
  bool Quit, Diagnose;
};

class KeyTableTest : public KeysTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTableTest, CodeAndEffect) {
  const KeyCase& c = GetParam();
  // The end keys must set DiagnoseRequested, not find it already so.
  DiagnoseRequested = c.Quit && !c.Diagnose;
  if (c.Pushed) {
    ASSERT_TRUE(chips::PushKey(c.Stroke));
  }
  const uint8_t k = ReadKeyCode();
  EXPECT_EQ(k, c.Code);
  EXPECT_EQ(ReadKeyCode(), 0) << "both halves of an extended key are one code";
  EXPECT_EQ(HandleLiveKey(k), c.Handled);
  EXPECT_FLOAT_EQ(TriggerScale, c.Scale);
  EXPECT_EQ(QuitRequested, c.Quit);
  EXPECT_EQ(DiagnoseRequested, c.Diagnose);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTableTest,
    ::testing::Values(
        KeyCase{"NoKey", false, {}, 0x00, false, 0.03f, false, false},
        KeyCase{"Plus", true, {0x0D, '+'}, 0x2B, true, 0.06f, false, false},
        KeyCase{"KeypadPlus", true, {0x4E, '+'}, 0x2B, true, 0.06f, false, false},
        KeyCase{"Minus", true, {0x0C, '-'}, 0x2D, true, 0.015f, false, false},
        KeyCase{"KeypadMinus", true, {0x4A, '-'}, 0x2D, true, 0.015f, false, false},
        KeyCase{"F2", true, {0x3C, 0}, 0xBC, true, 0.03f, true, true},
        // A national character typed directly with the code of a folded F2.
        KeyCase{"CharacterBC", true, {0x00, 0xBC}, 0xBC, true, 0.03f, true, true},
        KeyCase{"Esc", true, {0x01, 27}, 0x1B, true, 0.03f, true, false},
        // Alt-S is acquire's own key (the calibration); replay gives it no meaning.
        KeyCase{"AltS", true, {0x1F, 0}, 0x9F, false, 0.03f, false, false},
        KeyCase{"F3", true, {0x3D, 0}, 0xBD, false, 0.03f, false, false},
        KeyCase{"Letter", true, {0x1E, 'a'}, 0x61, false, 0.03f, false, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(KeysTest, AltDTogglesTheToneAndSilencesAtOnce) {
  ASSERT_TRUE(chips::PushKey({0x20, 0}));
  const uint8_t k = ReadKeyCode();
  EXPECT_EQ(k, 0xA0);
  EXPECT_TRUE(HandleLiveKey(k));
  EXPECT_TRUE(SoundOn);
  ProcessTick();  // mid-scale: 300 Hz
  EXPECT_NEAR(chips::SpeakerHz(), 300.0, 0.1);
  ASSERT_TRUE(chips::PushKey({0x20, 0}));
  EXPECT_TRUE(HandleLiveKey(ReadKeyCode()));
  EXPECT_FALSE(SoundOn);
  EXPECT_EQ(chips::SpeakerHz(), 0.0);
  ProcessTick();
  EXPECT_EQ(chips::SpeakerHz(), 0.0);
}

TEST_F(KeysTest, F1ShowsHelpUntilEscAndPutsTheCursorBackOnTheTrace) {
  for (int i = 0; i < 5; ++i) ProcessTick();
  const int16_t x = TraceX, y = TraceY;
  ASSERT_TRUE(chips::PushKey({0x3B, 0}));
  ASSERT_TRUE(chips::PushKey({0x01, 27}));  // closes the pop-up
  const uint8_t k = ReadKeyCode();
  EXPECT_EQ(k, 0xBB);
  EXPECT_TRUE(HandleLiveKey(k));
  EXPECT_EQ(ReadKeyCode(), 0) << "the pop-up took the Esc";
  EXPECT_FALSE(QuitRequested);
  EXPECT_EQ(graphics::GetX(), x);
  EXPECT_EQ(graphics::GetY(), y);
}

}  // namespace
