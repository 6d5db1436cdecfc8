// The window and sound system, opened at run time: a program that never shows a window
// or plays a tone maps none of it (the library and the fifty it pulls in would otherwise
// be loaded and relocated at every start, a batch run's largest cost).
//
//   kSdlLibraryName   the shared library opened
//   SdlLibrary        its functions that the presenter calls, under their own names
//   LoadSdl           opens it once and resolves every function; refused, with the
//                     reason, when it cannot be opened or lacks one of them (and never
//                     tried again)
//   LoadSdlFrom       the same from another file name, never kept; for tests
#pragma once

#include <SDL.h>

#include "support/result.h"

namespace platform {

inline constexpr const char* kSdlLibraryName = "libSDL2-2.0.so.0";

#define TONO_SDL_FUNCTIONS(X)                                                              \
  X(SDL_SetHint)                                                                           \
  X(SDL_InitSubSystem)                                                                     \
  X(SDL_QuitSubSystem)                                                                     \
  X(SDL_Quit) X(SDL_GetError) X(SDL_GetCurrentVideoDriver) X(SDL_CreateWindow)             \
      X(SDL_DestroyWindow) X(SDL_ShowWindow) X(SDL_HideWindow) X(SDL_GetWindowDisplayMode) \
          X(SDL_GetWindowSurface) X(SDL_UpdateWindowSurfaceRects) X(SDL_LockSurface)       \
              X(SDL_UnlockSurface) X(SDL_ConvertPixels) X(SDL_GetRGB) X(SDL_PumpEvents)    \
                  X(SDL_PeepEvents) X(SDL_StartTextInput) X(SDL_OpenAudioDevice)           \
                      X(SDL_PauseAudioDevice) X(SDL_CloseAudioDevice)

struct SdlLibrary {
#define TONO_SDL_POINTER(name) decltype(&::name) name = nullptr;
  TONO_SDL_FUNCTIONS(TONO_SDL_POINTER)
#undef TONO_SDL_POINTER
};

support::Result<const SdlLibrary*> LoadSdl();
support::Result<SdlLibrary> LoadSdlFrom(const char* file);

}  // namespace platform
