// A record's signals on its grid of 128 samples a second, read and resampled a stretch at
// a time.
//
//   GridSignal     a signal at 128 a second, or the stretch of it in hand
//   GridLength     the samples a signal has at 128 a second
//   GridAligns     whether a rate's samples meet the grid
//   ReadGrid       grid samples [from, to) of signals of an open record: only the input
//                  the resampler needs around them is read
//   ResampleSignal a whole signal read into memory, at 128 a second
//   NextReachable  the first grid sample a record's stored (or absent) input may reach
//   FirstPresent   the first grid sample at which signals are present, or could be
//
// Sample k of a signal's grid lies k / 128 s after the signal's first sample, however
// the signal is read: a stretch resampled alone holds the samples a resampling of the
// whole signal gives there. Each output is made from the input within the resampler's
// reach of it (formats/stretch.h, ResamplerReach); a gap is bridged for the resampler
// from the samples on either side of it within that reach, and the output within
// BlankReach of a missing input, or of the signal's ends, is missing.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "formats/recording.h"
#include "support/result.h"

namespace formats {

// Grid samples [From, To) that need input from a segment whose files are not there.
struct GridRange {
  int64_t From = 0, To = 0;
  std::string Why;  // "3269321_0003 (no 3269321_0003.hea)"
};

struct GridSignal {
  std::string Units;
  int64_t Length = 0;             // the whole signal's samples on the grid; 0: no signal
  int64_t First = 0;              // the grid sample Samples[0] is
  std::vector<float> Samples;     // NaN where missing
  std::vector<GridRange> Absent;  // within the samples held, in order

  bool Held(int64_t from, int64_t to) const {
    return from >= First && to <= First + static_cast<int64_t>(Samples.size());
  }
  // Grid sample k: NaN where missing, and outside the samples held.
  double At(int64_t k) const {
    return k >= First && k - First < static_cast<int64_t>(Samples.size())
               ? static_cast<double>(Samples[static_cast<size_t>(k - First)])
               : std::numeric_limits<double>::quiet_NaN();
  }
  // The absent stretch grid sample k lies in, or nullptr.
  const GridRange* AbsentAt(int64_t k) const;
};

int64_t GridLength(const Signal& signal);

// Whether whole numbers of the rate's samples span whole grid samples (a rate P / Q with
// Q a power of two up to 1024, aligned within 2^20 samples: 125, 360, 62.5, 1000.25):
// then every block is begun on a sample that lies on the grid, at phase 0.
bool GridAligns(double rate);

// Grid samples [from, to) of each of `signals` (indexes into record.Signals), clipped to
// each signal's grid. Refused when the reader refuses.
support::Result<std::vector<GridSignal>> ReadGrid(RecordReader& reader, const Recording& record,
                                                  const std::vector<size_t>& signals, int64_t from,
                                                  int64_t to);

// The whole signal, whose Samples are read. Empty (Length 0) for a signal with no
// samples or rate.
GridSignal ResampleSignal(const Signal& signal);

// The first grid sample at or after `k` that the input of a stored span (or, with
// `absentToo`, an absent one) of every one of `signals` may reach: before it each grid
// sample is missing for one of them, and need not be read. INT64_MAX when there is none.
int64_t NextReachable(const Recording& record, const std::vector<size_t>& signals, int64_t k,
                      bool absentToo);

// The first grid sample at or after `from` at which every one of `signals` is present
// or lies in an absent stretch, within the samples held; -1 when there is none there.
// A signal with Length 0 (no trigger) is present everywhere.
int64_t FirstPresent(const std::vector<const GridSignal*>& signals, int64_t from);

}  // namespace formats
