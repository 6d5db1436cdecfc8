// The beat marks of a saved recording.
//
//   DetectBeats   finds the beats in 1024 samples (oldest first) and writes their
//                 positions, then a predicted next beat or 0, then zeros, into
//                 Visit.BeatOnsets
//   kMaxBeatMarks the most marks one recording keeps (the last slot is the prediction)
#pragma once

#include <cstdint>
#include <span>

#include "records/records.h"

namespace acquisition {

inline constexpr int kBeatSamples = kSamplesPerBlock;     // 1024
inline constexpr int kMaxBeatMarks = kBeatOnsetSlots - 1;  // 127

// `samples` holds at least 1024 values; only the first 1024 are used.
void DetectBeats(std::span<const int16_t> samples);

}  // namespace acquisition
