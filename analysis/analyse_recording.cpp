// One analysis of the saved 8 seconds. Both waveforms are in A/D counts; a single
// straight-line map turns counts into mmHg for both, since the transfer filter keeps the
// mean (its coefficients sum to 1) and so the derived waveform shares the measured one's
// scale. The map is the tonometer's own calibration, or the one that gives the averaged
// measured pulse the cuff's pressures.
#include "analysis/analyse_recording.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace analysis {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Cuff pressures outside this range are no arterial pressure.
constexpr double kLowestCuff = 1.0;
constexpr double kHighestCuff = 350.0;
// Readings of the beats that place a landmark within this many points of one another
// agree on it.
constexpr double kAgreement = 1.5;
// ... and most of them: this share of the readings.
constexpr double kAgreeShare = 0.5;

bool Flat(const std::array<int16_t, records::kSamplesPerBlock>& s) {
  for (int16_t v : s)
    if (v != s[0]) return false;
  return true;
}

std::string Mmhg(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Checks the cuff values given.
support::Result<> CheckCuff(const AnalysisOptions& o) {
  auto bad = [](double v) { return !std::isfinite(v) || v < kLowestCuff || v > kHighestCuff; };
  for (auto [v, name] : {std::pair{o.Systolic, "--sbp"}, {o.Diastolic, "--dbp"}, {o.Mean, "--map"}})
    if (v && bad(*v))
      return support::Refused{std::string(name) + " " + Mmhg(*v) + " mmHg lies outside " +
                              Mmhg(kLowestCuff) + ".." + Mmhg(kHighestCuff) + " mmHg"};
  if (o.Systolic && o.Mean)
    return support::Refused{
        "give the cuff pressures as --sbp with --dbp, or as --dbp with --map, not all three"};
  if ((o.Systolic || o.Mean) && !o.Diastolic)
    return support::Refused{std::string(o.Systolic ? "--sbp" : "--map") + " needs --dbp as well"};
  if (o.Diastolic && !o.Systolic && !o.Mean)
    return support::Refused{"--dbp needs --sbp or --map as well"};
  if (o.Systolic && !(*o.Systolic > *o.Diastolic))
    return support::Refused{"the cuff's systolic pressure must lie above its diastolic pressure"};
  if (o.Mean && !(*o.Mean > *o.Diastolic))
    return support::Refused{"the cuff's mean pressure must lie above its diastolic pressure"};
  return {};
}

}  // namespace

const char* CalibrationText(CalibrationSource source) {
  switch (source) {
    case CalibrationSource::Tonometer:
      return "tonometer calibration of the Visit";
    case CalibrationSource::CuffSystolicDiastolic:
      return "cuff systolic and diastolic pressure";
    case CalibrationSource::CuffDiastolicMean:
      return "cuff diastolic and mean pressure";
  }
  return "?";
}

