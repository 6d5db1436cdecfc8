// The window and sound system opened with dlopen. The handle stays open to the end of
// the process: SDL's own threads and atexit work may still run code from it.
#include "platform/sdl_library.h"

#include <dlfcn.h>

#include <string>

namespace platform {

support::Result<SdlLibrary> LoadSdlFrom(const char* file) {
  dlerror();
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return support::Refused{std::string("cannot load the window system (") + (why ? why : file) +
                            ")"};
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
    ::dlclose(handle);
    return support::Refused{std::string("cannot load the window system (") + file + " has no " +
                            missing + ")"};
  }
  return loaded;
}

support::Result<const SdlLibrary*> LoadSdl() {
  static const support::Result<SdlLibrary> library = LoadSdlFrom(kSdlLibraryName);  // the one try
  if (!library) return support::Refused{library.Why()};
  return &library.Value();
}

}  // namespace platform
