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

namespace analysis {

enum class CalibrationSource : uint8_t {
  Tonometer = 1,              // the Visit's CalibrationZero and CalibrationGain
  CuffSystolicDiastolic = 2,  // --sbp and --dbp
  CuffDiastolicMean = 3,      // --dbp and --map
};

const char* CalibrationText(CalibrationSource source);

struct AnalysisOptions {
  std::optional<long double> Systolic;   // cuff pressures, mmHg
  std::optional<long double> Diastolic;
  std::optional<long double> Mean;
  const std::vector<ReferenceRow>* Reference = nullptr;
};

struct BlockResults {
  std::vector<long double> Pulse;  // mmHg
  PulseResults Results;            // landmarks and pressures of Pulse
};

struct AnalysisResult {
  std::string Refusal;  // why nothing can be stored; empty on success
  CalibrationSource Source = CalibrationSource::Tonometer;
  long double Zero = 0;   // A/D count at 0 mmHg of the map used
  long double Gain = 0;   // A/D counts per mmHg of the map used
  int Delay = 0;          // samples the derived waveform lags the measured one
  Ensemble Beats;
  BlockResults Measured;
  BlockResults Derived;
  long double HeartRate = 0;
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
};

AnalysisResult AnalyseRecording(const PatientRecord& patient, const VisitRecord& visit,
                                const AnalysisOptions& options);

// Writes every result field of both blocks and of the Visit, and the grades into the
// Visit's first unused stretch. MissingValue stands for a result that cannot be told.
void StoreResults(const AnalysisResult& result, VisitRecord& visit);

}  // namespace analysis
