// The window's video: the framebuffer in an SDL window at an integer scale (opened,
// hidden, closed), presented where it changed, read back as the display was sent it, and
// paced to the display. SDL is loaded and initialised only when a window is wanted, so
// headless runs never need a display nor map the library.
#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/private/window.h"
#include "platform/private/window_state.h"
#include "platform/sdl_library.h"
#include "platform/x11_canvas.h"

namespace platform {

// Read by the window's sound and its key events too (private/window_state.h).
const SdlLibrary* Sdl = nullptr;  // loaded at the first window
SDL_Window* Window = nullptr;
bool VideoUp = false;

namespace {

int FrameW = 0, FrameH = 0;
int Scale = 1;
bool Hidden = false;
bool Presented = false;       // the window holds a screen
bool RedrawAll = true;        // the window's surface lost its pixels or never had them
SDL_Surface* Drawn = nullptr;  // the surface last drawn into
// The framebuffer as last presented, 0xRRGGBB: 32-bit pixels, the form the display blits
// fastest, kept for the whole screen and brought up to date where it changed.
std::vector<uint32_t> Shown;
std::vector<uint32_t> Scaled;  // a scaled rectangle on its way to a surface of another format
std::vector<SDL_Rect> Updated;
uint64_t Presents = 0;
uint64_t Opens = 0;
// Presents are paced to the display: a whole number of its frames apart, the fewest that
// keep them at 60 a second or fewer; 1/60 s where the display does not say its rate.
constexpr int kMostFramesPerSecond = 60;
constexpr int64_t kNsPerSecond = 1000000000LL;
int64_t FrameNs = kNsPerSecond / kMostFramesPerSecond;

bool StartVideo() {
  if (VideoUp) return true;
  const support::Result<const SdlLibrary*> sdl = LoadSdl();
  if (!sdl) {
    std::fprintf(stderr, "window: %s; TONO_VIDEO=headless runs without one\n", sdl.Why().c_str());
    return false;
  }
  Sdl = sdl.Value();
  Sdl->SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // signals end the program our own way
  // The window's surface is the display's own memory (shared memory on X11), and only
  // the rectangles that changed are sent on. SDL would otherwise back it with an OpenGL
  // texture, which on a machine without a graphics card runs through software GL.
  Sdl->SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (Sdl->SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "window: %s\n", Sdl->SDL_GetError());
    return false;
  }
  // Without a display SDL falls back to a driver that shows nothing; a window nobody can
  // see is no window. Asked for by name (SDL_VIDEODRIVER), such a driver is used.
  const char* driver = Sdl->SDL_GetCurrentVideoDriver();
  const char* asked = std::getenv("SDL_VIDEODRIVER");
  if ((asked == nullptr || *asked == '\0') && driver != nullptr &&
      (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0 ||
       std::strcmp(driver, "evdev") == 0)) {
    std::string where;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* v = std::getenv(name);
      if (v == nullptr || *v == '\0') continue;
      where += std::string(where.empty() ? "" : ", ") + name + "=" + v;
    }
    if (where.empty()) {
      std::fprintf(stderr,
                   "window: no display to show it on (DISPLAY and WAYLAND_DISPLAY are not "
                   "set); TONO_VIDEO=headless runs without one\n");
    } else {
      std::fprintf(stderr,
                   "window: cannot reach the display (%s); TONO_VIDEO=headless runs without "
                   "one\n",
                   where.c_str());
    }
    Sdl->SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  VideoUp = true;
  return true;
}

// Where the window's pixels are drawn: the X11 canvas, or SDL's window surface.
struct Target {
  uint8_t* Pixels = nullptr;
  int Pitch = 0;  // bytes a row
  int W = 0, H = 0;
  Uint32 Format = SDL_PIXELFORMAT_RGB888;
  int BytesPerPixel = 4;
  const SDL_PixelFormat* SdlFormat = nullptr;  // the surface's, null on the canvas
};

Target CanvasTarget() {
  const CanvasPixels c = X11CanvasPixels();
  return Target{reinterpret_cast<uint8_t*>(c.Pixels), static_cast<int>(c.Pitch * 4), c.W, c.H};
}

Target SurfaceTarget(SDL_Surface* s) {
  return Target{static_cast<uint8_t*>(s->pixels), s->pitch, s->w, s->h, s->format->format,
                s->format->BytesPerPixel, s->format};
}

// Draws framebuffer rectangle `r` of Shown into the target, every pixel a Scale x Scale
// block; `out` is where it went. False when none of it lies on the target.
bool DrawInto(const Target& surface, const graphics::PixelRect& r, SDL_Rect& out) {
  const int x1 = r.X * Scale, y1 = r.Y * Scale;
  const int x2 = std::min((r.X + r.W) * Scale, surface.W);
  const int y2 = std::min((r.Y + r.H) * Scale, surface.H);
  if (x1 >= x2 || y1 >= y2) return false;
  out = SDL_Rect{x1, y1, x2 - x1, y2 - y1};
  const Uint32 format = surface.Format;
  const bool direct = format == SDL_PIXELFORMAT_RGB888 || format == SDL_PIXELFORMAT_ARGB8888;
  uint8_t* const at = surface.Pixels + static_cast<size_t>(y1) * surface.Pitch +
                      static_cast<size_t>(x1) * surface.BytesPerPixel;
  uint32_t* dst = reinterpret_cast<uint32_t*>(at);
  size_t pitch = static_cast<size_t>(surface.Pitch) / 4;  // in pixels
  if (!direct) {
    Scaled.resize(static_cast<size_t>(out.w) * out.h);
    dst = Scaled.data();
    pitch = static_cast<size_t>(out.w);
  }
  const size_t bytes = static_cast<size_t>(out.w) * 4;
  for (int y = y1; y < y2; ++y) {
    uint32_t* row = dst + static_cast<size_t>(y - y1) * pitch;
    if (y % Scale != 0) {  // the same as the row above it
      std::memcpy(row, row - pitch, bytes);
      continue;
    }
    const uint32_t* src = &Shown[static_cast<size_t>(y / Scale) * FrameW];
    uint32_t* o = row;
    uint32_t* const rowEnd = row + out.w;
    for (int x = r.X; o < rowEnd; ++x) {
      const uint32_t v = src[x] | 0xFF000000u;  // opaque, where the format has alpha
      for (int k = 0; k < Scale && o < rowEnd; ++k) *o++ = v;
    }
  }
  if (!direct) {
    Sdl->SDL_ConvertPixels(out.w, out.h, SDL_PIXELFORMAT_ARGB8888, Scaled.data(), out.w * 4,
                           format, at, surface.Pitch);
  }
  return true;
}

// Where the window's pixels are now: the canvas (surface null), or SDL's window surface
// (`surface` set). False when SDL has no surface for the window.
bool CurrentTarget(Target& target, SDL_Surface*& surface) {
  surface = nullptr;
  if (X11CanvasOpen()) {
    target = CanvasTarget();
    return true;
  }
  surface = Sdl->SDL_GetWindowSurface(Window);
  if (surface == nullptr) return false;
  target = SurfaceTarget(surface);
  return true;
}

// Draws the rectangles of Shown into the window and sends them to the display; the whole
// screen when the surface is new or lost its pixels.
bool Draw(const graphics::PixelRect* rects, int count) {
  Target target;
  SDL_Surface* surface = nullptr;
  if (!CurrentTarget(target, surface)) {
    std::fprintf(stderr, "window: %s\n", Sdl->SDL_GetError());
    return false;
  }
  const graphics::PixelRect whole{0, 0, FrameW, FrameH};
  if (RedrawAll || surface != Drawn) {
    rects = &whole;
    count = 1;
  }
  const bool locked =
      surface != nullptr && SDL_MUSTLOCK(surface) && Sdl->SDL_LockSurface(surface) == 0;
  Updated.clear();
  for (int i = 0; i < count; ++i) {
    SDL_Rect out;
    if (DrawInto(target, rects[i], out)) Updated.push_back(out);
  }
  if (locked) Sdl->SDL_UnlockSurface(surface);
  Drawn = surface;
  RedrawAll = false;
  if (Updated.empty()) return true;
  if (surface == nullptr) {
    SendX11Canvas(Updated.data(), static_cast<int>(Updated.size()));
  } else {
    Sdl->SDL_UpdateWindowSurfaceRects(Window, Updated.data(), static_cast<int>(Updated.size()));
  }
  return true;
}

}  // namespace

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

