// The window: SDL's key events as PC key strokes, and the window presenter itself on
// SDL's dummy video driver (no display needed) and on an X server of the test's own.
#include "platform/private/window.h"

#include <SDL.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "chips/keyboard.h"
#include "graphics/graphics.h"
#include "platform/host.h"
#include "platform/private/window_keys.h"
#include "platform/sdl_library.h"
#include "platform/x11_canvas.h"
#include "tests/common/child.h"
#include "tests/common/machine.h"
#include "tests/common/png_read.h"
#include "tests/common/tempdir.h"
#include "tests/common/x_server.h"
#include "tests/platform/x_typist.h"

namespace {

using namespace chips;
using namespace graphics;
using namespace keyscript;
using namespace platform;

SDL_Event KeyDown(SDL_Keycode sym, Uint16 mod = KMOD_NONE) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.state = SDL_PRESSED;
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mod;
  return e;
}

// SDL reports a typed character as an event separate from its key, so a test pairs this with
// KeyDown. Text longer than the event's fixed array is cut and still terminated.
SDL_Event TextInput(const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::snprintf(e.text.text, sizeof e.text.text, "%s", text);
  return e;
}

// The strokes a run of events makes.
std::vector<KeyStroke> Translate(const std::vector<SDL_Event>& events) {
  // One state serves the whole run, because a key and its text arrive as two events and the second
  // can only be judged by what the first left behind. Each call starts afresh.
  WindowKeyState state;
  std::vector<KeyStroke> out;
  for (const SDL_Event& e : events) {
    KeyStroke s;
    // An event need not make a stroke: for a plain "a" the key event and the text event together
    // make the single stroke {0x1E, 'a'}.
    if (TranslateWindowEvent(e, state, s)) out.push_back(s);
  }
  return out;
}

// A stroke is a scan code and a character, and the character is 0 for function keys and Alt
// combinations. For ordinary keys the scan code comes from the key and the character from the
// text: SDLK_EQUALS followed by "+" gives {0x0D, '+'}. Ctrl-C carries 3 and its text adds nothing.
// The two-byte "\xc3\xa9" makes no stroke at all.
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

// Keypad and Alt keys make their stroke without the text, so text that follows one directly would
// count the key twice. That swallowing has to lapse at the next key press; if it outlasted an
// Alt-S that brought no text, the following plain "s" would be lost.
TEST(WindowKeys, OnlyTheTextRightAfterAKeypadKeyIsSwallowed) {
  // Keypad "+" then a plain "x": the x's text must still arrive.
  EXPECT_EQ(Translate({KeyDown(SDLK_KP_PLUS), TextInput("+"), KeyDown(SDLK_x), TextInput("x")}),
            (std::vector<KeyStroke>{{0x4E, '+'}, {0x2D, 'x'}}));
  // Alt-S on a system that sends no text for it, then "s".
  EXPECT_EQ(Translate({KeyDown(SDLK_s, KMOD_LALT), KeyDown(SDLK_s), TextInput("s")}),
            (std::vector<KeyStroke>{{0x1F, 0}, {0x1F, 's'}}));
}

// The window system opened at run time is the one this test links: every function the
// presenter calls resolves to SDL's own.
TEST(WindowSystem, ItIsOpenedAtRunTimeWithEveryFunctionThePresenterCalls) {
  const support::Result<SdlLibrary> loaded = LoadSdlFrom(kSdlLibraryName);
  ASSERT_TRUE(loaded) << loaded.Why();
  const SdlLibrary& library = loaded.Value();
  EXPECT_EQ(library.SDL_PeepEvents, &SDL_PeepEvents);
  EXPECT_EQ(library.SDL_CreateWindow, &SDL_CreateWindow);
  EXPECT_EQ(library.SDL_CloseAudioDevice, &SDL_CloseAudioDevice);
  EXPECT_EQ(library.SDL_SetHint, &SDL_SetHint);

  const support::Result<SdlLibrary> none = LoadSdlFrom("libtono-no-such-library.so.0");
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Why().rfind("cannot load the window system (libtono-no-such-library.so.0", 0), 0u)
      << none.Why();
  EXPECT_EQ(none.Value().SDL_SetHint, nullptr);
}

