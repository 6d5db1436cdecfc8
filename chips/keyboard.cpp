// The keyboard: the BIOS buffer of 16 strokes that the key sources push into, and the
// BIOS services that read it. A look at the keyboard (KeyPressed, ReadKey) sees the
// buffer, and lets the key script type while the buffer is empty; what the window and
// the terminal give has been pushed in by the host at the machine's waits.
#include "chips/keyboard.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "chips/interrupts.h"
#include "runtime/runtime.h"

namespace chips {

namespace {

// The buffer: strokes in arrival order. A stroke whose character is 0 is an extended
// key: ReadKey gives the 0 first and keeps the scan code for the next read.
std::array<KeyStroke, kKeyBufferSize> Buffer;
size_t Head = 0;
size_t Count = 0;
int PendingScan = -1;
bool Reading = false;  // the program has looked at the keyboard
KeySources Sources;

bool TakeStroke(KeyStroke& stroke) {
  if (Count == 0) return false;
  stroke = Buffer[Head];
  Head = (Head + 1) % kKeyBufferSize;
  --Count;
  return true;
}

// A look: a signal that has come ends the program here, as at every platform call; the
// first look starts the key sources (nothing typed is echoed from then on); an empty
// buffer lets the script take its steps.
void Look() {
  runtime::PollSignals();
  if (!Reading) {
    Reading = true;
    if (Sources.Start != nullptr) Sources.Start();
  }
  if (KeyBufferEmpty() && Sources.Step != nullptr) Sources.Step();
}

// A blocking read found the buffer empty: the machine idles (its wait pumps the host,
// which pushes what the window and the terminal give) until the next interrupt or input.
void AwaitKey() {
  // A batch run whose script has ended, with no window and no terminal, would wait for a
  // key for ever: it ends here as the window's close button would. A key test only
  // answers "no key": a replay then plays its file to the end, and a live run goes on
  // until a signal ends it.
  if (Sources.Left == nullptr || !Sources.Left()) {
    std::fprintf(stderr,
                 "no key source left (key script ended, no window, no terminal): "
                 "closing\n");
    runtime::Halt(0);
  }
  if (CurrentClockMode() == ClockMode::Fast &&
      (Sources.ScriptEnded == nullptr || Sources.ScriptEnded())) {
    // Only a person can answer now; virtual time need not race meanwhile.
    ::usleep(10000);
  }
  WaitForInterrupt();
}

}  // namespace

void SetKeySources(const KeySources& sources) {
  Sources = sources;
}

bool PushKey(KeyStroke stroke) {
  if (Count == kKeyBufferSize) return false;  // the BIOS drops a stroke into a full buffer
  Buffer[(Head + Count) % kKeyBufferSize] = stroke;
  ++Count;
  return true;
}

bool KeyBufferEmpty() {
  return Count == 0 && PendingScan < 0;
}

bool KeyPressed() {
  if (PendingScan >= 0) return true;
  Look();
  return Count > 0;
}

char ReadKey() {
  if (PendingScan >= 0) {
    const char scan = static_cast<char>(PendingScan);
    PendingScan = -1;
    return scan;
  }
  for (;;) {
    Look();
    KeyStroke stroke;
    if (TakeStroke(stroke)) {
      if (stroke.Char == 0) PendingScan = stroke.Scan;
      return static_cast<char>(stroke.Char);
    }
    AwaitKey();
  }
}

KeyStroke StrokeOfChar(uint8_t ch) {
  if (ch == 0) return {0, 0};
  if (ch >= '1' && ch <= '9') return KeyStroke{static_cast<uint8_t>(0x02 + ch - '1'), ch};
  if (ch == '0') return KeyStroke{0x0B, ch};
  const char* shiftedDigits = "!@#$%^&*(";
  if (const char* p = std::strchr(shiftedDigits, ch); p != nullptr) {
    return KeyStroke{static_cast<uint8_t>(0x02 + (p - shiftedDigits)), ch};
  }
  static const char kQ[] = "qwertyuiop";  // 0x10..
  static const char kA[] = "asdfghjkl";   // 0x1E..
  static const char kZ[] = "zxcvbnm";     // 0x2C..
  const uint8_t lower = static_cast<uint8_t>(std::tolower(ch));
  if (lower >= 'a' && lower <= 'z') {
    if (const char* p = std::strchr(kQ, lower)) return {static_cast<uint8_t>(0x10 + (p - kQ)), ch};
    if (const char* p = std::strchr(kA, lower)) return {static_cast<uint8_t>(0x1E + (p - kA)), ch};
    if (const char* p = std::strchr(kZ, lower)) return {static_cast<uint8_t>(0x2C + (p - kZ)), ch};
  }
  switch (ch) {
    case ')':
      return {0x0B, ch};
    case '-':
    case '_':
      return {0x0C, ch};
    case '=':
    case '+':
      return {0x0D, ch};
    case 8:
      return {0x0E, ch};
    case 9:
      return {0x0F, ch};
    case '[':
    case '{':
      return {0x1A, ch};
    case ']':
    case '}':
      return {0x1B, ch};
    case 13:
      return {kScanEnter, ch};
    case ';':
    case ':':
      return {0x27, ch};
    case '\'':
    case '"':
      return {0x28, ch};
    case '`':
    case '~':
      return {0x29, ch};
    case '\\':
    case '|':
      return {0x2B, ch};
    case ',':
    case '<':
      return {0x33, ch};
    case '.':
    case '>':
      return {0x34, ch};
    case '/':
    case '?':
      return {0x35, ch};
    case ' ':
      return {0x39, ch};
    case 27:
      return {kScanEsc, ch};
    default:
      return {0, ch};
  }
}

void ResetKeyboard() {
  Head = Count = 0;
  PendingScan = -1;
  Reading = false;
}

}  // namespace chips
