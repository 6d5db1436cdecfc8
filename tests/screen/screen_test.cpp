// The screen of acquire and replay: start-up and shutdown (through a small probe
// program, as they end the process), the chart and the pop-up windows (in this process,
// on the headless vga screen, keys from the key script or the key buffer).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chips/keyboard.h"
#include "graphics/graphics.h"
#include "platform/host.h"
#include "runtime/runtime.h"
#include "screen/chart.h"
#include "screen/graphics.h"
#include "screen/messages.h"
#include "support/sampling.h"
#include "tests/common/png_read.h"
#include "tests/common/program.h"
#include "tests/common/tempdir.h"

using namespace chips;
using namespace graphics;
using namespace keyscript;
using namespace platform;

namespace {

// --- helpers -----------------------------------------------------------------------

// Runs the probe in `dir` with the given settings on top of a headless fast machine.
ProgramRun RunProbe(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
  ProgramOptions options;
  options.Env = env;
  return RunProgram(dir, SCREEN_PROBE, args, options);
}

RgbImage ScreenRgb() {
  RgbImage img;
  img.Width = FrameWidth();
  img.Height = FrameHeight();
  FrameRgb(img.Pixels);
  return img;
}

std::vector<uint8_t> Frame() {
  const uint8_t* p = FrameBuffer();
  return std::vector<uint8_t>(p, p + FrameWidth() * FrameHeight());
}

uint8_t At(const std::vector<uint8_t>& frame, int x, int y) {
  return frame[static_cast<size_t>(y) * FrameWidth() + x];
}

// The number of pixels that differ, and the first of them, for a readable failure.
std::string Difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return "sizes differ";
  size_t count = 0, first = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      if (count == 0) first = i;
      ++count;
    }
  }
  if (count == 0) return "";
  const int w = FrameWidth();
  return std::to_string(count) + " pixels differ, first at (" + std::to_string(first % w) + ", " +
         std::to_string(first / w) + "): " + std::to_string(a[first]) + " vs " +
         std::to_string(b[first]);
}

std::string RgbDifference(const RgbImage& a, const RgbImage& b) {
  if (a.Width != b.Width || a.Height != b.Height || a.Pixels.size() != b.Pixels.size())
    return "sizes differ: " + std::to_string(a.Width) + "x" + std::to_string(a.Height) + " vs " +
           std::to_string(b.Width) + "x" + std::to_string(b.Height);
  size_t count = 0, first = 0;
  for (size_t i = 0; i < a.Pixels.size(); i += 3) {
    if (a.Pixels[i] != b.Pixels[i] || a.Pixels[i + 1] != b.Pixels[i + 1] ||
        a.Pixels[i + 2] != b.Pixels[i + 2]) {
      if (count == 0) first = i / 3;
      ++count;
    }
  }
  if (count == 0) return "";
  return std::to_string(count) + " pixels differ, first at (" + std::to_string(first % a.Width) +
         ", " + std::to_string(first / a.Width) + ")";
}

// Rows (or columns) of a given colour along one column (or row), within [from, to].
std::set<int> RowsOfColour(const std::vector<uint8_t>& f, int x, int from, int to, int colour) {
  std::set<int> rows;
  for (int y = from; y <= to; ++y)
    if (At(f, x, y) == colour) rows.insert(y);
  return rows;
}
std::set<int> ColumnsOfColour(const std::vector<uint8_t>& f, int y, int from, int to, int colour) {
  std::set<int> cols;
  for (int x = from; x <= to; ++x)
    if (At(f, x, y) == colour) cols.insert(x);
  return cols;
}

size_t CountNonZero(const std::vector<uint8_t>& f) {
  size_t n = 0;
  for (uint8_t c : f) n += c != 0;
  return n;
}

// A script step that holds the keyboard quiet for the rest of a test: no tick comes here.
const std::string kNeverTick = "@2000000000";

