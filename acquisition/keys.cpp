// The keys of the live display.
#include "acquisition/keys.h"

#include "acquisition/live.h"
#include "chips/keyboard.h"
#include "chips/speaker.h"
#include "graphics/graphics.h"
#include "screen/messages.h"

namespace acquisition {

// Folds key presses into one-byte codes and acts on those the live programs share. F2 and Esc only
// set the two flags; the caller's loop ends when it next tests QuitRequested.
bool QuitRequested = false;
bool DiagnoseRequested = false;

uint8_t ReadKeyCode() {
  if (!chips::KeyPressed()) return 0;
  const uint8_t c = static_cast<uint8_t>(chips::ReadKey());
  if (c != 0) return c;
  // An extended key: the scan code follows at once.
  if (!chips::KeyPressed()) return 0;
  // Bit 7 keeps scan codes apart from ASCII: F1, scan code 0x3B, becomes 0xBB, while a semicolon
  // stays 0x3B.
  return static_cast<uint8_t>(static_cast<uint8_t>(chips::ReadKey()) | 0x80);
}

void DropPendingKeys() {
  while (ReadKeyCode() != 0) {
  }
}

bool HandleLiveKey(uint8_t k) {
  switch (k) {
    case kKeyPlus:
      RaiseTriggerScale();
      return true;
    case kKeyMinus:
      LowerTriggerScale();
      return true;
    case kKeyF1:
      graphics::MoveTo(1, 1);
      screen::ShowMessage();
      graphics::MoveTo(TraceX, TraceY);
      return true;
    case kKeyF2:
      QuitRequested = true;
      DiagnoseRequested = true;
      return true;
    case kKeyAltD:
      SoundOn = !SoundOn;
      // A tone already sounding must be stopped here, since ProcessTick only starts tones.
      if (!SoundOn) chips::NoSound();
      return true;
    case kKeyEsc:
      QuitRequested = true;
      DiagnoseRequested = false;
      return true;
    default:
      return false;
  }
}

}  // namespace acquisition
