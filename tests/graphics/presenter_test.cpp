// The graphics kernel's presenter, in a program that links no window host: headless
// without one, and what a registered presenter is asked, and when.
#include "graphics/presenter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "runtime/runtime.h"
#include "tests/common/child.h"
#include "tests/common/png_read.h"
#include "tests/common/tempdir.h"

namespace {

using namespace graphics;

// What the kernel asked of the presenter, and what the presenter answers.
struct Seen {
  bool Display = true;          // DisplayAvailable
  bool Opens = true;            // Open succeeds
  std::vector<uint8_t> Pixels;  // ReadPixels gives these; none: it fails
  int OpenCalls = 0, OpenW = 0, OpenH = 0, OpenScale = 0;
  int Hides = 0, Closes = 0;
  bool IsOpen = false;
  // One entry per Present call, holding that call's rectangles, so the size is the number of
  // presents and the order is the order in which they happened.
  std::vector<std::vector<PixelRect>> Presents;
};
// The presenter's callbacks capture nothing, so they share their state with the tests through this
// one object. Reset replaces it whole.
Seen S;

// Each callback reads S when it is called, not when the presenter is built, so a test may register
// the presenter first and change the answers afterwards.
Presenter Recording() {
  Presenter p{};
  p.DisplayAvailable = [] { return S.Display; };
  p.Open = [](const char*, int w, int h, int scale) {
    ++S.OpenCalls;
    S.OpenW = w, S.OpenH = h, S.OpenScale = scale;
    // A refused Open also leaves IsOpen false, so the two answers agree.
    S.IsOpen = S.Opens;
    return S.Opens;
  };
  p.IsOpen = [] { return S.IsOpen; };
  // Hiding only counts: IsOpen stays true, as the window still exists and only Close ends it.
  p.Hide = [] { ++S.Hides; };
  p.Close = [] {
    ++S.Closes;
    S.IsOpen = false;
  };
  p.Present = [](const uint8_t*, const uint32_t*, int, int, const PixelRect* rects, int count) {
    // The rectangles are copied, so a test can examine them after the call has returned.
    S.Presents.emplace_back(rects, rects + count);
    return S.IsOpen;
  };
  p.ReadPixels = [](std::vector<uint8_t>& rgb, int, int) {
    if (S.Pixels.empty()) return false;
    rgb = S.Pixels;
    return true;
  };
  return p;
}

// The kernel as no window host has reached it: every call answers "no window".
Presenter None() {
  Presenter p{};
  p.DisplayAvailable = [] { return false; };
  p.Open = [](const char*, int, int, int) { return false; };
  p.IsOpen = [] { return false; };
  p.Hide = [] {};
  p.Close = [] {};
  p.Present = [](const uint8_t*, const uint32_t*, int, int, const PixelRect*, int) {
    return false;
  };
  p.ReadPixels = [](std::vector<uint8_t>&, int, int) { return false; };
  return p;
}

// The registered presenter outlives a test, so TearDown puts None back. Without that, the test of
// a kernel with no presenter would depend on the order in which tests run.
class Presenting : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    Reset();
    SetPresenter(None());
  }
  static void Reset() {
    // The graphics are reset before S, so whatever the reset asks of a recording presenter is not
    // counted in the next test.
    ResetGraphics();
    S = Seen{};
    for (const char* name : {"TONO_VIDEO", "TONO_SCALE", "TONO_ADAPTER", "TONO_SCREENSHOT"})
      ::unsetenv(name);
  }
  // Graphics mode on the detected adapter (vga, 640 x 480); its result.
  static int16_t Start() {
    RegisterBGIdriver(EgaVgaDriverImage());
    int16_t driver = DETECT, mode = 0;
    InitGraph(driver, mode, "");
    return GraphResult();
  }
};

int64_t Area(const std::vector<PixelRect>& rects) {
  int64_t area = 0;
  // One factor is widened before the multiplication, so the product is computed in 64 bits.
  // Overlapping rectangles would be counted twice.
  for (const PixelRect& r : rects) area += int64_t{r.W} * r.H;
  return area;
}

TEST_F(Presenting, WithNoPresenterTheKernelIsHeadless) {
  // No window host is linked: nothing has registered a presenter (and every test leaves
  // none behind).
  EXPECT_EQ(Start(), grOk) << "no display is available: headless";
  EXPECT_TRUE(GraphicsActive());
  EXPECT_FALSE(WindowShown());
  EXPECT_FALSE(PresentScreen());
  CloseGraph();
  ResetGraphics();
  ::setenv("TONO_VIDEO", "window", 1);
  EXPECT_EQ(Start(), grError) << "a window asked for cannot be opened";
  EXPECT_FALSE(GraphicsActive());
}

