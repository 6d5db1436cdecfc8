// The window host's own seams, inside platform/ only (and its tests): the window
// presenter that the host's pump and the registrations drive, and the names of the layers
// below that the host's files use as their own.
#pragma once

#include <cstdint>
#include <vector>

#include "chips/interrupts.h"
#include "chips/keyboard.h"
#include "chips/speaker.h"
#include "graphics/graphics.h"
#include "graphics/presenter.h"
#include "keyscript/key_script.h"

namespace platform {

// The window presenter (window_video.cpp; its pump, PumpWindowEvents, in window_keys.cpp,
// and its sound, OpenWindowAudio and SetWindowTone, in window_sound.cpp).
bool DisplayAvailable();
bool OpenWindow(const char* title, int width, int height, int scale);
void CloseWindow();
void HideWindow();
bool WindowOpen();
// Shows the framebuffer (colour numbers, width x height, each shown as palette[n],
// 0xRRGGBB) where it changed: only the pixels inside `rects` are read and drawn, the
// window keeps the rest. The window's own needs (an exposed or resized window) it meets
// itself; a new window needs the whole screen in `rects`. False when there is no window.
// (The graphics kernel's presenter, graphics/presenter.h, is these functions.)
bool PresentWindow(const uint8_t* frame, const uint32_t* palette, int width, int height,
                   const graphics::PixelRect* rects, int count);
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

// The host registered with the layers below (host_seams.cpp): the graphics kernel's
// presenter, the speaker's tone output and the keyboard's key sources. Done once, before
// main, in every program that links the host.
void RegisterHostSeams();

}  // namespace platform
