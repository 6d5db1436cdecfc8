// frontend export: the Visit's saved 8 seconds as EDF+ (through EDFlib) or CSV: the
// measured and derived pressures in mmHg, the beat marks and, once analysed, each
// averaged beat's foot, peaks and notch.
#include "frontend/export.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/analyse_recording.h"
#include "analysis/beats.h"
#include "analysis/quality.h"
#include "formats/csv.h"
#include "formats/edf.h"
#include "formats/recording.h"
#include "formats/text.h"
#include "frontend/commands.h"
#include "frontend/exported.h"
#include "records/output_file.h"
#include "records/records.h"

namespace frontend {

namespace {

std::string Target;

double Seconds(long double position) {
  return static_cast<double>((position - 1) / 128.0L);
}

std::string Ascii(const std::string& text) {
  std::string out;
  for (char c : text) out.push_back(c >= 32 && c < 127 ? c : '?');
  return out;
}

struct BeatRow {
  double Mark = NAN, Foot = NAN, FirstPeak = NAN, SecondPeak = NAN, Notch = NAN;
};

// The landmarks of every averaged beat, from the analysis of the saved recording; none
// when the Visit has not been analysed or the analysis refuses (the reason is said).
std::vector<BeatRow> Beats(std::string& note) {
  std::vector<BeatRow> rows;
  // The marks as the analysis reads them: a first mark of exactly 0 is a mark.
  const support::Result<std::vector<int>> marks =
      analysis::ReadBeatMarks(records::Visit.BeatOnsets);
  if (!marks) {
    note = "no beats: " + marks.Why();
    return rows;
  }
  for (int m : marks.Value()) {
    BeatRow r;
    r.Mark = Seconds(m);
    rows.push_back(r);
  }
  if (records::Visit.Waveform1.PulseLength <= 0) return rows;
  analysis::AnalysisOptions options;
  const support::Result<analysis::AnalysisResult> analysed =
      analysis::AnalyseRecording(records::Patient, records::Visit, options);
  if (!analysed) {
    note = "no landmarks: " + analysed.Why();
    return rows;
  }
  const analysis::AnalysisResult& a = analysed.Value();
  const analysis::PulseResults& p = a.Measured.Results;
  for (const analysis::Beat& b : a.Beats.Beats) {
    if (!b.Averaged1) continue;
    // The beat's own mark: with a trigger the QRS mark before its foot; on pressure alone
    // the mark the beat marking set nearest its foot (about its steepest rise).
    BeatRow* row = nullptr;
    long double nearest = analysis::kMarkReach;
    for (size_t k = 0; k < rows.size(); ++k) {
      const int m = marks.Value()[k];
      const long double off = b.Mark > 0 ? std::fabs(m - b.Mark) : std::fabs(m - b.Foot);
      if (off <= nearest) nearest = off, row = &rows[k];
    }
    if (!row) continue;
    row->Foot = Seconds(b.Foot);
    // Index i of the stored pulse lies i - OnsetIndex samples after the beat's foot point.
    auto at = [&](int index) {
      return index > 0 ? Seconds(b.Start1 + index - a.Beats.OnsetIndex) : NAN;
    };
    row->FirstPeak = at(p.FirstPeak);
    row->SecondPeak = p.HasSecondPeak ? at(p.SecondPeak) : NAN;
    row->Notch = at(p.Notch);
  }
  return rows;
}

// The two pressures and the beats' landmarks as EDF+ annotations; the note in the
// measured signal's transducer field.
support::Result<> WriteEdfFile(const std::string& path, formats::Signal measured,
                               const formats::Signal& derived, const std::vector<BeatRow>& beats,
                               const ExportNote& note) {
  measured.Transducer = NoteText(note);
  std::vector<formats::Mark> marks;
  for (const BeatRow& b : beats) {
    marks.push_back({b.Mark, "beat"});
    if (std::isfinite(b.Foot)) marks.push_back({b.Foot, "foot"});
    if (std::isfinite(b.FirstPeak)) marks.push_back({b.FirstPeak, "first peak"});
    if (std::isfinite(b.SecondPeak)) marks.push_back({b.SecondPeak, "second peak"});
    if (std::isfinite(b.Notch)) marks.push_back({b.Notch, "notch"});
  }
  std::optional<formats::StartClock> start;
  const std::string stamp = records::Visit.VisitStamp.Text();
  formats::StartClock c;
  // "YYYY/MM/DD/W|hh:mm:ss:cc"
  if (stamp.size() >= 24 && std::sscanf(stamp.c_str(), "%4d/%2d/%2d/%*1d|%2d:%2d", &c.Year,
                                        &c.Month, &c.Day, &c.Hour, &c.Minute) == 5) {
    c.Second = std::atoi(stamp.substr(19, 2).c_str());
    start = c;
  }
  return formats::WriteEdf(path, {measured, derived}, marks, start,
                           Ascii(records::Patient.PatientName.Text()), kExportRecording);
}

// The two pressures, then a blank line and a table of the beats, one row a beat, and
// after another the note.
support::Result<> WriteCsvFile(const std::string& path, const formats::Signal& measured,
                               const formats::Signal& derived, const std::vector<BeatRow>& beats,
                               const ExportNote& note) {
  std::vector<std::vector<std::string>> rows;
  auto cell = [](double v) {
    return std::isfinite(v) ? formats::FormatNumber(std::round(v * 1e6) / 1e6) : "";
  };
  for (size_t k = 0; k < beats.size(); ++k)
    rows.push_back({std::to_string(k + 1), cell(beats[k].Mark), cell(beats[k].Foot),
                    cell(beats[k].FirstPeak), cell(beats[k].SecondPeak), cell(beats[k].Notch)});
  return formats::WriteCsv(
      path, {measured, derived},
      std::vector<formats::CsvTable>{{formats::Split(kBeatTableHeader, ','), rows},
                                     {formats::Split(kNoteTableHeader, ','), {NoteRow(note)}}});
}

}  // namespace

CLI::App* AddExportCommand(CLI::App& app) {
  CLI::App* c = app.add_subcommand("export", "Write the Visit's recording as EDF+ or CSV");
  c->add_option("FILE", Target, "FILE.edf or FILE.csv; replaced when there")
      ->required()
      ->transform(CallersPath, "", "PATH");
  c->footer(
      "The measured and derived pressures in mmHg (counts when the Visit has no calibration), the "
      "beat marks and, when analysed, each averaged beat's foot, peaks and notch: as EDF+ "
      "annotations, or in CSV as a second table, one row a beat, after a blank line.\n\nExit "
      "status: 0 done; 1 refused (nothing written); 64 wrong command line; the run time's error "
      "number when a record file cannot be read.");
  return c;
}

int RunExportCommand() {
  const std::string lower = formats::Lower(Target);
  const bool edf = lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".edf") == 0;
  const bool csv = lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".csv") == 0;
  if (!edf && !csv) {
    Say("the file to export to must end in .edf or .csv: " + Target);
    return kExitUsage;
  }
  if (int code = LoadBothRecords(); code != 0) return code;
  bool any = false;
  for (int16_t v : records::Visit.Waveform1.Samples) any = any || v != 0;
  if (!any) {
    Say("the Visit holds no recording (every sample is 0)");
    return kExitRefused;
  }
  const double gain = records::Visit.CalibrationGain, zero = records::Visit.CalibrationZero;
  const bool calibrated = gain != 0 && std::isfinite(gain) && std::isfinite(zero);
  if (!calibrated) Say("the Visit has no calibration: the pressures are written in A/D counts");
  formats::Signal measured, derived;
  measured.Name = records::SiteName(records::Visit.Waveform1.SiteIndex);
  derived.Name = records::SiteName(records::Visit.Waveform2.SiteIndex) + " derived";
  for (formats::Signal* s : {&measured, &derived}) {
    s->Units = calibrated ? "mmHg" : "counts";
    s->Rate = 128;
  }
  for (int j = 0; j < records::kSamplesPerBlock; ++j) {
    measured.Samples.push_back(calibrated ? (records::Visit.Waveform1.Samples[j] - zero) / gain
                                          : records::Visit.Waveform1.Samples[j]);
    derived.Samples.push_back(calibrated ? (records::Visit.Waveform2.Samples[j] - zero) / gain
                                         : records::Visit.Waveform2.Samples[j]);
  }
  std::string said;
  const std::vector<BeatRow> beats = Beats(said);
  if (!said.empty()) Say(said);
  // What the samples alone do not say, for import to put back.
  ExportNote note;
  note.Kind = analysis::RecordingKindOf(records::Visit);
  if (calibrated) note.Calibration = formats::Calibration{zero, gain};
  note.Trigger = records::Visit.TriggerChannel != 0;

  // Written beside the target and renamed over it, so that a failed export leaves a
  // file of that name as it was.
  const support::Result<> written = records::ReplaceFile(Target, [&](const std::string& temp) {
    return edf ? WriteEdfFile(temp, measured, derived, beats, note)
               : WriteCsvFile(temp, measured, derived, beats, note);
  });
  if (!written) {
    Say(written.Why());
    return kExitRefused;
  }
  std::printf("Wrote %s: %d samples of 2 pressures at 128 Hz, %zu beats\n", Target.c_str(),
              records::kSamplesPerBlock, beats.size());
  return 0;
}

}  // namespace frontend
