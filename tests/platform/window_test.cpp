// The window: SDL's key events as PC key strokes, and the window presenter itself on
// SDL's dummy video driver (no display needed).
#include <SDL.h>

#include <thread>

#include "platform/devices.h"
#include "platform/graphics.h"
#include "platform/keyboard.h"
#include "platform/window_keys.h"
#include "tests/common/child.h"
#include "tests/common/tempdir.h"
#include "tests/platform/fixture.h"
#include "tests/platform/png_read.h"

namespace {

using namespace platform;

SDL_Event KeyDown(SDL_Keycode sym, Uint16 mod = KMOD_NONE) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.state = SDL_PRESSED;
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mod;
  return e;
}

SDL_Event TextInput(const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::snprintf(e.text.text, sizeof e.text.text, "%s", text);
  return e;
}

// The strokes a run of events makes.
std::vector<KeyStroke> Translate(const std::vector<SDL_Event>& events) {
  WindowKeyState state;
  std::vector<KeyStroke> out;
  for (const SDL_Event& e : events) {
    KeyStroke s;
    if (TranslateWindowEvent(e, state, s)) out.push_back(s);
  }
  return out;
}

TEST(WindowKeys, EveryLiveKeyArrivesAsItsScanCodeAndCharacter) {
  struct Case {
    const char* Name;
    std::vector<SDL_Event> Events;
    std::vector<KeyStroke> Keys;
  };
  const Case cases[] = {
      {"F1", {KeyDown(SDLK_F1)}, {{0x3B, 0}}},
      {"F2", {KeyDown(SDLK_F2)}, {{0x3C, 0}}},
      {"F10", {KeyDown(SDLK_F10)}, {{0x44, 0}}},
      {"Alt-S", {KeyDown(SDLK_s, KMOD_LALT), TextInput("s")}, {{0x1F, 0}}},
      {"Alt-D", {KeyDown(SDLK_d, KMOD_RALT)}, {{0x20, 0}}},
      {"+ on the main keyboard",
       {KeyDown(SDLK_EQUALS, KMOD_LSHIFT), TextInput("+")},
       {{0x0D, '+'}}},
      {"- on the main keyboard", {KeyDown(SDLK_MINUS), TextInput("-")}, {{0x0C, '-'}}},
      {"+ on the keypad", {KeyDown(SDLK_KP_PLUS), TextInput("+")}, {{0x4E, '+'}}},
      {"- on the keypad", {KeyDown(SDLK_KP_MINUS), TextInput("-")}, {{0x4A, '-'}}},
      {"Esc", {KeyDown(SDLK_ESCAPE)}, {{0x01, 27}}},
      {"Enter", {KeyDown(SDLK_RETURN)}, {{0x1C, 13}}},
      {"letters by their text",
       {KeyDown(SDLK_a), TextInput("a"), KeyDown(SDLK_a, KMOD_SHIFT), TextInput("A")},
       {{0x1E, 'a'}, {0x1E, 'A'}}},
      {"End", {KeyDown(SDLK_END)}, {{0x4F, 0}}},
      {"Ctrl-C", {KeyDown(SDLK_c, KMOD_LCTRL), TextInput("c")}, {{0x2E, 3}}},
      {"shift alone", {KeyDown(SDLK_LSHIFT)}, {}},
      {"text of other character sets", {KeyDown(SDLK_e), TextInput("\xc3\xa9")}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Translate(c.Events), c.Keys) << c.Name;
}

TEST(WindowKeys, OnlyTheTextRightAfterAKeypadKeyIsSwallowed) {
  // Keypad "+" then a plain "x": the x's text must still arrive.
  EXPECT_EQ(Translate({KeyDown(SDLK_KP_PLUS), TextInput("+"), KeyDown(SDLK_x), TextInput("x")}),
            (std::vector<KeyStroke>{{0x4E, '+'}, {0x2D, 'x'}}));
  // Alt-S on a system that sends no text for it, then "s".
  EXPECT_EQ(Translate({KeyDown(SDLK_s, KMOD_LALT), KeyDown(SDLK_s), TextInput("s")}),
            (std::vector<KeyStroke>{{0x1F, 0}, {0x1F, 's'}}));
}

class Window : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    ::setenv("TONO_VIDEO", "window", 1);
    ::setenv("TONO_SCALE", "2", 1);
  }
  void TearDown() override {
    Machine::TearDown();
    ::unsetenv("SDL_VIDEODRIVER");
    ::unsetenv("SDL_AUDIODRIVER");
    ::unsetenv("TONO_SCALE");
  }
};

