// What the stand-in PC's devices say to each other, inside platform/ only.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/keyboard.h"

namespace platform {

// The host's monotonic clock in nanoseconds, the one all the devices keep time by
// (machine.cpp).
int64_t MonotonicNs();

// The interrupt controller's and the timer's port handlers (machine.cpp).
uint8_t PicPortIn(uint16_t port);
void PicPortOut(uint16_t port, uint8_t value);
uint8_t TimerPortIn(uint16_t port);
void TimerPortOut(uint16_t port, uint8_t value);
uint8_t SpeakerGateIn(uint16_t port);
void SpeakerGateOut(uint16_t port, uint8_t value);

// Timer channel 2 and the gate of port 0x61, as the speaker hears them (machine.cpp).
uint32_t SpeakerChannelDivisor();  // 0 before it was first loaded
bool SpeakerGateOpen();            // port 0x61 bits 0 and 1 both set

// The speaker's output follows channel 2 and the gate (speaker.cpp).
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
// Shows the framebuffer's colours (0xRRGGBB a pixel, width x height) where they changed:
// only the pixels inside `rects` are read and drawn, the window keeps the rest. The
// window's own needs (a first showing, an exposed or resized window) it meets itself.
// False when there is no window.
bool PresentWindow(const uint32_t* pixels, int width, int height, const PixelRect* rects,
                   int count);
// The window's pixels as the display has them, one pixel per framebuffer pixel.
bool ReadWindowPixels(std::vector<uint8_t>& rgb, int width, int height);
// The window's events: its key strokes appended to `strokes`; true when the window was
// closed. `askDisplay` also fetches what the display has sent since the last time;
// otherwise only the events already queued are taken.
bool PumpWindowEvents(bool askDisplay, std::vector<KeyStroke>& strokes);
uint64_t WindowPresents();  // presents of changed pixels so far
bool OpenWindowAudio();
void SetWindowTone(double hz);  // 0: silent

}  // namespace platform
