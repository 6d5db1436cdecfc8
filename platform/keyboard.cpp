// The keyboard: the BIOS buffer of 16 strokes and the three sources that fill it.
//
// Each look at the keyboard (KeyPressed, ReadKey) first lets the sources speak: the
// window's events, the terminal's bytes, and, while the buffer is empty, the key script,
// which takes its steps until it has put one key in or meets a tick not yet come. So
// the script feeds the program one key at a time, each at the moment the program asks.
#include "platform/keyboard.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/calibrator.h"
#include "platform/devices.h"
#include "platform/graphics.h"
#include "platform/interrupts.h"
#include "platform/runtime.h"

namespace platform {

namespace {

// The buffer: strokes in arrival order. A stroke whose character is 0 is an extended
// key: ReadKey gives the 0 first and keeps the scan code for the next read.
std::array<KeyStroke, kKeyBufferSize> Buffer;
size_t Head = 0;
size_t Count = 0;
int PendingScan = -1;

// The script.
bool ScriptLoaded = false;
std::vector<ScriptStep> Script;
size_t ScriptNext = 0;

// The terminal.
bool TerminalChecked = false;
bool TerminalUsable = false;  // stdin is a terminal and we are in its foreground
bool TerminalRaw = false;
termios SavedTerminal{};
TerminalDecoder Decoder;
int64_t LastByteMs = 0;
constexpr int64_t kLoneEscMs = 40;

int64_t NowMs() { return MonotonicNs() / 1000000; }

bool TakeStroke(KeyStroke& stroke) {
  if (Count == 0) return false;
  stroke = Buffer[Head];
  Head = (Head + 1) % kKeyBufferSize;
  --Count;
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ParseNumber(const std::string& text, int base, uint32_t limit, uint32_t& value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (v > limit) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

bool ParseStep(const std::string& word, ScriptStep& step) {
  const std::string lower = Lower(word);
  step = ScriptStep{};
  if (word.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(word[0]);
    if (c < 0x21 || c > 0x7E) return false;
    step.Op = ScriptOp::Key;
    step.Key = StrokeOfChar(c);
    return true;
  }
  if (word[0] == '@') {
    step.Op = ScriptOp::Wait;
    return ParseNumber(word.substr(1), 10, 0xFFFFFFFFu, step.Ticks);
  }
  if (lower.rfind("shot:", 0) == 0) {
    step.Op = ScriptOp::Shot;
    step.File = word.substr(5);
    return !step.File.empty();
  }
  if (lower.rfind("chr:", 0) == 0) {
    uint32_t code = 0;
    const std::string hex = word.substr(4);
    if (hex.size() != 2 || !ParseNumber(hex, 16, 0xFF, code)) return false;
    step.Op = ScriptOp::Key;
    step.Key = KeyStroke{0, static_cast<uint8_t>(code)};
    return true;
  }
  if (lower.rfind("cal:", 0) == 0) {
    step.Op = ScriptOp::Calibrator;
    const std::string what = lower.substr(4);
    if (what == "0") {
      step.Calibrator = 0;
    } else if (what == "100") {
      step.Calibrator = 100;
    } else if (what == "off") {
      step.Calibrator = -1;
    } else {
      return false;
    }
    return true;
  }
  if (lower == "close") {
    step.Op = ScriptOp::Close;
    return true;
  }
  step.Op = ScriptOp::Key;
  if (lower.size() >= 2 && lower[0] == 'f') {
    uint32_t n = 0;
    if (!ParseNumber(lower.substr(1), 10, 10, n) || n < 1) return false;
    step.Key = KeyStroke{static_cast<uint8_t>(kScanF1 + n - 1), 0};
    return true;
  }
  if (lower == "esc") {
    step.Key = KeyStroke{kScanEsc, 27};
  } else if (lower == "enter") {
    step.Key = KeyStroke{kScanEnter, 13};
  } else if (lower == "alts") {
    step.Key = KeyStroke{kScanS, 0};
  } else if (lower == "altd") {
    step.Key = KeyStroke{kScanD, 0};
  } else if (lower == "kp+") {
    step.Key = KeyStroke{kScanKeypadPlus, '+'};
  } else if (lower == "kp-") {
    step.Key = KeyStroke{kScanKeypadMinus, '-'};
  } else {
    return false;
  }
  return true;
}

void LoadScript() {
  if (ScriptLoaded) return;
  ScriptLoaded = true;
  const char* text = std::getenv("TONO_KEYS");
  if (text == nullptr) return;
  std::string error;
  if (!ParseKeyScript(text, Script, error)) {
    std::fprintf(stderr, "TONO_KEYS: \"%s\" is not a key script step\n", error.c_str());
    Halt(1);
  }
}

// Steps of the script, while the buffer is empty, until one key is in or a wait holds.
void StepScript() {
  LoadScript();
  while (ScriptNext < Script.size() && Count == 0 && PendingScan < 0) {
    const ScriptStep& step = Script[ScriptNext];
    switch (step.Op) {
      case ScriptOp::Wait:
        if (SamplingTicks() < step.Ticks) return;
        ++ScriptNext;
        break;
      case ScriptOp::Key:
        ++ScriptNext;
        PushKey(step.Key);
        return;
      case ScriptOp::Shot: {
        ++ScriptNext;
        std::string error;
        if (!SaveScreenshot(step.File, &error)) {
          std::fprintf(stderr, "shot:%s: %s\n", step.File.c_str(), error.c_str());
        }
        break;
      }
      case ScriptOp::Calibrator:
        ++ScriptNext;
        SetCalibratorInput(step.Calibrator == 0     ? CalibratorInput::Zero
                           : step.Calibrator == 100 ? CalibratorInput::Hundred
                                                    : CalibratorInput::Off);
        break;
      case ScriptOp::Close:
        ++ScriptNext;
        Halt(0);
    }
  }
}

void RestoreTerminal() {
  if (!TerminalRaw) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &SavedTerminal);
  TerminalRaw = false;
}

void CheckTerminal() {
  if (TerminalChecked) return;
  TerminalChecked = true;
  TerminalUsable = ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp() &&
                   tcgetattr(STDIN_FILENO, &SavedTerminal) == 0;
}

// Keys typed at the terminal, read while there is no window.
void PollTerminal() {
  CheckTerminal();
  if (!TerminalUsable) return;
  if (WindowShown()) {
    RestoreTerminal();
    return;
  }
  if (!TerminalRaw) {
    termios raw = SavedTerminal;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // signals stay on: Ctrl-C ends
    raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | IXON));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
      TerminalUsable = false;
      return;
    }
    TerminalRaw = true;
    AddHaltAction(RestoreTerminal);
  }
  std::vector<KeyStroke> strokes;
  char bytes[64];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (n <= 0) break;
    LastByteMs = NowMs();
    DecodeTerminalBytes(Decoder, std::string(bytes, static_cast<size_t>(n)), strokes);
  }
  if (!Decoder.Pending.empty() && NowMs() - LastByteMs >= kLoneEscMs) {
    FlushTerminalEscape(Decoder, strokes);
  }
  for (const KeyStroke& s : strokes) PushKey(s);
}