void UseScript(const std::string& text) {
  const support::Result<std::vector<ScriptStep>> steps = ParseKeyScript(text);
  ASSERT_TRUE(steps) << steps.Why();
  SetKeyScript(steps.Value());
}

// A background where every pixel differs from its neighbours, so that a window that
// restored a shifted or partial image could not pass.
void FillPattern() {
  for (int y = 0; y < FrameHeight(); ++y)
    for (int x = 0; x < FrameWidth(); ++x)
      PutPixel(static_cast<int16_t>(x), static_cast<int16_t>(y),
               static_cast<uint16_t>((x * 7 + y * 3 + x / 5) % 16));
}

void ClearBox(int x1, int y1, int x2, int y2) {
  for (int y = std::max(y1, 0); y <= std::min(y2, FrameHeight() - 1); ++y)
    for (int x = std::max(x1, 0); x <= std::min(x2, FrameWidth() - 1); ++x)
      PutPixel(static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
}

// The screen as the program has it in this process: vga, headless, started the way
// acquire starts it; closed again after each test.
class Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TONO_VIDEO", "headless", 1);
    ::setenv("TONO_CLOCK", "fast", 1);
    ::setenv("TONO_ADAPTER", "vga", 1);
    ::unsetenv("TONO_KEYS");
    ::unsetenv("TONO_SCREENSHOT");
    ResetGraphics();
    ResetHost();
    runtime::ExitProc = nullptr;
    screen::GraphicsStartup();
    ASSERT_TRUE(GraphicsActive());
    SavedMaxX = screen::ScreenMaxX;
    SavedMaxY = screen::ScreenMaxY;
  }
  void TearDown() override {
    screen::ScreenMaxX = SavedMaxX;
    screen::ScreenMaxY = SavedMaxY;
    screen::CloseGraphics();
    runtime::ExitProc = nullptr;
    ResetHost();
  }
  int16_t SavedMaxX = 0, SavedMaxY = 0;
};

// --- start-up and shutdown ---------------------------------------------------------

TEST(GraphicsStartup, VgaComesUpWhiteOnBlackWithTheWholeScreenAsViewport) {
  TempDir dir;
  auto r = RunProbe(dir.Path, {"start"}, {{"TONO_SCREENSHOT", "end.png"}});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out,
            "graphics 1\n"
            "max 639 479\n"
            "view 0 0 639 479 clip 1\n"
            "colour 15 background 0\n"
            "text 0 0 1\n"
            "earlier handler\n");
  // The program ended without closing the screen itself: the exit chain closed it, and
  // what it left is a cleared screen.
  RgbImage shot = ReadPng(dir / "end.png");
  ASSERT_EQ(shot.Width, 640);
  ASSERT_EQ(shot.Height, 480);
  size_t lit = 0;
  for (uint8_t v : shot.Pixels) lit += v != 0;
  EXPECT_EQ(lit, 0u);
}

TEST(GraphicsStartup, WideAdapterKeepsItsOwnWidthAfterStartup) {
  TempDir dir;
  auto r = RunProbe(dir.Path, {"start"}, {{"TONO_ADAPTER", "herc"}});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_NE(r.Out.find("max 719 347\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("view 0 0 719 347 clip 1\n"), std::string::npos) << r.Out;
}

TEST(GraphicsStartup, NoAdapterWritesTheFailureLineRunsTheExitChainAndEndsWithOne) {
  TempDir dir;
  auto r =
      RunProbe(dir.Path, {"start"}, {{"TONO_ADAPTER", "none"}, {"TONO_SCREENSHOT", "end.png"}});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, "GRAPHICS ERROR: Graphics hardware not detected\nearlier handler\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "end.png"));
  // Nothing else in the folder: start-up touches no file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path));
}

TEST(GraphicsStartup, CloseGraphicsHandsTheChainBackAndTheEndClosesNothingAgain) {
  TempDir dir;
  auto r = RunProbe(dir.Path, {"close"}, {});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out,
            "graphics 1\n"
            "after close: graphics 0, chain restored 1\n"
            "earlier handler\n");
}

TEST(GraphicsStartup, ProgramEndingWithTheScreenOpenClosesItThroughTheExitChain) {
  TempDir dir;
  auto r = RunProbe(dir.Path, {"draw"}, {{"TONO_SCREENSHOT", "end.png"}});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "graphics 1\nearlier handler\n");
  RgbImage shot = ReadPng(dir / "end.png");
  ASSERT_EQ(shot.Width, 640);
  auto pixel = [&](int x, int y) { return shot.Pixels[(static_cast<size_t>(y) * 640 + x) * 3]; };
  EXPECT_NE(pixel(10, 10), 0);  // the probe's line, in white
  EXPECT_NE(pixel(100, 10), 0);
  EXPECT_EQ(pixel(101, 10), 0);
  EXPECT_EQ(pixel(10, 11), 0);
}

