// frontend analyse: reads "Patient" and "Visit", analyses the saved 8 seconds, shows
// every result (as a table, or as JSON) and writes them into "Visit". A refusal writes
// nothing and says why; --dry-run only shows.
#include "frontend/analyse.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "analysis/analyse_recording.h"
#include "frontend/commands.h"
#include "frontend/fields.h"
#include "records/records.h"

namespace frontend {

namespace {

// Filled by the option parser through the references bound in AddAnalyseCommand, then read by
// RunAnalyseCommand and PrintTable. The optionals tell a pressure that was not given from one
// given as 0; an empty Reference means no table.
struct AnalyseOptions {
  std::optional<double> Systolic, Diastolic, Mean;
  std::string Reference;
  bool Json = false;
  bool DryRun = false;
} Options;

// A reference table is a short text; anything larger is not one.
constexpr std::uintmax_t kLargestReference = 1 << 20;

}  // namespace

// Checks the path with stat before opening it, so a missing path, a folder or an oversized file is
// refused with its own message and nothing is read. What the parser refuses is passed on with the
// path put in front.
support::Result<std::vector<analysis::ReferenceRow>> ReadReference(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return support::Refused{"cannot read the reference table " + path + ": " +
                            std::strerror(errno)};
  }
  // stat follows links, so a link to a regular file passes. A folder or a named pipe stops here;
  // opening a pipe with no writer would block.
  if (!S_ISREG(st.st_mode)) {
    return support::Refused{"the reference table " + path + " is not a file"};
  }
  // The limit itself is allowed: 1048576 bytes pass, 1048577 are refused.
  if (static_cast<std::uintmax_t>(st.st_size) > kLargestReference) {
    return support::Refused{"the reference table " + path + " is larger than 1 MiB"};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return support::Refused{"cannot read the reference table " + path + ": " +
                            std::strerror(errno)};
  }
  std::ostringstream text;
  // An empty file sets the fail bit on `text`, not on `in`, so it goes on to the parser as an
  // empty string.
  text << in.rdbuf();
  if (in.bad()) {
    return support::Refused{"cannot read the reference table " + path};
  }
  support::Result<std::vector<analysis::ReferenceRow>> rows =
      analysis::ParseReferenceTable(text.str());
  if (!rows) return support::Refused{"reference table " + path + ": " + rows.Why()};
  return rows;
}

