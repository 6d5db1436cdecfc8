// The host seam: the one place where the stand-in PC meets the host while a program
// runs. The devices never call it; the BIOS keyboard services and the idle wait do, and
// it feeds the devices only through the keyboard buffer and the calibrator input.
//
//   ServiceHost      one pass: a signal that has come (Halt(128 + n)); the window's
//                    events, at most every few milliseconds (its key strokes into the
//                    keyboard buffer, its close button Halt(0)); and the screen presented
//                    when it changed and a frame's time (1/60 s) has gone by
//   LookAtKeyboard   what a look at the keyboard lets happen: ServiceHost, the terminal's
//                    keys while no window is shown, and, while the buffer is empty, the
//                    key script's steps and their actions (shot:, cal:, close)
//   AwaitKey         a blocking key read found nothing: idles until the next interrupt
//                    or input, or ends a batch run that no source can give a key again
//   IdleHost         sleeps until `wakeFd` or the terminal is readable or `limitNs` has
//                    gone by (at most 10 ms while a window is shown), then ServiceHost
//   SetKeyScript     replaces the script (TONO_KEYS is read at the first look otherwise)
//   ScriptStepsLeft  steps not yet taken
//   ResetHost        the keyboard buffer emptied, the script dropped and read again at
//                    the next look, the terminal given back; for tests
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/keyboard.h"

namespace platform {

void ServiceHost();
void LookAtKeyboard();
void AwaitKey();
void IdleHost(int wakeFd, int64_t limitNs);

void SetKeyScript(const std::vector<ScriptStep>& steps);
size_t ScriptStepsLeft();

void ResetHost();

}  // namespace platform
