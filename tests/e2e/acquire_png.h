// Screenshots of the live programs read back: a PNG as rows of RGB pixels.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/platform/png_read.h"

namespace live {

struct Picture {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Rgb;  // 3 bytes a pixel, row by row
  bool Empty() const { return Width == 0; }
  uint32_t At(int x, int y) const {
    if (x < 0 || y < 0 || x >= Width || y >= Height) return 0xFFFFFFFF;
    const size_t i = (static_cast<size_t>(y) * Width + x) * 3;
    return (uint32_t{Rgb[i]} << 16) | (uint32_t{Rgb[i + 1]} << 8) | Rgb[i + 2];
  }
  bool operator==(const Picture&) const = default;
};

// The standard VGA colours the screen uses.
inline constexpr uint32_t kBlack = 0x000000;
inline constexpr uint32_t kLightGray = 0xAAAAAA;
inline constexpr uint32_t kWhite = 0xFFFFFF;

// An empty picture when the file cannot be read as a PNG.
inline Picture ReadPicture(const std::string& path) {
  RgbImage image;
  if (!ReadPng(path, image)) return Picture{};
  return Picture{image.Width, image.Height, std::move(image.Pixels)};
}

}  // namespace live
