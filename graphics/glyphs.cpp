// The glyph designs, the two fonts made from them, and the nine images held in the
// program.
#include "graphics/private/glyphs.h"

#include <array>
#include <cstring>

#include "graphics/graphics.h"

namespace graphics {

namespace {

// One design a printable character, from " " (0x20) to "~" (0x7E): 8 rows of 5 columns,
// "#" lit. Rows 0-6 hold the capitals; g, j, p, q, y and the comma reach row 7.
struct Design {
  // The character this design is meant for. DesignOf compares it with the code it looked up, so a
  // row out of order yields no design rather than the wrong shape.
  char Ch;
  // Top to bottom. Each string must have five characters, since Lit and BitmapGlyphRow index
  // columns 0 to 4 directly.
  const char* Rows[8];
};

// A blank row. The name is undefined again right after the table, so that this one-letter macro
// cannot replace anything further down.
#define B "....."
constexpr Design kDesigns[] = {
    {' ', {B, B, B, B, B, B, B, B}},
    {'!', {"..#..", "..#..", "..#..", "..#..", "..#..", B, "..#..", B}},
    {'"', {".#.#.", ".#.#.", B, B, B, B, B, B}},
    {'#', {".#.#.", ".#.#.", "#####", ".#.#.", "#####", ".#.#.", ".#.#.", B}},
    {'$', {"..#..", ".####", "#.#..", ".###.", "..#.#", "####.", "..#..", B}},
    {'%', {"##...", "##..#", "...#.", "..#..", ".#...", "#..##", "...##", B}},
    {'&', {".##..", "#..#.", "#.#..", ".#...", "#.#.#", "#..#.", ".##.#", B}},
    {'\'', {"..#..", "..#..", ".#...", B, B, B, B, B}},
    {'(', {"...#.", "..#..", ".#...", ".#...", ".#...", "..#..", "...#.", B}},
    {')', {".#...", "..#..", "...#.", "...#.", "...#.", "..#..", ".#...", B}},
    {'*', {B, "..#..", "#.#.#", ".###.", "#.#.#", "..#..", B, B}},
    {'+', {B, "..#..", "..#..", "#####", "..#..", "..#..", B, B}},
    {',', {B, B, B, B, B, ".##..", "..#..", ".#..."}},
    {'-', {B, B, B, "#####", B, B, B, B}},
    {'.', {B, B, B, B, B, ".##..", ".##..", B}},
    {'/', {B, "....#", "...#.", "..#..", ".#...", "#....", B, B}},
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###.", B}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###.", B}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####", B}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###.", B}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#.", B}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###.", B}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###.", B}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#...", B}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###.", B}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##..", B}},
    {':', {B, ".##..", ".##..", B, ".##..", ".##..", B, B}},
    {';', {B, ".##..", ".##..", B, ".##..", "..#..", ".#...", B}},
    {'<', {"...#.", "..#..", ".#...", "#....", ".#...", "..#..", "...#.", B}},
    {'=', {B, B, "#####", B, "#####", B, B, B}},
    {'>', {".#...", "..#..", "...#.", "....#", "...#.", "..#..", ".#...", B}},
    {'?', {".###.", "#...#", "....#", "...#.", "..#..", B, "..#..", B}},
    {'@', {".###.", "#...#", "....#", ".##.#", "#.#.#", "#.#.#", ".###.", B}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#", B}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####.", B}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###.", B}},
    {'D', {"###..", "#..#.", "#...#", "#...#", "#...#", "#..#.", "###..", B}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####", B}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#....", B}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####", B}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#", B}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###.", B}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##..", B}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#", B}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####", B}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#", B}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", B}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###.", B}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#....", B}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#", B}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#", B}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####.", B}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#..", B}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###.", B}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#..", B}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#.", B}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#", B}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#..", B}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####", B}},
    {'[', {".###.", ".#...", ".#...", ".#...", ".#...", ".#...", ".###.", B}},
    {'\\', {B, "#....", ".#...", "..#..", "...#.", "....#", B, B}},
    {']', {".###.", "...#.", "...#.", "...#.", "...#.", "...#.", ".###.", B}},
    {'^', {"..#..", ".#.#.", "#...#", B, B, B, B, B}},
    {'_', {B, B, B, B, B, B, B, "#####"}},
    {'`', {".#...", "..#..", B, B, B, B, B, B}},
    {'a', {B, B, ".###.", "....#", ".####", "#...#", ".####", B}},
    {'b', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "####.", B}},
    {'c', {B, B, ".###.", "#....", "#....", "#...#", ".###.", B}},
    {'d', {"....#", "....#", ".##.#", "#..##", "#...#", "#...#", ".####", B}},
    {'e', {B, B, ".###.", "#...#", "#####", "#....", ".###.", B}},
    {'f', {"..##.", ".#..#", ".#...", "###..", ".#...", ".#...", ".#...", B}},
    {'g', {B, B, ".####", "#...#", "#...#", ".####", "....#", ".###."}},
    {'h', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#", B}},
    {'i', {"..#..", B, ".##..", "..#..", "..#..", "..#..", ".###.", B}},
    {'j', {"...#.", B, "..##.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'k', {"#....", "#....", "#..#.", "#.#..", "##...", "#.#..", "#..#.", B}},
    {'l', {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###.", B}},
    {'m', {B, B, "##.#.", "#.#.#", "#.#.#", "#...#", "#...#", B}},
    {'n', {B, B, "#.##.", "##..#", "#...#", "#...#", "#...#", B}},
    {'o', {B, B, ".###.", "#...#", "#...#", "#...#", ".###.", B}},
    {'p', {B, B, "####.", "#...#", "#...#", "####.", "#....", "#...."}},
    {'q', {B, B, ".####", "#...#", "#...#", ".####", "....#", "....#"}},
    {'r', {B, B, "#.##.", "##..#", "#....", "#....", "#....", B}},
    {'s', {B, B, ".####", "#....", ".###.", "....#", "####.", B}},
    {'t', {".#...", ".#...", "###..", ".#...", ".#...", ".#..#", "..##.", B}},
    {'u', {B, B, "#...#", "#...#", "#...#", "#..##", ".##.#", B}},
    {'v', {B, B, "#...#", "#...#", "#...#", ".#.#.", "..#..", B}},
    {'w', {B, B, "#...#", "#...#", "#.#.#", "#.#.#", ".#.#.", B}},
    {'x', {B, B, "#...#", ".#.#.", "..#..", ".#.#.", "#...#", B}},
    {'y', {B, B, "#...#", "#...#", "#...#", ".####", "....#", ".###."}},
    {'z', {B, B, "#####", "...#.", "..#..", ".#...", "#####", B}},
    {'{', {"...#.", "..#..", "..#..", ".#...", "..#..", "..#..", "...#.", B}},
    {'|', {"..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "..#..", B}},
    {'}', {".#...", "..#..", "..#..", "...#.", "..#..", "..#..", ".#...", B}},
    {'~', {B, B, ".#...", "#.#.#", "...#.", B, B, B}},
};
#undef B

constexpr uint8_t kFirstChar = 0x20;
// 95 codes, 0x20 to 0x7E; 0x7F is left out. The table must have an entry for each code, in code
// order, because it is indexed by code minus kFirstChar.
constexpr int kCharCount = 0x7F - 0x20;
constexpr int kDesignWidth = 5;
constexpr int kDesignHeight = 8;
// Rows 0 to 6, the height of a capital. Text size and justification use this height, so the
// descender row hangs below the text box.
constexpr uint8_t kCapHeight = 7;
constexpr uint8_t kDescent = 1;
// The advance of a glyph with no lit pixel, whose width cannot be measured.
constexpr uint8_t kSpaceAdvance = 3;

// Finds a design by position: 'A' (0x41) is entry 0x41 - 0x20 = 33. Codes outside the table give
// null, which callers must check.
constexpr const Design* DesignOf(uint8_t ch) {
  if (ch < kFirstChar || ch >= kFirstChar + kCharCount) return nullptr;
  const Design& d = kDesigns[ch - kFirstChar];
  return d.Ch == static_cast<char>(ch) ? &d : nullptr;
}

// Coordinates outside the design count as unlit. The tracing loops rely on this: they look one
// pixel past an edge and end their runs there without bounds checks of their own.
constexpr bool Lit(const Design& d, int x, int y) {
  return x >= 0 && x < kDesignWidth && y >= 0 && y < kDesignHeight && d.Rows[y][x] == '#';
}

// Traces a design into segments: the runs across, down and along both diagonals (a
// diagonal step only where no pixel beside it already joins the two), and single dots.
// Drawn one unit to a pixel, the segments light exactly the design's pixels.
constexpr StrokeGlyph TraceDesign(const Design& d) {
  StrokeGlyph glyph;
  // Starting values that the first lit pixel replaces; a design without one leaves maxX at -1.
  int minX = kDesignWidth, maxX = -1;
  for (int y = 0; y < kDesignHeight; ++y) {
    for (int x = 0; x < kDesignWidth; ++x) {
      if (Lit(d, x, y)) {
        if (x < minX) minX = x;
        if (x > maxX) maxX = x;
      }
    }
  }
  // A blank design, such as the space, gets an advance and no segments.
  if (maxX < 0) {
    glyph.Advance = kSpaceAdvance;
    return glyph;
  }
  // Pixels that lie on some segment already. The run searches do not consult it, so strokes may
  // cross and share pixels; only the last pass reads it, to find the pixels left over.
  bool covered[kDesignHeight][kDesignWidth] = {};
  // Shifts x so that the leftmost lit column becomes 0, which makes the glyphs proportional. y is
  // kept as it is, so that all glyphs share one baseline.
  auto add = [&](int x1, int y1, int x2, int y2) {
    glyph.Segments.push_back(GlyphSegment{static_cast<uint8_t>(x1 - minX), static_cast<uint8_t>(y1),
                                          static_cast<uint8_t>(x2 - minX),
                                          static_cast<uint8_t>(y2)});
  };
  // n counts pixels, not steps, and starts at (x1, y1) itself.
  auto mark = [&](int x1, int y1, int dx, int dy, int n) {
    for (int i = 0; i < n; ++i) covered[y1 + i * dy][x1 + i * dx] = true;
  };
  // Across and down.
  for (int y = 0; y < kDesignHeight; ++y) {
    for (int x = 0; x < kDesignWidth; ++x) {
      // Starts only at the left end of a run, a lit pixel with none lit before it, so each run is
      // found once.
      if (!Lit(d, x, y) || Lit(d, x - 1, y)) continue;
      int n = 1;
      while (Lit(d, x + n, y)) ++n;
      // A single pixel is not yet a stroke: it may belong to a run in another direction, or end as
      // a dot. 'T' gives (0,0)-(4,0) here and (2,0)-(2,6) from the columns below.
      if (n >= 2) {
        add(x, y, x + n - 1, y);
        mark(x, y, 1, 0, n);
      }
    }
  }
  for (int x = 0; x < kDesignWidth; ++x) {
    for (int y = 0; y < kDesignHeight; ++y) {
      // The same rule down a column: only the top pixel of a run starts one.
      if (!Lit(d, x, y) || Lit(d, x, y - 1)) continue;
      int n = 1;
      while (Lit(d, x, y + n)) ++n;
      if (n >= 2) {
        add(x, y, x, y + n - 1);
        mark(x, y, 0, 1, n);
      }
    }
  }
  // Diagonals: a step (x, y) -> (x + dx, y + 1) counts when neither corner is lit.
  for (int dx : {1, -1}) {
    // In 'T', (1,0) and (2,1) touch diagonally, but (2,0) is lit and joins them already, so no
    // diagonal is added there.
    auto step = [&](int x, int y) {
      return Lit(d, x, y) && Lit(d, x + dx, y + 1) && !Lit(d, x + dx, y) && !Lit(d, x, y + 1);
    };
    for (int y = 0; y < kDesignHeight; ++y) {
      for (int x = 0; x < kDesignWidth; ++x) {
        // Skips a step that continues an earlier one on the same diagonal, so that the whole
        // diagonal becomes one segment.
        if (!step(x, y) || step(x - dx, y - 1)) continue;
        // n counts steps here, so the segment has n + 1 pixels. For '/' with dx = -1 the run
        // starts at (4,1), takes 4 steps and ends at (0,5), marking 5 pixels.
        int n = 1;
        while (step(x + n * dx, y + n)) ++n;
        add(x, y, x + n * dx, y + n);
        mark(x, y, dx, 1, n + 1);
      }
    }
  }
  // Last, because only now is it known which pixels no run reached. Each becomes a segment with
  // equal ends, which ThinLine draws as one pixel; the point of '!' is one.
  for (int y = 0; y < kDesignHeight; ++y) {
    for (int x = 0; x < kDesignWidth; ++x) {
      if (Lit(d, x, y) && !covered[y][x]) add(x, y, x, y);
    }
  }
  // The lit width, maxX - minX + 1, and one blank column to the next character: 6 for 'T', 2 for
  // '!'.
  glyph.Advance = static_cast<uint8_t>(maxX - minX + 2);
  return glyph;
}

// Low byte first: 320 (0x0140) is stored as 0x40, 0x01. GetWord reads the same order.
void PutWord(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Does no bounds check: the caller must have made sure that at + 1 lies inside the span.
uint16_t GetWord(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint16_t>(in[at] | (in[at + 1] << 8));
}

// Builds the layout that ReadImageHeader takes apart: "TKI" and the kind in bytes 0-3, the name in
// 4-11, major and minor version in 12 and 13, then as words the number at 14, the payload length
// at 16 and the checksum at 18. The payload starts at byte 20. Its length is stored in 16 bits, so
// it must stay below 65536 bytes.
std::vector<uint8_t> MakeImage(char kind, const char* name, uint8_t major, uint16_t number,
                               std::span<const uint8_t> payload) {
  std::vector<uint8_t> image;
  image.reserve(kImageHeaderSize + payload.size());
  for (uint8_t b : {uint8_t{'T'}, uint8_t{'K'}, uint8_t{'I'}, static_cast<uint8_t>(kind)}) {
    image.push_back(b);
  }
  const size_t length = std::strlen(name);
  // The name field is always eight bytes: a shorter name is filled with zeros, a longer one is
  // cut.
  for (size_t i = 0; i < 8; ++i) image.push_back(i < length ? static_cast<uint8_t>(name[i]) : 0);
  image.push_back(major);
  image.push_back(0);
  PutWord(image, number);
  PutWord(image, static_cast<uint16_t>(payload.size()));
  // The sum of the payload bytes modulo 65536. The header bytes are not part of it.
  uint16_t sum = 0;
  for (uint8_t b : payload) sum = static_cast<uint16_t>(sum + b);
  PutWord(image, sum);
  for (uint8_t b : payload) image.push_back(b);
  return image;
}

// Writes four header bytes, then for each character its advance, its segment count and four bytes
// a segment. 'T' becomes 6, 2, then 0,0,4,0 and 2,0,2,6. ReadFontPayload must be changed together
// with this.
constexpr std::vector<uint8_t> TraceFontPayload() {
  std::vector<uint8_t> p = {kCapHeight, kDescent, kFirstChar, static_cast<uint8_t>(kCharCount)};
  for (int i = 0; i < kCharCount; ++i) {
    const Design* d = DesignOf(static_cast<uint8_t>(kFirstChar + i));
    // A code without a design still gets an entry, since the reader finds glyphs by position and a
    // gap would shift all the later ones.
    StrokeGlyph g{kSpaceAdvance, {}};
    if (d != nullptr) g = TraceDesign(*d);
    p.push_back(g.Advance);
    p.push_back(static_cast<uint8_t>(g.Segments.size()));
    for (const GlyphSegment& s : g.Segments) {
      for (uint8_t b : {s.X1, s.Y1, s.X2, s.Y2}) p.push_back(b);
    }
  }
  return p;
}

// The stroked glyphs, traced when the program is compiled, for the four fonts that share
// them: a program that starts its screen need not trace them again each time.
constexpr size_t kFontPayloadSize = TraceFontPayload().size();
// A vector filled during constant evaluation cannot live on into the running program, so the bytes
// are copied into an array. The size comes from a first trace and the contents from a second; an
// edited design changes both by itself.
constexpr std::array<uint8_t, kFontPayloadSize> kFontPayload = [] {
  const std::vector<uint8_t> traced = TraceFontPayload();
  std::array<uint8_t, kFontPayloadSize> payload{};
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = traced[i];
  return payload;
}();

// The span views static storage and stays valid for the whole run.
std::span<const uint8_t> FontPayload() {
  return kFontPayload;
}

// One mode as written in the driver images. Its position in the list is the mode number that
// InitGraph is given.
struct ModeRow {
  uint16_t Width, Height;
  uint8_t Colours;
};

// Writes the driver count, then for each driver its number, its mode count and five bytes a mode.
// 640 x 350 in 16 colours becomes 0x80, 0x02, 0x5E, 0x01, 0x10. Counts are single bytes, so
// neither may exceed 255.
std::vector<uint8_t> DriverPayload(
    std::initializer_list<std::pair<uint8_t, std::vector<ModeRow>>> drivers) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(drivers.size())};
  for (const auto& [number, modes] : drivers) {
    p.push_back(number);
    p.push_back(static_cast<uint8_t>(modes.size()));
    for (const ModeRow& m : modes) {
      PutWord(p, m.Width);
      PutWord(p, m.Height);
      p.push_back(m.Colours);
    }
  }
  return p;
}

// The equal rows must stay: modes 0 to 3 are separate numbers with the same size, and dropping one
// would move the 640 x 200 mode from number 4. The vector is built during start-up, so
// CgaDriverImage must not be called from another file's static initialiser.
const std::vector<ModeRow> kCgaModes = {
    {320, 200, 4}, {320, 200, 4}, {320, 200, 4}, {320, 200, 4}, {640, 200, 2}};

}  // namespace

// Gives one row of the 8 x 8 bitmap cell, the leftmost column in bit 7, as DrawText reads it. The
// five design columns land in bits 6 to 2, which leaves one blank column on the left and two on
// the right: "#...#" gives 0x44. Unknown characters and rows outside 0 to 7 give 0, a blank.
uint8_t BitmapGlyphRow(uint8_t ch, int row) {
  const Design* d = DesignOf(ch);
  if (d == nullptr || row < 0 || row >= kDesignHeight) return 0;
  uint8_t bits = 0;
  for (int x = 0; x < kDesignWidth; ++x) {
    if (d->Rows[row][x] == '#') bits = static_cast<uint8_t>(bits | (0x40 >> x));  // columns 1-5
  }
  return bits;
}

// Checks an image from the outside in: size and signature, then the stated length, then checksum
// and version. Each test makes the next reads possible, so the order matters. The header's Payload
// is a view into the caller's bytes and is valid only as long as they are.
support::Result<ImageHeader> ReadImageHeader(std::span<const uint8_t> image, char kind) {
  // Stands for the image in a refusal until its own name has been read, and afterwards if that
  // name is empty.
  const std::string unnamed = kind == 'D' ? "driver image" : "font image";
  if (image.size() < kImageHeaderSize || image[0] != 'T' || image[1] != 'K' || image[2] != 'I' ||
      image[3] != static_cast<uint8_t>(kind)) {
    return support::Refused{unnamed, 0, support::refusal::BadImage};
  }
  const uint16_t length = GetWord(image, 16);
  // The length comes from the image itself, so it is compared with the real size before the
  // payload is cut out. Bytes after the payload are accepted and ignored.
  if (image.size() < kImageHeaderSize + length)
    return support::Refused{unnamed, 0, support::refusal::BadImage};
  ImageHeader header;
  header.Kind = kind;
  header.Name.clear();
  // The name ends at the first zero or after eight characters, since a full-length name has no
  // zero behind it.
  for (size_t i = 4; i < 12 && image[i] != 0; ++i) header.Name += static_cast<char>(image[i]);
  header.Major = image[12];
  header.Minor = image[13];
  header.Number = GetWord(image, 14);
  header.Payload = image.subspan(kImageHeaderSize, length);
  uint16_t sum = 0;
  for (uint8_t b : header.Payload) sum = static_cast<uint16_t>(sum + b);
  const std::string& named = header.Name.empty() ? unnamed : header.Name;
  // Tested before the version, so a damaged payload is reported as a bad image even if the version
  // differs too.
  if (sum != GetWord(image, 18)) return support::Refused{named, 0, support::refusal::BadImage};
  // Only the major version decides; the minor one is passed on without a test.
  if (header.Major != (kind == 'D' ? kDriverVersion : kFontVersion))
    return support::Refused{named, 0, support::refusal::ImageVersion};
  return header;
}

// Reads back what TraceFontPayload writes. Every count is checked against the bytes left before
// they are read, and a payload that is too short or too long gives nothing at all, never a partly
// filled font.
std::optional<StrokeFont> ReadFontPayload(std::span<const uint8_t> payload) {
  if (payload.size() < 4) return std::nullopt;
  StrokeFont font;
  font.CapHeight = payload[0];
  font.Descent = payload[1];
  font.First = payload[2];
  const size_t count = payload[3];
  // One glyph a code from First on; a character is later looked up as Glyphs[ch - First].
  font.Glyphs.assign(count, StrokeGlyph{});
  size_t at = 4;
  for (size_t i = 0; i < count; ++i) {
    if (at + 2 > payload.size()) return std::nullopt;
    StrokeGlyph& g = font.Glyphs[i];
    g.Advance = payload[at];
    const size_t segments = payload[at + 1];
    at += 2;
    // Checks all the glyph's segments at once, so the loop below needs no test of its own.
    if (at + 4 * segments > payload.size()) return std::nullopt;
    for (size_t s = 0; s < segments; ++s, at += 4) {
      g.Segments.push_back(
          GlyphSegment{payload[at], payload[at + 1], payload[at + 2], payload[at + 3]});
    }
  }
  // Bytes left over mean that the counts and the data disagree.
  if (at != payload.size()) return std::nullopt;
  return font;
}

// The counterpart of DriverPayload, with the same all-or-nothing rule as the font reader. A driver
// count of 0 is well formed here and gives an empty list, which RegisterBGIdriver then refuses.
std::optional<std::vector<DriverEntry>> ReadDriverPayload(std::span<const uint8_t> payload) {
  if (payload.empty()) return std::nullopt;
  std::vector<DriverEntry> drivers;
  // Byte 0 is the driver count; the entries follow it.
  size_t at = 1;
  for (size_t i = 0; i < payload[0]; ++i) {
    if (at + 2 > payload.size()) return std::nullopt;
    DriverEntry e;
    e.Number = payload[at];
    const size_t modes = payload[at + 1];
    at += 2;
    // Five bytes a mode: width and height as words, then the colour count.
    if (at + 5 * modes > payload.size()) return std::nullopt;
    for (size_t m = 0; m < modes; ++m, at += 5) {
      e.Modes.push_back(
          DriverMode{GetWord(payload, at), GetWord(payload, at + 2), payload[at + 4]});
    }
    drivers.push_back(e);
  }
  if (at != payload.size()) return std::nullopt;
  return drivers;
}

// Names the image that serves a driver, so several drivers share a name, as they share an image
// below. InitGraph uses it to say what was missing when a driver is not registered; a number
// outside the list yields text such as "driver 12".
std::string DriverFileName(int16_t driver) {
  switch (driver) {
    case CGA:
    case MCGA:
      return "CGA";
    case EGA:
    case EGA64:
    case EGAMono:
    case VGA:
      return "EGAVGA";
    case HercMono:
      return "HERC";
    case ATT400:
      return "ATT";
    case PC3270:
      return "PC3270";
    case IBM8514:
      return "IBM8514";
    default:
      return "driver " + std::to_string(driver);
  }
}

// The same for fonts: SetTextStyle puts this name in its error when a font has not been
// registered.
std::string FontFileName(uint16_t font) {
  switch (font) {
    case TriplexFont:
      return "TRIPLEX";
    case SmallFont:
      return "SMALL";
    case SansSerifFont:
      return "SANS";
    case GothicFont:
      return "GOTHIC";
    default:
      return "font " + std::to_string(font);
  }
}

// --- The images ------------------------------------------------------------------------

#define TONO_IMAGE(function, expression)                  \
  std::span<const uint8_t> function() {                   \
    static const std::vector<uint8_t> image = expression; \
    return image;                                         \
  }

// Each image is built at the first call of its function and kept, so the returned span stays
// valid. The order of the modes is their numbering: 640 x 480 is mode 5 of MCGA. The number after
// the version is what RegisterBGIdriver returns, whichever drivers the payload lists. Commas in a
// macro argument are protected by parentheses but not by braces, so a mode list has to stay inside
// the call.
TONO_IMAGE(CgaDriverImage, MakeImage('D', "CGA", kDriverVersion, CGA,
                                     DriverPayload({{CGA, kCgaModes},
                                                    {MCGA,
                                                     {{320, 200, 4},
                                                      {320, 200, 4},
                                                      {320, 200, 4},
                                                      {320, 200, 4},
                                                      {640, 200, 2},
                                                      {640, 480, 2}}}})))
TONO_IMAGE(EgaVgaDriverImage,
           MakeImage('D', "EGAVGA", kDriverVersion, VGA,
                     DriverPayload({{EGA, {{640, 200, 16}, {640, 350, 16}}},
                                    {EGA64, {{640, 200, 16}, {640, 350, 4}}},
                                    {EGAMono, {{640, 350, 2}}},
                                    {VGA, {{640, 200, 16}, {640, 350, 16}, {640, 480, 16}}}})))
TONO_IMAGE(HercDriverImage, MakeImage('D', "HERC", kDriverVersion, HercMono,
                                      DriverPayload({{HercMono, {{720, 348, 2}}}})))
TONO_IMAGE(AttDriverImage, MakeImage('D', "ATT", kDriverVersion, ATT400,
                                     DriverPayload({{ATT400,
                                                     {{320, 200, 4},
                                                      {320, 200, 4},
                                                      {320, 200, 4},
                                                      {320, 200, 4},
                                                      {640, 200, 2},
                                                      {640, 400, 2}}}})))
TONO_IMAGE(Pc3270DriverImage, MakeImage('D', "PC3270", kDriverVersion, PC3270,
                                        DriverPayload({{PC3270, {{720, 350, 2}}}})))
TONO_IMAGE(GothicFontImage, MakeImage('F', "GOTHIC", kFontVersion, GothicFont, FontPayload()))
TONO_IMAGE(SansSerifFontImage, MakeImage('F', "SANS", kFontVersion, SansSerifFont, FontPayload()))
TONO_IMAGE(SmallFontImage, MakeImage('F', "SMALL", kFontVersion, SmallFont, FontPayload()))
TONO_IMAGE(TriplexFontImage, MakeImage('F', "TRIPLEX", kFontVersion, TriplexFont, FontPayload()))

#undef TONO_IMAGE

}  // namespace graphics
