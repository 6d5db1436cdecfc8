// The figure's drawing library opened with dlopen. The handles stay open to the end of
// the process: the font caches are given back at its exit, through them.
#include "frontend/trend_plot_cairo.h"

#include <dlfcn.h>

#include <string>

#include "runtime/library.h"

namespace frontend {

namespace {

// The library `file`, opened; refused with dlopen's reason.
support::Result<void*> Open(const char* file) {
  return runtime::OpenLibrary(file, "the drawing library");
}

support::Result<TrendCairo> Load() {
  support::Result<void*> cairo = Open(kCairoLibraryName);
  if (!cairo) return cairo.Refusal();
  support::Result<void*> fontconfig = Open(kFontconfigLibraryName);
  if (!fontconfig) return fontconfig.Refusal();
  TrendCairo loaded;
  const char* missing = nullptr;
  const char* in = nullptr;
#define TONO_CAIRO_RESOLVE(handle, file, name)                                 \
  if (missing == nullptr) {                                                    \
    loaded.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
    if (loaded.name == nullptr) {                                              \
      missing = #name;                                                         \
      in = file;                                                               \
    }                                                                          \
  }
#define TONO_CAIRO_FROM_CAIRO(name) TONO_CAIRO_RESOLVE(cairo.Value(), kCairoLibraryName, name)
#define TONO_CAIRO_FROM_FONTCONFIG(name) \
  TONO_CAIRO_RESOLVE(fontconfig.Value(), kFontconfigLibraryName, name)
  TONO_CAIRO_FUNCTIONS(TONO_CAIRO_FROM_CAIRO)
  TONO_FONTCONFIG_FUNCTIONS(TONO_CAIRO_FROM_FONTCONFIG)
#undef TONO_CAIRO_FROM_FONTCONFIG
#undef TONO_CAIRO_FROM_CAIRO
#undef TONO_CAIRO_RESOLVE
  if (missing != nullptr)
    return support::Refused{std::string("cannot load the drawing library (") + in + " has no " +
                            missing + ")"};
  return loaded;
}

}  // namespace

support::Result<const TrendCairo*> LoadTrendCairo() {
  static const support::Result<TrendCairo> library = Load();  // the one try
  if (!library) return support::Refused{library.Why()};
  return &library.Value();
}

}  // namespace frontend
