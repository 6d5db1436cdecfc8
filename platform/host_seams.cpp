// The window host registered with the layers below it: the graphics kernel shows its
// screen through the window presenter, the speaker's tone plays through the window's
// audio, and the keyboard's looks reach the key sources the host keeps (the key script,
// the window, the terminal).
#include "platform/host.h"
#include "platform/private/window.h"

namespace platform {

namespace {

// The program's end: the window closed, its sound first.
void CloseWindowAtEnd() {
  SetWindowTone(0);
  CloseWindow();
}

// The tone into the window's audio while the screen is shown in a window; silence is
// told always.
void ToneToWindow(double hz) {
  if (hz > 0.0 && !graphics::WindowShown()) return;  // silent: nothing to open
  if (hz > 0.0) OpenWindowAudio();
  SetWindowTone(hz);
}

}  // namespace

void RegisterHostSeams() {
  graphics::SetPresenter(graphics::Presenter{DisplayAvailable, OpenWindow, WindowOpen, HideWindow,
                                             CloseWindowAtEnd, PresentWindow, ReadWindowPixels});
  chips::SetToneOutput(ToneToWindow);
  chips::SetKeySources(chips::KeySources{StartKeySources, keyscript::StepKeyScript, KeySourcesLeft,
                                         keyscript::KeyScriptEnded});
}

}  // namespace platform

// Done before main in every program that links the window host: platform/CMakeLists.txt
// names this to the linker, so that the registration is in the program even where
// nothing calls into the host by name.
extern "C" const bool TonoWindowHostRegistered = (platform::RegisterHostSeams(), true);
