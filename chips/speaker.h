// The PC speaker, driven by timer channel 2 (ports 0x42, 0x43) and gated by port 0x61.
//
//   Sound      divisor = 1193180 div hz; 18 Hz or less (divisor above 65535) leaves the
//              tone as it is
//   NoSound    silence
//   SpeakerHz  the tone sounding now, 0 when silent (the timer's input frequency over
//              channel 2's divisor, as the speaker makes it)
//   SetToneOutput   where the tone goes, registered by the window host (its audio)
//   SynthesizeTone  the tone as audio samples, for that output
//
// In a window the tone is a band-limited square wave through the host's audio;
// headless or with TONO_SOUND=off it is silent. Every program end silences it.
#pragma once

#include <cstdint>

namespace chips {

void Sound(uint16_t hz);
void NoSound();
double SpeakerHz();
uint32_t SpeakerDivisor();  // channel 2's divisor, 0 before it was first loaded

// The tone's way out: told the tone (hz, 0 for silence) whenever it changes, unless
// TONO_SOUND=off keeps it from sounding (silence is always told). None set: the speaker
// is silent.
using ToneOutput = void (*)(double hz);
void SetToneOutput(ToneOutput output);

// `samples` of the tone at `hz` for an audio rate, from `phase` (cycles) on.
void SynthesizeTone(double hz, int rate, double& phase, float* out, int samples);

}  // namespace chips
