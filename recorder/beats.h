// The beat marks of a saved recording.
//
//   BeatMarks     what a Visit's BeatOnsets hold: the marks, then a predicted next beat
//                 or 0, then zeros
//   DetectBeats   finds the beats in 1024 samples (oldest first): their BeatMarks
//   kMaxBeatMarks the most marks one recording keeps (the last slot is the prediction)
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "records/records.h"

namespace recorder {

inline constexpr int kBeatSamples = records::kSamplesPerBlock;      // 1024
inline constexpr int kMaxBeatMarks = records::kBeatOnsetSlots - 1;  // 127

using BeatMarks = std::array<int16_t, records::kBeatOnsetSlots>;

// `samples` holds at least 1024 values; only the first 1024 are used.
BeatMarks DetectBeats(std::span<const int16_t> samples);

}  // namespace recorder
