// The graphics screen of acquire and replay: bringing it up, its geometry, taking it
// back to text mode, and the small drawing operations the other screen modules use.
//
//   ScreenMaxX, ScreenMaxY   largest pixel coordinates (the live screen set-up later
//                            fixes ScreenMaxX at 639 whatever the adapter)
//   GraphicsStartup          graphics mode on, or the failed step's line
//                            "<step>: <graphics error text>" and exit code 1
//   GraphicsShutdown         the exit handler: back to text mode, once
//   CloseGraphics            GraphicsShutdown at once, when the live display is over
//   ResetScreen              white on black, cleared, 8x8 text, whole-screen viewport
//   ClearScreen              the whole screen to the background colour
//   PlotPoint                one pixel in the current drawing colour
#pragma once

#include <cstdint>

namespace screen {

extern int16_t ScreenMaxX;
extern int16_t ScreenMaxY;

void GraphicsStartup();
void GraphicsShutdown();
void CloseGraphics();
void ResetScreen();
void ClearScreen();
void PlotPoint(int16_t x, int16_t y);

}  // namespace screen
