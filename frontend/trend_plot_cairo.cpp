// The figure's drawing library opened with dlopen. The handles stay open to the end of
// the process: the font caches are given back at its exit, through them.
#include "frontend/trend_plot_cairo.h"

#include <string>

#include "runtime/library.h"

namespace frontend {

namespace {

support::Result<TrendCairo> Load() {
  support::Result<void*> cairo = runtime::OpenLibrary(kCairoLibraryName, "the drawing library");
  if (!cairo) return cairo.Refusal();
  support::Result<void*> fontconfig =
      runtime::OpenLibrary(kFontconfigLibraryName, "the drawing library");
  if (!fontconfig) return fontconfig.Refusal();
  TrendCairo loaded;
  const char* missing = nullptr;
  const char* in = nullptr;
#define TONO_CAIRO_RESOLVE(handle, file, name)                                     \
  if (missing == nullptr && !runtime::ResolveSymbol(handle, #name, loaded.name)) { \
    missing = #name;                                                               \
    in = file;                                                                     \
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
  if (!library) return library.Refusal();
  return &library.Value();
}

}  // namespace frontend
