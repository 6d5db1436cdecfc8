// The analysis of a saved recording, from the records to every result.
//
//   AnalysisOptions    cuff pressures and the reference table
//   AnalyseRecording   calibration, beats, both averaged pulses, their landmarks, the
//                      central indices, the quality; or the reason none can be made
//   StoreResults       the results into the Visit record (in memory)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/ensemble.h"
#include "analysis/landmarks.h"
#include "analysis/quality.h"
#include "analysis/reference.h"
#include "records/records.h"
#include "support/result.h"

namespace analysis {

enum class CalibrationSource : uint8_t {
  Tonometer = 1,              // the Visit's CalibrationZero and CalibrationGain
  CuffSystolicDiastolic = 2,  // --sbp and --dbp
  CuffDiastolicMean = 3,      // --dbp and --map
};

const char* CalibrationText(CalibrationSource source);

struct AnalysisOptions {
  std::optional<long double> Systolic;  // cuff pressures, mmHg
  std::optional<long double> Diastolic;
  std::optional<long double> Mean;
  const std::vector<ReferenceRow>* Reference = nullptr;
};

struct BlockResults {
  std::vector<long double> Pulse;  // mmHg, as stored (PulseLength points)
  PulseResults Results;            // landmarks and pressures of Pulse, indices of Pulse
};

// Physiological bounds: a result outside them is stored missing, with the reason.
inline constexpr long double kShortestEjectionMs = 150.0L, kLongestEjectionMs = 450.0L;
inline constexpr long double kLowestAugmentation = -0.5L, kHighestAugmentation = 0.8L;
inline constexpr long double kLowestViability = 0.3L, kHighestViability = 3.0L;

struct AnalysisResult {
  CalibrationSource Source = CalibrationSource::Tonometer;
  long double Zero = 0;  // A/D count at 0 mmHg of the map used
  long double Gain = 0;  // A/D counts per mmHg of the map used
  int Delay = 0;         // samples the derived waveform lags the measured one
  Ensemble Beats;
  BlockResults Measured;
  BlockResults Derived;
  long double HeartRate = 0;  // beats a minute of the recording, every beat counted
  // From the derived (central) pulse; NaN where it cannot be told.
  long double AugmentedPressure = 0;
  long double ReferenceAge = 0;
  long double TensionTimeIndex = 0;
  long double DiastolicTimeIndex = 0;
  long double SubendocardialViability = 0;
  long double MeanSystolicPressure = 0;
  long double MeanDiastolicPressure = 0;
  long double EndSystolicPressure = 0;
  Quality Grades;
  // Results found but outside physiology, stored missing: one sentence each.
  std::vector<std::string> Notes;
};

// Refused, with the reason, when nothing can be stored.
Result<AnalysisResult> AnalyseRecording(const PatientRecord& patient, const VisitRecord& visit,
                                        const AnalysisOptions& options);

// The results of the visit from the derived pulse's results and the heart rate: the
// augmented pressure, the central indices and the reference age. Before them, a
// landmark whose result lies outside physiology (the ejection duration, the augmentation
// index of either pulse) is dropped, and so is a viability outside its bounds, each with
// a note.
void VisitResults(AnalysisResult& r, const AnalysisOptions& options);

// Writes every result field of both blocks and of the Visit, and the grades into the
// Visit's first unused stretch. MissingValue stands for a result that cannot be told.
void StoreResults(const AnalysisResult& result, VisitRecord& visit);

}  // namespace analysis