TEST_F(Screen, PlotPointUsesTheCurrentColourAndClearScreenTheBackground) {
  SetColor(Yellow);
  screen::PlotPoint(5, 7);
  SetColor(LightRed);
  screen::PlotPoint(639, 479);
  std::vector<uint8_t> f = Frame();
  EXPECT_EQ(At(f, 5, 7), Yellow);
  EXPECT_EQ(At(f, 639, 479), LightRed);
  EXPECT_EQ(CountNonZero(f), 2u);
  screen::ClearScreen();
  EXPECT_EQ(CountNonZero(Frame()), 0u);
}

// --- the chart ---------------------------------------------------------------------

// The live chart as the live screen sets it up on a 640 x 480 screen.
chart::ChartSpec LiveChart(const float* data) {
  chart::ChartSpec c;
  c.Data = data;
  c.Count = 1;
  c.Left = 59;
  c.Right = 572;
  c.Bottom = 429;
  c.Top = 69;
  c.XLabel = "Seconds";
  c.YLabel = "mmHg";
  c.XMin = 0.0f;
  c.XMax = 4.0f;
  c.XDivisions = 8;
  c.XMinorTicks = 0;
  c.XDecimals = 1;
  c.XStep = 4.0f * 1000.0f / 128.0f;
  c.YMin = 50.0f;
  c.YMax = 170.0f;
  c.YDivisions = 6;
  c.YMinorTicks = 1;
  c.YDecimals = 1;
  c.DrawAxes = true;
  c.JoinPoints = true;
  c.CurveColour = White;
  return c;
}

