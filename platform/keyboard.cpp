// The keyboard: the BIOS buffer of 16 strokes that the key sources push into, and the
// BIOS services that read it. Each look at the keyboard (KeyPressed, ReadKey) first lets
// the host speak (platform/host.h): the window's events, the terminal's bytes and, while
// the buffer is empty, the key script.
#include "platform/keyboard.h"

#include <array>
#include <cctype>
#include <cstring>

#include "platform/host.h"

namespace platform {

namespace {

// The buffer: strokes in arrival order. A stroke whose character is 0 is an extended
// key: ReadKey gives the 0 first and keeps the scan code for the next read.
std::array<KeyStroke, kKeyBufferSize> Buffer;
// The waiting strokes are the Count slots from Head on, wrapping at the end of the array; slots
// outside that run hold stale data.
size_t Head = 0;
size_t Count = 0;
// -1 when no second half is owed. An int, because every byte value, 0 included, can be a scan code
// still to be read.
int PendingScan = -1;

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

// Writes `value` only on success. Checking the limit after each digit keeps v within 32 bits
// before the next multiplication, so a long run of digits is refused and cannot wrap the 64-bit
// sum.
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

// Expects a word that is not empty. The order of the tests matters: a single character is taken as
// itself first, so "@" and "f" alone are keys, not a wait or a function key. After false, `step`
// may be half filled and must be dropped.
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
    // Cut from `word`, not `lower`, so the file name keeps its case.
    step.File = word.substr(5);
    return !step.File.empty();
  }
  if (lower.rfind("chr:", 0) == 0) {
    uint32_t code = 0;
    const std::string hex = word.substr(4);
    if (hex.size() != 2 || !ParseNumber(hex, 16, 0xFF, code)) return false;
    step.Op = ScriptOp::Key;
    // Scan 0 goes with the given character. chr:00 therefore reads as an extended key: 0, then
    // scan code 0.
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
  // Every longer word that begins with f is settled here, so a new key name with that letter must
  // be tested earlier. F10 gives 0x3B + 9 = 0x44; f0 and f11 are refused.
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
    // The same character as a plain "+", told apart only by the scan code: 0x4E here, 0x0D from
    // StrokeOfChar.
    step.Key = KeyStroke{kScanKeypadPlus, '+'};
  } else if (lower == "kp-") {
    step.Key = KeyStroke{kScanKeypadMinus, '-'};
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool PushKey(KeyStroke stroke) {
  if (Count == kKeyBufferSize) return false;  // the BIOS drops a stroke into a full buffer
  // With Head 14 and Count 5 the stroke lands in slot 19 % 16 = 3.
  Buffer[(Head + Count) % kKeyBufferSize] = stroke;
  ++Count;
  return true;
}

// Counting the owed scan code keeps the key script from moving on between the two halves of an
// extended key.
bool KeyBufferEmpty() { return Count == 0 && PendingScan < 0; }

bool KeyPressed() {
  if (PendingScan >= 0) return true;
  LookAtKeyboard();
  return Count > 0;
}

char ReadKey() {
  if (PendingScan >= 0) {
    const char scan = static_cast<char>(PendingScan);
    PendingScan = -1;
    return scan;
  }
  // AwaitKey also returns after a timer interrupt, without a key, so the buffer is looked at again
  // each time.
  for (;;) {
    LookAtKeyboard();
    KeyStroke stroke;
    if (TakeStroke(stroke)) {
      if (stroke.Char == 0) PendingScan = stroke.Scan;
      return static_cast<char>(stroke.Char);
    }
    AwaitKey();
  }
}

KeyStroke StrokeOfChar(uint8_t ch) {
  // Must precede the strchr calls: strchr finds the terminating 0 as well, and would give
  // character 0 a scan code.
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
  // Both cases share a scan code while `ch` keeps its case: 'S' and 's' are at index 1 of kA, so
  // 0x1F.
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
    // A character without a known key still reads normally, since ReadKey tests only Char.
    default: return {0, ch};
  }
}

// One bad word refuses the whole script; empty text gives no steps and succeeds.
Result<std::vector<ScriptStep>> ParseKeyScript(const std::string& text) {
  static constexpr const char* kSeparators = " ,\t\n\r";
  std::vector<ScriptStep> steps;
  for (size_t i = text.find_first_not_of(kSeparators); i != std::string::npos;) {
    const size_t end = text.find_first_of(kSeparators, i);
    // For the last word `end` is npos; substr then stops at the end of the text, and the search
    // below returns npos, which ends the loop.
    const std::string word = text.substr(i, end - i);
    ScriptStep step;
    if (!ParseStep(word, step)) return Refused{"\"" + word + "\" is not a key script step"};
    steps.push_back(step);
    i = text.find_first_not_of(kSeparators, end);
  }
  return steps;
}

void ResetKeyboard() {
  Head = Count = 0;
  PendingScan = -1;
}

}  // namespace platform
