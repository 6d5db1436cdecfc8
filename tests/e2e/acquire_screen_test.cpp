// The live screen of acquire and its pop-up windows, photographed by the key script:
// the frame, the chart box and its ticks, the key line, the site name, the trace, the
// four pop-up windows with their line breaks, and the screen put back after each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "tests/common/png_read.h"
#include "tests/common/tempdir.h"
#include "tests/e2e/acquire_program.h"

using namespace live;

namespace {

// The standard VGA colours the screen uses.
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kLightGray = 0xAAAAAA;
constexpr uint32_t kWhite = 0xFFFFFF;

struct Shots {
  TempDir Dir;
  LiveRun Run;
  RgbImage Get(const std::string& name) const { return ReadPng((Dir / name).string()); }
};

// One run of acquire with a key script; `trigger` decides the trigger trace.
void Photograph(Shots& s, const std::string& script, bool trigger = false,
                const std::map<std::string, std::string>& more = {}) {
  LiveRecords records(1, trigger);
  records.WriteTo(s.Dir.Path);
  std::map<std::string, std::string> env = {{"TONO_KEYS", script}};
  for (const auto& [k, v] : more) env[k] = v;
  s.Run = RunLive(s.Dir.Path, "acquire", {"0", "1"}, env);
}

// The pixels a text of the 8 x 8 font makes, drawn by the graphics kernel itself on an
// empty screen, for comparison with a region of a screenshot.
class Reference {
 public:
  Reference() {
    ::setenv("TONO_VIDEO", "headless", 1);
    ::setenv("TONO_ADAPTER", "vga", 1);
    graphics::RegisterBGIdriver(graphics::EgaVgaDriverImage());
    int16_t driver = graphics::DETECT, mode = 0;
    graphics::DetectGraph(driver, mode);
    graphics::InitGraph(driver, mode, "");
    graphics::SetTextStyle(0, 0, 1);
  }
  ~Reference() { graphics::CloseGraph(); }
  void Clear() { graphics::ClearDevice(); }
  void Frame(int x1, int y1, int x2, int y2) {
    graphics::SetColor(15);
    graphics::Rectangle(static_cast<int16_t>(x1), static_cast<int16_t>(y1),
                        static_cast<int16_t>(x2), static_cast<int16_t>(y2));
  }
  void Text(int x, int y, const std::string& text) {
    graphics::SetColor(15);
    graphics::OutTextXY(static_cast<int16_t>(x), static_cast<int16_t>(y), text);
  }
  uint32_t At(int x, int y) {
    if (rgb.empty()) graphics::FrameRgb(rgb);
    const size_t i = (static_cast<size_t>(y) * graphics::FrameWidth() + x) * 3;
    return (uint32_t{rgb[i]} << 16) | (uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
  }
  void Refresh() { rgb.clear(); }

 private:
  std::vector<uint8_t> rgb;
};

// The number of pixels of the rectangle that differ between the two pictures.
int Differ(const RgbImage& a, const RgbImage& b, int x1, int y1, int x2, int y2) {
  int n = 0;
  for (int y = y1; y <= y2; ++y)
    for (int x = x1; x <= x2; ++x) n += a.At(x, y) != b.At(x, y);
  return n;
}

TEST(AcquireScreen, LiveScreenGeometry) {
  Shots s;
  // At the first tick nothing of the trace is drawn yet.
  Photograph(s, "@1 shot:live.png Esc");
  ASSERT_EQ(s.Run.ExitCode, 0) << s.Run.Out;
  const RgbImage p = s.Get("live.png");
  ASSERT_EQ(p.Width, 640);
  ASSERT_EQ(p.Height, 480);
  // The frame around the whole screen.
  for (int x = 0; x < 640; ++x) {
    EXPECT_EQ(p.At(x, 0), kWhite) << x;
    EXPECT_EQ(p.At(x, 479), kWhite) << x;
  }
  for (int y = 0; y < 480; ++y) {
    EXPECT_EQ(p.At(0, y), kWhite) << y;
    EXPECT_EQ(p.At(639, y), kWhite) << y;
  }
  // The chart's axes: x 59 from row 69 to 429, row 429 from column 59 to 572.
  for (int y = 69; y <= 429; ++y) EXPECT_EQ(p.At(59, y), kLightGray) << y;
  EXPECT_EQ(p.At(59, 68), kBlack);
  for (int x = 59; x <= 572; ++x) EXPECT_EQ(p.At(x, 429), kLightGray) << x;
  EXPECT_EQ(p.At(573, 429), kBlack);
  // Major y ticks five pixels wide at 50.0 to 170.0 mmHg, minor ticks three wide between.
  for (int y : {429, 369, 309, 249, 189, 129, 69}) {
    for (int x = 57; x <= 61; ++x) EXPECT_EQ(p.At(x, y), kLightGray) << x << "," << y;
    EXPECT_EQ(p.At(56, y), kBlack) << y;
    if (y != 429) {
      EXPECT_EQ(p.At(62, y), kBlack) << y;
    }
  }
  for (int y : {399, 339, 279, 219, 159, 99}) {
    for (int x = 58; x <= 60; ++x) EXPECT_EQ(p.At(x, y), kLightGray) << x << "," << y;
    EXPECT_EQ(p.At(57, y), kBlack) << y;
    EXPECT_EQ(p.At(61, y), kBlack) << y;
  }
  // Major x ticks at 0.0 to 4.0 Seconds, each step one pixel short of the even division.
  for (int x : {59, 122, 185, 248, 312, 375, 438, 501, 564})
    for (int y = 427; y <= 431; ++y) EXPECT_EQ(p.At(x, y), kLightGray) << x << "," << y;
  for (int x : {60, 121, 123, 311, 313, 565, 572}) {
    EXPECT_EQ(p.At(x, 427), kBlack) << x;
    EXPECT_EQ(p.At(x, 431), kBlack) << x;
  }
  // The key line: white text in rows 463..470 (ScreenMaxY - 16 on), nothing just above
  // or below it.
  int keyLine = 0;
  for (int x = 1; x < 639; ++x) {
    for (int y = 463; y <= 470; ++y) keyLine += p.At(x, y) == kWhite;
    EXPECT_EQ(p.At(x, 462), kBlack) << x;
    for (int y = 471; y <= 478; ++y) EXPECT_EQ(p.At(x, y), kBlack) << x << "," << y;
  }
  EXPECT_GT(keyLine, 300);
  // The site name in white left of the chart, from row 239 (ScreenMaxY div 2) down;
  // nothing else white there above the key line.
  int site = 0;
  for (int y = 1; y < 462; ++y)
    for (int x = 1; x < 56; ++x)
      if (p.At(x, y) == kWhite) {
        ++site;
        EXPECT_GE(y, 239) << x;
        EXPECT_LE(y, 239 + 16) << x;
      }
  EXPECT_GT(site, 20);
  // No trace yet: nothing white inside the box.
  for (int y = 70; y < 429; ++y)
    for (int x = 62; x <= 572; ++x) ASSERT_NE(p.At(x, y), kWhite) << x << "," << y;
}

TEST(AcquireScreen, TracesSweepInsideTheBox) {
  Shots s;
  Photograph(s, "@600 shot:trace.png Esc", true);
  ASSERT_EQ(s.Run.ExitCode, 0) << s.Run.Out;
  const RgbImage p = s.Get("trace.png");
  // The pressure trace fills columns 61..572 (one sweep and a part) between 75 and
  // 125 mmHg: rows 354 to 204; the ECG's trace runs about row 50.
  int pressureColumns = 0, ecgColumns = 0;
  for (int x = 61; x <= 572; ++x) {
    bool pressure = false, ecg = false;
    for (int y = 1; y < 479; ++y) {
      if (p.At(x, y) != kWhite) continue;
      if (y >= 204 && y <= 354) pressure = true;
      else if (y >= 30 && y <= 70) ecg = true;
      else if (y > 70 && y < 429) ADD_FAILURE() << "a trace point outside its band at " << x << "," << y;
    }
    pressureColumns += pressure;
    ecgColumns += ecg;
  }
  EXPECT_GE(pressureColumns, 510);
  EXPECT_GE(ecgColumns, 510);
  for (int y = 1; y < 429; ++y) EXPECT_NE(p.At(573, y), kWhite) << y;
}

// The help window and the calibration windows: their frames, their text in lines cut
// where the next character no longer fits, and the screen exactly as before after Esc.
struct PopUp {
  const char* Name;
  int X, Y, Right, Bottom;            // the frame
  std::vector<std::string> Lines;     // from (X + 8, Y + 8), 8 rows apart
};

const PopUp kHelp{"help", 1, 1, 232, 69,
                  {"\"F2\"  KEY  STOPS ACQUISIT-", "ION  AND STARTS DIAGNOSING",
                   "THE PULSE. TO INSPECT THE ", "GENERATED REPORT  LATER ON",
                   "PLEASE PRESSTHE \"End\" KEY.", " PRESS \"Esc\" TO CONTINUE.."}};
const PopUp kZero{"zero", 2, 1, 2 + 154 + 16, 1 + 37 + 16,
                  {"PLEASE SET THE TONO", "METER PRESSURE TO 0", " mmHg THEN PRESS  E",
                   "SC KEY WHEN READY.."}};
const PopUp kHundred{"hundred", 3, 1, 3 + 155 + 16, 1 + 36 + 16,
                     {"PLEASE SET THE TONO", "METER PRESSURE TO 1", "00 mmHg THEN PRESS ",
                      " ESC KEY WHEN READY"}};
const PopUp kFailed{"failed", 4, 1, 4 + 127 + 16, 1 + 29 + 16,
                    {"CANNOT CALIBRAT", "E TONOMETER. PR", "ESS ESC ......."}};

void ExpectPopUp(Reference& ref, const RgbImage& shot, const PopUp& w) {
  ref.Clear();
  ref.Frame(w.X, w.Y, w.Right, w.Bottom);
  for (size_t i = 0; i < w.Lines.size(); ++i)
    ref.Text(w.X + 8, w.Y + 8 + 8 * static_cast<int>(i), w.Lines[i]);
  ref.Refresh();
  int differ = 0;
  for (int y = w.Y; y <= w.Bottom; ++y)
    for (int x = w.X; x <= w.Right; ++x) differ += shot.At(x, y) != ref.At(x, y);
  EXPECT_EQ(differ, 0) << w.Name;
}

TEST(AcquireScreen, HelpWindowAndTheScreenUnderIt) {
  Shots s;
  Photograph(s, "@700 shot:before.png F1 shot:help.png Esc shot:after.png @710 Esc", true);
  ASSERT_EQ(s.Run.ExitCode, 0) << s.Run.Out;
  const RgbImage before = s.Get("before.png"), help = s.Get("help.png"), after = s.Get("after.png");
  ASSERT_FALSE(before.Empty());
  Reference ref;
  ExpectPopUp(ref, help, kHelp);
  // Outside the window nothing changed; after Esc every pixel is back.
  EXPECT_EQ(Differ(before, help, 233, 0, 639, 479) + Differ(before, help, 0, 70, 232, 479), 0);
  EXPECT_GT(Differ(before, help, 1, 1, 232, 69), 100);
  EXPECT_EQ(after, before);
}

TEST(AcquireScreen, CalibrationWindows) {
  Shots s;
  Photograph(s,
             "@200 shot:b2.png AltS shot:zero.png cal:0 Esc shot:a2.png "
             "@400 shot:hundred.png cal:100 Esc shot:a3.png "
             "@600 shot:failed.png Esc shot:a4.png cal:off @700 Esc",
             false, {{"TONO_SIM", "gain=0,noise=0"}});
  ASSERT_EQ(s.Run.ExitCode, 0) << s.Run.Out;
  Reference ref;
  ExpectPopUp(ref, s.Get("zero.png"), kZero);
  ExpectPopUp(ref, s.Get("hundred.png"), kHundred);
  ExpectPopUp(ref, s.Get("failed.png"), kFailed);
  // Each window leaves the screen as it found it: the trace stands still meanwhile.
  EXPECT_EQ(s.Get("a2.png"), s.Get("b2.png"));
  EXPECT_EQ(s.Get("a3.png"), s.Get("b2.png"));
  EXPECT_EQ(s.Get("a4.png"), s.Get("b2.png"));
}

TEST(AcquireScreen, HerculesScreenKeepsItsFrameAndChart) {
  Shots s;
  Photograph(s, "@1 shot:herc.png @900 F2", false, {{"TONO_ADAPTER", "herc"}});
  ASSERT_EQ(s.Run.ExitCode, 0) << s.Run.Out;
  const RgbImage p = s.Get("herc.png");
  ASSERT_EQ(p.Width, 720);
  ASSERT_EQ(p.Height, 348);
  const uint32_t lit = p.At(0, 0);
  EXPECT_NE(lit, kBlack);
  for (int x = 0; x < 720; ++x) EXPECT_EQ(p.At(x, 347), lit) << x;
  for (int y = 0; y < 348; ++y) EXPECT_EQ(p.At(719, y), lit) << y;
  // 347 rows: the box from row 297 (50 mmHg) up 2 rows a mmHg to row 57.
  for (int y = 57; y <= 297; ++y) EXPECT_EQ(p.At(59, y), lit) << y;
  EXPECT_EQ(p.At(59, 56), kBlack);
  EXPECT_EQ(DecodedVisit(ReadBytes(s.Dir / "Visit")).NewRecording, 1);
}

}  // namespace