void Look() {
  PollSignals();
  PumpEvents();
  PollTerminal();
  if (Count == 0 && PendingScan < 0) StepScript();
}

bool ScriptExhausted() { return ScriptNext >= Script.size(); }

// A batch run whose script has ended, with no window and no terminal, would wait for a
// key for ever in a blocking read: it ends there as the window's close button would. A
// key test only answers "no key": a replay then plays its file to the end, and a live
// run goes on until a signal ends it.
void EndWithoutKeys() {
  std::fprintf(stderr, "no key source left (key script ended, no window, no terminal): "
                       "closing\n");
  Halt(0);
}

bool NoSourceLeft() { return ScriptExhausted() && !WindowShown() && !TerminalUsable; }

}  // namespace

bool PushKey(KeyStroke stroke) {
  if (Count == kKeyBufferSize) return false;  // the BIOS drops a stroke into a full buffer
  Buffer[(Head + Count) % kKeyBufferSize] = stroke;
  ++Count;
  return true;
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
    if (NoSourceLeft()) EndWithoutKeys();
    if (CurrentClockMode() == ClockMode::Fast && ScriptExhausted()) {
      // Only a person can answer now; virtual time need not race meanwhile.
      ::usleep(10000);
    }
    WaitForInterrupt();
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
  static const char kQ[] = "qwertyuiop";   // 0x10..
  static const char kA[] = "asdfghjkl";    // 0x1E..
  static const char kZ[] = "zxcvbnm";      // 0x2C..
  const uint8_t lower = static_cast<uint8_t>(std::tolower(ch));
  if (lower >= 'a' && lower <= 'z') {
    if (const char* p = std::strchr(kQ, lower)) return {static_cast<uint8_t>(0x10 + (p - kQ)), ch};
    if (const char* p = std::strchr(kA, lower)) return {static_cast<uint8_t>(0x1E + (p - kA)), ch};
    if (const char* p = std::strchr(kZ, lower)) return {static_cast<uint8_t>(0x2C + (p - kZ)), ch};
  }
  switch (ch) {
    case ')': return {0x0B, ch};
    case '-': case '_': return {0x0C, ch};
    case '=': case '+': return {0x0D, ch};
    case 8: return {0x0E, ch};
    case 9: return {0x0F, ch};
    case '[': case '{': return {0x1A, ch};
    case ']': case '}': return {0x1B, ch};
    case 13: return {kScanEnter, ch};
    case ';': case ':': return {0x27, ch};
    case '\'': case '"': return {0x28, ch};
    case '`': case '~': return {0x29, ch};
    case '\\': case '|': return {0x2B, ch};
    case ',': case '<': return {0x33, ch};
    case '.': case '>': return {0x34, ch};
    case '/': case '?': return {0x35, ch};
    case ' ': return {0x39, ch};
    case 27: return {kScanEsc, ch};
    default: return {0, ch};
  }
}

