// Beats of a saved recording and their ensemble average.
//
//   ReadBeatMarks    the marks of BeatOnsets, up to the first 0, checked
//   FindUpstroke     the steepest rise in a stretch and the foot of the pulse before it
//   FilterDelay      how many samples the derived waveform lags the measured one
//   AverageBeats     feet, beat selection and the averaged pulse of both waveforms
//
// Sample positions are 1-based like Samples (position 1 is the oldest sample) and may
// be fractional: a beat's foot lies between samples. The signals given here are A/D
// counts turned so that a rise in pressure is a rise in the signal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "records/records.h"

namespace analysis {

inline constexpr long double kSamplesPerSecond = 128.0L;
inline constexpr long double kMsPerSample = 7.8125L;

// Beats much longer or shorter than the median are left out beyond this fraction.
inline constexpr long double kLengthTolerance = 0.2L;
// At least this many beats must go into each average.
inline constexpr int kMinimumBeats = 3;

// The marks of `onsets` up to its first 0. Returns false, with the reason, when a mark
// lies outside the 1024 samples or does not follow the one before it.
bool ReadBeatMarks(std::span<const int16_t> onsets, std::vector<int>& marks, std::string& reason);

struct Upstroke {
  bool Found = false;
  int Steepest = 0;       // sample of the largest rate of rise
  long double Slope = 0;  // that rate, counts a sample
  long double Foot = 0;   // where the tangent there meets the minimum before it
};

// The upstroke within samples from..to-1 of `x` (x[0] is sample 1). None is found when
// the stretch is too short or its steepest rise lies at its end (the rise goes on
// beyond it).
Upstroke FindUpstroke(std::span<const long double> x, std::span<const long double> slope,
                      std::span<const long double> smooth, int from, int to);

// The lag of a transfer filter, in whole samples: the centre of its coefficients'
// weight over the samples they take (element j of the set weighs the sample 32 - j ticks
// old, element 33 the newest). A set whose weights do not sum to a usable total lags
// like the identity set, 15 samples.
int FilterDelay(const TransferFilter& filter);

enum class BeatFate {
  Accepted,
  NoFoot,      // no upstroke found at one of its ends
  TooShort,    // much shorter than the median beat
  TooLong,     // much longer than the median beat
  Shape,       // unlike the others in shape
};

const char* BeatFateText(BeatFate fate);

struct Beat {
  int Mark = 0;               // its mark in BeatOnsets
  int NextMark = 0;           // the next mark
  long double Foot = 0;       // foot of the measured pulse (position)
  long double Length = 0;     // foot to the next foot, samples
  long double Deviation = 0;  // RMS shape difference from the others, of the pulse height
  BeatFate Fate = BeatFate::NoFoot;
  bool Averaged1 = false;     // went into the measured average
  bool Averaged2 = false;     // went into the derived average
  long double Start1 = 0;     // position of point 1 of the measured average in this beat
  long double Start2 = 0;     // the same for the derived average
};

struct Ensemble {
  std::vector<Beat> Beats;
  int Accepted = 0;                  // beats whose length counts for the heart rate
  long double MeanLength = 0;        // mean accepted beat length, samples
  int PulseLength = 0;               // points of each average (<= 256)
  int OnsetIndex = 1;                // the foot, as an index of both averages
  std::vector<long double> Pulse1;   // measured average, counts
  std::vector<long double> Pulse2;   // derived average, counts
  // The measured beats as they went into the average, point by point (for the quality).
  std::vector<std::vector<long double>> Aligned1;
  std::string Refusal;               // why no average could be made; empty when made
};

// Feet, selection and the averages. `measured` and `derived` are the 1024 samples of
// both waveforms (turned as above); `marks` separate the beats; the derived waveform's
// feet are sought `delay` samples after the measured ones. With `fromMark` (the Visit has
// a trigger channel) each average starts the mean foot delay before the foot, so that
// point 1 is the trigger mark and OnsetIndex the foot; otherwise point 1 is the foot.
Ensemble AverageBeats(std::span<const long double> measured, std::span<const long double> derived,
                      const std::vector<int>& marks, int delay, bool fromMark);

}  // namespace analysis
