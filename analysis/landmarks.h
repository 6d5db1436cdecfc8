// Landmarks and pressures of one averaged pulse.
//
//   MeasurePulse   foot, peaks, notch, pressures, rate of rise and the areas of systole
//                  and diastole of one averaged pulse
//
// Indices are 1-based indices of the averaged pulse, 0 when the landmark was not found.
#pragma once

#include <span>

namespace analysis {

struct PulseResults {
  int Foot = 0;              // where the pulse leaves the diastolic level (given)
  int Steepest = 0;          // largest rate of rise
  int SystolicIndex = 0;     // the pulse's maximum
  int FirstPeak = 0;         // first systolic peak or shoulder
  int SecondPeak = 0;        // second one; 0 when none can be told
  int Notch = 0;             // dicrotic notch, the end of ejection; 0 when none found
  long double Systolic = 0;  // at the maximum
  long double Diastolic = 0; // at the foot
  long double Mean = 0;      // over the whole pulse (one beat)
  long double DpDtMax = 0;   // per second
  long double FirstPeakPressure = 0;
  long double SecondPeakPressure = 0;
  bool HasSecondPeak = false;
  long double AugmentationIndex = 0;   // (P2 - P1) / (systolic - diastolic); only with P2
  // Only with a notch: from the foot to the notch is systole, the rest of the beat
  // (after the notch, and before the foot, which is the end of the previous diastole)
  // diastole.
  long double EjectionMs = 0;
  long double MeanSystolic = 0;
  long double MeanDiastolic = 0;
  long double EndSystolic = 0;         // at the notch
  long double SystolicArea = 0;        // pressure times seconds
  long double DiastolicArea = 0;
};

// `pulse` is one beat long, in any unit of pressure, point k at pulse[k - 1], 128 points
// a second; `foot` is the index where the beat leaves the diastolic level.
PulseResults MeasurePulse(std::span<const long double> pulse, int foot);

}  // namespace analysis