// Runs the window on SDL's dummy drivers at scale 2, so one framebuffer pixel covers 2 by 2 window
// pixels. The variables are in place before a test calls StartGraphicsForTest, and a test may
// still change them before that call.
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
  support::Result<> saved = SaveScreenshot(path);
  ASSERT_TRUE(saved) << saved.Why();  // read back from the window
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
  // A pop-up's blocking read: the machine's wait pumps the window, which pushes its keys.
  EXPECT_EQ(ReadKey(), 0);
  EXPECT_EQ(ReadKey(), 0x3B);
  EXPECT_EQ(ReadKey(), '+');
  EXPECT_EQ(ReadKey(), 27);
  RestoreCrtMode();
  EXPECT_FALSE(WindowShown());
}

// --- Keys pushed in -------------------------------------------------------------------

// Typed in the window while the program was busy, then one pump of the host (what each
// wait of the machine does): every stroke is in the buffer, once, in the order typed;
// the next pump adds nothing. Between pumps a look at the keyboard takes nothing from the
// window: its keys come only when the host pushes them.
TEST_F(Window, ItsKeysArePushedInAtThePumpEachOnceInTheOrderTyped) {
  struct Batch {
    std::vector<SDL_Event> Typed;  // before the pump
    size_t ReadBefore;             // keys the program reads before the next batch is typed
  };
  struct Case {
    const char* What;
    std::vector<Batch> Batches;
    std::vector<int> Read;  // every key the program reads, in order
  };
  const std::vector<Case> cases = {
      {"one burst of the live keys",
       {{{KeyDown(SDLK_F1), KeyDown(SDLK_KP_PLUS), TextInput("+"), KeyDown(SDLK_KP_MINUS),
          TextInput("-"), KeyDown(SDLK_s, KMOD_LALT), TextInput("s"), KeyDown(SDLK_d, KMOD_LALT),
          KeyDown(SDLK_F2), TextInput("+"), KeyDown(SDLK_ESCAPE)},
         99}},
       {0xBB, '+', '-', 0x9F, 0xA0, 0xBC, '+', 27}},
      {"bursts between reads: the ones left come before the new ones",
       {{{TextInput("a"), TextInput("b"), TextInput("c")}, 1},
        {{TextInput("d"), KeyDown(SDLK_F1)}, 2},
        {{TextInput("e")}, 99}},
       {'a', 'b', 'c', 'd', 0xBB, 'e'}},
      {"a full buffer's worth",
       {{{TextInput("1"), TextInput("2"), TextInput("3"), TextInput("4"), TextInput("5"),
          TextInput("6"), TextInput("7"), TextInput("8"), TextInput("9"), TextInput("0"),
          TextInput("q"), TextInput("w"), TextInput("e"), TextInput("r"), TextInput("t"),
          TextInput("y")},
         99}},
       {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 'q', 'w', 'e', 'r', 't', 'y'}},
  };
  for (const Case& c : cases) {
    ResetMachine();
    ::setenv("TONO_VIDEO", "window", 1);
    ASSERT_TRUE(StartGraphicsForTest()) << c.What;
    SetKeyScript({});
    std::vector<int> read;
    for (const Batch& batch : c.Batches) {
      const bool empty = KeyBufferEmpty();
      for (SDL_Event e : batch.Typed) ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
      if (empty) {
        EXPECT_FALSE(KeyPressed()) << c.What << ": a look took a key from the window";
      }
      PumpHost();
      PumpHost();  // a second pump finds nothing new
      for (size_t i = 0; i < batch.ReadBefore; ++i) {
        const int k = ReadKeyCode();
        if (k == 0) break;
        read.push_back(k);
      }
    }
    EXPECT_EQ(read, c.Read) << c.What;
    EXPECT_EQ(ReadKeyCode(), 0) << c.What;
  }
}

// A blocking read with nothing in the buffer idles in the machine's wait, which pumps the
// window: the key typed there ends the read.
TEST_F(Window, ABlockingReadIsEndedByAKeyThePumpPushes) {
  ASSERT_TRUE(StartGraphicsForTest());
  SetKeyScript({});
  SDL_Event esc = KeyDown(SDLK_ESCAPE);
  ASSERT_EQ(SDL_PushEvent(&esc), 1) << SDL_GetError();
  EXPECT_EQ(ReadKey(), 27);
  EXPECT_TRUE(KeyBufferEmpty());
}

