// Brings the screen up as acquire does, reports what a test needs to see and ends:
//   screen_probe start     report the screen state after start-up, then end
//   screen_probe close     CloseGraphics, report, then end
//   screen_probe draw      draw a mark and end without CloseGraphics
// An exit handler installed before start-up reports when the chain reaches it.
#include <cstdio>
#include <string>

#include "graphics/graphics.h"
#include "runtime/runtime.h"
#include "screen/graphics.h"

namespace {

void EarlierHandler() {
  std::printf("earlier handler\n");
}

void ReportScreen() {
  graphics::ViewPortType view;
  graphics::GetViewSettings(view);
  graphics::TextSettingsType text;
  graphics::GetTextSettings(text);
  std::printf("max %d %d\n", screen::ScreenMaxX, screen::ScreenMaxY);
  std::printf("view %d %d %d %d clip %d\n", view.X1, view.Y1, view.X2, view.Y2, view.Clip ? 1 : 0);
  std::printf("colour %u background %u\n", graphics::GetColor(), graphics::GetBkColor());
  std::printf("text %u %u %u\n", text.Font, text.Direction, text.CharSize);
}

}  // namespace

int main(int argc, char** argv) {
  runtime::StartRuntime();
  const std::string mode = argc > 1 ? argv[1] : "start";
  runtime::ExitProc = EarlierHandler;
  screen::GraphicsStartup();
  std::printf("graphics %d\n", graphics::GraphicsActive() ? 1 : 0);
  if (mode == "start") {
    ReportScreen();
  } else if (mode == "close") {
    screen::CloseGraphics();
    std::printf("after close: graphics %d, chain restored %d\n", graphics::GraphicsActive() ? 1 : 0,
                runtime::ExitProc == EarlierHandler ? 1 : 0);
  } else if (mode == "draw") {
    graphics::Line(10, 10, 100, 10);
  }
  runtime::Halt(0);
}
