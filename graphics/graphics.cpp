// The graphics kernel: registration of the held images, adapter detection, graphics
// mode on a framebuffer of colour numbers, the drawing operations, text in the bitmap
// and the stroked fonts, images, and the screen's way to a window (through the
// presenter the window host registers) or a PNG file.
//
// Lines are drawn with the integer midpoint rule from the end with the smaller major
// coordinate, so a line and its reverse light the same pixels, both end points included.
// Clipping drops the pixels outside the clip rectangle: a clipped line lights exactly
// the pixels of the whole line that fall inside.
#include "graphics/graphics.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "graphics/png_writer.h"
#include "graphics/presenter.h"
#include "graphics/private/glyphs.h"
#include "records/output_file.h"
#include "runtime/runtime.h"
#include "runtime/settings.h"

namespace graphics {

bool DirectVideo = true;

namespace {

// The standard 16-colour palette of the VGA at start-up.
constexpr uint8_t kPalette16[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};
// Four-colour modes: the high-intensity cyan, magenta and white set.
constexpr uint8_t kPalette4[4] = {0, 11, 13, 15};

constexpr uint16_t kLinePatterns[4] = {0xFFFF, 0xCCCC, 0xFC78, 0xF8F8};

// Registrations.
bool DriverRegistered[16] = {};
std::vector<DriverEntry> DriverTable[16];
bool FontRegistered[5] = {};
// The glyphs of each font, and the payload they were read from: fonts registered from
// the same payload (the four held in the program) share one reading of it.
std::shared_ptr<const StrokeFont> Fonts[5];
std::vector<uint8_t> FontPayloads[5];
std::string LastName;  // the driver or font the last error concerned

int16_t LastResult = grOk;

// The screen.
bool Active = false;
int Width = 0;
int Height = 0;
int Colours = 0;
std::vector<uint8_t> Frame;
bool ShownInWindow = false;

// What changed since the window was last drawn, in tiles of kTile x kTile pixels: only
// those are converted and sent to the window. The live sweep changes a few columns a
// tick, a small part of the screen.
constexpr int kTileShift = 3;
constexpr int kTile = 1 << kTileShift;
int TilesAcross = 0;
int TilesDown = 0;
std::vector<uint8_t> DirtyTiles;
bool Dirty = false;  // some tile is dirty

void MarkAllDirty() {
  TilesAcross = (Width + kTile - 1) / kTile;
  TilesDown = (Height + kTile - 1) / kTile;
  DirtyTiles.assign(static_cast<size_t>(TilesAcross) * TilesDown, 1);
  Dirty = true;
}

// Pixels x1..x2, y1..y2 (screen coordinates, inside the screen) changed.
void MarkDirty(int x1, int y1, int x2, int y2) {
  for (int ty = y1 >> kTileShift; ty <= y2 >> kTileShift; ++ty) {
    uint8_t* row = &DirtyTiles[static_cast<size_t>(ty) * TilesAcross];
    std::fill(row + (x1 >> kTileShift), row + (x2 >> kTileShift) + 1, uint8_t{1});
  }
  Dirty = true;
}

// Drawing state.
uint16_t Colour = 15;
uint16_t BkColour = 0;
ViewPortType View;
uint16_t LineStyleNo = SolidLn;
uint16_t LinePattern = 0xFFFF;
uint16_t LineThickness = NormWidth;
int16_t CurX = 0;
int16_t CurY = 0;
TextSettingsType Text;

// The presenter: the window host's, or none (headless).
bool NoDisplay() {
  return false;
}
bool NoWindowOpened(const char*, int, int, int) {
  return false;
}
bool NoWindow() {
  return false;
}
void NothingToDo() {}
bool NothingPresented(const uint8_t*, const uint32_t*, int, int, const PixelRect*, int) {
  return false;
}
bool NoPixels(std::vector<uint8_t>&, int, int) {
  return false;
}
Presenter Window{NoDisplay,   NoWindowOpened,   NoWindow, NothingToDo,
                 NothingToDo, NothingPresented, NoPixels};
bool VideoChosen = false;
bool WantWindow = false;
int WindowScale = 2;
bool HaltActionAdded = false;

// The drawing state graphics mode starts with: solid thin lines, the bitmap font, the
// position at the origin, a black background.
void ResetDrawingState(uint16_t colour, const ViewPortType& view) {
  Colour = colour;
  BkColour = 0;
  View = view;
  LineStyleNo = SolidLn;
  LinePattern = 0xFFFF;
  LineThickness = NormWidth;
  CurX = CurY = 0;
  Text = TextSettingsType{};
}

void Fail(int16_t code, const std::string& name = "") {
  LastResult = code;
  if (!name.empty()) LastName = name;
}

uint8_t ColourMask() {
  return static_cast<uint8_t>(Colours >= 16 ? 15 : Colours - 1);
}

// The pixel value a colour number gives on this adapter: any colour but 0 lights a
// two-colour screen.
uint8_t PixelOf(uint16_t colour) {
  if (Colours == 2) return colour != 0 ? 1 : 0;
  return static_cast<uint8_t>(colour & ColourMask());
}

// Clip rectangle in screen coordinates.
void ClipRect(int& x1, int& y1, int& x2, int& y2) {
  if (View.Clip) {
    x1 = std::max(0, static_cast<int>(View.X1));
    y1 = std::max(0, static_cast<int>(View.Y1));
    x2 = std::min(Width - 1, static_cast<int>(View.X2));
    y2 = std::min(Height - 1, static_cast<int>(View.Y2));
  } else {
    x1 = 0;
    y1 = 0;
    x2 = Width - 1;
    y2 = Height - 1;
  }
}

struct Clip {
  int X1, Y1, X2, Y2;
  Clip() { ClipRect(X1, Y1, X2, Y2); }
  bool Inside(int x, int y) const { return x >= X1 && x <= X2 && y >= Y1 && y <= Y2; }
};

// (x, y) in screen coordinates.
void Plot(const Clip& clip, int x, int y, uint8_t value) {
  if (!clip.Inside(x, y)) return;
  Frame[static_cast<size_t>(y) * Width + x] = value;
  DirtyTiles[static_cast<size_t>(y >> kTileShift) * TilesAcross + (x >> kTileShift)] = 1;
  Dirty = true;
}

// The pixels of a thin line in screen coordinates, pattern applied along it.
void ThinLine(const Clip& clip, int x1, int y1, int x2, int y2, uint8_t value) {
  const bool steep = std::abs(y2 - y1) > std::abs(x2 - x1);
  if (steep) {
    std::swap(x1, y1);
    std::swap(x2, y2);
  }
  if (x1 > x2 || (x1 == x2 && y1 > y2)) {
    std::swap(x1, x2);
    std::swap(y1, y2);
  }
  const int dx = x2 - x1;
  const int dy = std::abs(y2 - y1);
  const int ystep = y1 < y2 ? 1 : -1;
  // Midpoint rule; at a tie the minor coordinate waits. The same pixels from either end,
  // since the line is always drawn from its lower major coordinate.
  int err = 2 * dy - dx;
  int y = y1;
  for (int x = x1, i = 0; x <= x2; ++x, ++i) {
    if ((LinePattern >> (15 - (i & 15))) & 1) {
      if (steep) {
        Plot(clip, y, x, value);
      } else {
        Plot(clip, x, y, value);
      }
    }
    if (err > 0) {
      y += ystep;
      err -= 2 * dx;
    }
    err += 2 * dy;
  }
}

void DrawLine(int x1, int y1, int x2, int y2) {
  if (!Active) return;
  const Clip clip;
  const uint8_t value = PixelOf(Colour);
  const int ox = View.X1, oy = View.Y1;
  x1 += ox;
  x2 += ox;
  y1 += oy;
  y2 += oy;
  ThinLine(clip, x1, y1, x2, y2, value);
  if (LineThickness == ThickWidth) {
    // Two more lines beside it, across the line's major direction.
    if (std::abs(y2 - y1) > std::abs(x2 - x1)) {
      ThinLine(clip, x1 - 1, y1, x2 - 1, y2, value);
      ThinLine(clip, x1 + 1, y1, x2 + 1, y2, value);
    } else {
      ThinLine(clip, x1, y1 - 1, x2, y2 - 1, value);
      ThinLine(clip, x1, y1 + 1, x2, y2 + 1, value);
    }
  }
}

// --- Text ------------------------------------------------------------------------------

bool Stroked() {
  return Text.Font != DefaultFont;
}

const StrokeFont& CurrentFont() {
  static const StrokeFont none;
  return Fonts[Text.Font] ? *Fonts[Text.Font] : none;
}

// The advance of a character of the stroked font, in font units.
int StrokeAdvance(uint8_t ch) {
  const StrokeFont& f = CurrentFont();
  if (ch < f.First || ch >= f.First + f.Glyphs.size()) return 4;
  return f.Glyphs[ch - f.First].Advance;
}

// Stroked fonts scale by size / 4: size 4 is the natural size.
int StrokeUnits(int units) {
  return units * Text.CharSize / 4;
}

int TextLength(const std::string& text) {
  if (!Stroked()) return 8 * Text.CharSize * static_cast<int>(text.size());
  int units = 0;
  for (char c : text) units += StrokeAdvance(static_cast<uint8_t>(c));
  return StrokeUnits(units);
}

int TextDepth() {
  if (!Stroked()) return 8 * Text.CharSize;
  return StrokeUnits(CurrentFont().CapHeight);
}

// Places a point of the text (u along the text, v down from its top) on the screen.
void TextPoint(int x0, int y0, int length, int u, int v, int& x, int& y) {
  if (Text.Direction == VertDir) {
    x = x0 + v;
    y = y0 + length - 1 - u;  // read from the bottom up
  } else {
    x = x0 + u;
    y = y0 + v;
  }
}

long RoundedScale(int units) {
  // units * size / 4, to the nearest pixel (halves away from zero).
  const long n = static_cast<long>(units) * Text.CharSize;
  return n >= 0 ? (n + 2) / 4 : -((-n + 2) / 4);
}

void DrawText(int x0, int y0, const std::string& text) {
  const Clip clip;
  const uint8_t value = PixelOf(Colour);
  const int length = TextLength(text);
  if (!Stroked()) {
    const int size = Text.CharSize;
    for (size_t i = 0; i < text.size(); ++i) {
      const uint8_t ch = static_cast<uint8_t>(text[i]);
      for (int row = 0; row < 8; ++row) {
        const uint8_t bits = BitmapGlyphRow(ch, row);
        if (bits == 0) continue;
        for (int col = 0; col < 8; ++col) {
          if (((bits >> (7 - col)) & 1) == 0) continue;
          for (int sy = 0; sy < size; ++sy) {
            for (int sx = 0; sx < size; ++sx) {
              int x, y;
              TextPoint(x0, y0, length, static_cast<int>(i) * 8 * size + col * size + sx,
                        row * size + sy, x, y);
              Plot(clip, x, y, value);
            }
          }
        }
      }
    }
    return;
  }
  const StrokeFont& f = CurrentFont();
  const uint16_t savedPattern = LinePattern;
  LinePattern = 0xFFFF;  // text is drawn solid whatever the line style
  int units = 0;
  for (char c : text) {
    const uint8_t ch = static_cast<uint8_t>(c);
    const int pen = StrokeUnits(units);
    if (ch >= f.First && ch < f.First + f.Glyphs.size()) {
      for (const GlyphSegment& s : f.Glyphs[ch - f.First].Segments) {
        int ax, ay, bx, by;
        TextPoint(x0, y0, length, pen + static_cast<int>(RoundedScale(s.X1)),
                  static_cast<int>(RoundedScale(s.Y1)), ax, ay);
        TextPoint(x0, y0, length, pen + static_cast<int>(RoundedScale(s.X2)),
                  static_cast<int>(RoundedScale(s.Y2)), bx, by);
        ThinLine(clip, ax, ay, bx, by, value);
      }
    }
    units += StrokeAdvance(ch);
  }
  LinePattern = savedPattern;
}

// --- Presenting ------------------------------------------------------------------------

void ChooseVideo() {
  if (VideoChosen) return;
  VideoChosen = true;
  const int video = runtime::SettingChoice("TONO_VIDEO", {"window", "headless"}, -1);
  WantWindow = video < 0 ? Window.DisplayAvailable() : video == 0;
  WindowScale = static_cast<int>(runtime::SettingWhole("TONO_SCALE", 1, 8, 2));
}

const char* ProgramName() {
  static std::string name;
  if (name.empty()) {
    FILE* f = std::fopen("/proc/self/comm", "r");
    char buf[64] = {};
    if (f != nullptr) {
      if (std::fgets(buf, sizeof buf, f) != nullptr) name = buf;
      std::fclose(f);
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (name.empty()) name = "tonoscope";
  }
  return name.c_str();
}

void CloseAtHalt() {
  Window.Close();
}

// What each colour number shows as, 0xRRGGBB: the adapter's palette, colour 0 the
// background colour.
std::array<uint32_t, 16> ShownColours() {
  std::array<uint32_t, 16> shown{};
  for (int c = 0; c < 16; ++c) {
    int index = c;
    if (Colours == 2) index = c != 0 ? 15 : 0;
    if (Colours == 4) index = kPalette4[c & 3];
    if (c == 0) index = BkColour & 15;
    const uint8_t* p = kPalette16[index];
    shown[c] = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
  return shown;
}

std::vector<PixelRect> ChangedRects;

// The dirty tiles as rectangles: the runs of dirty tiles in each row of tiles, a run
// with the same ends as one in the row above joining it.
void CollectChangedRects() {
  ChangedRects.clear();
  static std::vector<size_t> above, here;  // the rectangles that end in the row above, in this one
  above.clear();
  for (int ty = 0; ty < TilesDown; ++ty) {
    const uint8_t* row = &DirtyTiles[static_cast<size_t>(ty) * TilesAcross];
    const int y = ty * kTile, h = std::min(kTile, Height - y);
    here.clear();
    for (int tx = 0; tx < TilesAcross;) {
      if (row[tx] == 0) {
        ++tx;
        continue;
      }
      const int first = tx;
      while (tx < TilesAcross && row[tx] != 0) ++tx;
      const int x = first * kTile, w = std::min(tx * kTile, Width) - x;
      size_t joined = ChangedRects.size();
      for (const size_t i : above) {
        if (ChangedRects[i].X == x && ChangedRects[i].W == w) joined = i;
      }
      if (joined < ChangedRects.size()) {
        ChangedRects[joined].H += h;
      } else {
        ChangedRects.push_back(PixelRect{x, y, w, h});
      }
      here.push_back(joined);
    }
    std::swap(above, here);
  }
}

bool Present() {
  CollectChangedRects();
  if (Window.Present(Frame.data(), ShownColours().data(), Width, Height, ChangedRects.data(),
                     static_cast<int>(ChangedRects.size()))) {
    std::fill(DirtyTiles.begin(), DirtyTiles.end(), uint8_t{0});
    Dirty = false;
    return true;
  }
  return false;
}

}  // namespace

// --- Registration, detection, mode -------------------------------------------------------

// The graphics result of an image's refused header.
int16_t ImageResult(const support::Refused& refused, char kind) {
  if (refused.Kind == support::refusal::ImageVersion) return grInvalidVersion;
  return kind == 'D' ? grInvalidDriver : grInvalidFont;
}

int16_t RegisterBGIdriver(std::span<const uint8_t> image) {
  const support::Result<ImageHeader> read = ReadImageHeader(image, 'D');
  if (!read) {
    const int16_t check = ImageResult(read.Refusal(), 'D');
    Fail(check, read.Why());
    return check;
  }
  const ImageHeader& header = read.Value();
  const std::optional<std::vector<DriverEntry>> served = ReadDriverPayload(header.Payload);
  if (!served || served->empty()) {
    Fail(grInvalidDriver, header.Name);
    return grInvalidDriver;
  }
  const std::vector<DriverEntry>& drivers = *served;
  for (const DriverEntry& e : drivers) {
    if (e.Number >= 16 || e.Modes.empty()) {
      Fail(grInvalidDriver, header.Name);
      return grInvalidDriver;
    }
  }
  for (const DriverEntry& e : drivers) {
    DriverRegistered[e.Number] = true;
    DriverTable[e.Number] = {e};
  }
  return static_cast<int16_t>(header.Number);
}

int16_t RegisterBGIfont(std::span<const uint8_t> image) {
  const support::Result<ImageHeader> read = ReadImageHeader(image, 'F');
  if (!read) {
    const int16_t check = ImageResult(read.Refusal(), 'F');
    Fail(check, read.Why());
    return check;
  }
  const ImageHeader& header = read.Value();
  if (header.Number < 1 || header.Number > 4) {
    Fail(grInvalidFont, header.Name);
    return grInvalidFont;
  }
  std::shared_ptr<const StrokeFont> glyphs;
  for (int other = 1; other <= 4 && !glyphs; ++other) {
    if (Fonts[other] && std::equal(header.Payload.begin(), header.Payload.end(),
                                   FontPayloads[other].begin(), FontPayloads[other].end()))
      glyphs = Fonts[other];
  }
  if (!glyphs) {
    std::optional<StrokeFont> font = ReadFontPayload(header.Payload);
    if (!font || font->CapHeight == 0) {
      Fail(grInvalidFont, header.Name);
      return grInvalidFont;
    }
    glyphs = std::make_shared<const StrokeFont>(std::move(*font));
  }
  Fonts[header.Number] = std::move(glyphs);
  FontPayloads[header.Number].assign(header.Payload.begin(), header.Payload.end());
  FontRegistered[header.Number] = true;
  return static_cast<int16_t>(header.Number);
}

void DetectGraph(int16_t& driver, int16_t& mode) {
  switch (runtime::SettingChoice("TONO_ADAPTER", {"vga", "herc", "none"}, 0)) {
    case 0:
      driver = VGA;
      mode = VGAHi;
      break;
    case 1:
      driver = HercMono;
      mode = HercMonoHi;
      break;
    default:
      driver = grNotDetected;
      mode = 0;
      Fail(grNotDetected);
  }
}

void InitGraph(int16_t& driver, int16_t& mode, const std::string& path) {
  if (driver == DETECT) {
    DetectGraph(driver, mode);
    if (driver < 0) {
      LastResult = grNotDetected;
      return;
    }
  }
  if (driver < 0) {
    Fail(grNotDetected);
    driver = grNotDetected;
    return;
  }
  if (driver >= 16 || !DriverRegistered[driver]) {
    // Only the images held in the program exist; there are no driver files to load.
    const std::string name =
        path.empty() ? DriverFileName(driver) : path + "/" + DriverFileName(driver);
    Fail(grFileNotFound, name);
    driver = grFileNotFound;
    return;
  }
  const DriverEntry& entry = DriverTable[driver].front();
  if (mode < 0 || static_cast<size_t>(mode) >= entry.Modes.size()) {
    Fail(grInvalidMode);
    driver = grInvalidMode;
    return;
  }
  const DriverMode& m = entry.Modes[static_cast<size_t>(mode)];
  ChooseVideo();
  if (WantWindow) {
    if (!HaltActionAdded) {
      HaltActionAdded = true;
      runtime::AddHaltAction(CloseAtHalt);
    }
    if (!Window.Open(ProgramName(), m.Width, m.Height, WindowScale)) {
      Fail(grError);
      driver = grError;
      return;
    }
  }
  ShownInWindow = WantWindow;
  Width = m.Width;
  Height = m.Height;
  Colours = m.Colours;
  Frame.assign(static_cast<size_t>(Width) * Height, 0);
  Active = true;
  ResetDrawingState(
      static_cast<uint16_t>(Colours - 1),
      ViewPortType{0, 0, static_cast<int16_t>(Width - 1), static_cast<int16_t>(Height - 1), true});
  MarkAllDirty();
  LastResult = grOk;
  if (ShownInWindow) Present();
}

int16_t GraphResult() {
  const int16_t r = LastResult;
  LastResult = grOk;
  return r;
}

std::string GraphErrorMsg(int16_t code) {
  switch (code) {
    case grOk:
      return "No error";
    case grNoInitGraph:
      return "(BGI) graphics not installed";
    case grNotDetected:
      return "Graphics hardware not detected";
    case grFileNotFound:
      return "Device driver file not found (" + LastName + ")";
    case grInvalidDriver:
      return "Invalid device driver file (" + LastName + ")";
    case grNoLoadMem:
      return "Not enough memory to load driver";
    case grNoScanMem:
      return "Out of memory in scan fill";
    case grNoFloodMem:
      return "Out of memory in flood fill";
    case grFontNotFound:
      return "Font file not found (" + LastName + ")";
    case grNoFontMem:
      return "Not enough memory to load font";
    case grInvalidMode:
      return "Invalid graphics mode for selected driver";
    case grError:
      return "Graphics error";
    case grIOerror:
      return "Graphics I/O error";
    case grInvalidFont:
      return "Invalid font file (" + LastName + ")";
    case grInvalidFontNum:
      return "Invalid font number";
    case grInvalidVersion:
      return "Invalid version";
    default:
      return "Graphics error (" + std::to_string(code) + ")";
  }
}

void CloseGraph() {
  if (!Active) return;
  const std::string shot = runtime::SettingText("TONO_SCREENSHOT");
  if (!shot.empty()) {
    if (support::Result<> saved = SaveScreenshot(shot); !saved) {
      std::fprintf(stderr, "TONO_SCREENSHOT %s: %s\n", shot.c_str(), saved.Why().c_str());
    }
  }
  Active = false;
  if (ShownInWindow) Window.Hide();
  ShownInWindow = false;
}

void RestoreCrtMode() {
  // The text screen is the terminal: the window goes out of sight.
  if (Window.IsOpen()) Window.Hide();
  ShownInWindow = false;
}

// --- Drawing -----------------------------------------------------------------------------

int16_t GetMaxX() {
  return static_cast<int16_t>(Width - 1);
}
int16_t GetMaxY() {
  return static_cast<int16_t>(Height - 1);
}
uint16_t GetMaxColor() {
  return static_cast<uint16_t>(Colours > 0 ? Colours - 1 : 0);
}

void SetColor(uint16_t colour) {
  Colour = colour;
}
uint16_t GetColor() {
  return Colour;
}

void SetBkColor(uint16_t colour) {
  BkColour = colour;
  MarkAllDirty();  // colour 0 shows in it everywhere
}

uint16_t GetBkColor() {
  return BkColour;
}

void ClearDevice() {
  if (!Active) return;
  std::fill(Frame.begin(), Frame.end(), 0);
  MarkAllDirty();
  CurX = CurY = 0;
}

void SetViewPort(int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool clip) {
  if (!Active) return;
  if (x1 < 0 || y1 < 0 || x2 >= Width || y2 >= Height || x1 > x2 || y1 > y2) {
    Fail(grError);
    return;
  }
  View = ViewPortType{x1, y1, x2, y2, clip};
  CurX = CurY = 0;
}

void GetViewSettings(ViewPortType& view) {
  view = View;
}

void SetLineStyle(uint16_t style, uint16_t pattern, uint16_t thickness) {
  if (style > UserBitLn || (thickness != NormWidth && thickness != ThickWidth)) {
    // Thickness 0 is what some callers pass for thin lines: it draws as normal width.
    if (style > UserBitLn || thickness > ThickWidth) {
      Fail(grError);
      return;
    }
    thickness = NormWidth;
  }
  LineStyleNo = style;
  LinePattern = style == UserBitLn ? pattern : kLinePatterns[style];
  LineThickness = thickness;
}

void Line(int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
  DrawLine(x1, y1, x2, y2);
}

void LineTo(int16_t x, int16_t y) {
  DrawLine(CurX, CurY, x, y);
  CurX = x;
  CurY = y;
}

void Rectangle(int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
  DrawLine(x1, y1, x2, y1);
  DrawLine(x2, y1, x2, y2);
  DrawLine(x2, y2, x1, y2);
  DrawLine(x1, y2, x1, y1);
}

void PutPixel(int16_t x, int16_t y, uint16_t colour) {
  if (!Active) return;
  const Clip clip;
  Plot(clip, x + View.X1, y + View.Y1, PixelOf(colour));
}

uint16_t GetPixel(int16_t x, int16_t y) {
  const int sx = x + View.X1, sy = y + View.Y1;
  if (Frame.empty() || sx < 0 || sy < 0 || sx >= Width || sy >= Height) return 0;
  return Frame[static_cast<size_t>(sy) * Width + sx];
}

void MoveTo(int16_t x, int16_t y) {
  CurX = x;
  CurY = y;
}

int16_t GetX() {
  return CurX;
}
int16_t GetY() {
  return CurY;
}

void SetTextStyle(uint16_t font, uint16_t direction, uint16_t size) {
  if (font > GothicFont) {
    Fail(grInvalidFontNum);
    return;
  }
  if (font != DefaultFont && !FontRegistered[font]) {
    // No font files exist beside the held images: the default font stands in.
    Fail(grFontNotFound, FontFileName(font));
    font = DefaultFont;
  }
  Text.Font = font;
  Text.Direction = direction == VertDir ? VertDir : HorizDir;
  if (size == 0) size = font == DefaultFont ? 1 : 4;
  Text.CharSize = std::min<uint16_t>(size, 10);
}

void SetTextJustify(uint16_t horiz, uint16_t vert) {
  if (horiz > RightText || vert > TopText) {
    Fail(grError);
    return;
  }
  Text.Horiz = horiz;
  Text.Vert = vert;
}

void GetTextSettings(TextSettingsType& settings) {
  settings = Text;
}

void OutTextXY(int16_t x, int16_t y, const std::string& text) {
  if (!Active || text.empty()) return;
  const int length = TextLength(text);
  const int depth = TextDepth();
  // The box is length across and depth down (turned for vertical text).
  const int boxW = Text.Direction == VertDir ? depth : length;
  const int boxH = Text.Direction == VertDir ? length : depth;
  int left = x + View.X1, top = y + View.Y1;
  if (Text.Horiz == CenterText) left -= boxW / 2;
  if (Text.Horiz == RightText) left -= boxW;
  if (Text.Vert == CenterText) top -= boxH / 2;
  if (Text.Vert == BottomText) top -= boxH;
  DrawText(left, top, text);
}

void OutText(const std::string& text) {
  OutTextXY(CurX, CurY, text);
  if (Text.Direction == HorizDir && Text.Horiz == LeftText) {
    CurX = static_cast<int16_t>(CurX + TextLength(text));
  }
}

int16_t TextWidth(const std::string& text) {
  return static_cast<int16_t>(TextLength(text));
}

int16_t TextHeight(const std::string&) {
  return static_cast<int16_t>(TextDepth());
}

// --- Images ------------------------------------------------------------------------------

uint32_t ImageSize(int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
  const uint32_t w = static_cast<uint32_t>(std::abs(x2 - x1)) + 1;
  const uint32_t h = static_cast<uint32_t>(std::abs(y2 - y1)) + 1;
  return 4 + w * h;
}

void GetImage(int16_t x1, int16_t y1, int16_t x2, int16_t y2, void* bitmap) {
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
  const int w = x2 - x1 + 1, h = y2 - y1 + 1;
  uint8_t* out = static_cast<uint8_t*>(bitmap);
  out[0] = static_cast<uint8_t>((w - 1) & 0xFF);
  out[1] = static_cast<uint8_t>((w - 1) >> 8);
  out[2] = static_cast<uint8_t>((h - 1) & 0xFF);
  out[3] = static_cast<uint8_t>((h - 1) >> 8);
  uint8_t* p = out + 4;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      *p++ = static_cast<uint8_t>(
          GetPixel(static_cast<int16_t>(x1 + x), static_cast<int16_t>(y1 + y)));
    }
  }
}

void PutImage(int16_t x, int16_t y, const void* bitmap, uint16_t op) {
  if (!Active) return;
  const uint8_t* in = static_cast<const uint8_t*>(bitmap);
  const int w = (in[0] | (in[1] << 8)) + 1;
  const int h = (in[2] | (in[3] << 8)) + 1;
  const uint8_t* p = in + 4;
  const Clip clip;
  const uint8_t mask = ColourMask();
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      const uint8_t v = static_cast<uint8_t>(*p++ & mask);
      const int sx = x + View.X1 + col, sy = y + View.Y1 + row;
      if (!clip.Inside(sx, sy)) continue;
      uint8_t& dst = Frame[static_cast<size_t>(sy) * Width + sx];
      switch (op) {
        case XORPut:
          dst = static_cast<uint8_t>(dst ^ v);
          break;
        case OrPut:
          dst = static_cast<uint8_t>(dst | v);
          break;
        case AndPut:
          dst = static_cast<uint8_t>(dst & v);
          break;
        case NotPut:
          dst = static_cast<uint8_t>(~v & mask);
          break;
        default:
          dst = v;
          break;
      }
    }
  }
  const int x1 = std::max(clip.X1, x + View.X1), x2 = std::min(clip.X2, x + View.X1 + w - 1);
  const int y1 = std::max(clip.Y1, y + View.Y1), y2 = std::min(clip.Y2, y + View.Y1 + h - 1);
  if (x1 <= x2 && y1 <= y2) MarkDirty(x1, y1, x2, y2);
}

