// The analysis of any Visit (and Patient), with or without cuff pressures: a result is
// a number or missing, never infinite or not a number in the record.
#include <cmath>

#include "analysis/analyse_recording.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  records::PatientRecord p;
  records::VisitRecord v;
  fuzz::RecordsOf(data, size, p, v);
  analysis::AnalysisOptions o;
  // Cuff pressures from the bytes after the records, when there are any.
  const auto cuff =
      fuzz::Take(data, size, records::kPatientRecordSize + records::kVisitRecordSize, 3);
  if (cuff[0] & 1) o.Systolic = 60 + cuff[1];
  if (cuff[0] & 2) o.Diastolic = 30 + cuff[2];
  if (cuff[0] & 4) o.Mean = 50 + cuff[2];
  const std::vector<analysis::ReferenceRow> table = {{20, 0}, {40, 10}, {60, 25}, {80, 35}};
  if (cuff[0] & 8) o.Reference = &table;
  const support::Result<analysis::AnalysisResult> r = analysis::AnalyseRecording(p, v, o);
  if (!r) return 0;
  records::VisitRecord stored = v;
  analysis::StoreResults(r.Value(), stored);
  for (float x :
       {stored.HeartRate, stored.AugmentedPressure, stored.ReferenceAge, stored.TensionTimeIndex,
        stored.DiastolicTimeIndex, stored.SubendocardialViability, stored.MeanSystolicPressure,
        stored.MeanDiastolicPressure, stored.EndSystolicPressure})
    fuzz::Check(std::isfinite(x), "a stored result is finite (or the missing value)");
  for (const records::WaveformBlock* b : {&stored.Waveform1, &stored.Waveform2}) {
    fuzz::Check(std::isfinite(b->SystolicPressure) && std::isfinite(b->DiastolicPressure),
                "stored pressures are finite");
    const int points = b->PulseLength < 0                       ? 0
                       : b->PulseLength > records::kPulsePoints ? records::kPulsePoints
                                                                : b->PulseLength;
    for (int i = 0; i < points; ++i)
      fuzz::Check(std::isfinite(b->AveragedPulse[i]), "the stored pulse is finite");
  }
  return 0;
}