bool ParseKeyScript(const std::string& text, std::vector<ScriptStep>& steps,
                    std::string& error) {
  static constexpr const char* kSeparators = " ,\t\n\r";
  steps.clear();
  for (size_t i = text.find_first_not_of(kSeparators); i != std::string::npos;) {
    const size_t end = text.find_first_of(kSeparators, i);
    const std::string word = text.substr(i, end - i);
    ScriptStep step;
    if (!ParseStep(word, step)) {
      error = word;
      steps.clear();
      return false;
    }
    steps.push_back(step);
    i = text.find_first_not_of(kSeparators, end);
  }
  return true;
}

void SetKeyScript(const std::vector<ScriptStep>& steps) {
  ScriptLoaded = true;
  Script = steps;
  ScriptNext = 0;
}

size_t ScriptStepsLeft() {
  LoadScript();
  return Script.size() - ScriptNext;
}

int TerminalKeyFd() { return TerminalRaw ? STDIN_FILENO : -1; }

void ResetKeyboard() {
  Head = Count = 0;
  PendingScan = -1;
  ScriptLoaded = false;
  Script.clear();
  ScriptNext = 0;
  RestoreTerminal();
  TerminalChecked = false;
  TerminalUsable = false;
  Decoder = TerminalDecoder{};
}

// --- The terminal decoder --------------------------------------------------------------

namespace {

constexpr uint8_t kScanUp = 0x48, kScanDown = 0x50, kScanLeft = 0x4B, kScanRight = 0x4D,
                  kScanHome = 0x47, kScanEnd = 0x4F, kScanPgUp = 0x49, kScanPgDn = 0x51,
                  kScanIns = 0x52, kScanDel = 0x53;

KeyStroke Extended(uint8_t scan) { return KeyStroke{scan, 0}; }
KeyStroke FKey(int n) { return Extended(static_cast<uint8_t>(kScanF1 + n - 1)); }

// A plain byte (not Esc) as a stroke; false for bytes no key makes.
bool PlainByte(uint8_t b, KeyStroke& stroke) {
  if (b == '\r' || b == '\n') {
    stroke = {kScanEnter, 13};
  } else if (b == 0x7F || b == 0x08) {
    stroke = {0x0E, 8};
  } else if (b == '\t') {
    stroke = {0x0F, 9};
  } else if (b >= 1 && b <= 26) {
    stroke = {StrokeOfChar(static_cast<uint8_t>('a' + b - 1)).Scan, b};  // Ctrl and a letter
  } else if (b >= 0x20 && b <= 0x7E) {
    stroke = StrokeOfChar(b);
  } else {
    return false;
  }
  return true;
}

// Alt and a key, sent by terminals as Esc and the key.
bool AltOf(uint8_t b, KeyStroke& stroke) {
  const uint8_t lower = static_cast<uint8_t>(std::tolower(b));
  if (lower >= 'a' && lower <= 'z') {
    stroke = Extended(StrokeOfChar(lower).Scan);
    return true;
  }
  if (b >= '1' && b <= '9') {
    stroke = Extended(static_cast<uint8_t>(0x78 + b - '1'));
    return true;
  }
  if (b == '0') stroke = Extended(0x81);
  else if (b == '-') stroke = Extended(0x82);
  else if (b == '=') stroke = Extended(0x83);
  else return false;
  return true;
}

// The final letters both "Esc [" and "Esc O" give the cursor keys, Home, End and F1..F4.
bool CursorOrF1ToF4Key(char final, KeyStroke& stroke) {
  switch (final) {
    case 'A': stroke = Extended(kScanUp); return true;
    case 'B': stroke = Extended(kScanDown); return true;
    case 'C': stroke = Extended(kScanRight); return true;
    case 'D': stroke = Extended(kScanLeft); return true;
    case 'H': stroke = Extended(kScanHome); return true;
    case 'F': stroke = Extended(kScanEnd); return true;
    case 'P': stroke = FKey(1); return true;
    case 'Q': stroke = FKey(2); return true;
    case 'R': stroke = FKey(3); return true;
    case 'S': stroke = FKey(4); return true;
    default: return false;
  }
}

// The key of "Esc [ params final"; false for sequences without a key of the PC.
bool CsiKey(const std::string& params, char final, KeyStroke& stroke) {
  // xterm sends F1..F4 with modifiers as Esc [ 1 ; m P..S.
  if (final != '~') return CursorOrF1ToF4Key(final, stroke);
  const std::string first = params.substr(0, params.find(';'));
  static const struct {
    const char* Code;
    KeyStroke Key;
  } kTilde[] = {
      {"1", Extended(kScanHome)},  {"2", Extended(kScanIns)}, {"3", Extended(kScanDel)},
      {"4", Extended(kScanEnd)},   {"5", Extended(kScanPgUp)}, {"6", Extended(kScanPgDn)},
      {"7", Extended(kScanHome)},  {"8", Extended(kScanEnd)}, {"11", FKey(1)},
      {"12", FKey(2)},             {"13", FKey(3)},           {"14", FKey(4)},
      {"15", FKey(5)},             {"17", FKey(6)},           {"18", FKey(7)},
      {"19", FKey(8)},             {"20", FKey(9)},           {"21", FKey(10)},
  };
  for (const auto& t : kTilde) {
    if (first == t.Code) {
      stroke = t.Key;
      return true;
    }
  }
  return false;
}

// The key of "Esc O final" (VT100 application mode, keypad included).
bool Ss3Key(char final, KeyStroke& stroke) {
  switch (final) {
    case 'k': stroke = {kScanKeypadPlus, '+'}; return true;
    case 'm': stroke = {kScanKeypadMinus, '-'}; return true;
    case 'j': stroke = {0x37, '*'}; return true;
    case 'o': stroke = {0x35, '/'}; return true;
    case 'M': stroke = {kScanEnter, 13}; return true;
    default: return CursorOrF1ToF4Key(final, stroke);
  }
}

}  // namespace

