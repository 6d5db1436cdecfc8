// The window's key events as PC key strokes (inside platform/ only; tests use it).
//
// Keys that make no character, and keys with Alt or Ctrl, are taken from the key-down
// event; printable characters from the text event that follows, so that the host's
// keyboard layout decides which character a key makes. A key-down that has made a
// stroke of its own (the keypad's "+" and "-", Alt and a letter) swallows the text
// event that follows it.
#pragma once

#include <SDL.h>

#include "platform/private/window.h"

namespace platform {

struct WindowKeyState {
  bool SwallowText = false;
};

// False when the event makes no stroke.
bool TranslateWindowEvent(const SDL_Event& event, WindowKeyState& state, chips::KeyStroke& stroke);

}  // namespace platform