namespace {

// snprintf cuts whatever does not fit in the buffer. The largest float has 39 digits before the
// point, so it fits with its sign and a few decimals.
std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A result that cannot be told reads as on the page: two question marks.
constexpr const char* kMissingText = "??";

// The missing test comes before the formatting, so the value that stands for "missing" is never
// printed as a number.
std::string Value(float v, int decimals, const char* missing = kMissingText) {
  return IsMissing(v) ? missing : Fixed(v, decimals);
}

// The widths are minimums: a text longer than its column is printed whole and pushes the rest of
// the row to the right.
void Row(const std::string& label, const std::string& a, const std::string& b,
         const std::string& unit) {
  std::printf("  %-26s %-16s %-16s %s\n", label.c_str(), a.c_str(), b.c_str(), unit.c_str());
}

// The one-value form of Row. No space separates unit and note in the format, so callers start a
// note with two spaces to keep it apart from a unit that fills its column.
void Line(const std::string& label, const std::string& value, const std::string& unit,
          const std::string& note = "") {
  std::printf("  %-26s %-10s %-14s%s\n", label.c_str(), value.c_str(), unit.c_str(), note.c_str());
}

// The marks as analysed; called once the analysis has read them.
std::vector<int> Marks(const records::VisitRecord& v) {
  // Value() is taken without a test, so the marks must have parsed. PrintTable meets this because
  // it runs only after AnalyseRecording has succeeded.
  return analysis::ReadBeatMarks(v.BeatOnsets).Value();
}

std::string LeftOut(const analysis::Ensemble& e) {
  std::string s;
  for (size_t k = 0; k < e.Beats.size(); ++k) {
    const auto& b = e.Beats[k];
    if (b.Fate == analysis::BeatFate::Accepted) continue;
    if (!s.empty()) s += "; ";
    s += "beat " + std::to_string(k + 1) + " (foot at sample " + Fixed(b.Foot, 0) + ") " +
         analysis::BeatFateText(b.Fate);
    if (b.Fate == analysis::BeatFate::BadSamples) s += ", sample " + std::to_string(b.BadSample);
  }
  return s;
}

// Calibration, beats, notes and grades come from `r`; the pressures, indices and rates come from
// `v`, which must already have been through StoreResults or the table would show the values of an
// earlier analysis.
void PrintTable(const analysis::AnalysisResult& r, const records::VisitRecord& v) {
  const auto& w1 = v.Waveform1;
  const auto& w2 = v.Waveform2;
  std::printf("Calibration: %s (%s counts at 0 mmHg, %s counts/mmHg)\n",
              analysis::CalibrationText(r.Source), Fixed(r.Zero, 1).c_str(),
              Fixed(r.Gain, 3).c_str());
  std::printf(
      "Beats: %zu found on the waveform (%d upstrokes, %d of them weak ones that a saved beat "
      "mark confirmed), %d averaged; BeatOnsets held %zu marks\n",
      r.Beats.Beats.size(), r.Beats.Upstrokes, r.Beats.Hinted, r.Beats.Accepted, Marks(v).size());
  if (r.Beats.BadSamples)
    std::printf("Samples that cannot be pressure: %d, the first at sample %d\n", r.Beats.BadSamples,
                r.Beats.FirstBad);
  if (std::string s = LeftOut(r.Beats); !s.empty()) std::printf("Left out: %s\n", s.c_str());
  // The onset index counts from 1, so the samples before the foot are one fewer: index 11 prints
  // as 10.
  if (v.TriggerChannel)
    std::printf(
        "Trigger: a mark before %d of %zu feet; the pulses start %d samples before the foot\n",
        r.Beats.TriggerBeats, r.Beats.Beats.size(), r.Beats.OnsetIndex - 1);
  std::printf("Derived waveform: lags the measured one by %d samples (the transfer filter's "
              "delay)\n\n",
              r.Delay);

  auto Index = [](int16_t index) { return IndexText(index, IndexForm::Table); };
  Row("", "Measured", "Derived", "");
  Row("Site", records::SiteName(w1.SiteIndex), records::SiteName(w2.SiteIndex), "");
  Row("Pulse length", std::to_string(w1.PulseLength), std::to_string(w2.PulseLength),
      "points of 7.8125 ms");
  Row("Systolic pressure", Value(w1.SystolicPressure, 1), Value(w2.SystolicPressure, 1), "mmHg");
  Row("Diastolic pressure", Value(w1.DiastolicPressure, 1), Value(w2.DiastolicPressure, 1), "mmHg");
  Row("Mean pressure", Value(w1.MeanPressure, 1), Value(w2.MeanPressure, 1), "mmHg");
  Row("Onset (foot)", Index(w1.OnsetIndex), Index(w2.OnsetIndex), "index");
  Row("First peak", Index(w1.FirstPeakIndex), Index(w2.FirstPeakIndex), "index");
  Row("Second peak", Index(w1.SecondPeakIndex), Index(w2.SecondPeakIndex), "index");
  // Stored as a fraction and shown as a percentage: 0.253 prints as 25.3. The missing test is made
  // on the stored value, before the scaling. BlockJson gives the same field unscaled, as 0.253.
  Row("Augmentation index",
      IsMissing(w1.AugmentationIndex) ? kMissingText : Fixed(100.0 * w1.AugmentationIndex, 1),
      IsMissing(w2.AugmentationIndex) ? kMissingText : Fixed(100.0 * w2.AugmentationIndex, 1),
      "%");
  Row("Dicrotic notch", Index(w1.LowerMarkIndex), Index(w2.LowerMarkIndex), "index");
  Row("Ejection duration", Value(w1.EjectionDuration, 0), Value(w2.EjectionDuration, 0), "ms");
  Row("dp/dt max", Value(w1.DpDtMax, 0), Value(w2.DpDtMax, 0), "mmHg/s");
  std::printf("\n");
  Line("Heart rate", Value(v.HeartRate, 1), "bpm",
       v.TriggerChannel ? "  (QRS rate, from the trigger's marks)" : "  (pulse rate)");
  Line("Augmented pressure", Value(v.AugmentedPressure, 1), "mmHg");
  // A missing age has two explanations, told apart by the command line: without --reference there
  // was no table to look in, otherwise the table gave no age.
  Line("Reference age", Value(v.ReferenceAge, 1), "years",
       IsMissing(v.ReferenceAge)
           ? (Options.Reference.empty() ? "  (no reference table)" : "  (outside the table)")
           : "");
  Line("Tension time index", Value(v.TensionTimeIndex, 0), "mmHg.s/min");
  Line("Diastolic time index", Value(v.DiastolicTimeIndex, 0), "mmHg.s/min");
  Line("Subendocardial viability",
       IsMissing(v.SubendocardialViability) ? kMissingText
                                            : Fixed(100.0 * v.SubendocardialViability, 1),
       "%");
  Line("Mean systolic pressure", Value(v.MeanSystolicPressure, 1), "mmHg");
  Line("Mean diastolic pressure", Value(v.MeanDiastolicPressure, 1), "mmHg");
  Line("End systolic pressure", Value(v.EndSystolicPressure, 1), "mmHg");
  for (const auto& n : r.Notes) std::printf("  Note: %s\n", n.c_str());
  // Passed as an argument, not as the format, so a percent sign in the quality table prints as it
  // is.
  std::printf("\n%s", analysis::QualityTable(r.Grades).c_str());
}

// JSON has no infinity or NaN, so these become null, as a missing value does. The float is widened
// to double, so 0.1 is written as 0.10000000149011612.
nlohmann::ordered_json Number(float v) {
  if (IsMissing(v) || !std::isfinite(v)) return nullptr;
  return v;
}

// The ordered type keeps keys in the order they are assigned, so the order of these lines is the
// order of the output. The indices go out as the stored integers, not through IndexText as in the
// table.
nlohmann::ordered_json BlockJson(const records::WaveformBlock& w) {
  nlohmann::ordered_json j;
  j["SiteIndex"] = w.SiteIndex;
  j["Site"] = records::SiteName(w.SiteIndex);
  j["PulseLength"] = w.PulseLength;
  nlohmann::ordered_json pulse = nlohmann::ordered_json::array();
  // Bounded by the stored length and also by the size of the array, so a length beyond
  // kPulsePoints reads nothing past its end. A length of 0 gives an empty array.
  for (int k = 0; k < w.PulseLength && k < records::kPulsePoints; ++k)
    pulse.push_back(w.AveragedPulse[k]);
  j["AveragedPulse"] = pulse;
  j["SystolicPressure"] = Number(w.SystolicPressure);
  j["DiastolicPressure"] = Number(w.DiastolicPressure);
  j["MeanPressure"] = Number(w.MeanPressure);
  j["EjectionDuration"] = Number(w.EjectionDuration);
  j["DpDtMax"] = Number(w.DpDtMax);
  j["OnsetIndex"] = w.OnsetIndex;
  j["LowerMarkIndex"] = w.LowerMarkIndex;
  j["FirstPeakIndex"] = w.FirstPeakIndex;
  j["SecondPeakIndex"] = w.SecondPeakIndex;
  j["AugmentationIndex"] = Number(w.AugmentationIndex);
  return j;
}

}  // namespace