bool OpenWindow(const char* title, int width, int height, int scale) {
  if (!StartVideo()) return false;
  if (Window != nullptr && (FrameW != width || FrameH != height || Scale != scale)) {
    CloseWindow();
    if (!StartVideo()) return false;
  }
  if (Window == nullptr) {
    Window = Sdl->SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                              width * scale, height * scale, 0);
    // Where the canvas refuses, the window is drawn into SDL's surface.
    if (Window == nullptr || (!OpenX11Canvas(Window, width * scale, height * scale) &&
                              Sdl->SDL_GetWindowSurface(Window) == nullptr)) {
      std::fprintf(stderr, "window: %s\n", Sdl->SDL_GetError());
      CloseWindow();
      return false;
    }
    FrameW = width;
    FrameH = height;
    Scale = scale;
    ++Opens;
    SDL_DisplayMode mode{};
    FrameNs =
        PresentPeriodNs(Sdl->SDL_GetWindowDisplayMode(Window, &mode) == 0 ? mode.refresh_rate : 0);
    Shown.assign(static_cast<size_t>(width) * height, 0);
    Sdl->SDL_StartTextInput();
  }
  Sdl->SDL_ShowWindow(Window);
  Hidden = false;
  RedrawAll = true;
  StartHost();  // the window's events and frames are the host's to pump from now on
  return true;
}

