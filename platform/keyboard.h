// The keyboard: a BIOS-style buffer of 16 key strokes, each a scan code and a character,
// that the key sources push into: the window (SDL key events), the terminal (when there
// is no window and stdin is a terminal) and the key script TONO_KEYS, all fed by the
// host (platform/host.h) at each look.
//
//   KeyPressed    a stroke (or the second half of an extended key) is waiting
//   ReadKey       the next character; an extended key reads as 0, then its scan code;
//                 idles until a key comes
//   KeyStroke, PushKey   one stroke into the buffer (false when it is full)
//   KeyBufferEmpty       nothing waits, not even the second half of an extended key
//   Scan codes of the keys the programs use: kScanF1 ...
//   ParseKeyScript       the words of a key script as steps
//
// The script: words separated by blanks or commas, taken in order while the buffer is
// empty, each time the program looks at the keyboard, until one key has been put in the
// buffer or a wait meets a tick not yet come:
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

#include "support/result.h"

namespace platform {

bool KeyPressed();
char ReadKey();

struct KeyStroke {
  uint8_t Scan = 0;
  uint8_t Char = 0;
  bool operator==(const KeyStroke&) const = default;
};

inline constexpr size_t kKeyBufferSize = 16;

bool PushKey(KeyStroke stroke);
bool KeyBufferEmpty();

inline constexpr uint8_t kScanEsc = 0x01;
inline constexpr uint8_t kScanMinus = 0x0C;
inline constexpr uint8_t kScanEquals = 0x0D;  // "+" is Shift and this key
inline constexpr uint8_t kScanEnter = 0x1C;
inline constexpr uint8_t kScanS = 0x1F;
inline constexpr uint8_t kScanD = 0x20;
inline constexpr uint8_t kScanF1 = 0x3B;  // F2..F10 follow: 0x3C..0x44
inline constexpr uint8_t kScanKeypadMinus = 0x4A;
inline constexpr uint8_t kScanKeypadPlus = 0x4E;

// The stroke a printable ASCII character makes on a US keyboard (scan 0 when unknown).
KeyStroke StrokeOfChar(uint8_t ch);

// --- The key script ------------------------------------------------------------------

enum class ScriptOp { Wait, Key, Shot, Calibrator, Close };

struct ScriptStep {
  ScriptOp Op = ScriptOp::Key;
  uint32_t Ticks = 0;    // Wait
  KeyStroke Key;         // Key
  std::string File;      // Shot
  int Calibrator = 0;    // 0, 100, or -1 for off
};

// The steps, or refused, naming the word, when a word is not a step.
Result<std::vector<ScriptStep>> ParseKeyScript(const std::string& text);

// The buffer emptied; for tests (ResetHost also drops the sources).
void ResetKeyboard();

}  // namespace platform
