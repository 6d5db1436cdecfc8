// Beats of a saved recording and their ensemble average.
//
//   FilterDelay      how many samples the derived waveform lags the measured one
//   AverageBeats     bad samples, beats, their selection and the averaged pulse of both
//                    waveforms
//
// Sample positions are 1-based like Samples (position 1 is the oldest sample) and may
// be fractional: a beat's foot lies between samples. The signals given here are A/D
// counts turned so that a rise in pressure is a rise in the signal.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analysis/artefacts.h"
#include "analysis/beats.h"
#include "records/records.h"
#include "support/result.h"
#include "support/sampling.h"

namespace analysis {

inline constexpr double kSamplesPerSecond = 128.0;

// Beats much longer or shorter than the median are left out beyond this fraction.
inline constexpr double kLengthTolerance = 0.2;
// At least this many beats must go into each average.
inline constexpr int kMinimumBeats = 3;
// Readings of drawn beats a landmark is sought on, besides the average of all.
inline constexpr int kReplicates = 24;
// A beat's pressures, mmHg, where the calibration is known. The rules are those of Sun
// et al. 2005, the limits wider: theirs mark what is abnormal, ours what no living
// circulation shows, so that the patient in shock (40/26 mmHg, a mean of 30) is read and
// not refused. A beat above the systolic limit, below the diastolic one or with its mean
// outside the mean's range is no beat of a circulation (the drop after a flush, a line
// open to the air); one whose pulse pressure is below the least (theirs 20 mmHg; ours the
// least swing that is a pulse at all, since a patient in shock has beats of 10 mmHg and
// leaving those out would raise the average's), or whose diastolic pressure strays this
// far from the median beat's, is a beat all the same but not a good one.
inline constexpr double kHighestSystolic = 300.0, kLowestDiastolic = 10.0;
inline constexpr double kLowestMean = 15.0, kHighestMean = 220.0;
inline constexpr double kLeastPulsePressure = kFlatMmhg, kPressureStray = 20.0;
// The typical beat of a heart: 20 to 200 a minute.
inline constexpr double kShortestBeat = 0.3, kLongestBeat = 3.0;  // s
// Without a calibration, a step of the diastolic level between beats beyond this share of
// the stretch's swing is no change of the patient's (with one, kPressureStray mmHg).
inline constexpr double kStepShare = 0.5;
// Time no beat covers, beyond this many typical beats, is time without a pulse.
inline constexpr double kBareBeats = 2.5;
// A QRS mark this soon after the one before is no heart beat (ECG noise).
inline constexpr int kShortestQrsInterval = 32;  // samples, 0.25 s

// The lag of a transfer filter, in whole samples: the centre of its coefficients'
// weight over the samples they take (element j of the set weighs the sample 32 - j ticks
// old, element 33 the newest). A set whose weights do not sum to a usable total lags
// like the identity set, 15 samples.
int FilterDelay(const records::TransferFilter& filter);

enum class BeatFate {
  Accepted,
  BadSamples,  // holds samples that cannot be pressure
  TooShort,    // much shorter than the median beat (an ectopic beat)
  TooLong,     // much longer than the median beat (a pause)
  Shape,       // unlike the others in shape
  Outside,     // not whole within the recording (its lead before the foot included)
  NoDerived,   // the derived waveform shows no upstroke for it
  Low,         // a beat, but its pulse pressure is below the least a good beat has
  Stray,       // a beat, but its diastolic pressure strays far from the median beat's
  // No beat at all, and not counted in the heart rate: an upstroke of an artefact.
  Held,        // holds pressure held at one level (a flush, saturation)
  Square,      // lies in a square wave
  Ringing,     // lies in a part of the stretch that rings
  OutOfRange,  // pressures or a length that no circulation has
};

// Whether the upstroke of a beat of this fate is a heart beat at all.
bool IsHeartBeat(BeatFate fate);

const char* BeatFateText(BeatFate fate);

struct Beat {
  double Foot = 0;            // foot of the measured pulse (position, tangent foot)
  double NextFoot = 0;        // the next beat's
  double Length = 0;          // foot to the next foot, samples
  int Mark = 0;               // the trigger mark before the foot (with a trigger), else 0
  int BadSample = 0;          // the first sample that cannot be pressure in it, else 0
  double Deviation = 0;       // RMS shape difference from the others, of the pulse height
  double Weight = 0;          // its weight in the averages, 0..1 (near the shape limit)
  double Diastolic = 0;       // its diastolic pressure, mmHg, where the scale is known
  BeatFate Fate = BeatFate::Accepted;
  bool Averaged1 = false;  // went into the measured average
  bool Averaged2 = false;  // went into the derived average
  double Start1 = 0;       // position, in this beat, of the averages' foot point
  double Start2 = 0;       // the same for the derived average
};

struct Ensemble {
  std::vector<Beat> Beats;     // every beat found, foot to next foot
  int Upstrokes = 0;           // upstrokes found on the measured waveform
  int Hinted = 0;              // of them, weak ones a saved mark vouched for
  int BadSamples = 0;          // samples of the measured waveform that are no pressure
  int FirstBad = 0;            // the first of them (position), else 0
  int Accepted = 0;            // beats of the average
  double MeanLength = 0;       // mean accepted beat length, samples
  double HeartRate = 0;        // beats a minute over the heart beats
  int Cycle = 0;               // points of one beat in the averages
  int OnsetIndex = 1;          // the foot, as an index of the stored averages
  int TriggerBeats = 0;        // beats with a trigger mark before the foot
  // The averages with FullLead points before the foot (at least a few, for the fits near
  // the foot), then the beat: the foot is index FullLead + 1.
  std::vector<double> Full1, Full2;
  int FullLead = 0;
  // The same averages of kReplicates drawings of about two thirds of the accepted beats
  // each (the same drawings for both waveforms, the same for the same beats every time):
  // a landmark is one the beats show where most of these readings place it near the same
  // time. Empty with fewer than 4 beats.
  std::vector<std::vector<double>> Replicates1, Replicates2;
  // The measured beats from their foot as they went into the average (for the quality).
  std::vector<std::vector<double>> Aligned1;

