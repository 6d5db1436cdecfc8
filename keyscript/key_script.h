// The key script TONO_KEYS: a typist who follows a written list, for batch runs and
// tests. It is the one key source the keyboard itself asks, at each look, because its
// waits count the program's own ticks and its keys must come exactly where the program
// looks; the window and the terminal push their keys in from the host (platform/host.h).
//
//   ScriptOp, ScriptStep   one step of a script
//   ParseKeyScript   the words of a script as steps
//   SetKeyScript     replaces the script (TONO_KEYS is read at the first look otherwise)
//   ScriptStepsLeft  steps not yet taken
//   StepKeyScript    what a look at an empty keyboard lets the script do: its steps in
//                    order until it has pushed one key or meets a wait whose tick has not
//                    yet come (shot:, cal: and close act on the way)
//   KeyScriptEnded   every step has been taken: the script gives no more keys
//   ResetKeyScript   dropped, and read again from TONO_KEYS at the next look; for tests
//
// The words, separated by blanks or commas:
//   @N                 wait until SamplingTicks() >= N
//   F1..F10 Esc Enter AltS AltD + - KP+ KP-, one printable character, chr:HH
//   shot:FILE          the screen as it is now to FILE (PNG)
//   cal:0 cal:100 cal:off   the simulated board's calibrator
//   close              as the window's close button: Halt(0)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chips/keyboard.h"
#include "support/result.h"

namespace keyscript {

enum class ScriptOp { Wait, Key, Shot, Calibrator, Close };

struct ScriptStep {
  ScriptOp Op = ScriptOp::Key;
  uint32_t Ticks = 0;    // Wait
  chips::KeyStroke Key;  // Key
  std::string File;      // Shot
  int Calibrator = 0;    // 0, 100, or -1 for off
};

// The steps, or refused, naming the word, when a word is not a step.
support::Result<std::vector<ScriptStep>> ParseKeyScript(const std::string& text);

void SetKeyScript(const std::vector<ScriptStep>& steps);
size_t ScriptStepsLeft();
void StepKeyScript();
bool KeyScriptEnded();
void ResetKeyScript();

}  // namespace keyscript
