// Landmarks and pressures of one averaged pulse.
//
//   MeasurePressures   the foot level, the maximum and the mean of one averaged pulse
//   FittedPulse        an averaged pulse fitted once; Results gives its foot, peaks, notch,
//                      pressures, rate of rise and the areas of systole and diastole, with
//                      its own notch or one placed near where the other waveform has it
//
// Indices are 1-based indices of the averaged pulse, 0 when the landmark was not found.
#pragma once

#include <span>
#include <vector>

namespace analysis {

struct PulseResults {
  int Foot = 0;                 // where the pulse leaves the diastolic level (given)
  int Steepest = 0;             // largest rate of rise
  double TangentFoot = 0;       // the intersecting tangents' foot, fractional index
  int SystolicIndex = 0;        // the pulse's maximum
  int FirstPeak = 0;            // first systolic peak or shoulder
  int SecondPeak = 0;           // second one; 0 when none can be told
  double FirstPeakAt = 0;       // both peaks between points, fractional indices
  double SecondPeakAt = 0;
  int Notch = 0;                // dicrotic notch, the end of ejection; 0 when none found
  double NotchAt = 0;           // the notch between points, fractional index; with Notch
  double Systolic = 0;          // at the maximum
  double Diastolic = 0;         // at the foot
  double Mean = 0;              // over one beat from the foot
  double DpDtMax = 0;           // per second
  double FirstPeakPressure = 0;
  double SecondPeakPressure = 0;
  bool HasSecondPeak = false;
  double AugmentationIndex = 0;  // (P2 - P1) / (systolic - diastolic); only with P2
  // Only with a notch: from the foot to the point before the notch is systole, from the
  // notch to the end of the beat diastole.
  double EjectionMs = 0;  // from the tangent foot to the notch, between points
  double MeanSystolic = 0;
  double MeanDiastolic = 0;
  double EndSystolic = 0;   // at the notch
  double SystolicArea = 0;  // pressure times seconds
  double DiastolicArea = 0;
};

// Peaks closer than this (points) are not told apart: the fits of the derivatives span 7.
inline constexpr double kPeakSeparation = 3.0;

// The ejection duration expected at a heart rate, ms: about 413 - 1.7 x HR in adults.
double ExpectedEjectionMs(double heartRate);

// `pulse` holds, point k at pulse[k - 1], 128 points a second, in any unit of pressure,
// some points before the beat and then the beat: `foot` is the index where it leaves the
// diastolic level, and `cycle` points from there on are one beat (foot to next foot).
// A beat of fewer than 8 points has no results: all are 0.

// Foot, Diastolic, SystolicIndex, Systolic and Mean alone, as FittedPulse::Results gives
// them, from the smoothed pulse only (a calibration needs no landmarks); the rest 0.
PulseResults MeasurePressures(std::span<const double> pulse, int foot, int cycle);

// The pulse and its fits, made once; everything the notch does not move is found here,
// so that the notch may be placed again without fitting the pulse again.
class FittedPulse {
 public:
  FittedPulse(std::span<const double> pulse, int foot, int cycle, double heartRate);

  // Every result. The notch is sought about the ejection duration expected at the heart
  // rate; with `notchNear` (a fractional index, > 0) it is sought only within 2 points of
  // it, where the other waveform of the same beats places the end of ejection. The peaks
  // and the areas follow the notch.
  PulseResults Results(double notchNear = 0) const;

  // Where the landmarks lie, between points (fractional 1-based indices, 0 for none), as
  // Results finds them; and every result with the landmarks placed there, so that
  // landmarks agreed on by several readings of the same beats can be used.
  struct Places {
    double Notch = 0, FirstPeak = 0, SecondPeak = 0;
    // The points that stand for them (0: the nearest point to the place).
    int NotchPoint = 0, FirstPoint = 0, SecondPoint = 0;
  };
  Places Find(double notchNear = 0) const;
  PulseResults At(const Places& places) const;

 private:
  std::vector<double> pulse_;                 // the points up to the end of the beat
  std::vector<double> level_, d1_, d2_;       // smoothed, slope and bend, per point
  PulseResults base_;                         // the results the notch does not move
  int foot_ = 0, steep_ = 0;                  // the foot and the steepest rise, 0-based
  int notchFrom_ = 0, notchTo_ = 0;           // where the pulse's own notch is sought
  double expected_ = 0;                       // the ejection duration expected, points
};

}  // namespace analysis
