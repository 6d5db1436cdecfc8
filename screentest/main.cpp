// screentest: one screen drawn with every operation of the graphics kernel, shown until
// Esc is pressed. How a person checks a presenter, and how the tests check the kernel
// from end to end (TONO_KEYS="shot:FILE Esc" photographs it).
//
// The screen: a frame round it; a star of lines in all directions; nested rectangles in
// the line styles and widths; a bar of every colour; text in the bitmap font at sizes
// 1 to 3, in the stroked fonts at sizes 4, 6 and 8, and upright; an image saved, cleared
// by exclusive-or and put back beside itself; the current position read back.
#include <cstdio>
#include <string>
#include <vector>

#include "chips/keyboard.h"
#include "graphics/graphics.h"
#include "runtime/program_options.h"
#include "runtime/runtime.h"

namespace {

using namespace chips;
using namespace graphics;

void Fail(const char* what, int16_t code) {
  std::printf("%s: %s\n", what, GraphErrorMsg(code).c_str());
  runtime::Halt(1);
}

void StartGraphics() {
  if (RegisterBGIdriver(CgaDriverImage()) < 0) Fail("CGA", GraphResult());
  if (RegisterBGIdriver(EgaVgaDriverImage()) < 0) Fail("EGA/VGA", GraphResult());
  if (RegisterBGIdriver(HercDriverImage()) < 0) Fail("Herc", GraphResult());
  if (RegisterBGIdriver(AttDriverImage()) < 0) Fail("AT&T", GraphResult());
  if (RegisterBGIdriver(Pc3270DriverImage()) < 0) Fail("PC 3270", GraphResult());
  if (RegisterBGIfont(GothicFontImage()) < 0) Fail("Gothic", GraphResult());
  if (RegisterBGIfont(SansSerifFontImage()) < 0) Fail("SansSerif", GraphResult());
  if (RegisterBGIfont(SmallFontImage()) < 0) Fail("Small", GraphResult());
  if (RegisterBGIfont(TriplexFontImage()) < 0) Fail("Triplex", GraphResult());
  int16_t driver = DETECT, mode = 0;
  DetectGraph(driver, mode);
  InitGraph(driver, mode, "");
  const int16_t result = GraphResult();
  if (result != grOk) Fail("GRAPHICS ERROR", result);
}

runtime::ExitHandler PreviousExitProc = nullptr;

void EndGraphics() {
  runtime::ExitProc = PreviousExitProc;
  CloseGraph();
  RestoreCrtMode();
}

int16_t I(int v) { return static_cast<int16_t>(v); }

void DrawStar(int cx, int cy, int r) {
  // Sixteen directions, end points on a square round the centre.
  const int ends[16][2] = {{r, 0},  {r, r / 2},  {r, r},   {r / 2, r},   {0, r},   {-r / 2, r},
                           {-r, r}, {-r, r / 2}, {-r, 0},  {-r, -r / 2}, {-r, -r}, {-r / 2, -r},
                           {0, -r}, {r / 2, -r}, {r, -r},  {r, -r / 2}};
  for (int i = 0; i < 16; ++i) {
    SetColor(static_cast<uint16_t>(1 + i % 15));
    Line(I(cx), I(cy), I(cx + ends[i][0]), I(cy + ends[i][1]));
  }
}

void DrawRectangles(int x, int y) {
  const uint16_t styles[] = {SolidLn, DottedLn, CenterLn, DashedLn, UserBitLn};
  for (int i = 0; i < 5; ++i) {
    SetColor(static_cast<uint16_t>(9 + i));
    SetLineStyle(styles[i], 0xAAF0, i % 2 == 0 ? NormWidth : ThickWidth);
    Rectangle(I(x + 6 * i), I(y + 6 * i), I(x + 120 - 6 * i), I(y + 80 - 6 * i));
  }
  SetLineStyle(SolidLn, 0, NormWidth);
}

void DrawColourBar(int x, int y) {
  for (int c = 0; c <= GetMaxColor(); ++c) {
    SetColor(static_cast<uint16_t>(c));
    for (int k = 0; k < 14; ++k) Line(I(x + 16 * c + k), I(y), I(x + 16 * c + k), I(y + 14));
    PutPixel(I(x + 16 * c + 7), I(y + 18), static_cast<uint16_t>(c));
  }
  SetColor(White);
  Rectangle(I(x - 2), I(y - 2), I(x + 16 * (GetMaxColor() + 1)), I(y + 20));
}

void DrawTexts(int x, int y) {
  SetColor(White);
  for (uint16_t size = 1; size <= 3; ++size) {
    SetTextStyle(DefaultFont, HorizDir, size);
    const std::string text = "Bitmap " + std::to_string(size) + ": Pulse 120/80";
    OutTextXY(I(x), I(y), text);
    y += TextHeight(text) + 4;
  }
  const uint16_t fonts[] = {SmallFont, TriplexFont, SansSerifFont, GothicFont};
  const char* names[] = {"Small", "Triplex", "SansSerif", "Gothic"};
  for (int f = 0; f < 4; ++f) {
    for (uint16_t size : {4, 6, 8}) {
      if (f > 0 && size != 6) continue;
      SetColor(f == 0 ? LightGreen : LightCyan);
      SetTextStyle(fonts[f], HorizDir, size);
      const std::string text = std::string(names[f]) + " " + std::to_string(size) +
                               ": RADIAL mmHg 0.5 Seconds";
      OutTextXY(I(x), I(y), text);
      y += TextHeight(text) + 6;
    }
  }
  SetTextStyle(DefaultFont, VertDir, 1);
  SetColor(Yellow);
  OutTextXY(I(GetMaxX() - 14), 40, "Upright text");
  SetTextStyle(SmallFont, VertDir, 4);
  OutTextXY(I(GetMaxX() - 26), 40, "Upright small");
  SetTextStyle(DefaultFont, HorizDir, 1);
}

// An image: drawn, saved, cleared by putting it over itself in exclusive-or mode, then
// put back in copy mode both where it was and beside it.
void DrawImage(int x, int y) {
  SetColor(LightRed);
  Rectangle(I(x), I(y), I(x + 40), I(y + 30));
  Line(I(x), I(y), I(x + 40), I(y + 30));
  Line(I(x + 40), I(y), I(x), I(y + 30));
  SetColor(White);
  OutTextXY(I(x + 4), I(y + 12), "IMG");
  std::vector<uint8_t> image(ImageSize(I(x), I(y), I(x + 40), I(y + 30)));
  GetImage(I(x), I(y), I(x + 40), I(y + 30), image.data());
  PutImage(I(x), I(y), image.data(), XORPut);
  PutImage(I(x + 50), I(y), image.data(), NormalPut);
  PutImage(I(x), I(y), image.data(), NormalPut);
}

void DrawScreen() {
  SetBkColor(Black);
  ClearDevice();
  SetViewPort(0, 0, GetMaxX(), GetMaxY(), true);
  SetColor(White);
  Rectangle(0, 0, GetMaxX(), GetMaxY());
  SetTextStyle(DefaultFont, HorizDir, 1);
  OutTextXY(8, 8, "screentest - every kernel operation; Esc ends");
  DrawStar(90, 110, 70);
  DrawRectangles(190, 40);
  DrawColourBar(340, 40);
  DrawImage(340, 80);
  DrawTexts(8, 200);
  // A clipped star: lines that run out of a small viewport stop at its edge.
  SetViewPort(480, 90, 560, 170, true);
  SetColor(LightGray);
  Rectangle(0, 0, 80, 80);
  DrawStar(40, 40, 70);
  SetViewPort(0, 0, GetMaxX(), GetMaxY(), true);
  MoveTo(123, 45);
  const std::string position = "Position " + std::to_string(GetX()) + "," + std::to_string(GetY());
  SetColor(White);
  OutTextXY(8, I(GetMaxY() - 16), position);
}

void WaitForEsc() {
  for (;;) {
    const char c = ReadKey();
    if (c == 27) return;
    if (c == 0) ReadKey();  // the scan code of an extended key
  }
}

}  // namespace

int RunScreentest(int, char**) {
  runtime::StartRuntime();
  PreviousExitProc = runtime::ExitProc;
  runtime::ExitProc = EndGraphics;
  StartGraphics();
  DrawScreen();
  WaitForEsc();
  runtime::Halt(0);
}

int main(int argc, char** argv) {
  return runtime::ProgramMain(
      argc, argv,
      {"screentest", "screentest",
       "Draws one test screen with every graphics operation, to check a display; Esc ends.\n",
       1 << 30, false},
      RunScreentest);
}
