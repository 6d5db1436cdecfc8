// The key script: its words parsed into steps, and the steps taken at the keyboard's looks.
#include "keyscript/key_script.h"

#include <cctype>
#include <cstdio>
#include <utility>

#include "chips/calibrator.h"
#include "chips/interrupts.h"
#include "graphics/graphics.h"
#include "runtime/runtime.h"
#include "runtime/settings.h"

namespace keyscript {

namespace {

bool Loaded = false;
std::vector<ScriptStep> Script;
// Index of the first step not yet taken. It grows only while below Script.size() and returns to 0
// when the script is replaced or dropped, so the subtraction in ScriptStepsLeft cannot wrap.
size_t Next = 0;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes digits only, with no sign, blank or prefix, and writes `value` only on success. The limit
// is tested after each digit, so a long run of digits is refused before the 64-bit total can
// overflow: with limit 10, "12" passes at 1 and fails at 12.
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
  // One character is that key itself, tested before the longer forms so that a lone "@" or "f" is
  // typed and not read as a wait or a function key. Case is kept here, as `word` is used and not
  // `lower`.
  if (word.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(word[0]);
    if (c < 0x21 || c > 0x7E) return false;
    step.Op = ScriptOp::Key;
    step.Key = chips::StrokeOfChar(c);
    return true;
  }
  if (word[0] == '@') {
    step.Op = ScriptOp::Wait;
    return ParseNumber(word.substr(1), 10, 0xFFFFFFFFu, step.Ticks);
  }
  if (lower.rfind("shot:", 0) == 0) {
    step.Op = ScriptOp::Shot;
    // Cut from `word`, not `lower`: the prefix matches in either case, but the file name keeps its
    // own.
    step.File = word.substr(5);
    return !step.File.empty();
  }
  if (lower.rfind("chr:", 0) == 0) {
    uint32_t code = 0;
    const std::string hex = word.substr(4);
    if (hex.size() != 2 || !ParseNumber(hex, 16, 0xFF, code)) return false;
    step.Op = ScriptOp::Key;
    // Scan code 0 with the given character code. This is also the way to type a separator: a comma
    // is chr:2C.
    step.Key = chips::KeyStroke{0, static_cast<uint8_t>(code)};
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
    // The scan codes of F1 to F10 are taken as consecutive: "f3" gives kScanF1 + 2. "f0" and "f11"
    // are refused above.
    step.Key = chips::KeyStroke{static_cast<uint8_t>(chips::kScanF1 + n - 1), 0};
    return true;
  }
  if (lower == "esc") {
    step.Key = chips::KeyStroke{chips::kScanEsc, 27};
  } else if (lower == "enter") {
    step.Key = chips::KeyStroke{chips::kScanEnter, 13};
  } else if (lower == "alts") {
    step.Key = chips::KeyStroke{chips::kScanS, 0};
  } else if (lower == "altd") {
    step.Key = chips::KeyStroke{chips::kScanD, 0};
  } else if (lower == "kp+") {
    step.Key = chips::KeyStroke{chips::kScanKeypadPlus, '+'};
  } else if (lower == "kp-") {
    step.Key = chips::KeyStroke{chips::kScanKeypadMinus, '-'};
  } else {
    return false;
  }
  return true;
}

void Load() {
  if (Loaded) return;
  // Set before the setting is read, so TONO_KEYS is parsed once until ResetKeyScript clears the
  // flag.
  Loaded = true;
  const std::string text = runtime::SettingText("TONO_KEYS");
  support::Result<std::vector<ScriptStep>> steps = ParseKeyScript(text);
  if (!steps) runtime::RefuseSetting("TONO_KEYS", "a key script", text, steps.Why());
  Script = std::move(steps.Value());
}

}  // namespace

support::Result<std::vector<ScriptStep>> ParseKeyScript(const std::string& text) {
  static constexpr const char* kSeparators = " ,\t\n\r";
  std::vector<ScriptStep> steps;
  for (size_t i = text.find_first_not_of(kSeparators); i != std::string::npos;) {
    const size_t end = text.find_first_of(kSeparators, i);
    // For the last word `end` may be npos; the count is then larger than the rest and substr stops
    // at the text's end. The search from npos below finds nothing, which ends the loop.
    const std::string word = text.substr(i, end - i);
    ScriptStep step;
    if (!ParseStep(word, step))
      return support::Refused{"\"" + word + "\" is not a key script step"};
    steps.push_back(step);
    i = text.find_first_not_of(kSeparators, end);
  }
  return steps;
}

void SetKeyScript(const std::vector<ScriptStep>& steps) {
  // Marks the script as loaded, so that a later look does not replace these steps with those of
  // TONO_KEYS.
  Loaded = true;
  Script = steps;
  Next = 0;
}

size_t ScriptStepsLeft() {
  Load();
  return Script.size() - Next;
}

void StepKeyScript() {
  Load();
  // Keys still waiting in the buffer hold back every kind of step, so a shot or a close written
  // after a key waits until the program has taken that key.
  while (Next < Script.size() && chips::KeyBufferEmpty()) {
    const ScriptStep& step = Script[Next];
    switch (step.Op) {
      case ScriptOp::Wait:
        // Next stays on the wait, so each later look tests it again. Once the tick has come, the
        // loop goes straight on to the following step.
        if (chips::SamplingTicks() < step.Ticks) return;
        ++Next;
        break;
      case ScriptOp::Key:
        ++Next;
        PushKey(step.Key);
        // One key per look: the return leaves the rest of the script for a later look that finds
        // the buffer empty.
        return;
      case ScriptOp::Shot: {
        ++Next;
        if (support::Result<> saved = graphics::SaveScreenshot(step.File); !saved) {
          // A failed shot is reported on stderr and the script goes on, since the step already
          // counts as taken.
          std::fprintf(stderr, "shot:%s: %s\n", step.File.c_str(), saved.Why().c_str());
        }
        break;
      }
      case ScriptOp::Calibrator:
        ++Next;
        chips::SetCalibratorInput(step.Calibrator == 0     ? chips::CalibratorInput::Zero
                                  : step.Calibrator == 100 ? chips::CalibratorInput::Hundred
                                                           : chips::CalibratorInput::Off);
        break;
      case ScriptOp::Close:
        ++Next;
        runtime::Halt(0);
    }
  }
}

bool KeyScriptEnded() {
  Load();
  return Next >= Script.size();
}

void ResetKeyScript() {
  Loaded = false;
  Script.clear();
  Next = 0;
}

}  // namespace keyscript
