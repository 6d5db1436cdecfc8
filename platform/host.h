// The host seam: the one place where the stand-in PC meets the host while a program
// runs. It is pumped at the machine's waits (WaitForInterrupt, which every idle of the
// program goes through) and nowhere else: the devices never call it, and a look at the
// keyboard never pumps it (the first look only says that the program reads keys). It
// feeds the machine only by pushing: key strokes into the keyboard buffer, the screen out
// to the window.
//
//   PumpHost         one pass that never sleeps: a signal that has come (Halt(128 + n));
//                    the window's events (its key strokes pushed into the keyboard
//                    buffer, its close button Halt(0), an exposed window redrawn); the
//                    terminal's keys pushed while no window is shown; and the screen
//                    presented when it changed and its frame has come (whole frames of
//                    the display apart, at most 60 a second). True when it pushed a key
//                    stroke
//   StartHost        registers the host with the machine's waits (SetWaitHost,
//                    interrupts.h), which then pump it and, on the real clock, sleep on
//                    what it watches: a signal, the window's display or the terminal
//                    (while they are key sources), or the host's own next deadline (a
//                    frame to present, a lone Esc, a look at a quiet display); a sleep
//                    with no key source to watch watches no descriptor. Done by the host
//                    itself when it first has something to serve: the key sources
//                    started, a window opened
//   StartKeySources  the program has begun to read the keyboard (the host starts): the
//                    terminal, while no window is shown, is put in raw mode now, so that
//                    nothing typed from here on is echoed (its keys come at the pumps)
//   KeySourcesLeft   the key script has steps left, or a window or a terminal can give keys
//   ResetHost        the keyboard buffer emptied, the script dropped and read again at
//                    the next look, the terminal given back, the host taken from the
//                    waits; for tests
#pragma once

#include <signal.h>

#include <cstdint>

#include "chips/keyboard.h"
#include "keyscript/key_script.h"

namespace platform {

bool PumpHost();

void StartHost();
void StartKeySources();
bool KeySourcesLeft();

void ResetHost();

}  // namespace platform
