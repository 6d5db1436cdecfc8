// The PNG writer: one picture to one file, every failure of the file refused.
#include "graphics/png_writer.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/runtime.h"

namespace graphics {

support::Result<> WriteUnsignedPng(const std::string& path, const std::vector<uint8_t>& rgb, int w,
                                   int h) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    // errno is copied at once, before another library call can change it.
    const int err = errno;
    return support::Refused{std::strerror(err),
                            runtime::IoErrorCode(err, runtime::IoOp::Create, path)};
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return support::Refused{"out of memory"};
  }
  // With no error handler given above, libpng reports a failure in the calls below by jumping back
  // here, so this one branch frees the structs and closes the file for them.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return support::Refused{"PNG write failed", runtime::kWriteFailed};
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) {
    // Rows are packed without padding, so rgb must hold w * h * 3 bytes: at w = 640, row 2 starts
    // at byte 3840.
    png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * w * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may only now meet a full disk. The flush's errno is saved before fclose can
  // overwrite it, and fclose stands first in the condition so that it runs even after a failed
  // flush.
  const bool flushed = std::fflush(f) == 0;
  const int saved = errno;
  if (std::fclose(f) != 0 || !flushed) {
    const int err = flushed ? errno : saved;
    return support::Refused{std::strerror(err),
                            runtime::IoErrorCode(err, runtime::IoOp::Write, path)};
  }
  return {};
}

}  // namespace graphics
