// The speaker: Sound and NoSound program timer channel 2 and the gate at port 0x61 as
// the PC's own routines do; the tone heard follows the channel and the gate.
#include "platform/speaker.h"

#include <cstdlib>
#include <cstring>

#include "platform/devices.h"
#include "platform/graphics.h"
#include "platform/interrupts.h"
#include "platform/ports.h"
#include "platform/runtime.h"

namespace platform {

namespace {

// The divisor is formed from this figure, as the PC's Sound routine always formed it.
constexpr uint32_t kSoundInputHz = 1193180;

bool HaltActionAdded = false;

bool SoundWanted() {
  const char* text = std::getenv("TONO_SOUND");
  return text == nullptr || std::strcmp(text, "off") != 0;
}

void SilenceAtHalt() { NoSound(); }

}  // namespace

void Sound(uint16_t hz) {
  // 0 Hz would divide by zero; like every request of 18 Hz or less (a divisor above
  // 65535) it leaves the tone as it is.
  if (hz == 0) return;
  const uint32_t divisor = kSoundInputHz / hz;
  if (divisor > 65535) return;
  if (!HaltActionAdded) {
    HaltActionAdded = true;
    AddHaltAction(SilenceAtHalt);
  }
  PortOut(0x43, 0xB6);  // channel 2, low then high byte, square wave
  PortOut(0x42, static_cast<uint8_t>(divisor & 0xFF));
  PortOut(0x42, static_cast<uint8_t>(divisor >> 8));
  PortOut(0x61, static_cast<uint8_t>(PortIn(0x61) | 0x03));
}

void NoSound() { PortOut(0x61, static_cast<uint8_t>(PortIn(0x61) & ~0x03)); }

double SpeakerHz() {
  const uint32_t divisor = SpeakerChannelDivisor();
  if (!SpeakerGateOpen() || divisor == 0) return 0.0;
  return static_cast<double>(kTimerInputHz) / divisor;
}

uint32_t SpeakerDivisor() { return SpeakerChannelDivisor(); }

void SpeakerStateChanged() {
  const double hz = SpeakerHz();
  if (hz > 0.0 && (!WindowShown() || !SoundWanted())) return;  // silent: nothing to open
  if (hz > 0.0) OpenWindowAudio();
  SetWindowTone(hz);
}

}  // namespace platform
