// How good the recording is, as the tonometry practice grades it, and where the grades
// are kept in the Visit record.
//
//   MeasureQuality    the four indices and the operator index of the accepted beats
//   EncodeQuality     the grades into the Visit's first unused stretch (41 bytes)
//   DecodeQuality     and back, when the stretch holds them
//
// Stored layout (offsets in the Visit record; Singles little-endian):
//    0..1  the tag "QI"
//    2     layout version, 1
//    3     bytes that follow up to the check byte: 24
//    4..7   Single  average pulse height, A/D counts
//    8..11  Single  pulse height variation, %
//   12..15  Single  diastolic variation, %
//   16..19  Single  shape variation, %
//   20..23  Single  operator index, 0..100
//   24      Byte    beats averaged
//   25      Byte    beats marked
//   26      Byte    flags: 1 weak signal, 2 pulse height variation, 4 diastolic variation,
//                   8 shape variation outside their limits, 16 operator index below 80
//   27      Byte    calibration: 1 tonometer, 2 cuff systolic and diastolic,
//                   3 cuff diastolic and mean
//   28      Byte    check: the bytes 0..28 sum to 0 modulo 256
//   29..40  not used: kept as read
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace analysis {

inline constexpr long double kPulseHeightLimit = 100.0L;       // counts, at least
inline constexpr long double kHeightVariationLimit = 5.0L;     // %, below
inline constexpr long double kDiastolicVariationLimit = 5.0L;  // %, below
inline constexpr long double kShapeVariationLimit = 4.0L;      // %, below
inline constexpr long double kOperatorIndexLimit = 80.0L;      // at least

enum : uint8_t {
  kWeakSignal = 1,
  kHeightVaries = 2,
  kDiastolicVaries = 4,
  kShapeVaries = 8,
  kOperatorBelow = 16,
};

struct Quality {
  long double PulseHeight = 0;
  long double HeightVariation = 0;
  long double DiastolicVariation = 0;
  long double ShapeVariation = 0;
  long double OperatorIndex = 0;
  int Beats = 0;
  int Marked = 0;
  uint8_t Flags = 0;
  uint8_t Calibration = 0;
};

// `beats` are the accepted beats as aligned for the average, `average` their mean,
// `foot` the foot's 1-based index; all in A/D counts, rising with pressure.
Quality MeasureQuality(const std::vector<std::vector<long double>>& beats,
                       const std::vector<long double>& average, int foot);

// The flags of the indices' limits.
uint8_t QualityFlags(const Quality& q);

void EncodeQuality(const Quality& q, std::array<uint8_t, 41>& bytes);
bool DecodeQuality(const std::array<uint8_t, 41>& bytes, Quality& q);

}  // namespace analysis
