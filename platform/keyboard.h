// The keyboard: a BIOS-style buffer of 16 key strokes, each a scan code and a character,
// fed by three sources: the window (SDL key events), the terminal (when there is no
// window and stdin is a terminal) and the key script TONO_KEYS.
//
//   KeyPressed    a stroke (or the second half of an extended key) is waiting
//   ReadKey       the next character; an extended key reads as 0, then its scan code;
//                 idles until a key comes
//   KeyStroke, PushKey   one stroke into the buffer (false when it is full)
//   Scan codes of the keys the programs use: kScanF1 ...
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

// False, with the offending word in `error`, when a word is not a step.
bool ParseKeyScript(const std::string& text, std::vector<ScriptStep>& steps,
                    std::string& error);

// Replaces the script (TONO_KEYS is read at the first look at the keyboard otherwise).
void SetKeyScript(const std::vector<ScriptStep>& steps);
size_t ScriptStepsLeft();

// --- The terminal's bytes ------------------------------------------------------------

// Decodes the bytes a terminal sends into strokes: escape sequences of the usual
// terminals (xterm, the Linux console, VT100 application mode), Alt as an Esc prefix,
// control characters. A lone Esc stays pending until FlushTerminalEscape (called after a
// short pause with no byte).
struct TerminalDecoder {
  std::string Pending;
};

void DecodeTerminalBytes(TerminalDecoder& decoder, const std::string& bytes,
                         std::vector<KeyStroke>& out);
void FlushTerminalEscape(TerminalDecoder& decoder, std::vector<KeyStroke>& out);

// The buffer emptied, the script dropped and read again from TONO_KEYS at the next look,
// the terminal let go; for tests.
void ResetKeyboard();

}  // namespace platform
