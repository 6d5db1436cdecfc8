// From a recording to the 128-per-second counts a recording of our own holds.
//
//   kRate, kLeadIn, kStretchSamples   the stretch the Visit is made from
//   ChooseChannels    the pressure and trigger signals, by option or by the usual names
//   ResampleBlock     the resampler: a block of a signal's samples at 128 per second, the
//                     first output at a given phase of the grid (libsoxr, very high
//                     quality, where the block begins on the grid; else libsamplerate's
//                     best sinc, which can begin anywhere)
//   ResamplerReach, BlankReach   the input an output depends on, and the reach of a
//                     missing input in which the output is missing
//   PairFits          whether the pair, held whole at 128 a second, fits in memory
//   ResampleChannels  both signals of a recording read whole, at 128 per second
//   FindStart         the first stretch in which both signals are present and the
//                     pressure pulsates
//   StretchStart      the start a stretch is cut at (the nearest 1/128 s)
//   StretchWhole      whether every sample a stretch feeds is there, or the first gap
//   StretchAbsent     the absent segment a stretch would need, if any
//   CutStretch        a stretch of both signals as A/D counts, or the refusal
//   PressureInMmHg    a pressure signal's sample in mmHg (kPa and Pa converted)
//
// Nothing here reads or writes a file: the signals come in as GridSignals
// (formats/grid.h), whole or the stretch of them in hand, so a caller may cut and analyse
// many stretches of one record in turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/grid.h"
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
// uV). Refuses a named signal that does not exist, one with a rate below 50 Hz, and one
// whose own Refusal is set (a checksum mismatch).
support::Result<ChannelChoice> ChooseChannels(const Recording& recording,
                                              const std::string& pressure,
                                              const std::string& trigger);

// Samples at 128 a second of `in`, consecutive samples of a signal at `rate`, all of them
// numbers: output k lies (phase + k) / 128 s after in[0], `phase` in [0, 1). At most
// `count` of them; fewer where the input ends, and the outputs within ResamplerReach of
// its ends are made as if it were zero beyond them. At phase 0, for a rate that meets the
// grid (GridAligns: every block of such a rate is begun at phase 0), by libsoxr at its
// very high quality in double precision; otherwise by libsamplerate's best sinc, so
// that one signal is resampled by one filter whatever its blocks. The one place the
// record's samples meet the resampling libraries.
std::vector<float> ResampleBlock(const std::vector<double>& in, double rate, double phase,
                                 size_t count);
// Seconds of input on either side of an output that it is made from.
double ResamplerReach(double rate);
// Seconds around a missing input (and the signal's ends) within which the output is
// missing: 42 of the slower sample periods of input and output.
double BlankReach(double rate);

// Refused when the pair, held whole at 128 a second (a signal slower than 128 a second
// grows), would hold more than kMostRecordSamples (formats/input.h).
support::Result<> PairFits(const Recording& recording, const ChannelChoice& choice);

// The signals ChooseChannels picks (or has picked), each read whole, through
// ResampleSignal; refused as PairFits refuses.
struct Channels {
  ChannelChoice Choice;
  GridSignal Pressure, Trigger;  // Trigger of Length 0 without one
};
support::Result<Channels> ResampleChannels(const Recording& recording, const std::string& pressure,
                                           const std::string& trigger);
support::Result<Channels> ResampleChannels(const Recording& recording, const ChannelChoice& choice);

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

// The grid samples a stretch from `start` feeds: [first, first + kStretchSamples).
int64_t StretchFirstSample(double start);

// `start` taken to the nearest 1/128 s: the Start of the stretch cut for it.
double StretchStart(double start);

// What a refused cut was refused for, as Result::Kind gives it.
inline constexpr support::refusal::Kind kStretchGap = support::refusal::StretchGap;
inline constexpr support::refusal::Kind kStretchAbsent = support::refusal::StretchAbsent;

// Done when every sample the stretch from `start` feeds is there in both signals
// (`trigger` of Length 0 without one), or lies in an absent stretch; else refused,
// naming the first missing sample of the pressure, or failing that of the trigger. The
// stretch lies within both signals.
support::Result<> StretchWhole(const GridSignal& pressure, const GridSignal& trigger, double start);

// The absent stretch of the pressure, or else of the trigger, the stretch from `start`
// needs; nullptr when it needs none.
const GridRange* StretchAbsent(const GridSignal& pressure, const GridSignal& trigger, double start);

// The stretch whose saved window begins `start` seconds into the record, from the
// signals (`trigger` of Length 0 without one), which hold its samples. The start is taken
// to the nearest 1/128 s. Refuses a stretch beyond the record's ends, a calibration that
// is none, gaps (as StretchWhole, kind kStretchGap), a stretch that needs an absent
// segment (kind kStretchAbsent), and counts outside 16 bits, in that order. The trigger
// becomes counts = 2048 + 400 × mV, the board's mid-scale and gain.
support::Result<Stretch> CutStretch(const GridSignal& pressure, const GridSignal& trigger,
                                    double start, const Calibration& calibration);

// The first start at or after `from` seconds (the earliest possible one, then every whole
// second) whose stretch has no gap in either signal and a pressure that pulsates
// throughout (in every two seconds its 5th and 95th percentiles lie at least 5 mmHg
// apart). nullopt when there is none within the samples held; then `next`, when given,
// is the first start not looked at for want of samples (-1 past the record's end).
std::optional<double> FindStart(const GridSignal& pressure, const GridSignal& trigger,
                                double from = 0, double* next = nullptr);

}  // namespace formats
