// A typist at an X server: key strokes sent to a window as the server would send them
// from its keyboard, for the tests of the window's keys on a real display. Apart from the
// tests themselves, whose names the X headers' macros would clash with.
#pragma once

#include <SDL.h>

#include <string>
#include <vector>

// The X window of an SDL window on X11, 0 when it is none.
unsigned long X11WindowOf(SDL_Window* window);

// Each burst's keys (X key symbol names: "a", "F1", "Escape") pressed and released at
// once, with a pause of `pauseMs` before each burst. False when the display cannot be
// opened.
bool TypeOnDisplay(const std::string& display, unsigned long window,
                   const std::vector<std::vector<std::string>>& bursts, int pauseMs);
