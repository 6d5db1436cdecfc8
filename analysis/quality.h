// How good the recording is, graded by the rules that fit where it came from, and where
// the grades are kept in the Visit record.
//
//   RecordingKind     a tonometer recording, or an invasive arterial line read from a file
//   MarkRecordingKind, RecordingKindOf   the mark the import leaves with the samples it
//                     put into the Visit, and the kind it gives them (a tonometer without
//                     a mark, or when the samples are no longer the ones marked)
//   MeasureQuality    the indices of the accepted beats, each rounded to one decimal
//   GradeRecording    the indices of an analysis and the share of its beats it accepted,
//                     graded by its kind's rules
//   QualityFlags      the flags of the indices' limits; Acceptable, the verdict of a kind
//   QualityIndex      the rounding every index gets as it is made
//   IndexText, WholePoints   an index as every table prints it, and as the page shows it
//   GradeText, QualityTable  the grade's words, and the quality section of the table
//   EncodeQuality     the grades into the Visit's first unused stretch (41 bytes)
//   DecodeQuality     and back, when the stretch holds them (version 1 or 2)
//
// Stored layout, version 2 (offsets in the Visit record; Singles little-endian):
//    0..1  the tag "QI"
//    2     layout version, 2
//    3     bytes that follow up to the check byte: 33
//    4..7   Single  average pulse height, A/D counts
//    8..11  Single  pulse height variation, %
//   12..15  Single  diastolic variation, %
//   16..19  Single  shape variation, %
//   20..23  Single  operator index, 0..100
//   24      Byte    beats averaged
//   25      Byte    beats found
//   26      Byte    flags: 1 weak signal, 2 pulse height variation, 4 diastolic variation,
//                   8 shape variation outside their limits, 16 operator index below 80,
//                   32 share of good beats below 75 %, 64 template correlation below 86
//   27      Byte    calibration: 1 tonometer, 2 cuff systolic and diastolic,
//                   3 cuff diastolic and mean
//   28      Byte    kind: 1 tonometer, 2 arterial line
//   29..32  Single  share of good beats, %
//   33..36  Single  template correlation, 100 x the mean correlation coefficient
//   37      Byte    check: the bytes 0..37 sum to 0 modulo 256
//   38..40  not used: kept as read
// Version 1 (still read): bytes 0..27 as above with 24 at byte 3, flags 1..16 only, the
// check at byte 28 over bytes 0..28, bytes 29..40 not used; a tonometer's grades.
//
// The import's mark, in the Visit's second unused stretch (offsets 164..204):
//    0..1  the tag "SR"
//    2     layout version, 1
//    3     kind: 2 arterial line
//    4..7  the 32-bit FNV-1a hash of bytes 2..3 and of Waveform1's samples as stored
//    8..40 not used: kept as read
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/ensemble.h"
#include "records/records.h"

namespace analysis {

inline constexpr double kPulseHeightLimit = 100.0;       // counts, at least
inline constexpr double kHeightVariationLimit = 5.0;     // %, below
inline constexpr double kDiastolicVariationLimit = 5.0;  // %, below
inline constexpr double kShapeVariationLimit = 4.0;      // %, below
inline constexpr double kOperatorIndexLimit = 80.0;      // at least
inline constexpr double kGoodBeatsLimit = 75.0;          // %, at least
inline constexpr double kCorrelationLimit = 86.0;        // 100 r, at least

enum : uint8_t {
  kWeakSignal = 1,
  kHeightVaries = 2,
  kDiastolicVaries = 4,
  kShapeVaries = 8,
  kOperatorBelow = 16,
  kFewGoodBeats = 32,
  kLowCorrelation = 64,
};

enum class RecordingKind : uint8_t {
  Tonometer = 1,     // recorded by acquire or replay: graded by the tonometry practice
  ArterialLine = 2,  // an invasive arterial pressure imported from a file
};

// "tonometer" or "arterial line".
const char* RecordingKindText(RecordingKind kind);

// The flags that grade a recording of `kind`: for a tonometer every index, for an
// arterial line the share of good beats and the template correlation.
uint8_t GradingFlags(RecordingKind kind);

struct Quality {
  double PulseHeight = 0;
  double HeightVariation = 0;
  double DiastolicVariation = 0;
  double ShapeVariation = 0;
  double OperatorIndex = 0;
  double GoodBeats = 0;         // % of the beats found (whole within the recording) averaged
  double Correlation = 0;       // 100 x the accepted beats' mean correlation with the average
  int Beats = 0;                // beats averaged
  int Marked = 0;               // beats found (those the window cuts off included)
  uint8_t Flags = 0;
  uint8_t Calibration = 0;
  RecordingKind Kind = RecordingKind::Tonometer;
  int Version = 2;  // of the stored block it was read from; version 1 kept neither the
                    // share of good beats nor the correlation (both NaN)
};

// Marks the samples now in `visit` as a recording of `kind`.
void MarkRecordingKind(records::VisitRecord& visit, RecordingKind kind);
RecordingKind RecordingKindOf(const records::VisitRecord& visit);

// `beats` are the accepted beats as aligned for the average, `average` their mean,
// `foot` the foot's 1-based index; all in A/D counts, rising with pressure. `found` is
// the number of beats the share of good beats is taken of (at least beats.size()), and
// Marked. Graded as a tonometer recording.
Quality MeasureQuality(const std::vector<std::vector<double>>& beats,
                       const std::vector<double>& average, int foot, int found);

// The grades of an ensemble: its accepted beats against its measured average, the share
// of its beats found whole within the recording that it accepted, graded by `kind`.
Quality GradeRecording(const Ensemble& e, RecordingKind kind, uint8_t calibration);

// The flags of the indices' limits (each index as rounded).
uint8_t QualityFlags(const Quality& q);

// No flag of its kind's rules set.
bool Acceptable(const Quality& q);

// The grade as the tables give it: "acceptable" or "poor" for a tonometer recording,
// "acceptable arterial line" or "poor arterial line" for an arterial line.
std::string GradeText(const Quality& q);

// An index as it is made: to one decimal, halves to the even tenth (Round); NaN stays.
double QualityIndex(double measured);
// An index to one decimal ("?" when it is not a number): the value stored, as stored.
std::string IndexText(double value);
// An index in whole points reached (79.9 reads 79), so that a value below its limit
// never reads as the limit.
int WholePoints(double value);

// The quality section of frontend analyse's table: each index as stored, its limit and
// whether it is inside, or that the recording's kind is not graded by it; then the grade.
std::string QualityTable(const Quality& q);

void EncodeQuality(const Quality& q, std::array<uint8_t, 41>& bytes);
std::optional<Quality> DecodeQuality(const std::array<uint8_t, 41>& bytes);

}  // namespace analysis
