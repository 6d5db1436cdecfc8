// The window's pixels sent straight to an X server, in memory the program shares with it.
//
// SDL's own window surface waits for the server to answer after every update, which
// costs the program a sleep and a wake-up a frame, as much as the rest of a frame's work.
// Here an update is the server's shared-memory put of each changed rectangle and a flush,
// never waited for: the server draws them in order, and a pixel written again before the
// server has read it is in the next frame's rectangles too, so the window always ends up
// showing the last pixels sent.
//
//   OpenX11Canvas    for an SDL window on X11 whose server shares memory, 32-bit
//                    0xRRGGBB pixels: the canvas; refused, with the reason, otherwise
//                    (the caller then draws into SDL's surface)
//   X11CanvasOpen    whether one is open
//   X11CanvasPixels  its pixels, Pitch pixels a row
//   SendX11Canvas    sends the rectangles (window pixels) to the server: written, never
//                    read back (where the X library runs on XCB)
//   SyncX11Canvas    waits until the server has drawn everything sent
//   X11CanvasConnection   the display connection's socket, to wait on with the
//                    program's own waits; -1 without a canvas
//   X11CanvasEventsQueued  events the X library has already read from it and holds, or
//                    data a send read on the way since the display was last asked
//   X11CanvasAsked   the display has been asked for its events (SDL_PumpEvents)
//   CloseX11Canvas   gives the memory back; before the window and the display go
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>

#include "platform/sdl_library.h"
#include "support/result.h"

namespace platform {

struct CanvasPixels {
  uint32_t* Pixels = nullptr;
  size_t Pitch = 0;  // in pixels
  int W = 0, H = 0;
};

support::Result<> OpenX11Canvas(SDL_Window* window, int width, int height);
bool X11CanvasOpen();
CanvasPixels X11CanvasPixels();
void SendX11Canvas(const SDL_Rect* rects, int count);
void SyncX11Canvas();
int X11CanvasConnection();
bool X11CanvasEventsQueued();
void X11CanvasAsked();
void CloseX11Canvas();

}  // namespace platform
