// The graphics kernel, pixel by pixel.
#include "graphics/graphics.h"

#include <algorithm>
#include <random>
#include <set>

#include "graphics/private/glyphs.h"
#include "tests/common/machine.h"
#include "tests/common/png_read.h"
#include "tests/common/tempdir.h"

namespace {

using namespace graphics;
using Pixels = std::set<std::pair<int, int>>;

// Every pixel that is not 0.
Pixels Lit() {
  // Reads the frame buffer directly, one byte a pixel and row after row, so the positions are
  // screen positions whatever viewport is set.
  Pixels lit;
  const uint8_t* f = FrameBuffer();
  for (int y = 0; y < FrameHeight(); ++y) {
    for (int x = 0; x < FrameWidth(); ++x) {
      if (f[y * FrameWidth() + x] != 0) lit.insert({x, y});
    }
  }
  return lit;
}

// A copy, so that drawing done afterwards does not change what a test compares with.
std::vector<uint8_t> Snapshot() {
  return std::vector<uint8_t>(FrameBuffer(), FrameBuffer() + FrameWidth() * FrameHeight());
}

// Starts each test in graphics mode on a fresh machine. Tests that need another adapter, or no
// graphics yet, use GraphicsStartup or reset the machine themselves.
class Graphics : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test draws without a
    // screen.
    ASSERT_TRUE(StartGraphicsForTest());
  }
};

// --- Start-up -----------------------------------------------------------------------------

using GraphicsStartup = Machine;

TEST_F(GraphicsStartup, TheAdaptersGiveTheirScreens) {
  struct Case {
    const char* Adapter;
    int16_t Driver, Mode, MaxX, MaxY;
    uint16_t MaxColour;
  };
  for (const Case& c :
       {Case{"vga", VGA, VGAHi, 639, 479, 15}, Case{"herc", HercMono, HercMonoHi, 719, 347, 1}}) {
    // Graphics from the case before must be gone before the next adapter is named, or the second
    // case would run on the first one's state.
    ResetMachine();
    ::setenv("TONO_ADAPTER", c.Adapter, 1);
    // Start values that no case expects, so the checks below pass only if DetectGraph writes both.
    int16_t driver = -99, mode = -99;
    DetectGraph(driver, mode);
    EXPECT_EQ(driver, c.Driver);
    EXPECT_EQ(mode, c.Mode);
    ASSERT_TRUE(StartGraphicsForTest()) << c.Adapter;
    EXPECT_EQ(GetMaxX(), c.MaxX);
    EXPECT_EQ(GetMaxY(), c.MaxY);
    EXPECT_EQ(GetMaxColor(), c.MaxColour);
    EXPECT_EQ(GetColor(), c.MaxColour) << "graphics starts drawing in the brightest colour";
    ViewPortType view;
    GetViewSettings(view);
    EXPECT_EQ(view.X2, c.MaxX);
    EXPECT_TRUE(view.Clip);
  }
}

TEST_F(GraphicsStartup, NoAdapterIsNotDetected) {
  ::setenv("TONO_ADAPTER", "none", 1);
  EXPECT_FALSE(StartGraphicsForTest());
  int16_t driver = DETECT, mode = 0;
  InitGraph(driver, mode, "");
  // Reading the result also resets it, so the code is kept in a variable; a second call to
  // GraphResult gives grOk.
  const int16_t code = GraphResult();
  EXPECT_EQ(code, grNotDetected);
  EXPECT_EQ(GraphErrorMsg(code), "Graphics hardware not detected");
  EXPECT_EQ(GraphResult(), grOk) << "reading the result clears it";
  EXPECT_FALSE(GraphicsActive());
}

// No driver image is registered here, unlike in the tests that call RegisterBGIdriver first. The
// adapter is found, but InitGraph has no driver for it, and the message names the one it wanted.
TEST_F(GraphicsStartup, AnUnregisteredDriverIsNotFound) {
  int16_t driver = DETECT, mode = 0;
  InitGraph(driver, mode, "");
  const int16_t code = GraphResult();
  EXPECT_EQ(code, grFileNotFound);
  EXPECT_EQ(GraphErrorMsg(code), "Device driver file not found (EGAVGA)");
  EXPECT_FALSE(GraphicsActive());
}

TEST_F(GraphicsStartup, AnInvalidModeIsRefused) {
  ASSERT_GE(RegisterBGIdriver(EgaVgaDriverImage()), 0);
  // A VGA has the modes 0 to 2, so 3 is the first one past the end.
  int16_t driver = VGA, mode = 3;
  InitGraph(driver, mode, "");
  EXPECT_EQ(GraphResult(), grInvalidMode);
  // InitGraph reports a refusal twice: through GraphResult and by writing the same code over the
  // caller's driver number.
  EXPECT_EQ(driver, grInvalidMode);
}

