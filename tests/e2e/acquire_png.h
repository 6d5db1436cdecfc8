// Screenshots of the live programs read back: a PNG as rows of RGB pixels.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

inline Picture ReadPicture(const std::string& path) {
  Picture pic;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return pic;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> buffer(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr)) {
    png_image_free(&image);
    return pic;
  }
  pic.Width = static_cast<int>(image.width);
  pic.Height = static_cast<int>(image.height);
  pic.Rgb = std::move(buffer);
  return pic;
}

}  // namespace live
