// The key script parser and the terminal decoder over any text.
#include "keyscript/key_script.h"
#include "platform/terminal.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const support::Result<std::vector<keyscript::ScriptStep>> steps = keyscript::ParseKeyScript(text);
  if (steps) {
    fuzz::Check(steps.Value().size() <= size, "a step takes at least one character");
  } else {
    fuzz::Check(steps.Why().size() > 2 + std::string(" is not a key script step").size(),
                "a refused script names its word");
  }
  // The same bytes as a terminal sends them, in two reads split where the first byte says.
  platform::TerminalDecoder decoder;
  std::vector<chips::KeyStroke> strokes;
  const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  platform::DecodeTerminalBytes(decoder, text.substr(0, cut), strokes);
  platform::DecodeTerminalBytes(decoder, text.substr(cut), strokes);
  platform::FlushTerminalEscape(decoder, strokes);
  fuzz::Check(decoder.Pending.empty(), "nothing is left pending after the pause");
  fuzz::Check(strokes.size() <= size, "a stroke takes at least one byte");
  return 0;
}