TEST_F(GraphicsStartup, RegistrationChecksTheImageHeader) {
  // Changes one byte in a copy, so the built-in images stay whole for the registrations at the end
  // of the test.
  auto spoil = [](std::span<const uint8_t> image, size_t at, uint8_t value) {
    std::vector<uint8_t> copy(image.begin(), image.end());
    copy[at] = value;
    return copy;
  };
  const auto driver = EgaVgaDriverImage();
  const auto font = SmallFontImage();
  // The header's refusal says what kind of fault it is and names the image; the
  // registration makes its graphics result and message of them.
  struct Case {
    // Code and Text are what registration must give, Kind and Named what ReadImageHeader must give
    // for the same image. A null Text leaves the message unchecked.
    const char* What;
    std::vector<uint8_t> Image;
    bool Font;
    int16_t Code;
    const char* Text;
    support::refusal::Kind Kind;
    // A wrong magic, a wrong kind or a short image is named only in general, as "driver image".
    // Once the header itself can be read, as with a wrong sum or version, its own name is given,
    // such as EGAVGA.
    const char* Named;
  };
  const Case cases[] = {
      {"driver magic", spoil(driver, 0, 'X'), false, grInvalidDriver,
       "Invalid device driver file (driver image)", support::refusal::BadImage, "driver image"},
      {"driver kind", std::vector<uint8_t>(font.begin(), font.end()), false, grInvalidDriver,
       "Invalid device driver file (driver image)", support::refusal::BadImage, "driver image"},
      {"driver sum", spoil(driver, kImageHeaderSize + 3, 0x77), false, grInvalidDriver,
       "Invalid device driver file (EGAVGA)", support::refusal::BadImage, "EGAVGA"},
      {"driver version", spoil(driver, 12, 1), false, grInvalidVersion, "Invalid version",
       support::refusal::ImageVersion, "EGAVGA"},
      {"font magic", spoil(font, 1, 0), true, grInvalidFont, "Invalid font file (font image)",
       support::refusal::BadImage, "font image"},
      {"font sum", spoil(font, kImageHeaderSize + 40, 0xEE), true, grInvalidFont,
       "Invalid font file (SMALL)", support::refusal::BadImage, "SMALL"},
      {"font version", spoil(font, 12, 2), true, grInvalidVersion, "Invalid version",
       support::refusal::ImageVersion, "SMALL"},
      {"short", std::vector<uint8_t>(driver.begin(), driver.begin() + 10), false, grInvalidDriver,
       nullptr, support::refusal::BadImage, "driver image"},
  };
  for (const Case& c : cases) {
    // The letter is the kind of image asked for, which is how a whole and undamaged font image is
    // still refused as a driver.
    const support::Result<ImageHeader> header = ReadImageHeader(c.Image, c.Font ? 'F' : 'D');
    ASSERT_FALSE(header) << c.What;
    EXPECT_EQ(header.Kind(), c.Kind) << c.What;
    EXPECT_EQ(header.Why(), c.Named) << c.What;
  }
  for (const Case& c : cases) {
    const int16_t r = c.Font ? RegisterBGIfont(c.Image) : RegisterBGIdriver(c.Image);
    EXPECT_EQ(r, c.Code) << c.What;
    // Taking the result here also clears it for the next case. The message below still contains
    // the image's name, so that name must outlast the reading of the result.
    const int16_t pending = GraphResult();
    EXPECT_EQ(pending, c.Code) << c.What;
    if (c.Text != nullptr) {
      EXPECT_EQ(GraphErrorMsg(pending), c.Text) << c.What;
    }
  }
  // After all those refusals the whole images must still register, and leave no error pending. A
  // font's registration returns the number by which SetTextStyle selects it.
  for (auto image : {CgaDriverImage(), EgaVgaDriverImage(), HercDriverImage(), AttDriverImage(),
                     Pc3270DriverImage()}) {
    EXPECT_GE(RegisterBGIdriver(image), 0);
  }
  EXPECT_EQ(RegisterBGIfont(TriplexFontImage()), TriplexFont);
  EXPECT_EQ(RegisterBGIfont(SmallFontImage()), SmallFont);
  EXPECT_EQ(RegisterBGIfont(SansSerifFontImage()), SansSerifFont);
  EXPECT_EQ(RegisterBGIfont(GothicFontImage()), GothicFont);
  EXPECT_EQ(GraphResult(), grOk);
}

