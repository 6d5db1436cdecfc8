// Graphics start-up and shutdown. The drivers and fonts are images held in the program,
// so the screen comes up without any driver or font file; any failed step is fatal
// before anything is drawn.
#include "screen/graphics.h"

#include <cstdio>
#include <string>

#include "graphics/graphics.h"
#include "runtime/runtime.h"

namespace screen {

int16_t ScreenMaxX = 0;
int16_t ScreenMaxY = 0;

namespace {

int16_t GraphDriver = 0;
int16_t GraphMode = 0;
runtime::ExitHandler PreviousExitProc = nullptr;
bool ShutdownDone = false;

// Reading GraphResult clears it, so the code to report is read once by the step that
// failed and handed over here.
[[noreturn]] void GraphicsFailure(const std::string& what, int16_t code) {
  std::printf("%s: %s\n", what.c_str(), graphics::GraphErrorMsg(code).c_str());
  runtime::Halt(1);
}

void RegisterDriver(std::span<const uint8_t> image, const char* label) {
  if (graphics::RegisterBGIdriver(image) < 0) GraphicsFailure(label, graphics::GraphResult());
}

void RegisterFont(std::span<const uint8_t> image, const char* label) {
  if (graphics::RegisterBGIfont(image) < 0) GraphicsFailure(label, graphics::GraphResult());
}

}  // namespace

void GraphicsStartup() {
  using namespace graphics;
  DirectVideo = false;

  // However the program ends from here on, the screen goes back to text mode.
  PreviousExitProc = runtime::ExitProc;
  runtime::ExitProc = GraphicsShutdown;
  ShutdownDone = false;

  RegisterDriver(CgaDriverImage(), "CGA");
  RegisterDriver(EgaVgaDriverImage(), "EGA/VGA");
  RegisterDriver(HercDriverImage(), "Herc");
  RegisterDriver(AttDriverImage(), "AT&T");
  RegisterDriver(Pc3270DriverImage(), "PC 3270");
  RegisterFont(GothicFontImage(), "Gothic");
  RegisterFont(SansSerifFontImage(), "SansSerif");
  RegisterFont(SmallFontImage(), "Small");
  RegisterFont(TriplexFontImage(), "Triplex");

  DetectGraph(GraphDriver, GraphMode);
  InitGraph(GraphDriver, GraphMode, "");
  const int16_t result = GraphResult();
  if (result != grOk) GraphicsFailure("GRAPHICS ERROR", result);

  ScreenMaxX = GetMaxX();
  ScreenMaxY = GetMaxY();
  ResetScreen();
}

void GraphicsShutdown() {
  // The chain goes on with the handler from before start-up; a second call (the
  // program ending after CloseGraphics) finds the screen already in text mode.
  if (ShutdownDone) return;
  ShutdownDone = true;
  runtime::ExitProc = PreviousExitProc;
  graphics::CloseGraph();
  graphics::RestoreCrtMode();
}

void CloseGraphics() {
  GraphicsShutdown();
}

void ResetScreen() {
  using namespace graphics;
  SetColor(White);
  SetBkColor(Black);
  ClearDevice();
  SetTextStyle(DefaultFont, HorizDir, 1);
  SetViewPort(0, 0, ScreenMaxX, ScreenMaxY, true);
}

void ClearScreen() {
  graphics::ClearDevice();
}

void PlotPoint(int16_t x, int16_t y) {
  graphics::PutPixel(x, y, graphics::GetColor());
}

}  // namespace screen