TEST_F(Presenting, TheWindowIsTheModesSizeAtTheScaleAndFirstGetsTheWholeScreen) {
  SetPresenter(Recording());
  ::setenv("TONO_SCALE", "3", 1);
  ASSERT_EQ(Start(), grOk);
  EXPECT_TRUE(WindowShown());
  EXPECT_EQ(S.OpenCalls, 1);
  EXPECT_EQ(S.OpenW, 640);
  EXPECT_EQ(S.OpenH, 480);
  EXPECT_EQ(S.OpenScale, 3);
  ASSERT_EQ(S.Presents.size(), 1u) << "graphics mode shows the screen at once";
  // The total area is compared, 307200 pixels, so the screen may arrive in one rectangle or in
  // several.
  EXPECT_EQ(Area(S.Presents[0]), 640 * 480);
  EXPECT_FALSE(ScreenChanged());

  // One pixel drawn: only its tile (8 x 8) is sent.
  PutPixel(10, 10, White);
  EXPECT_TRUE(ScreenChanged());
  EXPECT_TRUE(PresentScreen());
  ASSERT_EQ(S.Presents.size(), 2u);
  ASSERT_EQ(S.Presents[1].size(), 1u);
  // Pixel 10 lies in the second tile on each axis (10 / 8 = 1), which starts at 8 and covers 8 to
  // 15.
  const PixelRect r = S.Presents[1][0];
  EXPECT_EQ(r.X, 8);
  EXPECT_EQ(r.Y, 8);
  EXPECT_EQ(r.W, 8);
  EXPECT_EQ(r.H, 8);
  EXPECT_FALSE(ScreenChanged());

  CloseGraph();
  EXPECT_EQ(S.Hides, 1);
  // The recording presenter still reports an open window here, so IsOpen alone does not decide
  // this answer.
  EXPECT_FALSE(WindowShown());
  EXPECT_EQ(S.Closes, 0) << "the window is closed only at the program's end";
}

TEST_F(Presenting, TheDisplayDecidesUnlessTonoVideoSays) {
  struct Case {
    bool Display;
    const char* Video;  // nullptr: unset
    bool Window;
  };
  for (const Case& c : {Case{true, nullptr, true}, Case{false, nullptr, false},
                        Case{true, "headless", false}, Case{false, "window", true}}) {
    Reset();
    SetPresenter(Recording());
    // This must follow Reset, which would put Display back to true.
    S.Display = c.Display;
    if (c.Video != nullptr) ::setenv("TONO_VIDEO", c.Video, 1);
    const std::string what = std::string(c.Display ? "display, " : "no display, ") +
                             (c.Video != nullptr ? c.Video : "TONO_VIDEO unset");
    ASSERT_EQ(Start(), grOk) << what;
    EXPECT_EQ(WindowShown(), c.Window) << what;
    EXPECT_EQ(S.OpenCalls, c.Window ? 1 : 0) << what;
  }
}

TEST_F(Presenting, AWindowThatCannotBeOpenedIsAGraphicsError) {
  SetPresenter(Recording());
  // With a window asked for by name, the refusal has to surface as an error and not as a headless
  // start.
  S.Opens = false;
  ::setenv("TONO_VIDEO", "window", 1);
  EXPECT_EQ(Start(), grError);
  EXPECT_FALSE(GraphicsActive());
  EXPECT_FALSE(WindowShown());
  EXPECT_TRUE(S.Presents.empty());
}

TEST_F(Presenting, AScreenshotInAWindowIsTheWindowsOwnPixels) {
  TempDir dir;
  SetPresenter(Recording());
  ASSERT_EQ(Start(), grOk);
  Line(0, 0, 639, 479);
  std::vector<uint8_t> frame;
  // The frame is taken after the line is drawn, as the picture expected when the window's pixels
  // cannot be read.
  FrameRgb(frame);
  struct Case {
    const char* Name;
    std::vector<uint8_t> Window;  // what the window's pixels read; none: they cannot be read
    std::vector<uint8_t> Expected;
  };
  // Three bytes for each pixel, 921600 in all. A uniform fill cannot be confused with a frame that
  // has a line across it.
  const std::vector<uint8_t> grey(640 * 480 * 3, 0x55);
  for (const Case& c : {Case{"window.png", grey, grey}, Case{"frame.png", {}, frame}}) {
    S.Pixels = c.Window;
    const std::string path = (dir / c.Name).string();
    const support::Result<> saved = SaveScreenshot(path);
    ASSERT_TRUE(saved) << c.Name << ": " << saved.Why();
    const RgbImage png = ReadPng(path);
    EXPECT_EQ(png.Width, 640) << c.Name;
    EXPECT_EQ(png.Pixels, c.Expected) << c.Name;
  }
  // Start makes the first present and the first shot the second. Nothing is drawn between the
  // shots, so the other one has nothing new to send.
  EXPECT_EQ(S.Presents.size(), 2u) << "the line drawn is presented before the first shot only";
}

TEST_F(Presenting, TheProgramsEndClosesTheWindow) {
  // The halt actions run in a child process, away from the remaining tests. Its counts come back
  // as printed text.
  const ChildResult r = RunInChild([] {
    SetPresenter(Recording());
    // A failed start prints nothing, so the comparison of the output below fails.
    if (Start() != grOk) return;
    CloseGraph();
    std::printf("closed before the end: %d;", S.Closes);
    runtime::RunHaltActions();  // what Halt runs after the exit handlers
    std::printf("after: %d", S.Closes);
  });
  EXPECT_EQ(r.Output, "closed before the end: 0;after: 1");
}

}  // namespace
