// The table frontend scan writes: what a row holds, how it is written, and the joining of
// tables made apart. Functions of their arguments alone, but for MergeTables, which reads
// the tables and writes the joined one.
//
//   ScanStatus, ScanStatusText   ok, or the kind of refusal, and its word in the table
//   AnalysisRefusalStatus   the status of an analysis's refusal, by its kind
//   ScanRow         what one stretch gave (or why it gave nothing), as the Visit would
//                   store it, with its whole reason
//   UnreadableRow   the row of a record that gives no stretch, and why
//   ClockAt         the record's clock at a time into it
//   ScanHeader, ScanLine   the table's header and one row of it, as written
//   QuotedField     a field as the table quotes it
//   SplitFields     the fields of a line of the table, quotes honoured
//   MergeTables     joins tables made by separate runs, in the order given
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/recording.h"
#include "support/result.h"

namespace frontend {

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
  std::string Reason;       // the refusal, whole
};

// The row of a record that gives no stretch, and why.
ScanRow UnreadableRow(int record, const std::string& why);

// The record's clock at `seconds` into it, "YYYY-MM-DD hh:mm:ss.sss" (or without the
// date when the record gives none).
std::string ClockAt(const formats::StartClock& start, double seconds);

std::string ScanHeader();
std::string ScanLine(const ScanRow& row, const std::string& record, const std::string& clock);
// The same with the clock of a record that starts at `start` (none when it gives none).
std::string ScanLine(const ScanRow& row, const std::string& record,
                     const std::optional<formats::StartClock>& start);

// The field itself, or in double quotes (a quote doubled, a line end made a blank) when
// it holds a comma, a quote or a line end.
std::string QuotedField(const std::string& field);

// The fields of a line of the table, quotes honoured; nothing when a quote is left open.
std::optional<std::vector<std::string>> SplitFields(const std::string& line);

// Reads every table, checks that each is one of ours and whole, and writes their rows
// under one header to `out` (replaced only when all is well). `wait` is called with a
// table's descriptor before each read from one that is no regular file (a FIFO), and when
// a signal cuts a read short: the program's own wait, which may end the program.
support::Result<> MergeTables(const std::string& out, const std::vector<std::string>& inputs,
                              const std::function<void(int)>& wait = nullptr);

}  // namespace frontend