TEST_F(Screen, LiveChartFrameIsDrawnPixelForPixel) {
  std::vector<float> trigger(1280, 123.0f);
  screen::DrawChart(LiveChart(trigger.data()));
  const std::vector<uint8_t> chart = Frame();
  EXPECT_EQ(GetColor(), White);
  TextSettingsType t;
  GetTextSettings(t);
  EXPECT_EQ(t.Font, DefaultFont);
  EXPECT_EQ(t.CharSize, 1u);

  // Only the light grey of the axes: the single sample draws no curve.
  for (uint8_t c : chart) ASSERT_TRUE(c == 0 || c == LightGray) << int(c);

  // Tick positions, read off the screen between the labels.
  EXPECT_EQ(RowsOfColour(chart, 57, 69, 429, LightGray),
            (std::set<int>{69, 129, 189, 249, 309, 369, 429}));
  EXPECT_EQ(RowsOfColour(chart, 58, 69, 429, LightGray),
            (std::set<int>{69, 99, 129, 159, 189, 219, 249, 279, 309, 339, 369, 399, 429}));
  EXPECT_EQ(RowsOfColour(chart, 62, 69, 429, LightGray), (std::set<int>{429}));
  EXPECT_EQ(ColumnsOfColour(chart, 428, 53, 572, LightGray),
            (std::set<int>{59, 122, 185, 248, 312, 375, 438, 501, 564}));
  EXPECT_EQ(ColumnsOfColour(chart, 430, 53, 572, LightGray),
            (std::set<int>{59, 122, 185, 248, 312, 375, 438, 501, 564}));
  EXPECT_EQ(RowsOfColour(chart, 59, 69, 429, LightGray).size(), 429u - 69u + 1u);
  EXPECT_EQ(ColumnsOfColour(chart, 429, 59, 572, LightGray).size(), 572u - 59u + 1u);

  // The whole screen against one drawn from the chart's fixed geometry and the label
  // placement rules.
  ClearDevice();
  SetColor(LightGray);
  Line(59, 429, 59, 69);
  for (int y : {429, 369, 309, 249, 189, 129, 69})
    Line(57, static_cast<int16_t>(y), 61, static_cast<int16_t>(y));
  for (int y : {399, 339, 279, 219, 159, 99})
    Line(58, static_cast<int16_t>(y), 60, static_cast<int16_t>(y));
  Line(59, 429, 572, 429);
  for (int x : {59, 122, 185, 248, 312, 375, 438, 501, 564})
    Line(static_cast<int16_t>(x), 427, static_cast<int16_t>(x), 431);
  SetTextStyle(SmallFont, HorizDir, 4);
  const int16_t wM = TextWidth("M");
  const int16_t hM = TextHeight("M");
  OutTextXY(static_cast<int16_t>(59 - TextWidth("mmHg") / 2), static_cast<int16_t>(69 - 2 * hM),
            "mmHg");
  const char* yLabels[] = {"50.0", "70.0", "90.0", "110.0", "130.0", "150.0", "170.0"};
  for (int n = 0; n < 7; ++n) {
    const std::string label = yLabels[n];
    OutTextXY(static_cast<int16_t>(59 - TextWidth(label + "M")),
              static_cast<int16_t>(429 - 60 * n - hM / 2), label);
  }
  OutTextXY(static_cast<int16_t>(572 + wM), static_cast<int16_t>(429 - wM / 2), "Seconds");
  const char* xLabels[] = {"0.0", "0.5", "1.0", "1.5", "2.0", "2.5", "3.0", "3.5", "4.0"};
  const int xs[] = {59, 122, 185, 248, 312, 375, 438, 501, 564};
  for (int n = 0; n < 9; ++n) {
    const std::string label = xLabels[n];
    OutTextXY(static_cast<int16_t>(xs[n] - TextWidth(label) / 2),
              static_cast<int16_t>(429 + hM / 2), label);
  }
  EXPECT_EQ(Difference(chart, Frame()), "");
}

struct CurveCase {
  const char* Name;
  std::vector<float> Data;
  int16_t Left, Right, Bottom, Top;
  float XMin, XMax, XStep, YMin, YMax;
  std::vector<std::pair<int, int>> Points;  // the curve's points, (x, y), in order
};

// Expected points worked by hand: y = Bottom - (v - YMin) * k, rounded half to even on
// the flipped value; clamped to the box; resampled by (Right - Left) * XStep / (XMax -
// XMin) to one sample a column.
std::vector<CurveCase> CurveCases() {
  return {
      {"one sample a column, clamped at both edges, a half rounded to even",
       {0, 50, 100, 150, -20, 37.5f},
       100,
       110,
       300,
       200,
       0,
       10,
       1,
       0,
       100,
       {{100, 300}, {101, 250}, {102, 200}, {103, 200}, {104, 300}, {105, 263}}},
      {"a second of samples over 128 columns is not resampled",
       {10, 20, 30, 40},
       100,
       228,
       300,
       200,
       0,
       1000,
       static_cast<float>(support::kMsPerSample),
       0,
       100,
       {{100, 290}, {101, 280}, {102, 270}, {103, 260}}},
      {"vertical scale of two pixels a unit",
       {0, 25, 100, 60},
       100,
       110,
       300,
       100,
       0,
       10,
       1,
       0,
       100,
       {{100, 300}, {101, 250}, {102, 100}, {103, 180}}},
      {"offset value range",
       {60, 65, 70},
       100,
       110,
       300,
       200,
       0,
       10,
       1,
       50,
       150,
       {{100, 290}, {101, 285}, {102, 280}}},
      {"stretched by two, last points falling off to zero",
       {10, 20, 40},
       100,
       120,
       300,
       200,
       0,
       10,
       1,
       0,
       100,
       {{100, 290}, {101, 285}, {102, 280}, {103, 270}}},
      {"squeezed by a half, the last sample of a column kept",
       {10, 20, 30, 40, 50, 60},
       100,
       105,
       300,
       200,
       0,
       10,
       1,
       0,
       100,
       {{100, 290}, {101, 260}}},
  };
}

