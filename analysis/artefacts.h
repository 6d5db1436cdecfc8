// What in a recording is no pulse: the stretch as a whole, and the beats one by one.
//
//   Cause          why a stretch holds no pulse to analyse, one word each for tables
//   ScreenStretch  a flat line, a square wave, pressure held at one level, ringing or
//                  noise, from the samples alone; the samples held at one level
//   RingingSwings  the longest train of quick swings in a stretch or a beat
//
// The rules follow the published quality indices of arterial pressure waveforms (the
// rule-based signal abnormality index of Sun et al. 2005, beat-template matching after
// Li & Clifford 2012 and Orphanidou 2015); the limits and why each is as it is are in
// the README. Signals are A/D counts turned so that a rise in pressure is a rise in the
// signal, 128 samples a second; arrays are 0-based.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "support/result.h"

namespace analysis {

// Why a stretch is refused, as the Kind of the refusal. Its word (CauseWord) is what
// tables print in their status column.
enum class Cause : int {
  None = 0,
  Flat,         // no pulse: a line, at whatever level, or nothing above the noise
  SquareWave,   // a calibration or test square wave
  Saturation,   // pressure held at one level: a flush, the converter's end of range
  Ringing,      // an underdamped line: each beat rings in several upstrokes
  Noise,        // the pulse lost in noise
  OutOfRange,   // pressures or rates no circulation has
  Step,         // the level steps between beats: the transducer moved
  TooFewBeats,  // too few good beats for an average
};

const char* CauseWord(Cause cause);

// The limits, in the units named.
inline constexpr double kFlatMmhg = 5.0;                // a swing below this is no pulse
inline constexpr double kFlatNoise = 3.0;               // nor one below this many noise RMS
inline constexpr double kNoiseShare = 0.08;             // noise RMS above this share of the swing
inline constexpr double kSquareLevels = 0.6;            // share of samples at two levels,
inline constexpr double kSquareBand = 0.05;             // each level this share of the swing
inline constexpr double kSquareLevel = 0.2;             // and at least this share at each
inline constexpr double kSquareFall = 0.5;              // falls at least this steep as rises
inline constexpr int kSquareEdges = 3;                  // and goes up and down this often
inline constexpr double kHeldSeconds = 0.5;             // a level held this long is no pulse
inline constexpr double kHeldShare = 0.25;              // of the stretch, refused beyond it
inline constexpr int kClippedSamples = 4;               // the end of the range this long...
inline constexpr int kClippedRuns = 3;                  // ...this many times is clipped
inline constexpr double kClippedSteep = 0.04;           // run into or out of at this share
inline constexpr double kClippedEdge = 0.01;            // of the swing a sample, both this
inline constexpr double kProminentShare = 0.05;         // a swing that counts, of the pulse
inline constexpr double kProminentNoise = 4.0;          // and of the noise RMS
inline constexpr int kRingingSwings = 4;                // swings in a train, at least,
inline constexpr int kRingingGap = 30;                  // each this many samples from the last

struct Screening {
  Cause Found = Cause::None;  // None when the stretch may hold a pulse
  std::string Reason;         // why, for people, when Found is not None
  std::vector<bool> Held;     // samples of a stretch held at one level (or clipped)
  std::vector<bool> Square;   // samples of a part that is a square wave
  std::vector<bool> Ringing;  // samples of a part that rings
  double Noise = 0;           // the noise RMS, counts, from the second differences
  double Swing = 0;           // 2nd to 98th percentile of the samples, counts
  int Period = 0;             // the beat period by autocorrelation, samples; 0 unknown
};

// `raw` the stretch in counts, `x` the same with its samples that cannot be pressure
// bridged (a spike is no swing of the line), `countsPerMmhg` its scale where a
// calibration gives one (0 when the scale is not yet known: the cuff sets it from the
// pulse itself). The square wave is sought on `raw` (its edges look like spikes), the
// rest on `x`.
Screening ScreenStretch(std::span<const double> raw, std::span<const double> x,
                        double countsPerMmhg);

// The longest train of swings of `x` over [from, to): local maxima that stand out by
// kProminentShare of `height` and kProminentNoise times `noise` above the higher of the
// two lows that separate them from higher points on either side, each within kRingingGap
// samples of the one before. A pulse's waves (the systolic peaks, the dicrotic wave) make
// a train of three at most; a ringing line one as long as its ringing lasts.
int RingingSwings(std::span<const double> x, int from, int to, double height, double noise);

// The signal the swings are counted on: smoothed over seven samples (55 ms), which keeps a
// line's ringing (up to some 12 Hz) and takes most of the noise.
std::vector<double> RingingLevel(std::span<const double> x);

}  // namespace analysis