TEST_F(GraphicsStartup, ErrorTexts) {
  // The codes -3, -4, -8 and -13 are left out because their messages also carry a file name; other
  // tests check those. The last two rows are codes without a text of their own, which are shown by
  // number.
  const std::pair<int16_t, const char*> texts[] = {
      {0, "No error"},
      {-1, "(BGI) graphics not installed"},
      {-2, "Graphics hardware not detected"},
      {-5, "Not enough memory to load driver"},
      {-6, "Out of memory in scan fill"},
      {-7, "Out of memory in flood fill"},
      {-9, "Not enough memory to load font"},
      {-10, "Invalid graphics mode for selected driver"},
      {-11, "Graphics error"},
      {-12, "Graphics I/O error"},
      {-14, "Invalid font number"},
      {-18, "Invalid version"},
      {-15, "Graphics error (-15)"},
      {7, "Graphics error (7)"}};
  for (auto [code, text] : texts) EXPECT_EQ(GraphErrorMsg(code), text) << code;
}

TEST_F(GraphicsStartup, AStrokedFontThatIsNotRegisteredFallsBackToTheBitmapFont) {
  ASSERT_GE(RegisterBGIdriver(EgaVgaDriverImage()), 0);
  int16_t driver = DETECT, mode = 0;
  InitGraph(driver, mode, "");
  ASSERT_EQ(GraphResult(), grOk);
  // The style is not left as it was: the failed request selects the bitmap font, so text can still
  // be drawn. A number that belongs to no font, such as 7 below, gives a different error from a
  // font that is merely not registered.
  SetTextStyle(SmallFont, HorizDir, 4);
  const int16_t code = GraphResult();
  EXPECT_EQ(code, grFontNotFound);
  EXPECT_EQ(GraphErrorMsg(code), "Font file not found (SMALL)");
  TextSettingsType t;
  GetTextSettings(t);
  EXPECT_EQ(t.Font, DefaultFont);
  SetTextStyle(7, HorizDir, 1);
  EXPECT_EQ(GraphResult(), grInvalidFontNum);
}

// --- Lines -----------------------------------------------------------------------------

TEST_F(Graphics, LinesLightTheirEndPointsAndOnePixelPerStep) {
  struct Case {
    int16_t X1, Y1, X2, Y2;
  };
  // A single point, horizontal and vertical lines, both screen diagonals, shallow and steep
  // slopes, and lines that run left or up.
  const Case cases[] = {{10, 10, 10, 10},    {10, 10, 30, 10},   {30, 40, 30, 5},
                        {0, 0, 639, 479},    {639, 0, 0, 479},   {100, 100, 107, 103},
                        {100, 100, 97, 140}, {5, 300, 600, 299}, {320, 240, 321, 100},
                        {50, 50, 80, 80}};
  for (const Case& c : cases) {
    ClearDevice();
    Line(c.X1, c.Y1, c.X2, c.Y2);
    const Pixels lit = Lit();
    const int dx = std::abs(c.X2 - c.X1), dy = std::abs(c.Y2 - c.Y1);
    // One pixel for each step along the longer axis, plus the start: 100,100 to 107,103 has spans
    // of 7 and 3 and lights 8 pixels. A gap or a doubled pixel changes the count.
    EXPECT_EQ(lit.size(), static_cast<size_t>(std::max(dx, dy) + 1)) << c.X1 << "," << c.Y1;
    EXPECT_TRUE(lit.count({c.X1, c.Y1})) << "start";
    EXPECT_TRUE(lit.count({c.X2, c.Y2})) << "end";
    // Every pixel lies within half a pixel of the true line, across its major axis.
    for (auto [x, y] : lit) {
      if (dx >= dy) {
        // In this branch dx is 0 only for the single point, where the division would be 0 by 0.
        const double t = dx == 0 ? 0 : static_cast<double>(x - c.X1) / (c.X2 - c.X1);
        EXPECT_LE(std::abs(c.Y1 + t * (c.Y2 - c.Y1) - y), 0.5) << x << "," << y;
      } else {
        const double t = static_cast<double>(y - c.Y1) / (c.Y2 - c.Y1);
        EXPECT_LE(std::abs(c.X1 + t * (c.X2 - c.X1) - x), 0.5) << x << "," << y;
      }
    }
    // And the reverse line lights the same pixels.
    ClearDevice();
    Line(c.X2, c.Y2, c.X1, c.Y1);
    // This matters where the true line passes midway between two pixels. From 320,240 to 321,100
    // it crosses row 170 at x 320.5, and both directions must choose the same side.
    EXPECT_EQ(Lit(), lit);
  }
}