chart::ChartSpec CurveChart(const CurveCase& k, bool join) {
  chart::ChartSpec c;
  c.Data = k.Data.data();
  c.Count = static_cast<int16_t>(k.Data.size());
  c.Left = k.Left;
  c.Right = k.Right;
  c.Bottom = k.Bottom;
  c.Top = k.Top;
  c.XMin = k.XMin;
  c.XMax = k.XMax;
  c.XStep = k.XStep;
  c.YMin = k.YMin;
  c.YMax = k.YMax;
  c.DrawAxes = false;
  c.JoinPoints = join;
  c.CurveColour = Yellow;
  return c;
}

TEST_F(Screen, CurveIsDrawnAsSegmentsOrDotsInItsColour) {
  for (const CurveCase& k : CurveCases()) {
    for (bool join : {true, false}) {
      SCOPED_TRACE(std::string(k.Name) + (join ? ", joined" : ", dots"));
      ClearDevice();
      SetColor(LightCyan);
      const std::vector<float> before = k.Data;
      screen::DrawChart(CurveChart(k, join));
      const std::vector<uint8_t> drawn = Frame();
      EXPECT_EQ(GetColor(), LightCyan);
      EXPECT_EQ(k.Data, before);

      ClearDevice();
      SetColor(Yellow);
      for (size_t i = 0; i + 1 < k.Points.size(); ++i) {
        const auto [x1, y1] = k.Points[i];
        const auto [x2, y2] = k.Points[i + 1];
        if (join) {
          Line(static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
               static_cast<int16_t>(y2));
        } else {
          // The last point ends the last segment; as a dot it is not drawn.
          PutPixel(static_cast<int16_t>(x1), static_cast<int16_t>(y1), Yellow);
        }
      }
      EXPECT_EQ(Difference(drawn, Frame()), "");
    }
  }
}

TEST_F(Screen, NoSamplesDrawNothingAndOneSampleOnlyTheFrame) {
  std::vector<float> data(8, 75.0f);
  chart::ChartSpec c = LiveChart(data.data());
  c.CurveColour = Yellow;
  SetColor(LightRed);
  for (int16_t count : {0, -3}) {
    c.Count = count;
    screen::DrawChart(c);
    EXPECT_EQ(CountNonZero(Frame()), 0u) << count;
    EXPECT_EQ(GetColor(), LightRed);
  }
  c.Count = 1;
  c.DrawAxes = false;
  screen::DrawChart(c);
  EXPECT_EQ(CountNonZero(Frame()), 0u);
  EXPECT_EQ(GetColor(), LightRed);

  // With the axes and several samples the curve appears on top of the same frame.
  c.DrawAxes = true;
  screen::DrawChart(c);
  const std::vector<uint8_t> frameOnly = Frame();
  EXPECT_GT(CountNonZero(frameOnly), 0u);
  ClearDevice();
  c.Count = 8;
  c.XStep = 1.0f;
  c.XMax = static_cast<float>(c.Right - c.Left);  // one sample a column
  c.XDivisions = 8;
  screen::DrawChart(c);
  const std::vector<uint8_t> withCurve = Frame();
  size_t curve = 0;
  for (uint8_t v : withCurve) curve += v == Yellow;
  // 75 mmHg sits at row 429 - 25 * 3 = 354, from column 59 to 66.
  EXPECT_EQ(curve, 8u);
  for (int x = 59; x <= 66; ++x) EXPECT_EQ(At(withCurve, x, 354), Yellow) << x;
}