// --- The screen as a whole -------------------------------------------------------------

bool GraphicsActive() {
  return Active;
}
int FrameWidth() {
  return Width;
}
int FrameHeight() {
  return Height;
}
const uint8_t* FrameBuffer() {
  return Frame.empty() ? nullptr : Frame.data();
}

void FrameRgb(std::vector<uint8_t>& rgb) {
  const std::array<uint32_t, 16> shown = ShownColours();
  rgb.resize(Frame.size() * 3);
  uint8_t* out = rgb.data();
  for (const uint8_t pixel : Frame) {
    const uint32_t c = shown[pixel & 15];
    *out++ = static_cast<uint8_t>(c >> 16);
    *out++ = static_cast<uint8_t>(c >> 8);
    *out++ = static_cast<uint8_t>(c);
  }
}

support::Result<> SaveScreenshot(const std::string& path) {
  if (Frame.empty()) return support::Refused{"no graphics screen yet"};
  std::vector<uint8_t> rgb;
  if (ShownInWindow) {
    if (Dirty) Present();
    if (!Window.ReadPixels(rgb, Width, Height)) FrameRgb(rgb);
  } else {
    FrameRgb(rgb);
  }
  // Whole or not at all, and never over a record file.
  return records::ReplaceFile(
      path, [&](const std::string& file) { return WriteUnsignedPng(file, rgb, Width, Height); });
}

bool ScreenChanged() {
  return Dirty;
}

bool PresentScreen() {
  return ShownInWindow && Present();
}

bool WindowShown() {
  return ShownInWindow;
}

void SetPresenter(const Presenter& presenter) {
  Window = presenter;
}

void ResetGraphics() {
  if (Active) CloseGraph();
  for (auto& r : DriverRegistered) r = false;
  for (auto& t : DriverTable) t.clear();
  for (auto& r : FontRegistered) r = false;
  for (auto& f : Fonts) f.reset();
  for (auto& p : FontPayloads) p.clear();
  LastName.clear();
  LastResult = grOk;
  Active = false;
  Width = Height = Colours = 0;
  Frame.clear();
  DirtyTiles.clear();
  TilesAcross = TilesDown = 0;
  Dirty = false;
  ResetDrawingState(15, ViewPortType{});
  VideoChosen = false;
}

}  // namespace graphics