// At x 1 and 3 the true line lies at y 0.5 and 1.5, exactly between rows, and the pixels stay on
// rows 0 and 1. In the mirror image 9.5 and 8.5 give 10 and 9. So a tie keeps to the row of the
// left end in both, which plain rounding up or down would not do.
TEST_F(Graphics, AShallowLineStepsAtItsMidpoints) {
  Line(0, 0, 4, 2);
  EXPECT_EQ(Lit(), (Pixels{{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}));
  ClearDevice();
  Line(0, 10, 4, 8);  // its mirror image
  EXPECT_EQ(Lit(), (Pixels{{0, 10}, {1, 10}, {2, 9}, {3, 9}, {4, 8}}));
}

TEST_F(Graphics, LinesAreClippedToTheViewportPixelForPixel) {
  // The whole line first, then the same line in a small viewport.
  const int16_t lines[][4] = {{-50, 15, 80, 15},
                              {-40, -30, 90, 60},
                              {15, -100, 16, 200},
                              {70, 0, 0, 70},
                              {-5000, -3000, 5000, 3100}};
  // Both corners belong to the viewport, which is therefore 31 by 21 pixels.
  const int vx1 = 10, vy1 = 10, vx2 = 40, vy2 = 30;
  for (const auto& l : lines) {
    ClearDevice();
    // Clipping must not move the steps of a sloping line, as drawing anew from rounded cut points
    // could. So the expected pixels are picked out of the line drawn on the whole screen. The
    // first line becomes -40,25 to 90,25 there, and the 31 pixels from x 10 to 40 are kept.
    SetViewPort(0, 0, GetMaxX(), GetMaxY(), true);
    // Drawn in screen coordinates shifted as the viewport will shift them.
    Line(static_cast<int16_t>(l[0] + vx1), static_cast<int16_t>(l[1] + vy1),
         static_cast<int16_t>(l[2] + vx1), static_cast<int16_t>(l[3] + vy1));
    Pixels expected;
    for (auto [x, y] : Lit()) {
      if (x >= vx1 && x <= vx2 && y >= vy1 && y <= vy2) expected.insert({x, y});
    }
    ClearDevice();
    SetViewPort(vx1, vy1, vx2, vy2, true);
    Line(l[0], l[1], l[2], l[3]);
    EXPECT_EQ(Lit(), expected) << l[0] << "," << l[1] << " " << l[2] << "," << l[3];
  }
  // Without clipping the viewport only moves the origin.
  ClearDevice();
  SetViewPort(vx1, vy1, vx2, vy2, false);
  Line(-5, 0, 50, 0);
  // From -5 to 50 is 56 pixels. They fall on screen columns 5 to 60, so the five left of the
  // viewport are drawn too.
  EXPECT_EQ(Lit().size(), 56u);
}

TEST_F(Graphics, RectangleAndPixelsInTheViewport) {
  Rectangle(5, 6, 9, 8);
  EXPECT_EQ(Lit(), (Pixels{{5, 6},
                           {6, 6},
                           {7, 6},
                           {8, 6},
                           {9, 6},
                           {5, 7},
                           {9, 7},
                           {5, 8},
                           {6, 8},
                           {7, 8},
                           {8, 8},
                           {9, 8}}));
  ClearDevice();
  // The viewport's far corner is inclusive: 100,100 inside it is screen pixel 200,150 and is
  // drawn, while 101,0 is one column too far. GetPixel below counts from the viewport's corner as
  // PutPixel does, whereas Lit gives screen positions.
  SetViewPort(100, 50, 200, 150, true);
  PutPixel(0, 0, 12);
  PutPixel(100, 100, 3);
  PutPixel(101, 0, 9);  // outside: clipped
  PutPixel(-1, 5, 9);
  EXPECT_EQ(Lit(), (Pixels{{100, 50}, {200, 150}}));
  EXPECT_EQ(GetPixel(0, 0), 12);
  EXPECT_EQ(GetPixel(100, 100), 3);
}

TEST_F(Graphics, ColoursDrawAsTheAdapterShowsThem) {
  SetColor(LightGray);
  Line(0, 0, 3, 0);
  EXPECT_EQ(GetPixel(2, 0), 7);
  // Colour 0 is drawn like any other, so a line in it erases what lies under it and leaves the
  // pixels beside it.
  SetColor(0);
  Line(1, 0, 2, 0);
  EXPECT_EQ(GetPixel(1, 0), 0);
  EXPECT_EQ(GetPixel(3, 0), 7);
  SetColor(31);  // beyond the palette: the low four bits
  PutPixel(5, 5, 31);
  EXPECT_EQ(GetPixel(5, 5), 15);
  // Only the pixel is cut to four bits, 31 becoming 15; the current colour is given back as it was
  // set.
  EXPECT_EQ(GetColor(), 31);

  ResetMachine();
  ::setenv("TONO_ADAPTER", "herc", 1);
  ASSERT_TRUE(StartGraphicsForTest());
  SetColor(LightGray);
  Line(0, 0, 0, 2);
  SetColor(14);
  PutPixel(1, 1, 14);
  EXPECT_EQ(Lit(), (Pixels{{0, 0}, {0, 1}, {0, 2}, {1, 1}}));
  EXPECT_EQ(GetPixel(1, 1), 1) << "any colour but 0 lights a two-colour screen";
}

TEST_F(Graphics, LineStylesAndWidths) {
  // The dotted pattern is two pixels on and two off.
  SetLineStyle(DottedLn, 0, NormWidth);
  Line(0, 0, 15, 0);
  EXPECT_EQ(Lit(), (Pixels{{0, 0}, {1, 0}, {4, 0}, {5, 0}, {8, 0}, {9, 0}, {12, 0}, {13, 0}}));
  ClearDevice();
  // The pattern is 16 pixels long and starts again along the line. Bits 0 and 15 light the steps
  // 0, 15, 16 and 31, which are the rows 10, 25, 26 and 41.
  SetLineStyle(UserBitLn, 0x8001, NormWidth);
  Line(10, 10, 10, 41);
  EXPECT_EQ(Lit(), (Pixels{{10, 10}, {10, 25}, {10, 26}, {10, 41}}));
  ClearDevice();
  SetLineStyle(SolidLn, 0, ThickWidth);
  Line(10, 10, 20, 10);
  // The 11 pixels of the line, three rows thick.
  EXPECT_EQ(Lit().size(), 33u);
  ClearDevice();
  SetLineStyle(SolidLn, 0xFFFF, 0);  // thin, as the chart asks for it
  Line(10, 10, 20, 10);
  EXPECT_EQ(Lit().size(), 11u);
}

TEST_F(Graphics, ClearDeviceAndViewportsMoveThePositionHome) {
  // The position is only remembered, neither clipped nor limited to the screen.
  MoveTo(-7, 30000);
  EXPECT_EQ(GetX(), -7);
  EXPECT_EQ(GetY(), 30000);
  for (auto [x, y] : {std::pair{1, 1}, {2, 1}, {3, 1}, {4, 1}, {572, 429}}) {
    MoveTo(static_cast<int16_t>(x), static_cast<int16_t>(y));
    EXPECT_EQ(GetX(), x);
    EXPECT_EQ(GetY(), y);
  }
  ClearDevice();
  EXPECT_EQ(GetX(), 0);
  MoveTo(5, 5);
  // Setting a viewport sends the position home even when it is the same whole screen as before.
  SetViewPort(0, 0, GetMaxX(), GetMaxY(), true);
  EXPECT_EQ(GetY(), 0);
  MoveTo(2, 3);
  LineTo(6, 3);
  // LineTo leaves the position at its end point. The pixels from x 2 to 6 are five, both ends
  // included.
  EXPECT_EQ(GetX(), 6);
  EXPECT_EQ(Lit().size(), 5u);
}

TEST_F(Graphics, ClearDeviceFillsWithTheBackground) {
  SetColor(White);
  Line(0, 0, 100, 100);
  SetBkColor(Blue);
  ClearDevice();
  // Clearing writes colour 0 everywhere and not the number of the background colour. The blue
  // appears only when FrameRgb turns colours into red, green and blue bytes, of which rgb[2] is
  // the first pixel's blue.
  EXPECT_TRUE(Lit().empty());
  std::vector<uint8_t> rgb;
  FrameRgb(rgb);
  EXPECT_EQ(rgb[0], 0x00);
  EXPECT_EQ(rgb[2], 0xAA) << "colour 0 shows the background colour";
}

// --- Images ----------------------------------------------------------------------------

void Scribble(unsigned seed) {
  // A fixed seed gives the same numbers in every run. The order in which the arguments of one call
  // draw them is up to the compiler, though, so compare screens within a run and do not expect
  // particular pixels.
  std::mt19937 random(seed);
  for (int i = 0; i < 300; ++i) {
    SetColor(static_cast<uint16_t>(random() % 16));
    Line(static_cast<int16_t>(random() % 640), static_cast<int16_t>(random() % 480),
         static_cast<int16_t>(random() % 640), static_cast<int16_t>(random() % 480));
  }
}

TEST_F(Graphics, ImagesRestoreEveryPixel) {
  Scribble(1);
  const std::vector<uint8_t> before = Snapshot();
  const int16_t x1 = 1, y1 = 1, x2 = 232, y2 = 69;
  const uint32_t size = ImageSize(x1, y1, x2, y2);
  // Four bytes of header, then one byte for each pixel, both corners included: 232 by 69 is 16008,
  // so 16012 in all.
  EXPECT_EQ(size, 4u + 232u * 69u);
  std::vector<uint8_t> saved(size);
  GetImage(x1, y1, x2, y2, saved.data());
  // A different seed draws over the saved rectangle, so that PutImage has something to undo.
  Scribble(2);
  PutImage(x1, y1, saved.data(), NormalPut);
  const std::vector<uint8_t> after = Snapshot();
  for (int y = y1; y <= y2; ++y) {
    for (int x = x1; x <= x2; ++x) {
      // ASSERT stops at the first wrong pixel, where EXPECT could report thousands.
      ASSERT_EQ(after[y * 640 + x], before[y * 640 + x]) << x << "," << y;
    }
  }
}

TEST_F(Graphics, ExclusiveOrOfTheSavedImageClearsItsRectangleOnly) {
  Scribble(3);
  const std::vector<uint8_t> before = Snapshot();
  const int16_t x1 = 300, y1 = 200, x2 = 420, y2 = 260;
  std::vector<uint8_t> saved(ImageSize(x1, y1, x2, y2));
  GetImage(x1, y1, x2, y2, saved.data());
  // A value combined with itself by exclusive or is 0, so putting the image back where it was
  // taken blanks the rectangle. Nothing outside it changed, so the normal put below restores the
  // whole screen.
  PutImage(x1, y1, saved.data(), XORPut);
  const std::vector<uint8_t> cleared = Snapshot();
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      const bool inside = x >= x1 && x <= x2 && y >= y1 && y <= y2;
      ASSERT_EQ(cleared[y * 640 + x], inside ? 0 : before[y * 640 + x]) << x << "," << y;
    }
  }
  PutImage(x1, y1, saved.data(), NormalPut);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(Graphics, ImageOperationsAndClipping) {
  PutPixel(0, 0, 0x6);
  PutPixel(1, 0, 0x3);
  std::vector<uint8_t> saved(ImageSize(0, 0, 1, 0));
  GetImage(0, 0, 1, 0, saved.data());
  // The header holds the width and height less one, each as two bytes with the low byte first: 1
  // and 0 for an image of two pixels by one. The colours 6 and 3 follow.
  EXPECT_EQ(saved, (std::vector<uint8_t>{1, 0, 0, 0, 6, 3}));
  struct Case {
    uint16_t Op;
    uint8_t Under, Result;
  };
  // The pixel put at 10,10 is the image's first, colour 6. Over 9, or gives 15; over 12, and gives
  // 4; over 6, exclusive or gives 0. NotPut ignores what is there and puts 6 inverted within four
  // bits, which is 9.
  for (const Case& c : {Case{OrPut, 0x9, 0xF}, Case{AndPut, 0xC, 0x4}, Case{XORPut, 0x6, 0x0},
                        Case{NotPut, 0x1, 0x9}, Case{NormalPut, 0xF, 0x6}}) {
    PutPixel(10, 10, c.Under);
    PutImage(10, 10, saved.data(), c.Op);
    EXPECT_EQ(GetPixel(10, 10), c.Result) << c.Op;
  }
  // Put partly outside the viewport: only the pixels inside change.
  SetViewPort(0, 0, 10, 10, true);
  PutPixel(10, 5, 0);
  // The image covers columns 10 and 11, and the viewport ends at 10: its 6 is drawn and its 3 is
  // dropped, rather than the whole image being refused.
  PutImage(10, 5, saved.data(), NormalPut);
  SetViewPort(0, 0, GetMaxX(), GetMaxY(), true);
  EXPECT_EQ(GetPixel(10, 5), 6);
  EXPECT_EQ(GetPixel(11, 5), 0);
}

