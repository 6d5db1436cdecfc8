// The beats of a saved recording, found on the pressure waveform itself.
//
//   ReadBeatMarks     the marks of BeatOnsets, checked
//   FindBadSamples    samples that cannot be pressure: spikes, steps to 0, a huge value
//   Repaired          the signal with its bad samples bridged by straight lines
//   FindFeet          every upstroke and its foot by the intersecting tangents
//
// Sample positions are 1-based like Samples (position 1 is the oldest sample) and may be
// fractional: a foot lies between samples. Signals are A/D counts turned so that a rise
// in pressure is a rise in the signal; arrays are 0-based (x[0] is sample 1).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/result.h"

namespace analysis {

// A saved mark on pressure alone lies within this many samples of its beat's foot (the
// beat marking sets it a little before the steepest rise).
inline constexpr int kMarkReach = 16;
// An ECG mark lies up to this many samples (312 ms) before its beat's foot: the QRS up to
// 200 ms and more before it, and the mark up to 8 samples before the QRS.
inline constexpr int kTriggerReach = 40;

// The marks of `onsets`, in order: the entries up to the first 0, except that a first
// entry of exactly 0 followed by a mark is itself a mark (a beat whose steepest rise lies
// at sample 7). Refused when a mark lies outside 0..1024 or does not follow the one
// before it.
support::Result<std::vector<int>> ReadBeatMarks(std::span<const int16_t> onsets);

// Which samples cannot be pressure: a sample far from the median of the five around it
// (a spike or a dropped reading), or far outside the range the signal keeps (a step to 0,
// a huge value). "Far" is measured against the signal's own beat-to-beat swing.
std::vector<bool> FindBadSamples(std::span<const double> x);

// `x` with every run of bad samples replaced by the straight line between the good
// samples either side (the nearest good one at an end).
std::vector<double> Repaired(std::span<const double> x, const std::vector<bool>& bad);

struct Upstroke {
  int Steepest = 0;       // sample of the largest rate of rise
  double Slope = 0;       // that rate, counts a sample
  double Foot = 0;        // where the tangent there meets the level of the minimum before it
  bool Hinted = false;    // taken on a saved mark's word: weaker than a clear upstroke
};

// Every upstroke of `x`: the peaks of its slope that rise at least 40 % as steeply as the
// typical beat's and lift the pulse at least 35 % as high, at least 0.19 s apart (the
// larger of two closer ones). A weaker one (at least 20 % as steep, 15 % as high) counts
// too when a saved mark says a beat lies there: a pressure mark up to 16 samples before
// its steepest point or 4 after, or, with `trigger`, an ECG mark up to kTriggerReach
// samples before its foot. The foot of each is the intersecting tangents': the tangent at
// the steepest rise taken down to the lowest pressure before it.
std::vector<Upstroke> FindFeet(std::span<const double> x, const std::vector<int>& marks,
                               bool trigger);

}  // namespace analysis
