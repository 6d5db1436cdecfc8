// The graphics kernel of the stand-in PC: the BGI-named operations on a framebuffer of
// colour numbers, the driver and font images held in the program, and the screen shown
// through a presenter (the window host's SDL window, graphics/presenter.h, or nothing)
// with PNG screenshots.
//
// Coordinates of the drawing operations are relative to the viewport and clipped to it
// when clipping is on. Colour numbers are those of the adapter: 0..15 on vga, 0..1 on
// herc (any colour but 0 lights a pixel there).
//
// Settings read at the first use:
//   TONO_ADAPTER     vga (640 x 480, 16 colours, default), herc (720 x 348, 2 colours),
//                    none (DetectGraph finds no adapter)
//   TONO_VIDEO       window (an SDL window) or headless; default window when a display
//                    is available
//   TONO_SCALE       the window's integer scale, default 2
//   TONO_SCREENSHOT  FILE: the last graphics screen written there (PNG) at CloseGraph
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/result.h"

namespace graphics {

// Graphics results.
inline constexpr int16_t grOk = 0;
inline constexpr int16_t grNoInitGraph = -1;
inline constexpr int16_t grNotDetected = -2;
inline constexpr int16_t grFileNotFound = -3;
inline constexpr int16_t grInvalidDriver = -4;
inline constexpr int16_t grNoLoadMem = -5;
inline constexpr int16_t grNoScanMem = -6;
inline constexpr int16_t grNoFloodMem = -7;
inline constexpr int16_t grFontNotFound = -8;
inline constexpr int16_t grNoFontMem = -9;
inline constexpr int16_t grInvalidMode = -10;
inline constexpr int16_t grError = -11;
inline constexpr int16_t grIOerror = -12;
inline constexpr int16_t grInvalidFont = -13;
inline constexpr int16_t grInvalidFontNum = -14;
inline constexpr int16_t grInvalidVersion = -18;

// Drivers and modes.
inline constexpr int16_t DETECT = 0;
inline constexpr int16_t CGA = 1;
inline constexpr int16_t MCGA = 2;
inline constexpr int16_t EGA = 3;
inline constexpr int16_t EGA64 = 4;
inline constexpr int16_t EGAMono = 5;
inline constexpr int16_t IBM8514 = 6;
inline constexpr int16_t HercMono = 7;
inline constexpr int16_t ATT400 = 8;
inline constexpr int16_t VGA = 9;
inline constexpr int16_t PC3270 = 10;

inline constexpr int16_t CGAC0 = 0, CGAC1 = 1, CGAC2 = 2, CGAC3 = 3, CGAHi = 4;
inline constexpr int16_t EGALo = 0, EGAHi = 1;
inline constexpr int16_t HercMonoHi = 0;
inline constexpr int16_t ATT400C0 = 0, ATT400C1 = 1, ATT400C2 = 2, ATT400C3 = 3, ATT400Med = 4,
                         ATT400Hi = 5;
inline constexpr int16_t VGALo = 0, VGAMed = 1, VGAHi = 2;
inline constexpr int16_t PC3270Hi = 0;

// Colours.
inline constexpr uint16_t Black = 0, Blue = 1, Green = 2, Cyan = 3, Red = 4, Magenta = 5, Brown = 6,
                          LightGray = 7, DarkGray = 8, LightBlue = 9, LightGreen = 10,
                          LightCyan = 11, LightRed = 12, LightMagenta = 13, Yellow = 14, White = 15;

// Line styles and widths.
inline constexpr uint16_t SolidLn = 0, DottedLn = 1, CenterLn = 2, DashedLn = 3, UserBitLn = 4;
inline constexpr uint16_t NormWidth = 1, ThickWidth = 3;

// PutImage operations.
inline constexpr uint16_t NormalPut = 0, CopyPut = 0, XORPut = 1, OrPut = 2, AndPut = 3, NotPut = 4;

// Fonts, directions, justification.
inline constexpr uint16_t DefaultFont = 0, TriplexFont = 1, SmallFont = 2, SansSerifFont = 3,
                          GothicFont = 4;
inline constexpr uint16_t HorizDir = 0, VertDir = 1;
inline constexpr uint16_t LeftText = 0, CenterText = 1, RightText = 2;
inline constexpr uint16_t BottomText = 0, TopText = 2;

struct TextSettingsType {
  uint16_t Font = DefaultFont;
  uint16_t Direction = HorizDir;
  uint16_t CharSize = 1;
  uint16_t Horiz = LeftText;
  uint16_t Vert = TopText;
};

struct ViewPortType {
  int16_t X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  bool Clip = true;
};

// Console output through the BIOS rather than video memory; kept for the start-up
// sequence, without effect here (text output is the terminal's).
extern bool DirectVideo;

// The images held in the program. Registration checks their header.
std::span<const uint8_t> CgaDriverImage();
std::span<const uint8_t> EgaVgaDriverImage();
std::span<const uint8_t> HercDriverImage();
std::span<const uint8_t> AttDriverImage();
std::span<const uint8_t> Pc3270DriverImage();
std::span<const uint8_t> GothicFontImage();
std::span<const uint8_t> SansSerifFontImage();
std::span<const uint8_t> SmallFontImage();
std::span<const uint8_t> TriplexFontImage();

// The driver or font number (>= 0), or a negative graphics result that also stays
// pending for GraphResult.
int16_t RegisterBGIdriver(std::span<const uint8_t> image);
int16_t RegisterBGIfont(std::span<const uint8_t> image);

void DetectGraph(int16_t& driver, int16_t& mode);
// Graphics mode on with a registered driver ("" as the path: only registered images);
// on failure GraphResult holds the error and `driver` is set to it.
void InitGraph(int16_t& driver, int16_t& mode, const std::string& path);
int16_t GraphResult();  // the last result, cleared by reading
std::string GraphErrorMsg(int16_t code);
void CloseGraph();
void RestoreCrtMode();

int16_t GetMaxX();
int16_t GetMaxY();
uint16_t GetMaxColor();
void SetColor(uint16_t colour);
uint16_t GetColor();
void SetBkColor(uint16_t colour);
uint16_t GetBkColor();
void ClearDevice();
void SetViewPort(int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool clip);
void GetViewSettings(ViewPortType& view);

void SetLineStyle(uint16_t style, uint16_t pattern, uint16_t thickness);
void Line(int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void LineTo(int16_t x, int16_t y);
void Rectangle(int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void PutPixel(int16_t x, int16_t y, uint16_t colour);
uint16_t GetPixel(int16_t x, int16_t y);
void MoveTo(int16_t x, int16_t y);
int16_t GetX();
int16_t GetY();

void SetTextStyle(uint16_t font, uint16_t direction, uint16_t size);
void SetTextJustify(uint16_t horiz, uint16_t vert);
void GetTextSettings(TextSettingsType& settings);
void OutTextXY(int16_t x, int16_t y, const std::string& text);
void OutText(const std::string& text);  // at the current position, which moves on
int16_t TextWidth(const std::string& text);
int16_t TextHeight(const std::string& text);

// An image is a 4-byte header (width - 1, height - 1, little-endian words) and one byte
// a pixel, row by row: ImageSize bytes.
uint32_t ImageSize(int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void GetImage(int16_t x1, int16_t y1, int16_t x2, int16_t y2, void* bitmap);
void PutImage(int16_t x, int16_t y, const void* bitmap, uint16_t op);

// --- Beyond the kernel: the screen as a whole --------------------------------------

bool GraphicsActive();  // between a successful InitGraph and CloseGraph
int FrameWidth();       // 0 before the first InitGraph
int FrameHeight();
const uint8_t* FrameBuffer();  // colour numbers, row by row; the last screen after CloseGraph
// The screen as shown (through the palette, background included): red, green, blue a
// pixel, row by row.
void FrameRgb(std::vector<uint8_t>& rgb);

// The screen as shown to FILE as PNG; from the window's own pixels when there is one.
// Refused when there is no screen yet, when FILE is one of the record files of the
// current folder, or when the file fails; an existing FILE is replaced only by a whole
// picture (records/output_file.h).
support::Result<> SaveScreenshot(const std::string& path);

// Something was drawn since the screen was last presented.
bool ScreenChanged();
// The changed parts of the screen to the window; false when there is no window to show
// them (the window host decides when).
bool PresentScreen();

bool WindowShown();

// Drops every registration and the screen; for tests.
void ResetGraphics();

}  // namespace graphics