// --- Text ------------------------------------------------------------------------------

TEST_F(Graphics, TheBitmapFontDrawsItsGlyphs) {
  OutTextXY(20, 30, "Ag");
  Pixels expected;
  for (int i = 0; i < 2; ++i) {
    for (int row = 0; row < 8; ++row) {
      // A glyph is 8 rows of 8 bits with the highest bit at the left, so the pixel in column col
      // is bit 7 - col. The second letter starts 8 pixels further on.
      const uint8_t bits = BitmapGlyphRow(static_cast<uint8_t>("Ag"[i]), row);
      for (int col = 0; col < 8; ++col) {
        if ((bits >> (7 - col)) & 1) expected.insert({20 + 8 * i + col, 30 + row});
      }
    }
  }
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(Lit(), expected);
  EXPECT_EQ(TextWidth("Ag"), 16);
  EXPECT_EQ(TextHeight("Ag"), 8);
  ClearDevice();
  SetTextStyle(DefaultFont, HorizDir, 3);
  EXPECT_EQ(TextWidth("W"), 24);
  EXPECT_EQ(TextHeight("H"), 24);
  OutTextXY(0, 0, "I");
  EXPECT_EQ(Lit().size(), 11u * 9u) << "every pixel of the design becomes 3 x 3";
}