support::Result<AnalysisResult> AnalyseRecording(const records::PatientRecord& patient,
                                                 const records::VisitRecord& visit,
                                                 const AnalysisOptions& options) {
  AnalysisResult r;
  const auto& samples1 = visit.Waveform1.Samples;
  const auto& samples2 = visit.Waveform2.Samples;
  if (Flat(samples1))
    return support::Refused{"the Visit holds no recording (every measured sample reads " +
                                std::to_string(samples1[0]) +
                                "); record one with acquire or replay first",
                            0, static_cast<support::refusal::Kind>(Cause::Flat)};

  // Calibration.
  const bool cuff = options.Systolic || options.Diastolic || options.Mean;
  double sign = 1.0;
  if (cuff) {
    if (support::Result<> cuff = CheckCuff(options); !cuff) return support::Refused{cuff.Why()};
    r.Source = options.Systolic ? CalibrationSource::CuffSystolicDiastolic
                                : CalibrationSource::CuffDiastolicMean;
  } else {
    const double gain = visit.CalibrationGain, zero = visit.CalibrationZero;
    if (!std::isfinite(gain) || gain == 0.0 || !std::isfinite(zero))
      return support::Refused{
          "no calibration: the Visit's CalibrationGain is " + Mmhg(gain) +
          " (the tonometer was not calibrated); give the cuff pressures with --sbp and --dbp, "
          "or with --dbp and --map"};
    r.Source = CalibrationSource::Tonometer;
    r.Zero = zero;
    r.Gain = gain;
    // A negative gain (the second reading below the first) is a calibration all the
    // same: pressure then falls as the counts rise, and the beats are sought that way up.
    if (gain < 0.0) sign = -1.0;
  }

  support::Result<std::vector<int>> read = ReadBeatMarks(visit.BeatOnsets);
  if (!read) return support::Refused{"the beat marks cannot be used: " + read.Why()};
  const std::vector<int>& marks = read.Value();

  const int site = visit.Waveform1.SiteIndex;
  r.Delay = site >= 1 && site <= records::kFilterSets
                ? FilterDelay(patient.TransferFilters[site - 1])
                : 15;

  std::vector<double> x1(records::kSamplesPerBlock), x2(records::kSamplesPerBlock);
  for (int i = 0; i < records::kSamplesPerBlock; ++i) {
    x1[i] = sign * samples1[i];
    x2[i] = sign * samples2[i];
  }
  // The tonometer's calibration is known before the beats are sought, and their pressures
  // are checked against it; the cuff's is set from the averaged pulse itself.
  PressureScale known;
  if (!cuff) known = {sign * r.Zero, 1.0 / (sign * r.Gain)};
  support::Result<Ensemble> averaged =
      AverageBeats(x1, x2, marks, r.Delay, visit.TriggerChannel != 0, known);
  if (!averaged) {
    return averaged.Refusal();
  }
  r.Beats = std::move(averaged.Value());
  const Ensemble& e = r.Beats;
  r.HeartRate = e.HeartRate;
  const int full = e.FullLead + 1;  // the foot in the averages the landmarks are sought on

  // The map from the turned counts to mmHg: mmHg = (a - base) * scale + level.
  double base = 0.0, scale = 1.0, level = 0.0;
  if (cuff) {
    const PulseResults c = MeasurePressures(e.Full1, full, e.Cycle);
    const double pulse = c.Systolic - c.Diastolic, above = c.Mean - c.Diastolic;
    if (!(pulse > 0.0) || !(above > 0.0))
      return support::Refused{"the averaged pulse has no height to calibrate by the cuff pressures",
                              0, static_cast<support::refusal::Kind>(Cause::Flat)};
    base = c.Diastolic;
    level = *options.Diastolic;
    scale =
        options.Systolic ? (*options.Systolic - level) / pulse : (*options.Mean - level) / above;
    r.Gain = 1.0 / scale;
    r.Zero = base - level / scale;
  } else {
    // mmHg = (counts - zero) / gain, with counts = sign * a.
    base = sign * r.Zero;
    scale = 1.0 / (sign * r.Gain);
  }
  auto toMmhg = [&](std::span<const double> counts) {
    std::vector<double> p(counts.size());
    for (size_t i = 0; i < counts.size(); ++i) p[i] = (counts[i] - base) * scale + level;
    return p;
  };
  r.Measured.Pulse = toMmhg(e.Pulse1());
  r.Derived.Pulse = toMmhg(e.Pulse2());
  const std::vector<double> full1 = toMmhg(e.Full1), full2 = toMmhg(e.Full2);
  const FittedPulse fitted1(full1, full, e.Cycle, r.HeartRate);
  const FittedPulse fitted2(full2, full, e.Cycle, r.HeartRate);
  PulseResults m = fitted1.Results(), d = fitted2.Results();
  // The aortic valve closes once a beat: both waveforms end ejection as long after their
  // own foot, the derived one lagging the measured one at its notch as at its foot. The
  // measured pulse, nearer the sensor, shows the notch more sharply; where the two
  // disagree by more than 2 points the derived notch is sought where the measured one
  // lies, and the other way round when only the derived pulse shows one.
  if (m.Notch > 0 && (d.Notch <= 0 || std::abs(d.Notch - m.Notch) > 2))
    d = fitted2.Results(m.Notch);
  else if (m.Notch <= 0 && d.Notch > 0)
    m = fitted1.Results(d.Notch);
  // The landmarks the beats agree on. Each drawing of the beats is read the same way; a
  // landmark is kept where most readings place it close together, at the mean of their
  // places, and stored missing where they do not: so that
  // it is one the beats show, and so that it moves with the pulse and not by a point or a
  // feature when one count of one sample changes.
  if (!e.Replicates1.empty()) {
    std::vector<FittedPulse::Places> pm, pd;
    for (size_t k = 0; k < e.Replicates1.size(); ++k) {
      const FittedPulse f1(toMmhg(e.Replicates1[k]), full, e.Cycle, r.HeartRate);
      const FittedPulse f2(toMmhg(e.Replicates2[k]), full, e.Cycle, r.HeartRate);
      FittedPulse::Places a = f1.Find(), b = f2.Find();
      if (a.Notch > 0 && (b.Notch <= 0 || std::abs(b.NotchPoint - a.NotchPoint) > 2))
        b = f2.Find(a.NotchPoint);
      else if (a.Notch <= 0 && b.Notch > 0)
        a = f1.Find(b.NotchPoint);
      pm.push_back(a);
      pd.push_back(b);
    }
    // The mean of the largest group of places within 2 kAgreement of one another, when it
    // holds most readings; 0 when none does.
    auto agreed = [&](const std::vector<FittedPulse::Places>& all,
                      double FittedPulse::Places::*of) {
      std::vector<double> at;
      for (const auto& p : all)
        if (p.*of > 0.0) at.push_back(p.*of);
      std::sort(at.begin(), at.end());
      size_t best = 0, from = 0;
      for (size_t i = 0, j = 0; i < at.size(); ++i) {
        while (at[j] < at[i] - 2.0 * kAgreement) ++j;
        if (i - j + 1 > best) best = i - j + 1, from = j;
      }
      if (!(static_cast<double>(best) > kAgreeShare * all.size())) return 0.0;
      double sum = 0.0;
      for (size_t k = from; k < from + best; ++k) sum += at[k];
      return sum / best;
    };
    auto settle = [&](PulseResults& p, const FittedPulse& fit,
                      const std::vector<FittedPulse::Places>& all, const char* name) {
      FittedPulse::Places w;
      w.Notch = agreed(all, &FittedPulse::Places::Notch);
      w.FirstPeak = agreed(all, &FittedPulse::Places::FirstPeak);
      w.SecondPeak = agreed(all, &FittedPulse::Places::SecondPeak);
      if (w.FirstPeak <= 0.0) w.FirstPeak = p.FirstPeakAt;  // the first peak is always read
      if (p.Notch > 0 && w.Notch <= 0.0)
        r.Notes.push_back(std::string("the ") + name +
                          " notch is not one most readings of the beats place at one time: "
                          "stored missing");
      if (p.HasSecondPeak && w.SecondPeak <= 0.0)
        r.Notes.push_back(std::string("the ") + name +
                          " second systolic peak is not one most readings of the beats place "
                          "at one time: its augmentation index stored missing");
      p = fit.At(w);
    };
    settle(m, fitted1, pm, "measured");
    settle(d, fitted2, pd, "derived");
    // The aortic valve closes once: where the agreed notches lie more than 2 points apart,
    // the derived one is sought where the measured one lies, as for the average of all.
    if (m.Notch > 0 && d.Notch > 0 && std::fabs(d.NotchAt - m.NotchAt) > 2.0) {
      FittedPulse::Places w = fitted2.Find(m.Notch);
      w.FirstPeak = d.FirstPeakAt;
      w.SecondPeak = d.HasSecondPeak ? d.SecondPeakAt : 0.0;
      w.FirstPoint = w.SecondPoint = 0;
      d = fitted2.At(w);
    }
  }
  // From the averages the landmarks were sought on to the stored ones.
  const int cut = e.StoredFrom();
  for (PulseResults* p : {&m, &d})
    for (int* index :
         {&p->Foot, &p->Steepest, &p->SystolicIndex, &p->FirstPeak, &p->SecondPeak, &p->Notch})
      if (*index > 0) *index -= cut;
  m.TangentFoot -= cut;
  d.TangentFoot -= cut;
  if (m.Notch > 0) m.NotchAt -= cut;
  if (d.Notch > 0) d.NotchAt -= cut;
  r.Measured.Results = m;
  r.Derived.Results = d;
  if (cuff) {
    // The map gives the measured pulse the cuff's values exactly; the rounding of the
    // arithmetic is not worth printing.
    r.Measured.Results.Diastolic = *options.Diastolic;
    if (options.Systolic)
      r.Measured.Results.Systolic = *options.Systolic;
    else
      r.Measured.Results.Mean = *options.Mean;
  } else {
    // A calibration whose two readings hardly differed (the pressure not changed between
    // them) gives a tiny gain and pulses of thousands of mmHg; no result of it is worth
    // keeping.
    const PulseResults& m = r.Measured.Results;
    if (!(m.Systolic <= kHighestSystolic) || !(m.Diastolic >= kLowestDiastolic) ||
        !(m.Mean >= kLowestMean && m.Mean <= kHighestMean)) {
      char gain[32];
      std::snprintf(gain, sizeof gain, "%.4g", r.Gain);
      return support::Refused{
          "the tonometer calibration (" + Mmhg(r.Zero) + " counts at 0 mmHg, " + gain +
              " counts/mmHg) makes the averaged pulse " + Mmhg(m.Systolic) + "/" +
              Mmhg(m.Diastolic) + " mmHg (mean " + Mmhg(m.Mean) +
              "), which is no blood pressure; calibrate again (Alt-S in acquire) or "
              "give the cuff pressures with --sbp and --dbp",
          0, static_cast<support::refusal::Kind>(Cause::OutOfRange)};
    }
  }

  VisitResults(r, options);

  r.Grades = GradeRecording(e, RecordingKindOf(visit), static_cast<uint8_t>(r.Source));
  return r;
}

