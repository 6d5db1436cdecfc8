// The glyph data of the kernel's fonts and the images the drivers and fonts are
// registered from (inside graphics/ only, and its tests).
//
// Both fonts are drawn from one set of glyph designs of our own, 5 columns by 8 rows
// (capitals in rows 0-6, descenders reaching row 7):
//   the 8 x 8 bitmap font (font 0) puts each design in columns 1-5 of its cell;
//   the stroked fonts are the designs traced into line segments (runs across, down and
//   along the diagonals), set proportionally: at size 4 a segment unit is one pixel, so
//   the natural size shows the design exactly, and larger sizes scale the strokes.
//
// An image: "TKI" and a kind byte ('D' driver, 'F' font), an 8-byte name, the version
// (major, minor), the number (driver or font), the payload's length and the sum of its
// bytes (little-endian words), then the payload.
//   driver payload: per driver served: number, mode count, per mode width and height
//                   (words) and the colour count (byte)
//   font payload:   cap height, descent, first character, character count, then per
//                   character its advance, its segment count and the segments (x1, y1,
//                   x2, y2 bytes, y counted down from the top of the capitals)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/result.h"

namespace graphics {

inline constexpr size_t kImageHeaderSize = 20;
inline constexpr uint8_t kDriverVersion = 2;
inline constexpr uint8_t kFontVersion = 1;

// Row r of the bitmap glyph of `ch` (bit 7 is the leftmost column); blank outside
// the printable characters.
uint8_t BitmapGlyphRow(uint8_t ch, int row);

struct GlyphSegment {
  uint8_t X1, Y1, X2, Y2;
};

struct StrokeGlyph {
  uint8_t Advance = 0;
  std::vector<GlyphSegment> Segments;
};

struct StrokeFont {
  uint8_t CapHeight = 0;
  uint8_t Descent = 0;
  uint8_t First = 0;
  std::vector<StrokeGlyph> Glyphs;
};

// The font a payload holds; none when it is not well formed.
std::optional<StrokeFont> ReadFontPayload(std::span<const uint8_t> payload);

struct DriverMode {
  uint16_t Width = 0;
  uint16_t Height = 0;
  uint8_t Colours = 0;
};

struct DriverEntry {
  uint8_t Number = 0;
  std::vector<DriverMode> Modes;
};

// The drivers a payload serves; none when it is not well formed.
std::optional<std::vector<DriverEntry>> ReadDriverPayload(std::span<const uint8_t> payload);

// The header's fields, once its magic, length and sum have been checked.
struct ImageHeader {
  char Kind = 0;
  std::string Name;
  uint8_t Major = 0;
  uint8_t Minor = 0;
  uint16_t Number = 0;
  std::span<const uint8_t> Payload;
};

// The header of an image of `kind` ('D' or 'F'). Refused with the kind BadImage when it is
// no image of that kind, is cut short or its sum is wrong, ImageVersion when it is of
// another major version; the refusal names the image as the registration's messages do:
// by its name, or "driver image" / "font image" where the header does not reach it.
support::Result<ImageHeader> ReadImageHeader(std::span<const uint8_t> image, char kind);

// The file name the messages use for a driver or font number.
std::string DriverFileName(int16_t driver);
std::string FontFileName(uint16_t font);

}  // namespace graphics
