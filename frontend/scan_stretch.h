// The stretches of one record for frontend scan: where they lie, and each one through the
// same import and analysis as `frontend import --start` and `frontend analyse`, in memory.
//
//   kScanZero, kScanGain   the calibration the stretches become counts by, and back
//   ScanChoice         the read options and --every
//   ScanEveryUsable    at least one sample (1/128 s) and not beyond reason
//   kMostScanStretches the stretches of one record a scan takes at the most
//   ScanPlan           where a record's stretches lie: the first one's start, the step and
//                      how many; StretchStartOf and StretchFirstOf of stretch k
//   PlanStretches      the plan of a prepared record, from its first grid sample with both
//                      signals present (or in an absent segment), or why it has none
//   ScanStretch        one stretch's row, from the signals in hand
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "formats/recording.h"
#include "frontend/prepare.h"
#include "frontend/scan_table.h"
#include "support/result.h"

namespace frontend {

// The calibration the stretches are turned into counts with, and back: the record's own
// mmHg come out of the analysis unchanged. 20 counts a mmHg is the usual tonometer's, so
// the quality limits (set in counts) judge the pulse as they would a recording of ours.
inline constexpr double kScanZero = 400.0;
inline constexpr double kScanGain = 20.0;

struct ScanChoice {
  ReadChoice Read;
  double Every = 8.0;  // seconds from one stretch's start to the next
};

bool ScanEveryUsable(double seconds);

// A record of more stretches than this (days of segments whose files are absent, with a
// short --every) is refused.
inline constexpr int kMostScanStretches = 1 << 24;

struct ScanPlan {
  std::optional<formats::StartClock> Clock;
  double First = 0;  // seconds: the first stretch's start
  double Every = 8.0;
  int Count = 0;  // stretches
};

// Stretch k's start as asked (the cut takes it to the nearest 1/128 s).
double StretchStartOf(const ScanPlan& plan, int k);
// The first grid sample stretch k feeds.
int64_t StretchFirstOf(const ScanPlan& plan, int k);

// The stretches begin at the first whole second whose lead-in has both signals present
// (past the resampling filter's reach of the record's start, and past a gap the record
// may begin with; a stretch in a segment whose files are absent may have them), and
// follow every `every` seconds while a whole stretch fits in the grid samples both
// signals have. Refused (the record's row says why) when no whole stretch fits, or more
// than kMostScanStretches would. `block` bounds the grid samples read at a time while
// the first present sample is looked for, through `reader` (the prepared record's own
// when none is given).
support::Result<ScanPlan> PlanStretches(const PreparedRecording& prepared, double every,
                                        int64_t block, formats::RecordReader& reader);
support::Result<ScanPlan> PlanStretches(PreparedRecording& prepared, double every, int64_t block);

// Stretch `k` of the plan, from `signals`, which hold its samples; `record` numbers the
// row. Touches nothing another stretch sees, so threads may each do stretches at once.
ScanRow ScanStretch(const StretchSignals& signals, const ScanPlan& plan, int record, int k);

}  // namespace frontend