// A payload cut short anywhere, or with bytes after its end, holds no font or driver list:
// none is given, never the part that was read.
TEST(GlyphImages, APayloadCutShortOrTooLongIsNone) {
  const support::Result<ImageHeader> font = ReadImageHeader(SmallFontImage(), 'F');
  const support::Result<ImageHeader> driver = ReadImageHeader(EgaVgaDriverImage(), 'D');
  ASSERT_TRUE(font && driver);
  const std::span<const uint8_t> glyphs = font.Value().Payload, modes = driver.Value().Payload;
  // The whole payloads must read first; otherwise the refusals below would prove nothing about the
  // cuts.
  ASSERT_TRUE(ReadFontPayload(glyphs));
  ASSERT_TRUE(ReadDriverPayload(modes));
  // Every shorter length is tried, from no bytes at all to one byte missing.
  for (size_t cut = 0; cut < glyphs.size(); ++cut)
    EXPECT_FALSE(ReadFontPayload(glyphs.first(cut))) << "font cut at " << cut;
  for (size_t cut = 0; cut < modes.size(); ++cut)
    EXPECT_FALSE(ReadDriverPayload(modes.first(cut))) << "driver cut at " << cut;
  std::vector<uint8_t> longer(glyphs.begin(), glyphs.end());
  longer.push_back(0);
  EXPECT_FALSE(ReadFontPayload(longer));
  longer.assign(modes.begin(), modes.end());
  longer.push_back(0);
  EXPECT_FALSE(ReadDriverPayload(longer));
}

