// The keyboard: a BIOS-style buffer of 16 key strokes, each a scan code and a character,
// and the BIOS services that read it. The key sources push into it: the window and the
// terminal from the host when it is pumped at the machine's waits (platform/host.h), as
// a keyboard controller's interrupt adds a key; the key script (keyscript/key_script.h)
// when the program looks and finds the buffer empty. A look never reaches the window or
// the terminal. The keyboard knows the sources only as the window host registers them
// (SetKeySources).
//
//   KeyPressed    a stroke (or the second half of an extended key) is waiting
//   ReadKey       the next character; an extended key reads as 0, then its scan code;
//                 idles (the machine's wait, which pumps the host) until a key comes,
//                 or ends a run that no source can give a key again
//   KeyStroke, PushKey   one stroke into the buffer (false when it is full: the stroke
//                        is dropped, as the BIOS drops it)
//   KeyBufferEmpty       nothing waits, not even the second half of an extended key
//   Scan codes of the keys the programs use: kScanF1 ...
//   StrokeOfChar         the stroke of a printable character
//   KeySources, SetKeySources   what a look asks of the key sources beyond the buffer
#pragma once

#include <cstddef>
#include <cstdint>

namespace chips {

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

// What the keyboard asks of the key sources, registered by the window host. Unset, a
// source is as one that has nothing: the buffer is all there is.
struct KeySources {
  void (*Start)() = nullptr;  // the first look: the program reads keys from now on
  void (*Step)() = nullptr;   // a look found the buffer empty: the key script may type
  bool (*Left)() = nullptr;   // some source can still give a key
  // The key script has ended: only a person can answer now.
  bool (*ScriptEnded)() = nullptr;
};
void SetKeySources(const KeySources& sources);

// The buffer emptied; for tests (ResetHost also drops the sources).
void ResetKeyboard();

}  // namespace chips
