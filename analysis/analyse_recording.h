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
  std::optional<double> Systolic;  // cuff pressures, mmHg
  std::optional<double> Diastolic;
  std::optional<double> Mean;
  const std::vector<ReferenceRow>* Reference = nullptr;
};

struct BlockResults {
  std::vector<double> Pulse;       // mmHg, as stored (PulseLength points)
  PulseResults Results;            // landmarks and pressures of Pulse, indices of Pulse
};

// Physiological bounds: a result outside them is stored missing, with the reason.
inline constexpr double kShortestEjectionMs = 150.0, kLongestEjectionMs = 450.0;
inline constexpr double kLowestAugmentation = -0.5, kHighestAugmentation = 0.8;
inline constexpr double kLowestViability = 0.3, kHighestViability = 3.0;

struct AnalysisResult {
  CalibrationSource Source = CalibrationSource::Tonometer;
  double Zero = 0;       // A/D count at 0 mmHg of the map used
  double Gain = 0;       // A/D counts per mmHg of the map used
  int Delay = 0;         // samples the derived waveform lags the measured one
  Ensemble Beats;
  BlockResults Measured;
  BlockResults Derived;
  double HeartRate = 0;  // beats a minute of the recording, every beat counted
  // From the derived (central) pulse; NaN where it cannot be told.
  double AugmentedPressure = 0;
  double ReferenceAge = 0;
  double TensionTimeIndex = 0;
  double DiastolicTimeIndex = 0;
  double SubendocardialViability = 0;
  double MeanSystolicPressure = 0;
  double MeanDiastolicPressure = 0;
  double EndSystolicPressure = 0;
  Quality Grades;
  // Results found but outside physiology, stored missing: one sentence each.
  std::vector<std::string> Notes;
};

// Refused, with the reason, when nothing can be stored.
support::Result<AnalysisResult> AnalyseRecording(const records::PatientRecord& patient,
                                                 const records::VisitRecord& visit,
                                                 const AnalysisOptions& options);

// The results of the visit from the derived pulse's results and the heart rate: the
// augmented pressure, the central indices and the reference age. Before them, a
// landmark whose result lies outside physiology (the ejection duration, the augmentation
// index of either pulse) is dropped, and so is a viability outside its bounds, each with
// a note.
void VisitResults(AnalysisResult& r, const AnalysisOptions& options);

// Writes every result field of both blocks and of the Visit, and the grades into the
// Visit's first unused stretch. MissingValue stands for a result that cannot be told.
void StoreResults(const AnalysisResult& result, records::VisitRecord& visit);

}  // namespace analysis