TEST_F(Graphics, SmallFontMetricsComeFromItsGlyphData) {
  const support::Result<ImageHeader> header = ReadImageHeader(SmallFontImage(), 'F');
  ASSERT_TRUE(header) << header.Why();
  const std::optional<StrokeFont> read = ReadFontPayload(header.Value().Payload);
  ASSERT_TRUE(read);
  const StrokeFont& font = *read;
  SetTextStyle(SmallFont, HorizDir, 4);
  for (const std::string text : {"M", "mmHg", "Seconds", "170.0", "RADIAL", "i", " "}) {
    int units = 0;
    // The glyph table begins at the font's first character, so a character's code less First is
    // its index.
    for (char c : text) units += font.Glyphs[static_cast<uint8_t>(c) - font.First].Advance;
    EXPECT_EQ(TextWidth(text), units) << text;
    EXPECT_EQ(TextHeight(text), font.CapHeight);
  }
  SetTextStyle(SmallFont, HorizDir, 8);
  // Size 4 is the natural size, so size 8 doubles every advance. The m occurs twice in the text
  // and is counted twice.
  EXPECT_EQ(TextWidth("mmHg"), 2 * (font.Glyphs['m' - 32].Advance * 2 +
                                    font.Glyphs['H' - 32].Advance + font.Glyphs['g' - 32].Advance));
  EXPECT_EQ(TextHeight("M"), 2 * font.CapHeight);
  EXPECT_LT(TextWidth("i"), TextWidth("m")) << "the stroked font is proportional";
}

TEST_F(Graphics, TheSmallFontAtItsNaturalSizeShowsTheDesignExactly) {
  SetTextStyle(SmallFont, HorizDir, 4);
  // The printable characters after the space, which has no lit pixel and so no first lit column to
  // align to.
  for (char c = 33; c < 127; ++c) {
    ClearDevice();
    OutTextXY(50, 50, std::string(1, c));
    // The design, moved left to its first lit column.
    Pixels design;
    // One past the last column, so the first lit pixel found always replaces it.
    int minCol = 8;
    for (int row = 0; row < 8; ++row) {
      for (int col = 0; col < 8; ++col) {
        if ((BitmapGlyphRow(static_cast<uint8_t>(c), row) >> (7 - col)) & 1) {
          design.insert({col, row});
          minCol = std::min(minCol, col);
        }
      }
    }
    Pixels expected;
    for (auto [x, y] : design) expected.insert({50 + x - minCol, 50 + y});
    EXPECT_EQ(Lit(), expected) << c;
    // Nothing beyond the advance but the one blank column that spaces the letters.
    for (auto [x, y] : Lit()) EXPECT_LT(x, 50 + TextWidth(std::string(1, c)) - 1) << c;
  }
}

TEST_F(Graphics, TextKeepsToItsBoxAndTheViewport) {
  SetTextStyle(SmallFont, HorizDir, 6);
  const std::string text = "Seconds 4.0";
  OutTextXY(100, 100, text);
  const Pixels lit = Lit();
  ASSERT_FALSE(lit.empty());
  for (auto [x, y] : lit) {
    EXPECT_GE(x, 100);
    EXPECT_LT(x, 100 + TextWidth(text));
    EXPECT_GE(y, 100);
    // TextHeight is the height of the capitals only, so the tails of letters need the extra room
    // allowed here.
    EXPECT_LT(y, 100 + TextHeight(text) + TextHeight(text) / 7 + 1);  // descenders
  }
  ClearDevice();
  SetViewPort(0, 0, 103, GetMaxY(), true);
  SetTextStyle(DefaultFont, HorizDir, 1);
  // At 8 pixels a letter the first H takes columns 96 to 103 and just fits. The second would begin
  // at 104 and must vanish entirely.
  OutTextXY(96, 0, "HH");
  for (auto [x, y] : Lit()) EXPECT_LE(x, 103);
  EXPECT_FALSE(Lit().empty());
}

