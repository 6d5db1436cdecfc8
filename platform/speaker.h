// The PC speaker, driven by timer channel 2 (ports 0x42, 0x43) and gated by port 0x61.
//
//   Sound      divisor = 1193180 div hz; 18 Hz or less (divisor above 65535) leaves the
//              tone as it is
//   NoSound    silence
//   SpeakerHz  the tone sounding now, 0 when silent (the timer's input frequency over
//              channel 2's divisor, as the speaker makes it)
//
// In a window the tone is a band-limited square wave through the host's audio;
// headless or with TONO_SOUND=off it is silent. Every program end silences it.
#pragma once

#include <cstdint>

namespace platform {

void Sound(uint16_t hz);
void NoSound();
double SpeakerHz();
uint32_t SpeakerDivisor();  // channel 2's divisor, 0 before it was first loaded

}  // namespace platform
