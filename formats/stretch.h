// From a recording to the 128-per-second counts a recording of our own holds.
//
//   kRate, kLeadIn, kStretchSamples   the stretch the Visit is made from
//   ChooseChannels    the pressure and trigger signals, by option or by the usual names
//   ResampleSignal    a whole signal at 128 per second (libsoxr, very high quality, in
//                     double precision); a sample is missing where the filter reaches
//                     a missing input or beyond the signal's ends
//   ResampleChannels  both: the signals chosen, at 128 per second, with their units
//   FindStart         the first stretch in which both signals are present and the
//                     pressure pulsates
//   StretchStart      the start a stretch is cut at (the nearest 1/128 s)
//   StretchWhole      whether every sample a stretch feeds is there, or the first gap
//   CutStretch        a stretch of both signals as A/D counts, or the refusal
//   PressureInMmHg    a pressure signal's sample in mmHg (kPa and Pa converted)
//
// All of it works in memory: nothing here reads or writes a file, so a caller may cut
// and analyse many stretches of one record in turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/recording.h"
#include "support/result.h"

namespace formats {

inline constexpr double kRate = 128.0;
// The samples fed before the start so that the transfer filter (33 taps) has settled
// when the saved window begins, and the oldest sample of the ring, which is not saved.
inline constexpr int kLeadIn = 33;
// Lead-in plus the 1280 samples of the ring, less the oldest one counted in the lead-in:
// fed in order, the saved 1024 samples begin exactly at the start.
inline constexpr int kStretchSamples = kLeadIn + 1279;
// Ten seconds of the recording at 128 per second: the ring the Visit is taken from.
inline constexpr int kStretchSeconds = 10;

struct ChannelChoice {
  int Pressure = -1;  // index into Recording::Signals
  int Trigger = -1;   // -1: no trigger
};

// `pressure` and `trigger` are a signal's name (trimmed, case-blind) or its number
// counted from 1; empty picks by the rules: the pressure is the first signal in mmHg or
// kPa with one of the usual arterial names, the trigger the first ECG lead in mV (or
// uV). Refuses a named signal that does not exist, one with a rate below 50 Hz, one
// whose own Refusal is set (a checksum mismatch), and a pair that at 128 a second would
// hold more than kMostRecordSamples (formats/input.h).
Result<ChannelChoice> ChooseChannels(const Recording& recording, const std::string& pressure,
                                     const std::string& trigger);

// The signal at 128 per second, sample k at time k / 128 s from the signal's first
// sample. Pressures stay in the signal's units. Empty for a signal with no samples or
// rate, or one that would be longer than kMostRecordSamples.
std::vector<double> ResampleSignal(const Signal& signal);

// The signals ChooseChannels picks (or has picked), each through ResampleSignal.
struct Channels {
  ChannelChoice Choice;
  std::vector<double> Pressure, Trigger;  // Trigger empty without one
  std::string PressureUnits, TriggerUnits;
};
Result<Channels> ResampleChannels(const Recording& recording, const std::string& pressure,
                                  const std::string& trigger);
Channels ResampleChannels(const Recording& recording, const ChannelChoice& choice);

// Counts = Zero + Gain × mmHg, as the Visit's CalibrationZero and CalibrationGain read
// them back.
struct Calibration {
  double Zero = 0;
  double Gain = 0;
};

// A pressure signal's value in mmHg: kPa and Pa are converted, anything else is taken
// as mmHg.
double PressureInMmHg(const std::string& units, double value);

struct Stretch {
  double Start = 0;               // seconds from the record's start of the first saved sample
  std::vector<int16_t> Pressure;  // kStretchSamples counts, in the order they are fed
  std::vector<int16_t> Trigger;   // the same, or empty without a trigger
};

// `start` taken to the nearest 1/128 s: the Start of the stretch cut for it.
double StretchStart(double start);

// Done when every sample the stretch from `start` feeds is there in both resampled
// signals (`trigger` empty without one); else refused, naming the first missing sample
// of the pressure, or failing that of the trigger. The stretch lies within both signals.
Result<> StretchWhole(const std::vector<double>& pressure, const std::vector<double>& trigger,
                      double start);

// The stretch whose saved window begins `start` seconds into the record, from the
// resampled signals (`trigger` empty without one). The start is taken to the nearest
// 1/128 s. Refuses a stretch beyond the record's ends, a calibration that is none, gaps
// (as StretchWhole), and counts outside 16 bits, in that order. The trigger becomes
// counts = 2048 + 400 × mV, the board's mid-scale and gain.
Result<Stretch> CutStretch(const std::vector<double>& pressure, const std::string& pressureUnits,
                           const std::vector<double>& trigger, const std::string& triggerUnits,
                           double start, const Calibration& calibration);

// The first start at or after `from` seconds (the earliest possible one, then every whole
// second) whose stretch has no gap in either signal and a pressure that pulsates
// throughout (in every two seconds its 5th and 95th percentiles lie at least 5 mmHg
// apart). nullopt when there is none.
std::optional<double> FindStart(const std::vector<double>& pressure,
                                const std::string& pressureUnits,
                                const std::vector<double>& trigger, double from = 0);

}  // namespace formats
