// The drawing library of the scan's figure, opened at run time: a scan that draws no
// figure maps none of it (cairo and the twenty libraries it pulls in would otherwise be
// loaded and relocated at every start of the tool, a short scan's largest fixed cost).
//
//   kCairoLibraryName, kFontconfigLibraryName   the shared libraries opened
//   TrendCairo        their functions that the figure calls, under their own names
//   LoadTrendCairo    opens them once and resolves every function; refused, with the
//                     reason, when one cannot be opened or lacks a function (and never
//                     tried again)
#pragma once

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include "support/result.h"

namespace frontend {

inline constexpr const char* kCairoLibraryName = "libcairo.so.2";
inline constexpr const char* kFontconfigLibraryName = "libfontconfig.so.1";

#define TONO_CAIRO_FUNCTIONS(X)          \
  X(cairo_arc)                           \
  X(cairo_create)                        \
  X(cairo_debug_reset_static_data)       \
  X(cairo_destroy)                       \
  X(cairo_fill)                          \
  X(cairo_font_extents)                  \
  X(cairo_font_options_create)           \
  X(cairo_font_options_destroy)          \
  X(cairo_font_options_set_hint_metrics) \
  X(cairo_image_surface_create)          \
  X(cairo_line_to)                       \
  X(cairo_move_to)                       \
  X(cairo_paint)                         \
  X(cairo_pdf_surface_create_for_stream) \
  X(cairo_pdf_surface_set_size)          \
  X(cairo_rectangle)                     \
  X(cairo_restore)                       \
  X(cairo_rotate)                        \
  X(cairo_save)                          \
  X(cairo_select_font_face)              \
  X(cairo_set_font_options)              \
  X(cairo_set_font_size)                 \
  X(cairo_set_line_cap)                  \
  X(cairo_set_line_join)                 \
  X(cairo_set_line_width)                \
  X(cairo_set_source_rgb)                \
  X(cairo_show_page)                     \
  X(cairo_show_text)                     \
  X(cairo_status)                        \
  X(cairo_status_to_string)              \
  X(cairo_stroke)                        \
  X(cairo_surface_destroy)               \
  X(cairo_surface_finish)                \
  X(cairo_surface_status)                \
  X(cairo_surface_write_to_png_stream)   \
  X(cairo_svg_surface_create_for_stream) \
  X(cairo_text_extents)                  \
  X(cairo_translate)

#define TONO_FONTCONFIG_FUNCTIONS(X) X(FcFini)

struct TrendCairo {
#define TONO_CAIRO_POINTER(name) decltype(&::name) name = nullptr;
  TONO_CAIRO_FUNCTIONS(TONO_CAIRO_POINTER)
  TONO_FONTCONFIG_FUNCTIONS(TONO_CAIRO_POINTER)
#undef TONO_CAIRO_POINTER
};

support::Result<const TrendCairo*> LoadTrendCairo();

}  // namespace frontend