TEST_F(Window, ItIsRedrawnOnlyAfterAChange) {
  ASSERT_TRUE(StartGraphicsForTest());
  const uint64_t shown = WindowPresents();
  for (int i = 0; i < 200; ++i) PumpHost();
  EXPECT_EQ(WindowPresents(), shown) << "nothing changed, nothing redrawn";
  SetColor(White);
  Line(0, 0, 50, 50);
  // Redrawn at the next look once a frame's time has passed since the last redraw.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (WindowPresents() == shown && std::chrono::steady_clock::now() < limit) {
    PumpHost();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(WindowPresents(), shown + 1);
  for (int i = 0; i < 200; ++i) PumpHost();
  EXPECT_EQ(WindowPresents(), shown + 1);
}

TEST_F(Window, AScreenThatChangesAtEveryLookIsRedrawnAtMostSixtyTimesASecond) {
  ASSERT_TRUE(StartGraphicsForTest());
  const uint64_t shown = WindowPresents();
  const auto start = std::chrono::steady_clock::now();
  int looks = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300)) {
    PutPixel(static_cast<int16_t>(looks % 640), 7, static_cast<uint16_t>(1 + looks % 15));
    PumpHost();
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

// Presents are whole frames of the display apart, the fewest that keep them at 60 a
// second or fewer.
TEST(WindowFrames, PresentsAreWholeFramesOfTheDisplayApartAtMostSixtyASecond) {
  struct Case {
    int RefreshHz;
    int64_t PeriodNs;
  };
  const Case cases[] = {
      {0, 16666666},    // unknown: 1/60 s
      {-1, 16666666},   // nonsense from a driver: unknown
      {30, 33333333},   // one frame of a slow display
      {50, 20000000},   // one frame
      {60, 16666666},   // one frame
      {61, 32786885},   // two frames: one would be 61 a second
      {75, 26666666},   // two frames, 37.5 a second
      {120, 16666666},  // two frames
      {144, 20833333},  // three frames, 48 a second
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PresentPeriodNs(c.RefreshHz), c.PeriodNs) << c.RefreshHz << " Hz";
  }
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
      if (where == 0) {
        for (int i = 0; i < 1000; ++i) {  // the live loop: a look, then a wait
          if (!KeyPressed()) WaitForInterrupt();
        }
      }
      if (where == 1) ReadKey();  // a pop-up's wait
      if (where == 2) WaitForInterrupt();
      std::printf("not reached");
    });
    EXPECT_EQ(r.ExitCode, 0) << where;
    EXPECT_EQ(r.Output, "open;") << where;
  }
}

