// The speaker: Sound and NoSound program timer channel 2 and the gate at port 0x61 as
// the PC's own routines do; the tone heard follows the channel and the gate.
#include "chips/speaker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "chips/interrupts.h"
#include "chips/ports.h"
#include "chips/private/motherboard.h"
#include "runtime/runtime.h"
#include "runtime/settings.h"

namespace chips {

namespace {

// The divisor is formed from this figure, as the PC's Sound routine always formed it.
constexpr uint32_t kSoundInputHz = 1193180;

bool HaltActionAdded = false;

// Port 0x61: bit 0 the gate of timer channel 2, bit 1 speaker data on.
uint8_t Port61 = 0;

uint8_t SpeakerGateIn(uint16_t) {
  std::lock_guard<MachineMutex> g(MachineLock);
  return Port61;
}

void SpeakerGateOut(uint16_t, uint8_t value) {
  {
    std::lock_guard<MachineMutex> g(MachineLock);
    Port61 = value;
  }
  SpeakerStateChanged();
}

// TONO_SOUND, read when the speaker comes up with the motherboard.
bool SoundWanted = true;

ToneOutput Output = nullptr;

void SilenceAtHalt() {
  NoSound();
}

}  // namespace

void Sound(uint16_t hz) {
  // 0 Hz would divide by zero; like every request of 18 Hz or less (a divisor above
  // 65535) it leaves the tone as it is.
  if (hz == 0) return;
  const uint32_t divisor = kSoundInputHz / hz;
  if (divisor > 65535) return;
  if (!HaltActionAdded) {
    HaltActionAdded = true;
    runtime::AddHaltAction(SilenceAtHalt);
  }
  PortOut(0x43, 0xB6);  // channel 2, low then high byte, square wave
  PortOut(0x42, static_cast<uint8_t>(divisor & 0xFF));
  PortOut(0x42, static_cast<uint8_t>(divisor >> 8));
  PortOut(0x61, static_cast<uint8_t>(PortIn(0x61) | 0x03));
}

void NoSound() {
  PortOut(0x61, static_cast<uint8_t>(PortIn(0x61) & ~0x03));
}

void ClaimSpeakerGatePort() {
  SoundWanted = runtime::SettingChoice("TONO_SOUND", {"on", "off"}, 0) == 0;
  ClaimPorts(0x61, 0x61, SpeakerGateIn, SpeakerGateOut);
}

void ResetSpeakerGate() {
  Port61 = 0;
}

double SpeakerHz() {
  uint32_t divisor = 0;
  bool open = false;
  {
    std::lock_guard<MachineMutex> g(MachineLock);
    divisor = Channel2Divisor();
    open = (Port61 & 3) == 3;
  }
  if (!open || divisor == 0) return 0.0;
  return static_cast<double>(kTimerInputHz) / divisor;
}

uint32_t SpeakerDivisor() {
  std::lock_guard<MachineMutex> g(MachineLock);
  return Channel2Divisor();
}

// A square wave made of its odd harmonics below both the audible limit and the audio
// rate's Nyquist frequency, so that nothing folds back into the audible range; a tone
// above the audible range is silence.
void SynthesizeTone(double hz, int rate, double& phase, float* out, int samples) {
  constexpr double kHighestHarmonicHz = 16000.0;
  constexpr double kAudibleLimitHz = 20000.0;
  constexpr double kLevel = 0.12;
  const double ceiling = std::min(kHighestHarmonicHz, 0.45 * rate);
  if (hz <= 0.0 || hz >= kAudibleLimitHz || hz > ceiling) {
    std::fill(out, out + samples, 0.0f);
    phase = 0.0;
    return;
  }
  const int harmonics = std::min(400, static_cast<int>((ceiling / hz + 1.0) / 2.0));
  const double step = hz / rate;
  for (int i = 0; i < samples; ++i) {
    const double theta = 2.0 * M_PI * phase;
    // sin(k t) for odd k by sin((k + 2) t) = 2 cos(2 t) sin(k t) - sin((k - 2) t).
    const double s1 = std::sin(theta);
    const double c2 = 2.0 * std::cos(2.0 * theta);
    double previous = -s1, current = s1, sum = 0.0;
    for (int h = 0; h < harmonics; ++h) {
      sum += current / (2 * h + 1);
      const double next = c2 * current - previous;
      previous = current;
      current = next;
    }
    out[i] = static_cast<float>(kLevel * 4.0 / M_PI * sum);
    phase += step;
    if (phase >= 1.0) phase -= 1.0;
  }
}

void SetToneOutput(ToneOutput output) {
  Output = output;
}

void SpeakerStateChanged() {
  const double hz = SpeakerHz();
  if (hz > 0.0 && !SoundWanted) return;  // silent: nothing to open
  if (Output != nullptr) Output(hz);
}

}  // namespace chips
