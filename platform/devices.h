// What the stand-in PC's devices say to each other, inside platform/ only.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/keyboard.h"

namespace platform {

// The host's monotonic clock in nanoseconds, the one all the devices keep time by
// (scheduler.cpp).
int64_t MonotonicNs();

// The speaker's output follows timer channel 2 and the gate (speaker.cpp).
void SpeakerStateChanged();
// `samples` of the tone at `hz` for an audio rate, from `phase` (cycles) on.
void SynthesizeTone(double hz, int rate, double& phase, float* out, int samples);

// The window presenter (presenter_window.cpp).
bool DisplayAvailable();
bool OpenWindow(const char* title, int width, int height, int scale);
void CloseWindow();
void HideWindow();
bool WindowOpen();
// A rectangle of framebuffer pixels.
struct PixelRect {
  int X, Y, W, H;
};
// Shows the framebuffer (colour numbers, width x height, each shown as palette[n],
// 0xRRGGBB) where it changed: only the pixels inside `rects` are read and drawn, the
// window keeps the rest. The window's own needs (an exposed or resized window) it meets
// itself; a new window needs the whole screen in `rects`. False when there is no window.
bool PresentWindow(const uint8_t* frame, const uint32_t* palette, int width, int height,
                   const PixelRect* rects, int count);
// The window's pixels as the display is sent them, one pixel per framebuffer pixel.
bool ReadWindowPixels(std::vector<uint8_t>& rgb, int width, int height);
// Presenting sends the pixels and goes on; this waits until the display has drawn them.
void WaitForDisplay();
// The window host's pump: the window's events taken, each key stroke pushed into the
// keyboard buffer as it comes (a full buffer drops it, as the BIOS does), an exposed or
// resized window redrawn. `askDisplay` also fetches what the display has sent since the
// last time; otherwise only the events already queued are taken. Closed: the close
// button was pressed; Strokes: the key strokes it made.
struct WindowPump {
  bool Closed = false;
  int Strokes = 0;
};
WindowPump PumpWindowEvents(bool askDisplay);
// The display's socket when the window is drawn straight to an X server, to be waited on
// with the program's own waits (-1 otherwise), and whether the display has sent events
// already read from it: where the socket is waited on, the display need be asked only
// when either says it has spoken.
int WindowDisplayFd();
bool WindowEventsQueued();
// Windows opened so far: a socket number seen again may be another window's.
uint64_t WindowOpens();
uint64_t WindowPresents();  // presents of changed pixels so far
// The time between presents, in ns: whole frames of the display at `refreshHz` (0:
// unknown, 1/60 s), the fewest that keep presents at 60 a second or fewer; the window's.
int64_t PresentPeriodNs(int refreshHz);
int64_t WindowFrameNs();
bool OpenWindowAudio();
void SetWindowTone(double hz);  // 0: silent

}  // namespace platform