void VisitResults(AnalysisResult& r, const AnalysisOptions& options) {
  auto note = [&](const std::string& what, double v, const char* unit, double lo, double hi) {
    char text[200];
    std::snprintf(text, sizeof text, "%s %.0f %s lies outside %.0f..%.0f %s: stored missing",
                  what.c_str(), v, unit, lo, hi, unit);
    r.Notes.push_back(text);
  };
  for (auto [b, name] : {std::pair{&r.Measured, "measured"}, {&r.Derived, "derived"}}) {
    PulseResults& p = b->Results;
    if (p.Notch > 0 && (p.EjectionMs < kShortestEjectionMs || p.EjectionMs > kLongestEjectionMs)) {
      note(std::string(name) + " ejection duration", p.EjectionMs, "ms", kShortestEjectionMs,
           kLongestEjectionMs);
      p.Notch = 0;
    }
    if (p.HasSecondPeak &&
        (p.AugmentationIndex < kLowestAugmentation || p.AugmentationIndex > kHighestAugmentation)) {
      note(std::string(name) + " augmentation index", 100.0 * p.AugmentationIndex, "%",
           100.0 * kLowestAugmentation, 100.0 * kHighestAugmentation);
      p.HasSecondPeak = false;
      p.SecondPeak = 0;
    }
  }

  const PulseResults& c = r.Derived.Results;
  r.AugmentedPressure = c.HasSecondPeak ? c.SecondPeakPressure - c.FirstPeakPressure : kNaN;
  if (c.Notch > 0) {
    // The areas are per beat; times the beats a minute they become per minute.
    r.TensionTimeIndex = c.SystolicArea * r.HeartRate;
    r.DiastolicTimeIndex = c.DiastolicArea * r.HeartRate;
    r.SubendocardialViability =
        r.TensionTimeIndex > 0.0 ? r.DiastolicTimeIndex / r.TensionTimeIndex : kNaN;
    const double sevr = r.SubendocardialViability;
    if (std::isfinite(sevr) && (sevr < kLowestViability || sevr > kHighestViability)) {
      note("subendocardial viability", 100.0 * sevr, "%", 100.0 * kLowestViability,
           100.0 * kHighestViability);
      r.SubendocardialViability = kNaN;
    }
    r.MeanSystolicPressure = c.MeanSystolic;
    r.MeanDiastolicPressure = c.MeanDiastolic;
    r.EndSystolicPressure = c.EndSystolic;
  } else {
    r.TensionTimeIndex = r.DiastolicTimeIndex = r.SubendocardialViability = kNaN;
    r.MeanSystolicPressure = r.MeanDiastolicPressure = r.EndSystolicPressure = kNaN;
  }
  r.ReferenceAge = kNaN;
  if (options.Reference && c.HasSecondPeak)
    r.ReferenceAge = ReferenceAgeOf(*options.Reference, 100.0 * c.AugmentationIndex);
}

