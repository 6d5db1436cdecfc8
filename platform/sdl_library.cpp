// The window and sound system opened with dlopen. The handle stays open to the end of
// the process: SDL's own threads and atexit work may still run code from it.
#include "platform/sdl_library.h"

#include <dlfcn.h>

#include <string>

#include "runtime/library.h"

namespace platform {

support::Result<SdlLibrary> LoadSdlFrom(const char* file) {
  support::Result<void*> opened = runtime::OpenLibrary(file, "the window system");
  if (!opened) return opened.Refusal();
  void* handle = opened.Value();
  SdlLibrary loaded;
  const char* missing = nullptr;
#define TONO_SDL_RESOLVE(name) \
  if (missing == nullptr && !runtime::ResolveSymbol(handle, #name, loaded.name)) missing = #name;
  TONO_SDL_FUNCTIONS(TONO_SDL_RESOLVE)
#undef TONO_SDL_RESOLVE
  if (missing != nullptr) {
    ::dlclose(handle);
    return support::Refused{std::string("cannot load the window system (") + file + " has no " +
                            missing + ")"};
  }
  return loaded;
}

support::Result<const SdlLibrary*> LoadSdl() {
  static const support::Result<SdlLibrary> library = LoadSdlFrom(kSdlLibraryName);  // the one try
  if (!library) return library.Refusal();
  return &library.Value();
}

}  // namespace platform