void HideWindow() {
  if (Window == nullptr) return;
  Sdl->SDL_HideWindow(Window);
  Hidden = true;
}

void CloseWindow() {
  CloseWindowAudio();
  CloseX11Canvas();
  if (Window != nullptr) Sdl->SDL_DestroyWindow(Window);
  Window = nullptr;
  Drawn = nullptr;
  Shown.clear();
  if (VideoUp) Sdl->SDL_Quit();
  VideoUp = false;
  Presented = false;
  RedrawAll = true;
}

bool WindowOpen() { return Window != nullptr && !Hidden; }

bool PresentWindow(const uint8_t* frame, const uint32_t* palette, int width, int height,
                   const graphics::PixelRect* rects, int count) {
  if (Window == nullptr || width != FrameW || height != FrameH) return false;
  for (int i = 0; i < count; ++i) {
    const graphics::PixelRect& r = rects[i];
    for (int y = r.Y; y < r.Y + r.H; ++y) {
      const size_t start = static_cast<size_t>(y) * width + r.X;
      const uint8_t* in = &frame[start];
      uint32_t* out = &Shown[start];
      for (int x = 0; x < r.W; ++x) out[x] = palette[in[x] & 15];
    }
  }
  if (!Draw(rects, count)) return false;
  Presented = true;
  ++Presents;
  return true;
}

bool ReadWindowPixels(std::vector<uint8_t>& rgb, int width, int height) {
  if (Window == nullptr || width != FrameW || height != FrameH || !Presented) return false;
  // What the display is sent is what it shows: one pixel of each scale block.
  Target from;
  SDL_Surface* surface = nullptr;
  if (!CurrentTarget(from, surface) || surface != Drawn) return false;
  if (from.W < width * Scale || from.H < height * Scale) return false;
  const bool locked =
      surface != nullptr && SDL_MUSTLOCK(surface) && Sdl->SDL_LockSurface(surface) == 0;
  const int bpp = from.BytesPerPixel;
  rgb.resize(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const uint8_t* line = from.Pixels + static_cast<size_t>(y) * Scale * from.Pitch;
    for (int x = 0; x < width; ++x) {
      Uint32 v = 0;
      std::memcpy(&v, line + static_cast<size_t>(x) * Scale * bpp, static_cast<size_t>(bpp));
      uint8_t* q = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      if (from.SdlFormat != nullptr) {
        Sdl->SDL_GetRGB(v, from.SdlFormat, &q[0], &q[1], &q[2]);
      } else {
        q[0] = static_cast<uint8_t>(v >> 16), q[1] = static_cast<uint8_t>(v >> 8);
        q[2] = static_cast<uint8_t>(v);
      }
    }
  }
  if (locked) Sdl->SDL_UnlockSurface(surface);
  return true;
}

void WaitForDisplay() { SyncX11Canvas(); }

int WindowDisplayFd() { return Window != nullptr && !Hidden ? X11CanvasConnection() : -1; }

bool WindowEventsQueued() { return X11CanvasEventsQueued(); }

uint64_t WindowOpens() {
  return Opens;
}

void RedrawWindow() {
  RedrawAll = true;
  if (Presented) Draw(nullptr, 0);
}

uint64_t WindowPresents() { return Presents; }

int64_t PresentPeriodNs(int refreshHz) {
  if (refreshHz <= 0) return kNsPerSecond / kMostFramesPerSecond;
  const int64_t frames = (refreshHz + kMostFramesPerSecond - 1) / kMostFramesPerSecond;
  return frames * kNsPerSecond / refreshHz;
}

int64_t WindowFrameNs() {
  return FrameNs;
}

}  // namespace platform