void DecodeTerminalBytes(TerminalDecoder& decoder, const std::string& bytes,
                         std::vector<KeyStroke>& out) {
  std::string& p = decoder.Pending;
  p += bytes;
  size_t i = 0;
  while (i < p.size()) {
    const uint8_t b = static_cast<uint8_t>(p[i]);
    KeyStroke stroke;
    if (b != 27) {
      if (PlainByte(b, stroke)) out.push_back(stroke);
      ++i;  // bytes above 0x7E (other character sets) make no key of the PC
      continue;
    }
    if (i + 1 >= p.size()) break;  // a lone Esc so far: wait for more or for the pause
    const uint8_t next = static_cast<uint8_t>(p[i + 1]);
    if (next == '[') {
      if (i + 2 >= p.size()) break;
      if (p[i + 2] == '[') {  // the Linux console's F1..F5: Esc [ [ A..E
        if (i + 3 >= p.size()) break;
        const char f = p[i + 3];
        if (f >= 'A' && f <= 'E') out.push_back(FKey(f - 'A' + 1));
        i += 4;
        continue;
      }
      size_t j = i + 2;
      while (j < p.size() && static_cast<uint8_t>(p[j]) >= 0x20 &&
             static_cast<uint8_t>(p[j]) <= 0x3F) {
        ++j;
      }
      if (j >= p.size()) break;  // the sequence goes on in the next bytes
      const uint8_t final = static_cast<uint8_t>(p[j]);
      if (final >= 0x40 && final <= 0x7E &&
          CsiKey(p.substr(i + 2, j - i - 2), static_cast<char>(final), stroke)) {
        out.push_back(stroke);
      }
      i = j + 1;
      continue;
    }
    if (next == 'O') {
      if (i + 2 >= p.size()) break;
      if (Ss3Key(p[i + 2], stroke)) out.push_back(stroke);
      i += 3;
      continue;
    }
    if (next == 27) {  // Esc Esc: the first was a key of its own
      out.push_back({kScanEsc, 27});
      ++i;
      continue;
    }
    if (AltOf(next, stroke)) out.push_back(stroke);
    i += 2;
  }
  p.erase(0, i);
}

void FlushTerminalEscape(TerminalDecoder& decoder, std::vector<KeyStroke>& out) {
  if (decoder.Pending.empty()) return;
  // Whatever began with Esc and did not go on was the Esc key, and then plain bytes.
  const std::string rest = decoder.Pending.substr(1);
  decoder.Pending.clear();
  out.push_back({kScanEsc, 27});
  for (char c : rest) {
    KeyStroke stroke;
    if (PlainByte(static_cast<uint8_t>(c), stroke)) out.push_back(stroke);
  }
}

}  // namespace platform