TEST_F(Window, TheWindowShowsTheFramebufferAndItsKeysReachTheProgram) {
  ASSERT_TRUE(StartGraphicsForTest());
  ASSERT_TRUE(WindowShown());
  SetColor(LightGreen);
  Rectangle(3, 3, 200, 100);
  SetBkColor(Blue);
  OutTextXY(10, 10, "window");
  TempDir dir;
  const std::string path = (dir / "w.png").string();
  std::string error;
  ASSERT_TRUE(SaveScreenshot(path, &error)) << error;  // read back from the window
  RgbImage png;
  ASSERT_TRUE(ReadPng(path, png));
  std::vector<uint8_t> rgb;
  FrameRgb(rgb);
  EXPECT_EQ(png.Pixels, rgb);

  for (SDL_Event e :
       {KeyDown(SDLK_F1), KeyDown(SDLK_KP_PLUS), TextInput("+"), KeyDown(SDLK_ESCAPE)}) {
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
  }
  SetKeyScript({});
  ASSERT_TRUE(KeyPressed());
  EXPECT_EQ(ReadKey(), 0);
  EXPECT_EQ(ReadKey(), 0x3B);
  EXPECT_EQ(ReadKey(), '+');
  EXPECT_EQ(ReadKey(), 27);
  RestoreCrtMode();
  EXPECT_FALSE(WindowShown());
}

TEST_F(Window, ItIsRedrawnOnlyAfterAChange) {
  ASSERT_TRUE(StartGraphicsForTest());
  const uint64_t shown = WindowPresents();
  for (int i = 0; i < 200; ++i) PumpEvents();
  EXPECT_EQ(WindowPresents(), shown) << "nothing changed, nothing redrawn";
  SetColor(White);
  Line(0, 0, 50, 50);
  // Redrawn at the next look once a frame's time has passed since the last redraw.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (WindowPresents() == shown && std::chrono::steady_clock::now() < limit) {
    PumpEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(WindowPresents(), shown + 1);
  for (int i = 0; i < 200; ++i) PumpEvents();
  EXPECT_EQ(WindowPresents(), shown + 1);
}

TEST_F(Window, AScreenThatChangesAtEveryLookIsRedrawnAtMostSixtyTimesASecond) {
  ASSERT_TRUE(StartGraphicsForTest());
  const uint64_t shown = WindowPresents();
  const auto start = std::chrono::steady_clock::now();
  int looks = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300)) {
    PutPixel(static_cast<int16_t>(looks % 640), 7, static_cast<uint16_t>(1 + looks % 15));
    PumpEvents();
    ++looks;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t redraws = WindowPresents() - shown;
  ASSERT_GT(looks, 1000) << "too few looks to tell";
  EXPECT_GE(redraws, 1u);
  // One a frame's time (1/60 s) from the last; the first may come at once.
  EXPECT_LE(static_cast<double>(redraws), seconds * 60 + 1) << redraws << " in " << seconds << " s";
}

TEST_F(Window, TheCloseButtonEndsTheProgramFromAnyWait) {
  for (int where = 0; where < 3; ++where) {
    const ChildResult r = RunInChild([where] {
      if (!StartGraphicsForTest()) std::_Exit(90);
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
      std::printf("open;");
      std::fflush(stdout);
      if (where == 0) KeyPressed();
      if (where == 1) ReadKey();  // a pop-up's wait
      if (where == 2) WaitForInterrupt();
      std::printf("not reached");
    });
    EXPECT_EQ(r.ExitCode, 0) << where;
    EXPECT_EQ(r.Output, "open;") << where;
  }
}

}  // namespace