// Needs the two arguments to belong together: the beats, calibration and notes are taken from `r`,
// while the results and the quality are read back from `v`, so StoreResults must have run on `v`
// first.
nlohmann::ordered_json AnalysisJson(const analysis::AnalysisResult& r,
                                    const records::VisitRecord& v) {
  using namespace analysis;
  nlohmann::ordered_json j;
  j["Calibration"] = {{"Source", static_cast<int>(r.Source)},
                      {"Text", CalibrationText(r.Source)},
                      {"Zero", static_cast<double>(r.Zero)},
                      {"Gain", static_cast<double>(r.Gain)}};
  nlohmann::ordered_json beats = nlohmann::ordered_json::array();
  // "Averaged" is true only when the beat went into both averages. "BadSample" is written for each
  // beat whatever its fate, while LeftOut names it only for the BadSamples fate.
  for (const auto& b : r.Beats.Beats)
    beats.push_back({{"Foot", static_cast<double>(b.Foot)},
                     {"NextFoot", static_cast<double>(b.NextFoot)},
                     {"Length", static_cast<double>(b.Length)},
                     {"TriggerMark", b.Mark},
                     {"Fate", BeatFateText(b.Fate)},
                     {"BadSample", b.BadSample},
                     {"Averaged", b.Averaged1 && b.Averaged2}});
  j["Beats"] = beats;
  j["BadSamples"] = r.Beats.BadSamples;
  j["DerivedDelay"] = r.Delay;
  j["Waveform1"] = BlockJson(v.Waveform1);
  j["Waveform2"] = BlockJson(v.Waveform2);
  j["HeartRate"] = Number(v.HeartRate);
  j["AugmentedPressure"] = Number(v.AugmentedPressure);
  j["ReferenceAge"] = Number(v.ReferenceAge);
  j["TensionTimeIndex"] = Number(v.TensionTimeIndex);
  j["DiastolicTimeIndex"] = Number(v.DiastolicTimeIndex);
  j["SubendocardialViability"] = Number(v.SubendocardialViability);
  j["MeanSystolicPressure"] = Number(v.MeanSystolicPressure);
  j["MeanDiastolicPressure"] = Number(v.MeanDiastolicPressure);
  j["EndSystolicPressure"] = Number(v.EndSystolicPressure);
  // The grades are decoded from the stretch of the record where they are stored. If it does not
  // decode, a default Quality takes its place and the output keeps all its keys.
  const Quality q = DecodeQuality(v.Unused0).value_or(Quality{});
  // Each index as stored, to its one decimal; null where it is no number.
  auto index = [](long double x) -> nlohmann::ordered_json {
    if (!std::isfinite(x)) return nullptr;
    return static_cast<double>(x);
  };
  // Each flag is one mask tested against q.Flags; the comparison with 0 makes it a JSON true or
  // false instead of the masked number.
  j["Quality"] = {{"Kind", RecordingKindText(q.Kind)},
                  {"AveragePulseHeight", index(q.PulseHeight)},
                  {"PulseHeightVariation", index(q.HeightVariation)},
                  {"DiastolicVariation", index(q.DiastolicVariation)},
                  {"ShapeVariation", index(q.ShapeVariation)},
                  {"OperatorIndex", index(q.OperatorIndex)},
                  {"GoodBeats", index(q.GoodBeats)},
                  {"TemplateCorrelation", index(q.Correlation)},
                  {"WeakSignal", (q.Flags & kWeakSignal) != 0},
                  {"PulseHeightVariationOutside", (q.Flags & kHeightVaries) != 0},
                  {"DiastolicVariationOutside", (q.Flags & kDiastolicVaries) != 0},
                  {"ShapeVariationOutside", (q.Flags & kShapeVaries) != 0},
                  {"OperatorIndexBelow", (q.Flags & kOperatorBelow) != 0},
                  {"FewGoodBeats", (q.Flags & kFewGoodBeats) != 0},
                  {"LowTemplateCorrelation", (q.Flags & kLowCorrelation) != 0},
                  {"Grade", GradeText(q)},
                  {"Acceptable", Acceptable(q)}};
  j["Notes"] = r.Notes;
  return j;
}