TEST_F(Graphics, TextSettingsReadBack) {
  SetTextStyle(SmallFont, HorizDir, 4);
  TextSettingsType t;
  GetTextSettings(t);
  EXPECT_EQ(t.Font, SmallFont);
  EXPECT_EQ(t.Direction, HorizDir);
  EXPECT_EQ(t.CharSize, 4);
  // The test never sets the alignment, so these are the values graphics starts with.
  EXPECT_EQ(t.Horiz, LeftText);
  EXPECT_EQ(t.Vert, TopText);
  SetTextStyle(DefaultFont, VertDir, 2);
  GetTextSettings(t);
  EXPECT_EQ(t.Font, DefaultFont);
  EXPECT_EQ(t.Direction, VertDir);
  EXPECT_EQ(t.CharSize, 2);
}

TEST_F(Graphics, UprightTextReadsFromTheBottomUp) {
  SetTextStyle(DefaultFont, VertDir, 1);
  OutTextXY(10, 10, "L");
  // The L's stem runs along the bottom, its foot up the right-hand side.
  const Pixels lit = Lit();
  ASSERT_FALSE(lit.empty());
  for (auto [x, y] : lit) {
    EXPECT_GE(x, 10);
    EXPECT_LT(x, 18);
    EXPECT_GE(y, 10);
    EXPECT_LT(y, 18);
  }
  // Turned a quarter to the left, the letter's top row lies at x 10 and its left column at y 17,
  // so 10,16 is the second column of the top row.
  EXPECT_TRUE(lit.count({10, 16})) << "the stem's top, at the left";
}

TEST_F(Graphics, OutTextMovesThePosition) {
  MoveTo(10, 10);
  OutText("abc");
  // Three letters of 8 pixels move the position from 10 to 34; the row stays.
  EXPECT_EQ(GetX(), 34);
  EXPECT_EQ(GetY(), 10);
}

TEST_F(Graphics, NothingIsDrawnOutsideGraphicsMode) {
  SetColor(White);
  Line(0, 0, 10, 0);
  CloseGraph();
  EXPECT_FALSE(GraphicsActive());
  Line(0, 5, 10, 5);
  OutTextXY(0, 20, "x");
  // The frame buffer must stay readable after CloseGraph. Only the 11 pixels of the first line are
  // there, so the later line and text left no trace.
  const Pixels lit = Lit();  // the last screen is kept
  EXPECT_EQ(lit.size(), 11u);
}

// --- Screenshots -------------------------------------------------------------------------

TEST_F(Graphics, AScreenshotIsTheScreenAsShown) {
  TempDir dir;
  Scribble(4);
  SetBkColor(Cyan);
  const std::string path = (dir / "s.png").string();
  support::Result<> saved = SaveScreenshot(path);
  ASSERT_TRUE(saved) << saved.Why();
  RgbImage png;
  ASSERT_TRUE(ReadPng(path, png));
  EXPECT_EQ(png.Width, 640);
  EXPECT_EQ(png.Height, 480);
  std::vector<uint8_t> rgb;
  FrameRgb(rgb);
  // The file must match the colours as shown, with the cyan background in place of colour 0, and
  // not the colour numbers in the frame buffer.
  EXPECT_EQ(png.Pixels, rgb);
  const uint8_t* f = FrameBuffer();
  for (int i = 0; i < 640 * 480; ++i) {
    // One light grey pixel is enough to tie a colour number to its shown value: 7 has a red part
    // of 0xAA.
    if (f[i] == 7) {
      EXPECT_EQ(rgb[i * 3], 0xAA);
      break;
    }
  }
}

TEST_F(Graphics, AFailedScreenshotSaysWhy) {
  support::Result<> saved = SaveScreenshot("/nonexistent-folder/s.png");
  EXPECT_FALSE(saved);
  EXPECT_NE(saved.Why().find("No such file"), std::string::npos) << saved.Why();
  EXPECT_EQ(saved.Code(), 3) << "the folder is missing: path not found";
}

TEST_F(Graphics, CloseGraphWritesTheScreenshotAskedFor) {
  TempDir dir;
  const std::string path = (dir / "last.png").string();
  ::setenv("TONO_SCREENSHOT", path.c_str(), 1);
  SetColor(White);
  Rectangle(0, 0, GetMaxX(), GetMaxY());
  // The variable is set after graphics started, so it has to be looked up when the screen closes
  // and not at start-up.
  CloseGraph();
  RestoreCrtMode();
  RgbImage png;
  ASSERT_TRUE(ReadPng(path, png));
  EXPECT_EQ(png.Pixels[0], 0xFF);
  // Three bytes a pixel, so this is the red of pixel 5,5. It lies inside the rectangle and must be
  // black, while the corner at 0,0 is white.
  EXPECT_EQ(png.Pixels[(5 * 640 + 5) * 3], 0x00);
}

}  // namespace