void StoreResults(const AnalysisResult& r, records::VisitRecord& visit) {
  auto single = [](double v) {
    return std::isfinite(v) ? static_cast<float>(v) : records::MissingValue;
  };
  auto block = [&](const BlockResults& b, records::WaveformBlock& w) {
    const PulseResults& p = b.Results;
    w.AveragedPulse.fill(0.0f);
    const int n = std::min<int>(b.Pulse.size(), records::kPulsePoints);
    for (int k = 0; k < n; ++k) w.AveragedPulse[k] = static_cast<float>(b.Pulse[k]);
    w.PulseLength = static_cast<int16_t>(n);
    w.SystolicPressure = single(p.Systolic);
    w.DiastolicPressure = single(p.Diastolic);
    w.MeanPressure = single(p.Mean);
    w.EjectionDuration = p.Notch > 0 ? single(p.EjectionMs) : records::MissingValue;
    w.DpDtMax = single(p.DpDtMax);
    w.OnsetIndex = static_cast<int16_t>(p.Foot);
    w.LowerMarkIndex = static_cast<int16_t>(p.Notch);
    w.FirstPeakIndex = static_cast<int16_t>(p.FirstPeak);
    w.SecondPeakIndex = static_cast<int16_t>(p.HasSecondPeak ? p.SecondPeak : 0);
    w.AugmentationIndex = p.HasSecondPeak ? single(p.AugmentationIndex) : records::MissingValue;
  };
  block(r.Measured, visit.Waveform1);
  block(r.Derived, visit.Waveform2);
  visit.HeartRate = single(r.HeartRate);
  visit.AugmentedPressure = single(r.AugmentedPressure);
  visit.ReferenceAge = single(r.ReferenceAge);
  visit.TensionTimeIndex = single(r.TensionTimeIndex);
  visit.DiastolicTimeIndex = single(r.DiastolicTimeIndex);
  visit.SubendocardialViability = single(r.SubendocardialViability);
  visit.MeanSystolicPressure = single(r.MeanSystolicPressure);
  visit.MeanDiastolicPressure = single(r.MeanDiastolicPressure);
  visit.EndSystolicPressure = single(r.EndSystolicPressure);
  EncodeQuality(r.Grades, visit.Unused0);
}

}  // namespace analysis
