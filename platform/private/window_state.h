// What the window's own files share, inside platform/ only: the window and the SDL it is
// drawn through (window_video.cpp), which its sound (window_sound.cpp) and its key
// events (window_keys.cpp) use as they find them.
#pragma once

#include <SDL.h>

#include "platform/sdl_library.h"

namespace platform {

// (window_video.cpp)
extern const SdlLibrary* Sdl;  // loaded at the first window
extern SDL_Window* Window;
extern bool VideoUp;  // SDL's video started, and not yet quit
// The window's surface lost its pixels (exposed, resized): the whole screen drawn again,
// when it has shown one.
void RedrawWindow();

// (window_sound.cpp) The sound device closed with the window, to be opened afresh with
// the next one.
void CloseWindowAudio();

}  // namespace platform