  // The averages as stored: the OnsetIndex - 1 points before the foot (with a trigger, back
  // to the mean trigger mark), then the beat; the ends of Full1 and Full2 from StoredFrom.
  std::span<const double> Pulse1() const { return Stored(Full1); }
  std::span<const double> Pulse2() const { return Stored(Full2); }
  int PulseLength() const { return static_cast<int>(Pulse1().size()); }  // the lead and a beat
  int StoredFrom() const { return FullLead - (OnsetIndex - 1); }  // 0-based index in Full1, 2

 private:
  std::span<const double> Stored(const std::vector<double>& full) const {
    return std::span<const double>(full).subspan(
        std::min(full.size(), static_cast<size_t>(std::max(0, StoredFrom()))));
  }
};

// Bad samples, beats, selection and the averages. `measured` and `derived` are the 1024
// samples of both waveforms (turned as above); `marks` are the saved beat marks, hints
// only; the derived waveform's feet are sought `delay` samples after the measured ones.
// With `trigger` (the Visit has a trigger channel) the marks are the ECG's, and each
// stored average starts the mean trigger-to-foot delay before the foot, so that point 1
// is the trigger mark and OnsetIndex the foot; otherwise point 1 is the foot.
// `scale`, where the calibration is known before the average (the tonometer's), maps
// the turned counts to mmHg: mmHg = (counts - Base) * PerCount; beats are then checked
// against the pressures above.
// Refused, with the beats found and left out, when too few remain for an average, and
// before any beat is sought when the stretch holds no pulse; the refusal's Kind is its
// Cause.
struct PressureScale {
  double Base = 0, PerCount = 0;  // PerCount 0: not known
};
support::Result<Ensemble> AverageBeats(std::span<const double> measured,
                                       std::span<const double> derived,
                                       const std::vector<int>& marks, int delay, bool trigger,
                                       PressureScale scale = {});

}  // namespace analysis
