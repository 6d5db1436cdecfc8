// The window presenter: the framebuffer in an SDL window at an integer scale, the
// window's keys and close button, and the speaker's tone through SDL audio. SDL is
// initialised only when a window is wanted, so headless runs never need a display.
#include <SDL.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/devices.h"
#include "platform/keyboard.h"
#include "platform/window_keys.h"

namespace platform {

namespace {

SDL_Window* Window = nullptr;
SDL_Renderer* Renderer = nullptr;
SDL_Texture* Texture = nullptr;
int TextureW = 0, TextureH = 0;
int Scale = 1;
bool Hidden = false;
bool VideoUp = false;
bool Presented = false;  // the texture holds a screen
WindowKeyState KeyState;
uint64_t Presents = 0;

// Audio.
SDL_AudioDeviceID Audio = 0;
bool AudioTried = false;
int AudioRate = 48000;
std::atomic<double> ToneHz{0.0};
double Phase = 0.0;  // in cycles, audio thread only

void AudioCallback(void*, Uint8* stream, int bytes) {
  SynthesizeTone(ToneHz.load(), AudioRate, Phase, reinterpret_cast<float*>(stream),
                 bytes / static_cast<int>(sizeof(float)));
}

bool StartVideo() {
  if (VideoUp) return true;
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // signals end the program our own way
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
  // The software renderer's window surface goes straight to the display (shared memory
  // on X11). SDL would otherwise back it with an OpenGL texture, which on a machine
  // without a graphics card runs through software GL and costs a core at 60 redraws a
  // second.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "window: %s\n", SDL_GetError());
    return false;
  }
  // Without a display SDL falls back to a driver that shows nothing; a window nobody can
  // see is no window. Asked for by name (SDL_VIDEODRIVER), such a driver is used.
  const char* driver = SDL_GetCurrentVideoDriver();
  const char* asked = std::getenv("SDL_VIDEODRIVER");
  if ((asked == nullptr || *asked == '\0') && driver != nullptr &&
      (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0 ||
       std::strcmp(driver, "evdev") == 0)) {
    std::fprintf(stderr,
                 "window: no display to show it on (DISPLAY and WAYLAND_DISPLAY are not "
                 "set); TONO_VIDEO=headless runs without one\n");
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  VideoUp = true;
  return true;
}

// The screen covers the whole window (its size is the screen's times the scale), so
// nothing needs clearing first.
void Render() { SDL_RenderCopy(Renderer, Texture, nullptr, nullptr); }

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
  if (Window != nullptr && (TextureW != width || TextureH != height || Scale != scale)) {
    CloseWindow();
    if (!StartVideo()) return false;
  }
  if (Window == nullptr) {
    Window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                              width * scale, height * scale, 0);
    if (Window == nullptr) {
      std::fprintf(stderr, "window: %s\n", SDL_GetError());
      return false;
    }
    Renderer = SDL_CreateRenderer(Window, -1, SDL_RENDERER_SOFTWARE);
    if (Renderer == nullptr) Renderer = SDL_CreateRenderer(Window, -1, 0);
    Texture = Renderer == nullptr ? nullptr
                                  : SDL_CreateTexture(Renderer, SDL_PIXELFORMAT_RGB888,
                                                      SDL_TEXTUREACCESS_STREAMING, width, height);
    if (Texture == nullptr) {
      std::fprintf(stderr, "window: %s\n", SDL_GetError());
      CloseWindow();
      return false;
    }
    TextureW = width;
    TextureH = height;
    Scale = scale;
    SDL_StartTextInput();
  }
  SDL_ShowWindow(Window);
  Hidden = false;
  return true;
}

void HideWindow() {
  if (Window == nullptr) return;
  SDL_HideWindow(Window);
  Hidden = true;
}

void CloseWindow() {
  if (Audio != 0) SDL_CloseAudioDevice(Audio);
  Audio = 0;
  AudioTried = false;
  if (Texture != nullptr) SDL_DestroyTexture(Texture);
  if (Renderer != nullptr) SDL_DestroyRenderer(Renderer);
  if (Window != nullptr) SDL_DestroyWindow(Window);
  Texture = nullptr;
  Renderer = nullptr;
  Window = nullptr;
  if (VideoUp) SDL_Quit();
  VideoUp = false;
  Presented = false;
}

bool WindowOpen() { return Window != nullptr && !Hidden; }

bool PresentWindow(const uint32_t* pixels, int width, int height) {
  if (Window == nullptr || width != TextureW || height != TextureH) return false;
  SDL_UpdateTexture(Texture, nullptr, pixels, width * 4);
  Presented = true;
  Render();
  SDL_RenderPresent(Renderer);
  ++Presents;
  return true;
}