// A chart of one sample (so no curve) with its axes in the box (left, top)-(right,
// bottom), the values from 0 to xMax and yMax, one sample a unit.
chart::ChartSpec AxesOnly(const float* sample, int16_t left, int16_t top, int16_t right,
                          int16_t bottom, float xMax, float yMax) {
  chart::ChartSpec c;
  c.Data = sample;
  c.Count = 1;
  c.Left = left;
  c.Right = right;
  c.Bottom = bottom;
  c.Top = top;
  c.XMin = 0;
  c.XMax = xMax;
  c.XStep = 1;
  c.YMin = 0;
  c.YMax = yMax;
  c.DrawAxes = true;
  return c;
}

TEST_F(Screen, ZeroDivisionsGiveFourIntervalsOnEachAxis) {
  const float one = 0;
  screen::DrawChart(AxesOnly(&one, 100, 100, 500, 400, 4, 8));
  const std::vector<uint8_t> f = Frame();
  EXPECT_EQ(RowsOfColour(f, 98, 100, 400, LightGray), (std::set<int>{100, 175, 250, 325, 400}));
  // Each x step is one unit short of the even division: 99, not 100.
  EXPECT_EQ(ColumnsOfColour(f, 398, 95, 505, LightGray), (std::set<int>{100, 199, 298, 397, 496}));
}

TEST_F(Screen, MinorTicksStepByTheRoundedMajorInterval) {
  const float one = 0;
  chart::ChartSpec c = AxesOnly(&one, 100, 100, 500, 400, 4, 7);
  c.XDivisions = 4;
  c.XMinorTicks = 3;
  c.YDivisions = 7;
  c.YMinorTicks = 1;
  screen::DrawChart(c);
  const std::vector<uint8_t> f = Frame();
  // Majors at Round(400 - n * 300 / 7); minors half a rounded step (43) below each
  // rounded-step origin 400, 357, 314, ..., halves going to the even row.
  const std::set<int> majors{100, 143, 186, 229, 271, 314, 357, 400};
  const std::set<int> minors{120, 164, 206, 250, 292, 336, 378};
  EXPECT_EQ(RowsOfColour(f, 98, 100, 400, LightGray), majors);
  std::set<int> both = majors;
  both.insert(minors.begin(), minors.end());
  EXPECT_EQ(RowsOfColour(f, 99, 100, 400, LightGray), both);
  // x: majors drift by one unit a step, minors follow the rounded step of 100.
  EXPECT_EQ(ColumnsOfColour(f, 399, 95, 505, LightGray),
            (std::set<int>{100, 125, 150, 175, 199, 225, 250, 275, 298, 325, 350, 375, 397, 425,
                           450, 475, 496}));
}

TEST_F(Screen, CaptionsStandRightAlignedAboveTheBoxInTheCallersColour) {
  const float one = 0;
  chart::ChartSpec c = AxesOnly(&one, 100, 100, 400, 300, 1, 1);
  c.Caption1 = "RADIAL PULSE";
  c.Caption2 = "8 s";
  SetColor(LightRed);
  SetTextStyle(SmallFont, HorizDir, 4);  // as the live screen leaves it
  screen::DrawChart(c);
  std::vector<uint8_t> drawn = Frame();
  TextSettingsType t;
  GetTextSettings(t);
  EXPECT_EQ(t.Font, SmallFont);
  EXPECT_EQ(t.Direction, HorizDir);
  EXPECT_EQ(t.CharSize, 4u);
  EXPECT_EQ(GetColor(), LightRed);
  for (uint8_t& v : drawn)
    if (v != LightRed) v = 0;

  ClearDevice();
  SetTextStyle(DefaultFont, HorizDir, 1);
  OutTextXY(static_cast<int16_t>(400 - TextWidth("RADIAL PULSE")), 100 - 16, "RADIAL PULSE");
  OutTextXY(static_cast<int16_t>(400 - TextWidth("8 s")), 100 - 8, "8 s");
  EXPECT_EQ(Difference(drawn, Frame()), "");

  // The line style is left solid and one pixel wide.
  ClearDevice();
  Line(10, 10, 50, 10);
  const std::vector<uint8_t> line = Frame();
  EXPECT_EQ(CountNonZero(line), 41u);
  EXPECT_EQ(ColumnsOfColour(line, 10, 0, 639, LightRed).size(), 41u);
}

