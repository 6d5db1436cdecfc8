// The screen's way to a window: what the graphics kernel asks of a presenter, and the
// presenter the window host registers (platform/). With none registered the kernel is
// headless: no display is available, and a window asked for cannot be opened.
//
//   PixelRect     a rectangle of framebuffer pixels
//   Presenter     the window's operations, as the kernel calls them
//   SetPresenter  the presenter from now on
#pragma once

#include <cstdint>
#include <vector>

namespace graphics {

struct PixelRect {
  int X, Y, W, H;
};

struct Presenter {
  // A window can be shown (TONO_VIDEO's default).
  bool (*DisplayAvailable)();
  // The window of width x height framebuffer pixels at an integer scale, shown; false
  // when it cannot be.
  bool (*Open)(const char* title, int width, int height, int scale);
  bool (*IsOpen)();
  void (*Hide)();
  // At the program's end: the window closed, its sound silenced.
  void (*Close)();
  // Shows the framebuffer (colour numbers, width x height, each shown as palette[n],
  // 0xRRGGBB) where it changed: only the pixels inside `rects` are read and drawn; a new
  // window needs the whole screen in `rects`. False when there is no window.
  bool (*Present)(const uint8_t* frame, const uint32_t* palette, int width, int height,
                  const PixelRect* rects, int count);
  // The window's pixels as the display is sent them, one pixel per framebuffer pixel.
  bool (*ReadPixels)(std::vector<uint8_t>& rgb, int width, int height);
};

void SetPresenter(const Presenter& presenter);

}  // namespace graphics