namespace {

// `written` is the caller's word for whether the results were saved; it is added last, so it
// closes the object.
void PrintJson(const analysis::AnalysisResult& r, const records::VisitRecord& v, bool written) {
  nlohmann::ordered_json j = AnalysisJson(r, v);
  j["Written"] = written;
  std::cout << j.dump(2) << "\n";
}

// What the analysis went by: the samples, the beat marks, the site and its filter set, the
// trigger, and the tonometer's calibration unless the cuff's is used (members of Patient
// and Visit, as loaded).
std::vector<const void*> RecordingOf(const analysis::AnalysisOptions& o) {
  // Fields are named by their addresses inside the global records, so the list must point into
  // records::Patient and records::Visit themselves, never into a copy such as `shown`.
  std::vector<const void*> fields = {&records::Visit.Waveform1.Samples,
                                     &records::Visit.Waveform2.Samples, &records::Visit.BeatOnsets,
                                     &records::Visit.Waveform1.SiteIndex,
                                     &records::Visit.TriggerChannel};
  // Either cuff pressure, systolic or diastolic, takes the tonometer's calibration off the list. A
  // mean pressure alone does not.
  if (!o.Systolic && !o.Diastolic) {
    fields.push_back(&records::Visit.CalibrationGain);
    fields.push_back(&records::Visit.CalibrationZero);
  }
  // Sites count from 1 and the filter sets from 0: site 1 uses TransferFilters[0]. A site outside
  // 1..kFilterSets adds no filter, which also keeps the index inside the array.
  const int site = records::Visit.Waveform1.SiteIndex;
  if (site >= 1 && site <= records::kFilterSets)
    fields.push_back(&records::Patient.TransferFilters[site - 1]);
  return fields;
}

// Every result the analysis stores in the Visit: the result fields and the first unused
// stretch, where the grades of the recording's quality go.
std::vector<const void*> ResultFields() {
  // Unused0 is added by hand; the rest follow from the field table, so a Visit field put in the
  // Results group there is saved without a change here.
  std::vector<const void*> fields = {&records::Visit.Unused0};
  const auto* visit = reinterpret_cast<const uint8_t*>(&records::Visit);
  // Member is a byte offset, hence the byte pointer it is added to. Patient's fields are skipped
  // because their offsets do not apply to Visit.
  for (const FieldInfo& f : FieldTable())
    if (f.Group == FieldGroup::Results && !f.InPatient) fields.push_back(visit + f.Member);
  return fields;
}

}  // namespace