// No sound device is no error: one line says so, the tone stays silent (the second try
// says nothing more), and the sound library's own lines about its failed lookup never
// reach standard error. ALSA is given a configuration with no device, so that this holds
// on a machine with a sound card too.
TEST_F(Window, WithoutASoundDeviceOneLineSaysSoAndTheToneStaysSilent) {
  TempDir dir;
  WriteBytes(dir / "asound.conf", {});
  const std::string config = (dir / "asound.conf").string();
  const ChildResult r = RunInChild([&config] {
    ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    ::setenv("SDL_AUDIODRIVER", "alsa", 1);
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    if (!StartGraphicsForTest()) std::_Exit(90);
    const bool first = OpenWindowAudio(), second = OpenWindowAudio();
    std::fflush(stderr);
    std::printf("opened %d %d\n", first, second);
    RestoreCrtMode();
  });
  EXPECT_EQ(r.ExitCode, 0);
  const std::string line = "sound: no sound device (";
  ASSERT_EQ(r.Output.rfind(line, 0), 0u) << r.Output;
  const size_t end = r.Output.find('\n');
  EXPECT_NE(r.Output.find("); the tone stays silent"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.substr(end + 1), "opened 0 0\n") << r.Output;
}

// --- Only what changed is redrawn --------------------------------------------------

// Redraws the window at once if anything changed (a frame's time after the last redraw);
// false when nothing was redrawn.
bool PresentNow() {
  const uint64_t before = WindowPresents();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (WindowPresents() == before && std::chrono::steady_clock::now() < limit) {
    PumpHost();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WindowPresents() != before;
}

// Finds the presenter's window without help from the presenter: SDL numbers windows from 1
// upwards, and the first number that answers is taken. That is the right one as long as no other
// window is open.
SDL_Window* TheWindow() {
  for (Uint32 id = 1; id < 1000; ++id) {
    if (SDL_Window* w = SDL_GetWindowFromID(id)) return w;
  }
  return nullptr;
}

// One drawing step and the name that failure messages give it.
struct Change {
  const char* What;
  std::function<void()> Apply;
};

// Changes as the programs make them, small and large, at the screen's edges and across
// the tiles the presenter groups pixels in. Each is presented on its own.
std::vector<Change> Changes() {
  // Static because GetImage fills it and PutImage reads it inside a lambda without captures, which
  // runs after this function has returned.
  static std::vector<uint8_t> image;
  return {
      {"a first screen",
       [] {
         SetColor(White);
         Rectangle(0, 0, GetMaxX(), GetMaxY());
         SetColor(LightGreen);
         Line(5, 5, static_cast<int16_t>(GetMaxX() - 5), static_cast<int16_t>(GetMaxY() / 2));
         OutTextXY(20, 20, "mmHg 120/80");
       }},
      {"one pixel in the last corner", [] { PutPixel(GetMaxX(), GetMaxY(), Yellow); }},
      {"a sweep column: erased ahead, a step of the trace drawn",
       [] {
         // With GetMaxX() at 639 this is column 320, and the trace step below runs from 319 to
         // 320, so it crosses a boundary of tiles 16, 32 or 64 pixels wide.
         const int16_t x = static_cast<int16_t>(GetMaxX() / 2 + 1);
         SetColor(Black);
         Line(x, 30, x, static_cast<int16_t>(GetMaxY() - 30));
         SetColor(LightCyan);
         Line(static_cast<int16_t>(x - 1), 100, x, 107);
       }},
      {"a column a pixel to the right", [] {
         const int16_t x = static_cast<int16_t>(GetMaxX() / 2 + 2);
         SetColor(LightRed);
         Line(x, 61, x, static_cast<int16_t>(GetMaxY() - 61));
       }},
      {"text far from the last change",
       [] {
         SetColor(Yellow);
         OutTextXY(static_cast<int16_t>(GetMaxX() - 90), static_cast<int16_t>(GetMaxY() - 12),
                   "75 bpm");
       }},
      {"an image put exclusive-or over another place",
       [] {
         // Both corners are included, so the image is 111 by 31 pixels. With GetMaxX() at 639 it
         // lands on columns 524 to 634, and exclusive-or makes the result depend on what was there
         // before.
         image.resize(ImageSize(10, 10, 120, 40));
         GetImage(10, 10, 120, 40, image.data());
         PutImage(static_cast<int16_t>(GetMaxX() - 115), 3, image.data(), XORPut);
       }},
      {"another background colour", [] { SetBkColor(Blue); }},
      {"a cleared screen and one short line",
       [] {
         // Clearing and drawing happen before the next redraw, so one redraw has to bring out both
         // the large erased area and the short line.
         ClearDevice();
         SetColor(White);
         Line(3, static_cast<int16_t>(GetMaxY() - 3), 9, static_cast<int16_t>(GetMaxY() - 3));
       }},
  };
}

struct Screen {
  const char* Adapter;
  int Scale;
};

// Because each change is presented and compared on its own, an area the presenter failed to mark
// as changed shows up at the step that caused it, before a later redraw can cover it.
TEST_F(Window, AfterEachChangeTheWindowShowsTheWholeFramebuffer) {
  for (const Screen screen : {Screen{"vga", 2}, Screen{"herc", 3}}) {
    // The second round needs graphics started anew with another adapter and scale, so the machine
    // is reset before the variables change.
    ResetMachine();
    ::setenv("TONO_VIDEO", "window", 1);
    ::setenv("TONO_ADAPTER", screen.Adapter, 1);
    ::setenv("TONO_SCALE", std::to_string(screen.Scale).c_str(), 1);
    ASSERT_TRUE(StartGraphicsForTest()) << screen.Adapter;
    for (const Change& change : Changes()) {
      change.Apply();
      ASSERT_TRUE(PresentNow()) << screen.Adapter << ": " << change.What;
      std::vector<uint8_t> shown, frame;
      ASSERT_TRUE(ReadWindowPixels(shown, FrameWidth(), FrameHeight())) << change.What;
      FrameRgb(frame);
      // Compared inside EXPECT_TRUE so that a mismatch prints the change's name and not the
      // contents of two whole frames.
      EXPECT_TRUE(shown == frame) << screen.Adapter << ": " << change.What;
    }
  }
}

// Pixels the window holds that the framebuffer never had, to tell what is redrawn.
TEST_F(Window, OnlyTheChangedPartIsRedrawnAndAnExposedWindowWhole) {
  ASSERT_TRUE(StartGraphicsForTest());
  ASSERT_GT(WindowPresents(), 0u) << "graphics mode shows the screen at once";
  SDL_Surface* surface = SDL_GetWindowSurface(TheWindow());
  ASSERT_NE(surface, nullptr);
  ASSERT_EQ(surface->format->BytesPerPixel, 4);
  // A stray white block where the framebuffer is black: at (600, 400), scale 2.
  for (int y = 800; y < 802; ++y) {
    Uint32* row = reinterpret_cast<Uint32*>(static_cast<uint8_t*>(surface->pixels) + y * surface->pitch);
    row[1200] = row[1201] = SDL_MapRGB(surface->format, 0xFF, 0xFF, 0xFF);
  }
  PutPixel(10, 10, LightRed);
  ASSERT_TRUE(PresentNow());
  std::vector<uint8_t> shown;
  ASSERT_TRUE(ReadWindowPixels(shown, FrameWidth(), FrameHeight()));
  auto at = [&](int x, int y) {
    const uint8_t* p = &shown[(static_cast<size_t>(y) * FrameWidth() + x) * 3];
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  };
  EXPECT_EQ(at(10, 10), 0xFF5555u) << "the change is shown";
  EXPECT_EQ(at(600, 400), 0xFFFFFFu) << "the rest of the window was drawn again";

  SDL_Event exposed{};
  exposed.type = SDL_WINDOWEVENT;
  exposed.window.event = SDL_WINDOWEVENT_EXPOSED;
  exposed.window.windowID = SDL_GetWindowID(TheWindow());
  ASSERT_EQ(SDL_PushEvent(&exposed), 1) << SDL_GetError();
  const uint64_t presents = WindowPresents();
  PumpHost();
  EXPECT_EQ(WindowPresents(), presents) << "nothing in the framebuffer changed";
  std::vector<uint8_t> frame;
  ASSERT_TRUE(ReadWindowPixels(shown, FrameWidth(), FrameHeight()));
  FrameRgb(frame);
  EXPECT_TRUE(shown == frame) << "an exposed window is drawn whole";
}

// The same on a real display: an X server of the test's own whose screen is also a file,
// read back after each change.
TEST(WindowOnAnXServer, AfterEachChangeTheDisplayShowsTheWholeFramebuffer) {
  ASSERT_TRUE(XvfbInstalled()) << "Xvfb is needed (scripts/setup installs it)";
  for (const Screen screen : {Screen{"vga", 1}, Screen{"herc", 2}}) {
    XServer server;
    ASSERT_FALSE(server.Display.empty()) << "Xvfb did not start";
    // The child keeps its environment and its X connection to itself. It reports by printing, and
    // a good run prints nothing, so any output fails the test below.
    const ChildResult r = RunInChild([&] {
      ResetMachine();
      ::setenv("DISPLAY", server.Display.c_str(), 1);
      ::setenv("TONO_VIDEO", "window", 1);
      ::setenv("TONO_ADAPTER", screen.Adapter, 1);
      ::setenv("TONO_SCALE", std::to_string(screen.Scale).c_str(), 1);
      ::setenv("SDL_AUDIODRIVER", "dummy", 1);
      if (!StartGraphicsForTest()) std::_Exit(90);
      // The server shares memory: the pixels go that way, never waited for.
      if (!X11CanvasOpen()) std::printf("pixels sent through SDL's surface\n");
      // The server's file holds the whole display, so the window's position has to be added to
      // each window pixel looked up in it.
      int left = 0, top = 0;
      SDL_GetWindowPosition(TheWindow(), &left, &top);
      for (const Change& change : Changes()) {
        change.Apply();
        if (!PresentNow()) std::printf("%s: not redrawn\n", change.What);
        WaitForDisplay();  // presenting does not wait for the server to draw
        RgbImage shown;
        if (!ReadXwd(server.ScreenFile(), shown)) {
          std::printf("%s: no picture of the X screen\n", change.What);
          continue;
        }
        std::vector<uint8_t> frame;
        FrameRgb(frame);
        int wrong = 0, firstX = -1, firstY = -1;
        for (int y = 0; y < FrameHeight() * screen.Scale; ++y) {
          for (int x = 0; x < FrameWidth() * screen.Scale; ++x) {
            // Each display pixel is traced back to its framebuffer pixel by whole division: at
            // scale 2, (201, 100) belongs to (100, 50).
            const uint8_t* p =
                &frame[(static_cast<size_t>(y / screen.Scale) * FrameWidth() + x / screen.Scale) * 3];
            const int64_t want = (int64_t{p[0]} << 16) | (int64_t{p[1]} << 8) | p[2];
            const int sx = left + x, sy = top + y;
            // A window pixel beyond the edge of the display cannot be compared and counts as
            // wrong.
            if (sx < shown.Width && sy < shown.Height) {
              const uint8_t* q = &shown.Pixels[(static_cast<size_t>(sy) * shown.Width + sx) * 3];
              if (((int64_t{q[0]} << 16) | (int64_t{q[1]} << 8) | q[2]) == want) continue;
            }
            if (wrong++ == 0) firstX = x, firstY = y;
          }
        }
        if (wrong > 0) {
          std::printf("%s: %d display pixels wrong, the first at (%d, %d)\n", change.What, wrong,
                      firstX, firstY);
        }
      }
      // _Exit does not flush stdio, so without this the reported mismatches could be lost and the
      // run would pass.
      std::fflush(stdout);
      std::_Exit(0);
    });
    EXPECT_EQ(r.ExitCode, 0) << screen.Adapter << "\n" << server.Log();
    EXPECT_EQ(r.Output, "") << screen.Adapter;
  }
}

// Keys typed on a real display while the program runs its live loop on the real clock:
// the tick's sleep is woken by the display's socket, the host pumps the window, and each
// key lands in the buffer once, in the order typed, bursts and single keys alike.
TEST(WindowOnAnXServer, KeysTypedOnTheDisplayLandInTheBufferOnceEachInOrder) {
  ASSERT_TRUE(XvfbInstalled()) << "Xvfb is needed (scripts/setup installs it)";
  XServer server;
  ASSERT_FALSE(server.Display.empty()) << "Xvfb did not start";
  // Bursts typed faster than the program's ticks, then single keys with pauses between.
  const std::vector<std::vector<std::string>> bursts = {
      {"a", "b", "c", "d"}, {"F1"}, {"e"}, {"F2", "f", "g"}, {"Escape"}};
  const std::string expected = "97,98,99,100,187,101,188,102,103,27,";
  const ChildResult r = RunInChild([&] {
    ResetMachine();
    CloseWindow();  // one that earlier tests left on SDL's dummy display
    ::unsetenv("SDL_VIDEODRIVER");
    ::setenv("DISPLAY", server.Display.c_str(), 1);
    ::setenv("TONO_VIDEO", "window", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    SetClockMode(ClockMode::Real);
    if (!StartGraphicsForTest()) std::_Exit(90);
    SetKeyScript({});
    const unsigned long target = X11WindowOf(TheWindow());
    if (target == 0) std::_Exit(91);
    // The sampling clock, as the live programs start it.
    PortOut(0x43, 0x36);
    PortOut(0x40, 0x6A);
    PortOut(0x40, 0x24);
    SetIntVec(8, [] { PortOut(0x20, 0x20); });
    std::thread typist([&] { TypeOnDisplay(server.Display, target, bursts, 60); });
    std::string read;
    int keys = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Until Esc, then a while longer: a key pushed twice would show then.
    auto quietUntil = limit;
    while (std::chrono::steady_clock::now() < std::min(limit, quietUntil)) {
      const int k = ReadKeyCode();
      if (k == 0) {
        WaitForInterrupt();
        continue;
      }
      read += std::to_string(k) + ",";
      if (++keys == 10)
        quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    }
    typist.join();
    std::printf("%s", read.c_str());
    std::fflush(stdout);
    std::_Exit(0);
  });
  EXPECT_EQ(r.ExitCode, 0) << server.Log();
  EXPECT_EQ(r.Output, expected);
}

}  // namespace