bool ReadWindowPixels(std::vector<uint8_t>& rgb, int width, int height) {
  if (Window == nullptr || width != TextureW || height != TextureH || !Presented) {
    return false;
  }
  // What the renderer puts in the window, read back and taken one pixel a scale block.
  Render();
  int outW = 0, outH = 0;
  SDL_GetRendererOutputSize(Renderer, &outW, &outH);
  std::vector<uint8_t> full(static_cast<size_t>(outW) * outH * 3);
  if (SDL_RenderReadPixels(Renderer, nullptr, SDL_PIXELFORMAT_RGB24, full.data(), outW * 3) != 0) {
    return false;
  }
  SDL_RenderPresent(Renderer);
  const int sx = outW / width, sy = outH / height;
  if (sx < 1 || sy < 1) return false;
  rgb.resize(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &full[(static_cast<size_t>(y) * sy * outW + static_cast<size_t>(x) * sx) * 3];
      std::memcpy(&rgb[(static_cast<size_t>(y) * width + x) * 3], p, 3);
    }
  }
  return true;
}

bool PumpWindowEvents() {
  if (Window == nullptr) return false;
  bool closed = false;
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) {
    if (event.type == SDL_QUIT ||
        (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
      closed = true;
      continue;
    }
    if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_EXPOSED &&
        Presented) {
      Render();
      SDL_RenderPresent(Renderer);
      continue;
    }
    KeyStroke stroke;
    if (TranslateWindowEvent(event, KeyState, stroke)) PushKey(stroke);
  }
  return closed;
}

bool OpenWindowAudio() {
  if (Audio != 0) return true;
  if (AudioTried || !VideoUp) return false;
  AudioTried = true;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;  // no audio: the tone is silent
  SDL_AudioSpec want{}, have{};
  want.freq = 48000;
  want.format = AUDIO_F32SYS;
  want.channels = 1;
  want.samples = 1024;
  want.callback = AudioCallback;
  Audio = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (Audio == 0) return false;
  AudioRate = have.freq;
  SDL_PauseAudioDevice(Audio, 0);
  return true;
}

void SetWindowTone(double hz) { ToneHz.store(hz); }

uint64_t WindowPresents() { return Presents; }

// --- Keys ------------------------------------------------------------------------------

bool TranslateWindowEvent(const SDL_Event& event, WindowKeyState& state, KeyStroke& stroke) {
  if (event.type == SDL_TEXTINPUT) {
    if (state.SwallowText) {
      state.SwallowText = false;
      return false;
    }
    const unsigned char c = static_cast<unsigned char>(event.text.text[0]);
    if (c < 0x20 || c > 0x7E || event.text.text[1] != '\0') return false;
    stroke = StrokeOfChar(c);
    return true;
  }
  if (event.type != SDL_KEYDOWN) return false;
  state.SwallowText = false;
  const SDL_Keycode sym = event.key.keysym.sym;
  const Uint16 mod = event.key.keysym.mod;
  auto extended = [&](uint8_t scan) {
    stroke = KeyStroke{scan, 0};
    return true;
  };
  if (sym >= SDLK_F1 && sym <= SDLK_F10) return extended(static_cast<uint8_t>(kScanF1 + (sym - SDLK_F1)));
  switch (sym) {
    case SDLK_F11: return extended(0x85);
    case SDLK_F12: return extended(0x86);
    case SDLK_ESCAPE: stroke = {kScanEsc, 27}; return true;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: stroke = {kScanEnter, 13}; return true;
    case SDLK_BACKSPACE: stroke = {0x0E, 8}; return true;
    case SDLK_TAB: stroke = {0x0F, 9}; return true;
    case SDLK_KP_PLUS: stroke = {kScanKeypadPlus, '+'}; state.SwallowText = true; return true;
    case SDLK_KP_MINUS: stroke = {kScanKeypadMinus, '-'}; state.SwallowText = true; return true;
    case SDLK_KP_MULTIPLY: stroke = {0x37, '*'}; state.SwallowText = true; return true;
    case SDLK_UP: return extended(0x48);
    case SDLK_DOWN: return extended(0x50);
    case SDLK_LEFT: return extended(0x4B);
    case SDLK_RIGHT: return extended(0x4D);
    case SDLK_HOME: return extended(0x47);
    case SDLK_END: return extended(0x4F);
    case SDLK_PAGEUP: return extended(0x49);
    case SDLK_PAGEDOWN: return extended(0x51);
    case SDLK_INSERT: return extended(0x52);
    case SDLK_DELETE: return extended(0x53);
    default: break;
  }
  const bool letter = sym >= SDLK_a && sym <= SDLK_z;
  if ((mod & KMOD_ALT) != 0) {
    state.SwallowText = true;
    if (letter) return extended(StrokeOfChar(static_cast<uint8_t>(sym)).Scan);
    if (sym >= SDLK_1 && sym <= SDLK_9) return extended(static_cast<uint8_t>(0x78 + (sym - SDLK_1)));
    if (sym == SDLK_0) return extended(0x81);
    if (sym == SDLK_MINUS) return extended(0x82);
    if (sym == SDLK_EQUALS) return extended(0x83);
    state.SwallowText = false;
    return false;
  }
  if ((mod & KMOD_CTRL) != 0 && letter) {
    state.SwallowText = true;
    const uint8_t c = static_cast<uint8_t>(sym);
    stroke = KeyStroke{StrokeOfChar(c).Scan, static_cast<uint8_t>(c - 'a' + 1)};
    return true;
  }
  return false;  // a character key: its text event follows
}

}  // namespace platform
