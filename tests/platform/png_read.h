// Reads a PNG file into 8-bit RGB rows, for comparing screenshots with the framebuffer.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One decoded picture, as ReadPng fills it. Pixel (x, y) starts at (y * Width + x) * 3, with no
// padding between rows.
struct RgbImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;  // red, green, blue a pixel, row by row
};

inline bool ReadPng(const std::string& path, RgbImage& image) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // No error callbacks are given above, so a libpng failure, such as a truncated file, jumps back
  // here and both the reader and the file are released.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  // The conversions must be requested before png_read_update_info; only then does png_get_rowbytes
  // give the converted row size.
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
