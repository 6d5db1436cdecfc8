// The window and sound system opened with dlopen. The handle stays open to the end of
// the process: SDL's own threads and atexit work may still run code from it.
#include "platform/sdl_library.h"

#include <dlfcn.h>

namespace platform {

bool LoadSdlFrom(const char* file, SdlLibrary& library, std::string& error) {
  dlerror();
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = std::string("cannot load the window system (") + (why ? why : file) + ")";
    return false;
  }
  SdlLibrary loaded;
  const char* missing = nullptr;
#define TONO_SDL_RESOLVE(name)                                                 \
  if (missing == nullptr) {                                                    \
    loaded.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
    if (loaded.name == nullptr) missing = #name;                               \
  }
  TONO_SDL_FUNCTIONS(TONO_SDL_RESOLVE)
#undef TONO_SDL_RESOLVE
  if (missing != nullptr) {
    error = std::string("cannot load the window system (") + file + " has no " + missing + ")";
    ::dlclose(handle);
    return false;
  }
  library = loaded;
  return true;
}

const SdlLibrary* LoadSdl(std::string& error) {
  static SdlLibrary library;
  static bool loaded = false;
  static std::string reason;
  if (!loaded && reason.empty()) {
    loaded = LoadSdlFrom(kSdlLibraryName, library, reason);
  }
  if (!loaded) {
    error = reason;
    return nullptr;
  }
  return &library;
}

}  // namespace platform
