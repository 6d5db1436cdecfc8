// A record's stretches for the scan: their placement, and each one's import and analysis.
#include "frontend/scan_stretch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "analysis/quality.h"
#include "analysis/analyse_recording.h"
#include "formats/grid.h"
#include "formats/stretch.h"
#include "formats/text.h"
#include "frontend/commands.h"
#include "frontend/import.h"
#include "records/records.h"

namespace frontend {

namespace {

// The records every stretch starts from: as `frontend new` makes them, with the scan's
// calibration.
struct Templates {
  records::PatientRecord Patient;
  records::VisitRecord Visit;
};

const Templates& ScanTemplates() {
  static const Templates made = [] {
    Templates t;
    NewRecords(t.Patient, t.Visit);
    t.Visit.CalibrationZero = static_cast<float>(kScanZero);
    t.Visit.CalibrationGain = static_cast<float>(kScanGain);
    return t;
  }();
  return made;
}

// The stretches placed from grid sample `first`, while a whole stretch fits in `have`.
void PlaceStretches(ScanPlan& p, int64_t first, int64_t have) {
  p.First = std::ceil((static_cast<double>(first) + formats::kLeadIn) / formats::kRate);
  p.Count = 0;
  while (p.Count <= kMostScanStretches &&
         std::llround(StretchStartOf(p, p.Count) * formats::kRate) - formats::kLeadIn +
                 formats::kStretchSamples <=
             have)
    ++p.Count;
}

// The grid sample the record's stretches are placed from: its first with both signals
// present (or absent), read a piece of the grid at a time, and more at a time up to
// `block` while none is found; `Have` when there is none.
support::Result<int64_t> FirstPresentSample(const PreparedRecording& r, int64_t block,
                                            formats::RecordReader& reader) {
  const formats::Recording& rec = r.Header();
  int64_t step = std::min<int64_t>(block, 2048);
  for (int64_t w = formats::NextReachable(rec, r.Signals, 0, true); w < r.Have;) {
    support::Result<StretchSignals> read = ReadSignals(r, w, std::min(r.Have, w + step), reader);
    if (!read) return read.Refusal();
    if (const int64_t k = formats::FirstPresent({&read.Value().Pressure, &read.Value().Trigger}, w);
        k >= 0)
      return k;
    w = formats::NextReachable(rec, r.Signals, w + step, true);
    step = std::min(block, 2 * step);
  }
  return r.Have;
}

support::Refused NoWholeStretch(const ScanPlan& p, const formats::Signal& pressure) {
  char buf[200];
  std::snprintf(
      buf, sizeof buf,
      "no whole stretch (%.2f s) fits in the record's %.2f s from its first second "
      "with the signals present",
      formats::kStretchSamples / formats::kRate,
      std::max(0.0, static_cast<double>(formats::GridLength(pressure)) / formats::kRate - p.First));
  return support::Refused{buf};
}

support::Refused TooManyStretches(double every) {
  return support::Refused{"the record holds more than " + std::to_string(kMostScanStretches) +
                          " stretches of --every " + formats::FormatNumber(every) +
                          " s, more than a scan takes of one record"};
}

}  // namespace

bool ScanEveryUsable(double seconds) {
  return std::isfinite(seconds) && seconds >= 1.0 / formats::kRate && seconds <= 1e7;
}

double StretchStartOf(const ScanPlan& p, int k) {
  return p.First + k * p.Every;
}

int64_t StretchFirstOf(const ScanPlan& p, int k) {
  return formats::StretchFirstSample(StretchStartOf(p, k));
}

support::Result<ScanPlan> PlanStretches(const PreparedRecording& prepared, double every,
                                        int64_t block, formats::RecordReader& reader) {
  ScanPlan p;
  p.Every = every;
  p.Clock = prepared.Header().Start;
  support::Result<int64_t> first = FirstPresentSample(prepared, block, reader);
  if (!first) return first.Refusal();
  PlaceStretches(p, first.Value(), prepared.Have);
  if (p.Count == 0) return NoWholeStretch(p, prepared.Header().Signals[prepared.Choice.Pressure]);
  if (p.Count > kMostScanStretches) return TooManyStretches(every);
  return p;
}

support::Result<ScanPlan> PlanStretches(PreparedRecording& prepared, double every, int64_t block) {
  return PlanStretches(prepared, every, block, *prepared.Opened.Reader);
}

// From fresh records each time, so that no stretch sees another's state.
ScanRow ScanStretch(const StretchSignals& c, const ScanPlan& p, int record, int k) {
  ScanRow row;
  row.Record = record;
  row.Index = k;
  row.Start = formats::StretchStart(StretchStartOf(p, k));
  const support::Result<formats::Stretch> s =
      formats::CutStretch(c.Pressure, c.Trigger, StretchStartOf(p, k), {kScanZero, kScanGain});
  if (!s) {
    // The stretches lie within the record and the calibration is fixed: a refusal is a
    // gap (which CutStretch looks for before the counts), a segment that is not there, or
    // a count outside 16 bits.
    row.Status = s.Kind() == formats::kStretchGap      ? ScanStatus::Gap
                 : s.Kind() == formats::kStretchAbsent ? ScanStatus::Missing
                                                       : ScanStatus::Refused;
    row.Reason = s.Why();
    return row;
  }
  const Templates& start = ScanTemplates();
  records::VisitRecord visit = start.Visit;
  PlayStretch(s.Value(), start.Patient, visit);
  const support::Result<analysis::AnalysisResult> r =
      analysis::AnalyseRecording(start.Patient, visit, {});
  if (!r) {
    row.Status = AnalysisRefusalStatus(r.Kind());
    row.Reason = r.Why();
    return row;
  }
  analysis::StoreResults(r.Value(), visit);
  const records::WaveformBlock &w1 = visit.Waveform1, &w2 = visit.Waveform2;
  row.HeartRate = visit.HeartRate;
  row.Systolic = w1.SystolicPressure;
  row.Diastolic = w1.DiastolicPressure;
  row.Mean = w1.MeanPressure;
  row.CentralSystolic = w2.SystolicPressure;
  row.CentralDiastolic = w2.DiastolicPressure;
  row.CentralMean = w2.MeanPressure;
  row.Augmentation = w1.AugmentationIndex;
  row.CentralAugmentation = w2.AugmentationIndex;
  row.EjectionMs = w2.EjectionDuration;
  row.DpDtMax = w1.DpDtMax;
  row.Viability = visit.SubendocardialViability;
  if (const auto decoded = analysis::DecodeQuality(visit.Unused0)) {
    const analysis::Quality& q = *decoded;
    row.PulseHeight = static_cast<float>(q.PulseHeight);
    row.HeightVariation = static_cast<float>(q.HeightVariation);
    row.DiastolicVariation = static_cast<float>(q.DiastolicVariation);
    row.ShapeVariation = static_cast<float>(q.ShapeVariation);
    row.OperatorIndex = static_cast<float>(q.OperatorIndex);
    row.BeatsAveraged = static_cast<uint8_t>(std::clamp(q.Beats, 0, 255));
    row.BeatsMarked = static_cast<uint8_t>(std::clamp(q.Marked, 0, 255));
    row.QualityFlags = q.Flags;
    row.QualityKind = static_cast<uint8_t>(q.Kind);
  }
  return row;
}

}  // namespace frontend
