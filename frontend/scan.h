// frontend scan: the analysis over whole records, one row a stretch, and the joining of
// the tables that several machines made of one database.
//
//   AddScanCommand, RunScanCommand   the command; writes no record file
//   ScanRow         what one stretch gave (or why it gave nothing), as the Visit would
//                   store it
//   ScanStatus      ok, or the kind of refusal
//   ScanHeader, ScanLine   the table's header and one row of it, as written
//   ScanChoice, ScanSource, PrepareScan   a record read, its signals chosen and
//                   resampled, its stretches placed (the command itself reads and
//                   resamples a record a block at a time)
//   ScanStretch     one stretch's row
//   AnalysisRefusalStatus   the kind of an analysis's refusal
//   MergeTables     joins tables made by separate runs, in the order given
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/recording.h"
#include "formats/stretch.h"
#include "support/result.h"

CLI::App* AddScanCommand(CLI::App& app);
int RunScanCommand();

// The calibration the stretches are turned into counts with, and back: the record's own
// mmHg come out of the analysis unchanged. 20 counts a mmHg is the usual tonometer's, so
// the quality limits (set in counts) judge the pulse as they would a recording of ours.
inline constexpr double kScanZero = 400.0;
inline constexpr double kScanGain = 20.0;

// The analysis's causes for a stretch with no pulse keep their words (analysis::CauseWord).
enum class ScanStatus : uint8_t {
  Ok,
  Gap,          // a signal is missing somewhere in the stretch
  Missing,      // the stretch needs a segment of the record whose files are not there
  Flat,         // no pulse: a line, or nothing above the noise
  SquareWave,   // a calibration square wave
  Saturation,   // pressure held at one level: a flush, the end of the range
  Ringing,      // the line rings
  Noise,        // the pulse lost in noise
  OutOfRange,   // pressures or a rhythm no circulation has
  Step,         // the level steps between beats
  TooFewBeats,  // too few good beats to average
  Refused,      // any other reason the analysis gives
  Unreadable,   // the whole record: not read, no pressure, or shorter than a stretch
};

const char* ScanStatusText(ScanStatus status);

// The status of an analysis's refusal, by its kind (an analysis::Cause): the cause's own
// status, or Refused for a refusal without one.
ScanStatus AnalysisRefusalStatus(int kind);

// Fixed size and free of pointers: a worker process sends it whole through a pipe.
struct ScanRow {
  int32_t Record = 0;  // position among the records scanned
  int32_t Index = 0;   // stretch number in the record, from 0
  double Start = 0;    // seconds from the record's start to the first saved sample
  ScanStatus Status = ScanStatus::Ok;
  // Results as the Visit stores them (MissingValue where none can be told).
  float HeartRate = 0;
  float Systolic = 0, Diastolic = 0, Mean = 0;                       // measured, mmHg
  float CentralSystolic = 0, CentralDiastolic = 0, CentralMean = 0;  // derived, mmHg
  float Augmentation = 0, CentralAugmentation = 0;                   // ratios
  float EjectionMs = 0;                                              // derived pulse, foot to notch
  float DpDtMax = 0;                                                 // measured pulse, mmHg/s
  float Viability = 0;                                               // SEVR, ratio
  float PulseHeight = 0, HeightVariation = 0, DiastolicVariation = 0, ShapeVariation = 0;
  float OperatorIndex = 0;
  uint8_t BeatsAveraged = 0, BeatsMarked = 0, QualityFlags = 0;
  uint8_t QualityKind = 1;  // analysis::RecordingKind the grades were made by
  char Reason[360] = {};  // the refusal, cut to fit
};

// The record's clock at `seconds` into it, "YYYY-MM-DD hh:mm:ss.sss" (or without the
// date when the record gives none).
std::string ClockAt(const formats::StartClock& start, double seconds);

std::string ScanHeader();
std::string ScanLine(const ScanRow& row, const std::string& record, const std::string& clock);
// The same with the clock of a record that starts at `start` (none when it gives none).
std::string ScanLine(const ScanRow& row, const std::string& record,
                     const std::optional<formats::StartClock>& start);

// The row of a record that gives no stretch, and why.
ScanRow UnreadableRow(int record, const std::string& why);

// Reads every table, checks that each is one of ours and whole, and writes their rows
// under one header to `out` (replaced only when all is well).
Result<> MergeTables(const std::string& out, const std::vector<std::string>& inputs);

// What the --pressure, --trigger, --rate and --every options choose.
struct ScanChoice {
  std::string Pressure, Trigger;  // by name or number; empty picks by the usual names
  double Rate = 0;                // a CSV file without a time column: its rate
  double Every = 8.0;             // seconds from one stretch's start to the next
  bool FollowLinks = false;       // read signal files through links out of the record's folder
};

// At least one sample (1/128 s) and not beyond reason.
bool ScanEveryUsable(double seconds);

// The stretches of one record a scan takes at the most: a record of more (days of
// segments whose files are absent, with a short --every) is refused.
inline constexpr int kMostScanStretches = 1 << 24;

// A record ready for its stretches: its signals at 128 per second, the whole of them or
// the block in hand, and where its stretches lie.
struct ScanSource {
  formats::Channels Signals;
  std::optional<formats::StartClock> Clock;
  double First = 0;  // seconds: the first stretch's start
  double Every = 8.0;
  int Count = 0;  // stretches
};

// The record read whole into memory (at 128 per second, as float). Refused (the row's
// reason) when the record cannot be read, has no pressure signal or no whole stretch.
Result<ScanSource> PrepareScan(const std::string& path, const ScanChoice& choice);

// Stretch `k` of `source` through the import and the analysis; `record` numbers the row.
// Touches nothing another stretch sees (the play step is PlayStretch), so threads may
// each do stretches of their own at once.
ScanRow ScanStretch(const ScanSource& source, int record, int k);