// --- the pop-up windows ------------------------------------------------------------

TEST(MessageTable, KeysAndBodies) {
  EXPECT_EQ(screen::MessageKey(3, 1, 1), "@ 3, 1, 1:");
  EXPECT_EQ(screen::MessageKey(3, 4, 1), "@ 3, 4, 1:");
  EXPECT_EQ(screen::MessageKey(12, 100, -5), "@12,100,-5:");
  EXPECT_EQ(screen::MessageKey(0, 0, 0), "@ 0, 0, 0:");
  const size_t bodies[] = {168, 84, 82, 53};
  for (int n = 1; n <= 4; ++n) {
    const std::string& e = screen::MessageTable[n - 1];
    const std::string key = screen::MessageKey(3, static_cast<int16_t>(n), 1);
    EXPECT_EQ(e.substr(0, key.size()), key);
    EXPECT_EQ(e.size() - key.size(), bodies[n - 1]) << n;
  }
}

struct WindowCase {
  int Entry;
  int16_t MaxX, MaxY;              // the screen limits the window keeps inside
  int X1, Y1, X2, Y2;              // the frame
  std::vector<std::string> Lines;  // from (X1 + 8, Y1 + 8), 8 pixels apart
};

std::vector<std::string> Pieces(int entry, size_t width, size_t lines) {
  const std::string body = screen::MessageTable[entry - 1].substr(10);
  std::vector<std::string> out;
  for (size_t i = 0; i < lines; ++i) out.push_back(body.substr(i * width, width));
  return out;
}

const std::vector<std::string> kHelpLines = {
    "\"F2\"  KEY  STOPS ACQUISIT-", "ION  AND STARTS DIAGNOSING",   "THE PULSE. TO INSPECT THE ",
    "GENERATED REPORT  LATER ON",   "PLEASE PRESSTHE \"End\" KEY.", " PRESS \"Esc\" TO CONTINUE.."};

std::vector<WindowCase> WindowCases() {
  return {
      // W 215, H 52
      {1, 639, 479, 1, 1, 232, 69, kHelpLines},
      // W 154, H 37; W 155, H 36; W 127, H 29
      {2, 639, 479, 2, 1, 2 + 154 + 16, 1 + 37 + 16, Pieces(2, 19, 4)},
      {3, 639, 479, 3, 1, 3 + 155 + 16, 1 + 36 + 16, Pieces(3, 19, 4)},
      {4, 639, 479, 4, 1, 4 + 127 + 16, 1 + 29 + 16, Pieces(4, 15, 3)},
      // Near the right edge the window opens to the left of the position, near the
      // bottom upwards; the part off the screen is clipped.
      {1, 200, 479, 1 - 215, 1, 1 + 16, 69, kHelpLines},
      {1, 639, 40, 1, 1 - 52, 232, 1 + 16, kHelpLines},
      {4, 100, 20, 4 - 127, 1 - 29, 4 + 16, 1 + 16, Pieces(4, 15, 3)},
  };
}