// The parser keeps references to the members of Options and fills them when the command line is
// parsed, so Options has to outlive this call and RunAnalyseCommand must come after parsing.
CLI::App* AddAnalyseCommand(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand(
      "analyse", "Pulse wave analysis of the saved recording: fill in every result of Visit");
  cmd->add_option("--sbp", Options.Systolic, "Cuff systolic pressure, mmHg (with --dbp)");
  cmd->add_option("--dbp", Options.Diastolic, "Cuff diastolic pressure, mmHg");
  cmd->add_option("--map", Options.Mean, "Cuff mean pressure, mmHg (with --dbp)");
  // The table is named as the user sees it, before the tool changes to its folder.
  cmd->add_option("--reference", Options.Reference,
                  "Reference table: lines of age (years) and augmentation index (%)")
      ->transform(CallersPath, "", "PATH");
  cmd->add_flag("--json", Options.Json, "Show the results as JSON");
  cmd->add_flag("--dry-run", Options.DryRun, "Show the results, write nothing");
  return cmd;
}

// Loads, analyses, saves and only then prints, so a failed save shows no results as if they had
// been stored. Returns 0 on success, 1 for a refusal reported here, or the code of the record
// helper that failed.
int RunAnalyseCommand() {
  if (const int code = LoadBothRecords(); code != 0) return code;
  std::vector<analysis::ReferenceRow> table;
  analysis::AnalysisOptions o;
  // Copied only when given, so an option left out keeps the default of AnalysisOptions.
  if (Options.Systolic) o.Systolic = *Options.Systolic;
  if (Options.Diastolic) o.Diastolic = *Options.Diastolic;
  if (Options.Mean) o.Mean = *Options.Mean;
  if (!Options.Reference.empty()) {
    support::Result<std::vector<analysis::ReferenceRow>> read = ReadReference(Options.Reference);
    if (!read) {
      std::fprintf(stderr, "frontend analyse: %s; nothing was written\n", read.Why().c_str());
      return 1;
    }
    // Copied out because `read` ends with this block, while o.Reference must still point to live
    // rows when AnalyseRecording runs.
    table = read.Value();
    o.Reference = &table;
  }
  const support::Result<analysis::AnalysisResult> analysed =
      analysis::AnalyseRecording(records::Patient, records::Visit, o);
  if (!analysed) {
    // The cause first, in its one word, where the analysis names one.
    const std::string cause =
        analysed.Kind() ? std::string(analysis::CauseWord(static_cast<analysis::Cause>(
                              analysed.Kind()))) + ": "
                        : "";
    std::fprintf(stderr, "frontend analyse: %s%s; nothing was written\n", cause.c_str(),
                 analysed.Why().c_str());
    return 1;
  }
  const analysis::AnalysisResult& r = analysed.Value();
  // What is shown is what is stored: the results as the record holds them.
  records::VisitRecord shown = records::Visit;
  // Stored into a copy, so a dry run leaves the global Visit as it was loaded, yet prints the same
  // record a real run would save.
  analysis::StoreResults(r, shown);
  if (!Options.DryRun) {
    // The results belong to the recording they were found in: stored only while the Visit
    // still holds it, and all of them, whatever another analysis stored meanwhile.
    const std::vector<const void*> recording = RecordingOf(o);
    // Assignment overwrites Visit in place, so the addresses gathered in `recording` stay valid.
    records::Visit = shown;
    support::Result<> saved = records::SaveRecordsUnchanged(recording, ResultFields());
    // Only a changed recording gets the message below, since running the analysis again is the
    // answer to it. Any other failure is reported by the shared helper, which also chooses the
    // exit code.
    if (!saved && saved.Kind() != support::refusal::FieldsChanged)
      return ReportRecordFailure(saved);
    if (!saved) {
      std::fprintf(stderr,
                   "frontend analyse: the recording in Visit changed while it was analysed (%s); "
                   "these results are not its own: analyse it again; nothing was written\n",
                   saved.Why().c_str());
      return 1;
    }
  }
  if (Options.Json) {
    // A failed save has already returned, so at this point not being a dry run means the results
    // were written.
    PrintJson(r, shown, !Options.DryRun);
  } else {
    PrintTable(r, shown);
    std::printf(Options.DryRun ? "\nDry run: nothing written.\n" : "\nResults written to Visit.\n");
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace frontend
