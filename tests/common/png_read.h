// The one PNG reader of the tests: a file as 8-bit RGB rows, for comparing screenshots
// and rendered pages with what was drawn.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct RgbImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;  // red, green, blue a pixel, row by row
  bool Empty() const { return Width == 0; }
  // The pixel as 0xRRGGBB; 0xFFFFFFFF outside the picture.
  uint32_t At(int x, int y) const {
    if (x < 0 || y < 0 || x >= Width || y >= Height) return 0xFFFFFFFF;
    const size_t i = (static_cast<size_t>(y) * Width + x) * 3;
    return (uint32_t{Pixels[i]} << 16) | (uint32_t{Pixels[i + 1]} << 8) | Pixels[i + 2];
  }
  bool operator==(const RgbImage&) const = default;
};

inline bool ReadPng(const std::string& path, RgbImage& image) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  png_set_strip_16(png);
  png_set_palette_to_rgb(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  image.Width = static_cast<int>(png_get_image_width(png, info));
  image.Height = static_cast<int>(png_get_image_height(png, info));
  const size_t row = png_get_rowbytes(png, info);
  image.Pixels.assign(row * image.Height, 0);
  for (int y = 0; y < image.Height; ++y) png_read_row(png, image.Pixels.data() + y * row, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return row == static_cast<size_t>(image.Width) * 3;
}

// An empty picture when the file cannot be read as a PNG.
inline RgbImage ReadPng(const std::string& path) {
  RgbImage image;
  if (!ReadPng(path, image)) return RgbImage{};
  return image;
}