TEST_F(Screen, WindowShowsItsEntryWaitsForEscAndRestoresEverything) {
  TempDir dir;
  screen::MessageGroup = 3;
  for (const WindowCase& w : WindowCases()) {
    SCOPED_TRACE("entry " + std::to_string(w.Entry) + " within " + std::to_string(w.MaxX) + " x " +
                 std::to_string(w.MaxY));
    screen::ScreenMaxX = w.MaxX;
    screen::ScreenMaxY = w.MaxY;
    FillPattern();
    SetColor(LightGreen);
    SetTextStyle(SmallFont, HorizDir, 4);
    MoveTo(static_cast<int16_t>(w.Entry), 1);
    const std::vector<uint8_t> before = Frame();

    // Keys other than Esc, extended ones among them, leave the window open; the
    // second Esc is for the caller.
    const auto open = dir / "open.png";
    const auto still = dir / "still.png";
    UseScript("shot:" + open.string() + " F1 x AltS Enter F10 shot:" + still.string() +
              " Esc Esc " + kNeverTick);
    screen::ShowMessage();

    EXPECT_EQ(Difference(before, Frame()), "");
    EXPECT_EQ(GetX(), w.Entry);
    EXPECT_EQ(GetY(), 1);
    TextSettingsType t;
    GetTextSettings(t);
    EXPECT_EQ(t.Font, SmallFont);
    EXPECT_EQ(t.CharSize, 4u);
    EXPECT_EQ(GetColor(), LightGreen);
    ASSERT_TRUE(KeyPressed());
    EXPECT_EQ(ReadKey(), 27);
    EXPECT_FALSE(KeyPressed());  // the script now waits for a tick that never comes

    // The open window: colour 0 inside whatever was under it, frame and text in the
    // colour of the call, the body broken where the next character no longer fits.
    ClearBox(w.X1, w.Y1, w.X2, w.Y2);
    Rectangle(static_cast<int16_t>(w.X1), static_cast<int16_t>(w.Y1), static_cast<int16_t>(w.X2),
              static_cast<int16_t>(w.Y2));
    SetTextStyle(DefaultFont, HorizDir, 1);
    for (size_t i = 0; i < w.Lines.size(); ++i)
      OutTextXY(static_cast<int16_t>(w.X1 + 8), static_cast<int16_t>(w.Y1 + 8 + 8 * i), w.Lines[i]);
    const RgbImage expected = ScreenRgb();
    EXPECT_EQ(RgbDifference(ReadPng(open), expected), "");
    EXPECT_EQ(RgbDifference(ReadPng(still), expected), "");
    std::filesystem::remove(open);
    std::filesystem::remove(still);
  }
}

TEST_F(Screen, PositionWithoutAnEntryShowsNothingAndReadsNoKey) {
  struct NoEntry {
    int16_t Group, X, Y;
  };
  const NoEntry cases[] = {{3, 5, 1}, {3, 1, 2}, {3, 0, 1}, {3, 1, 0}, {2, 1, 1}, {13, 1, 1}};
  FillPattern();
  const std::vector<uint8_t> before = Frame();
  for (const NoEntry& c : cases) {
    SCOPED_TRACE(screen::MessageKey(c.Group, c.X, c.Y));
    screen::MessageGroup = c.Group;
    MoveTo(c.X, c.Y);
    ASSERT_TRUE(PushKey(StrokeOfChar('q')));
    screen::ShowMessage();
    EXPECT_EQ(Difference(before, Frame()), "");
    EXPECT_EQ(GetX(), c.X);
    EXPECT_EQ(GetY(), c.Y);
    ASSERT_TRUE(KeyPressed());
    EXPECT_EQ(ReadKey(), 'q');
  }
  screen::MessageGroup = 3;
}

TEST_F(Screen, ExtendedKeyWhoseScanCodeIsTwentySevenDoesNotCloseTheWindow) {
  screen::MessageGroup = 3;
  MoveTo(4, 1);
  // Alt-] arrives as 0 and then 27; only the Esc after it closes the window.
  UseScript(kNeverTick);
  ASSERT_TRUE(PushKey(KeyStroke{0x1B, 0}));
  ASSERT_TRUE(PushKey(KeyStroke{kScanEsc, 27}));
  screen::ShowMessage();
  EXPECT_FALSE(KeyPressed());
  EXPECT_EQ(CountNonZero(Frame()), 0u);
}

}  // namespace
