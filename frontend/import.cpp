// frontend import: reads a WFDB, EDF/EDF+/BDF or CSV recording, picks the pressure and
// trigger, resamples them to 128 a second, turns them into counts and saves 8 s of them
// (fed from 10.25 s: the ring's ten seconds of beat marking and the filter's lead-in)
// into the Visit the way replay saves a recording; or writes those counts as replay's
// text files; or lists the signals.
#include "frontend/import.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "analysis/quality.h"
#include "formats/grid.h"
#include "formats/recording.h"
#include "formats/stretch.h"
#include "formats/text.h"
#include "formats/wfdb.h"
#include "frontend/commands.h"
#include "frontend/exported.h"
#include "recorder/recorder.h"
#include "records/output_file.h"
#include "records/records.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace frontend {

namespace {

// The command line is parsed into the one Options object, which RunImportCommand and its helpers
// then read, so AddImportCommand and the parse must come first. A run opens the record and takes
// one of three ways: it lists the record, puts an exported recording back whole, or cuts a stretch
// of pressure and trigger into counts. That stretch is played through a Recorder into the Visit,
// or written as text files with the Visit marked to match. Records are loaded, changed in memory
// and passed to SaveRecords last, so a refusal on the way returns before any save.
struct ImportOptions {
  std::string Record;
  ReadChoice Read;
  // Left empty when the option is not given, so that 0 stays a value of its own: --start 0 and
  // --zero 0 both count as given.
  std::optional<double> Start, Zero, Gain;
  std::string ToText;
  bool List = false;
  std::string Annotations;  // a WFDB record's annotation file to list, by its extension
} Options;

// The annotations the listing shows; the rest are counted.
constexpr size_t kMarksListed = 10;

// The stretch of the record import looks in at a time for its default start.
constexpr int64_t kSearchSamples = 64 * 128;

// Fixed-point text: Number(10.25, 3) gives "10.250". snprintf cuts what does not fit the buffer,
// so a huge value loses its last digits instead of running over.
std::string Number(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Gain and baseline for the listing: eight significant digits at most.
std::string Short(double v) {
  // %g drops trailing zeros and turns to an exponent when eight digits are not enough: 200 gives
  // "200", 123456789 gives "1.2345679e+08".
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.8g", v);
  return buf;
}

// The width in %06.3f counts the point and the decimals, so 3.5 seconds become "03.500" and line
// up with the two-digit hour and minute. The date follows only for a year above 0; a clock without
// one gives the time alone.
std::string ClockText(const formats::StartClock& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%06.3f", c.Hour, c.Minute, c.Second);
  std::string s = buf;
  if (c.Year > 0) {
    std::snprintf(buf, sizeof buf, " %02d/%02d/%04d", c.Day, c.Month, c.Year);
    s += buf;
  }
  return s;
}

// Segments come first: once any were checked, their count stands in place of the sums. Otherwise
// "-" means nothing was computed, and "none / 1234" means the samples sum to 1234 but the header
// gives nothing to compare with.
std::string ChecksumText(const formats::Signal& s) {
  if (s.SegmentsChecked > 0)
    return "checked in " + std::to_string(s.SegmentsChecked) +
           (s.SegmentsChecked == 1 ? " segment" : " segments");
  if (!s.ComputedChecksum) return "-";
  std::string t = (s.HeaderChecksum ? std::to_string(*s.HeaderChecksum) : std::string("none")) +
                  " / " + std::to_string(*s.ComputedChecksum);
  return t;
}

std::string Seconds(double v) {
  return Number(v, 3);
}

// A segment of a multi-segment record: what it holds, or why it holds nothing here.
std::string PartText(const formats::Part& p) {
  std::string names;
  for (const std::string& n : p.Signals) names += (names.empty() ? "" : ", ") + n;
  // Data leaves the switch by its break and reaches the last return, where an empty list of names
  // becomes "no signals". The other kinds return their own text from inside the switch.
  switch (p.Is) {
    case formats::Part::Layout:
      return "layout: " + names;
    case formats::Part::Gap:
      return "gap";
    case formats::Part::Absent:
      return "absent (" + p.Why + "): its samples are not known";
    case formats::Part::Data:
      break;
  }
  return names.empty() ? "no signals" : names;
}

// A record without parts prints nothing, not even the heading. Parts are placed in frames, so a
// frame rate of 0 leaves the two columns in seconds as "-" while the frame count is still shown.
void ListParts(const formats::Recording& r, double frameRate) {
  if (r.Parts.empty()) return;
  size_t absent = 0;
  for (const formats::Part& p : r.Parts) absent += p.Is == formats::Part::Absent;
  std::printf("Segments: %zu, %zu of them absent\n", r.Parts.size(), absent);
  std::printf("%5s  %-20s %12s %12s %12s  %s\n", "#", "Name", "Start (s)", "Frames", "Seconds",
              "Holds");
  for (size_t i = 0; i < r.Parts.size(); ++i) {
    const formats::Part& p = r.Parts[i];
    // The strings Seconds and PartText return are temporaries; they live until the whole printf
    // call is over, which is what makes passing their c_str() valid here. Keeping such a pointer
    // in a variable for later use would leave it dangling.
    std::printf("%5zu  %-20s %12s %12llu %12s  %s\n", i + 1, p.Name.c_str(),
                frameRate > 0 ? Seconds(static_cast<double>(p.First) / frameRate).c_str() : "-",
                static_cast<unsigned long long>(p.Frames),
                frameRate > 0 ? Seconds(static_cast<double>(p.Frames) / frameRate).c_str() : "-",
                PartText(p).c_str());
  }
}

// The heading gives the full count even when the rows stop at kMarksListed: 25 marks print "25,
// the first 10" and then ten rows. An empty list still prints "none", so the reader sees that it
// was looked for.
void ListMarks(const std::string& what, const std::vector<formats::Mark>& marks) {
  if (marks.empty()) {
    std::printf("%s: none\n", what.c_str());
    return;
  }
  std::printf("%s: %zu", what.c_str(), marks.size());
  if (marks.size() > kMarksListed) std::printf(", the first %zu", kMarksListed);
  std::printf("\n");
  std::printf("  %12s %12s  %s\n", "Onset (s)", "Duration (s)", "Text");
  for (size_t k = 0; k < marks.size() && k < kMarksListed; ++k) {
    // A negative Duration stands for a mark without one and prints "-"; a duration of 0 is a real
    // value and prints "0.0000".
    const formats::Mark& m = marks[k];
    std::printf("  %12s %12s  %s\n", Number(m.Seconds, 4).c_str(),
                m.Duration >= 0 ? Number(m.Duration, 4).c_str() : "-",
                formats::Shown(m.Text).c_str());
  }
}

// Prints from the header alone and reads no samples, so the checksums must already be in r when it
// is called. A null annotations pointer means they were not asked for and prints nothing, while an
// empty list prints "none".
void List(const formats::Recording& r, const std::vector<formats::Mark>* annotations) {
  std::printf("%s (%s), %zu signal%s", r.Name.c_str(), r.Kind.c_str(), r.Signals.size(),
              r.Signals.size() == 1 ? "" : "s");
  if (r.Start) std::printf(", start %s", ClockText(*r.Start).c_str());
  std::printf("\n");
  for (const std::string& c : r.Comments) std::printf("# %s\n", c.c_str());
  std::printf("%3s  %-16s %-8s %10s %-10s %12s %10s %10s %10s  %s\n", "#", "Name", "Units",
              "Rate (Hz)", "Format", "Gain", "Baseline", "Samples", "Seconds",
              "Checksum header / read");
  for (size_t i = 0; i < r.Signals.size(); ++i) {
    const formats::Signal& s = r.Signals[i];
    // The number is the index plus 1, the same numbering the closing "Import:" line uses. A gain
    // of 0 shows "-" for both gain and baseline, and a rate of 0 shows "-" for the seconds, which
    // avoids the division.
    std::printf("%3zu  %-16s %-8s %10s %-10s %12s %10s %10zu %10s  %s\n", i + 1, s.Name.c_str(),
                s.Units.c_str(), formats::FormatNumber(s.Rate).c_str(), s.Format.c_str(),
                s.Gain != 0 ? Short(s.Gain).c_str() : "-",
                s.Gain != 0 ? Short(s.Baseline).c_str() : "-", static_cast<size_t>(s.Length),
                s.Rate > 0 ? Number(static_cast<double>(s.Length) / s.Rate, 3).c_str() : "-",
                ChecksumText(s).c_str());
    if (s.Uncalibrated) std::printf("     not calibrated (gain 0): read with gain 200\n");
    if (!s.Refusal.empty())
      std::printf("     MISMATCH: %s; import refuses this signal\n", s.Refusal.c_str());
  }
  ListParts(r, r.FrameRate);
  if (r.Kind == "EDF+" || r.Kind == "BDF+") ListMarks("Annotations", r.Marks);
  if (annotations) ListMarks("Annotations in ." + Options.Annotations, *annotations);
  // Where each file really is: a name in the record's folder may be a link.
  std::printf("Files (as named, and where each really is):\n");
  for (const formats::RecordFile& f : r.Files)
    std::printf("  %-16s %s%s\n", f.Name.c_str(), f.Where.c_str(),
                f.Outside ? "  (through a link out of the record's folder)" : "");
  // The choice is made with the same --pressure and --trigger an import would use, so the listing
  // shows what would be taken. A refused choice is only printed as the last line; the listing
  // still counts as done.
  const support::Result<formats::ChannelChoice> chosen =
      formats::ChooseChannels(r, Options.Read.Pressure, Options.Read.Trigger);
  if (!chosen) {
    std::printf("Import: %s\n", chosen.Why().c_str());
    return;
  }
  const formats::ChannelChoice& c = chosen.Value();
  std::printf("Import: pressure %d %s", c.Pressure + 1, r.Signals[c.Pressure].Name.c_str());
  if (c.Trigger >= 0)
    std::printf(", trigger %d %s\n", c.Trigger + 1, r.Signals[c.Trigger].Name.c_str());
  else
    std::printf(", no trigger\n");
}

// One count a line, as replay reads them.
support::Result<> WriteCounts(const std::string& path, const std::vector<int16_t>& counts) {
  // The whole text is put together first and handed over in one ReplaceFile call: counts 2048 and
  // -5 become "2048\n-5\n", with a line end after the last one too.
  std::string text;
  for (int16_t v : counts) text += std::to_string(v) + "\n";
  return records::ReplaceFile(path, text);
}

// With a stored byte of 2, on = true leaves the 2 as it is and on = false stores 0. A stored 0
// becomes 1 only when on is true.
void SetTriggerChannel(records::VisitRecord& visit, bool on) {
  // A Boolean keeps the byte it was read with while its truth stays the same.
  if ((visit.TriggerChannel != 0) != on) visit.TriggerChannel = on ? 1 : 0;
}

// replay, played these files to their end, saves what the straight import would: the
// mark is made for those samples, so that the recording it saves is graded as the
// arterial line it is. The Visit keeps every other field as it was.
void MarkReplayedSamples(const formats::Stretch& stretch) {
  // The mark can only be had by playing, which also overwrites samples and other fields. So the
  // Visit is copied, played into, the mark lifted out of Unused164, and the copy put back with
  // just that mark added. Taking the mark after the restore would give the old one.
  const records::VisitRecord before = records::Visit;
  PlayIntoVisit(stretch);
  const std::array<uint8_t, 41> mark = records::Visit.Unused164;
  records::Visit = before;
  records::Visit.Unused164 = mark;
}

// A file frontend export wrote: its samples and beat marks back into the Visit as they
// were saved, and what its note says of the recording. Nothing is played: the file holds
// the saved 8 s, not the 10.25 s a recording is made from.
int ImportExported(const ExportedRecording& e) {
  // These options choose a part of a recording or another output, and here the file goes back
  // whole. The check stands before the records are loaded, so a wrong command line costs no record
  // access.
  if (Options.Start || !Options.Read.Pressure.empty() || !Options.Read.Trigger.empty() ||
      !Options.ToText.empty()) {
    Say(Options.Record +
        " is a recording frontend export wrote: it goes back into the Visit "
        "whole, without --start, --pressure, --trigger or --to-text");
    return kExitUsage;
  }
  if (int code = LoadBothRecords(); code != 0) return code;
  // The counts: by --zero and --gain, else by the calibration the file was written
  // with, else (a file older than its note) by the Visit's.
  const bool counts = e.Units == "counts";
  // Stays empty when the file holds counts and --zero is not given; the samples are then stored as
  // they stand. With --zero and a file in counts it is filled, but only to be stored in the Visit:
  // the conversion below skips files in counts.
  std::optional<formats::Calibration> cal;
  if (Options.Zero) {
    if (!std::isfinite(*Options.Gain) || *Options.Gain <= 0 || !std::isfinite(*Options.Zero)) {
      Say("--gain must be a positive number of counts per mmHg");
      return kExitRefused;
    }
    cal = formats::Calibration{*Options.Zero, *Options.Gain};
  } else if (!counts && e.Note && e.Note->Calibration) {
    cal = e.Note->Calibration;
  } else if (!counts) {
    cal = formats::Calibration{records::Visit.CalibrationZero, records::Visit.CalibrationGain};
  }
  // Covers the calibrations taken from the note or the Visit, which have had no check so far. Here
  // a gain only has to be finite and not 0, whereas --gain must also be positive.
  if (cal && !(cal->Gain != 0 && std::isfinite(cal->Gain) && std::isfinite(cal->Zero))) {
    Say("no usable calibration: give --zero and --gain, or set the Visit's CalibrationZero and "
        "CalibrationGain");
    return kExitRefused;
  }
  std::array<int16_t, records::kSamplesPerBlock> w1{}, w2{};
  // Both waveforms go through the same steps: each tuple ties the samples read to the array they
  // fill and the signal name a refusal quotes.
  for (const auto& [from, to, which] :
       {std::tuple{&e.Waveform1, &w1, &e.Measured}, std::tuple{&e.Waveform2, &w2, &e.Derived}})
    for (int j = 0; j < records::kSamplesPerBlock; ++j) {
      const double v = (*from)[static_cast<size_t>(j)];
      // With Zero 100 and Gain 20, a sample of 80.02 gives 100 + 1600.4 = 1700.4 and is stored as
      // 1700.
      const double c =
          cal && !counts ? std::nearbyint(cal->Zero + cal->Gain * v) : std::nearbyint(v);
      // The range is tested after rounding, so 32767.4 still fits. Written as a negated "inside",
      // the test also refuses NaN, for which each comparison is false; that keeps the cast to
      // int16_t defined.
      if (!(c >= -32768 && c <= 32767)) {
        Say(Options.Record + ": sample " + std::to_string(j + 1) + " of " + *which + " (" +
            formats::FormatNumber(v) + " " + e.Units + ") is outside the 16-bit counts" +
            (cal ? " of the calibration" : ""));
        return kExitRefused;
      }
      (*to)[static_cast<size_t>(j)] = static_cast<int16_t>(c);
    }
  // Mark k lies at (k - 1) / 128 s, as export wrote it.
  std::array<int16_t, records::kBeatOnsetSlots> onsets{};
  if (e.Beats.size() > onsets.size()) {
    Say(Options.Record + " holds " + std::to_string(e.Beats.size()) +
        " beat marks, more than the " + std::to_string(onsets.size()) + " a Visit keeps");
    return kExitRefused;
  }
  for (size_t k = 0; k < e.Beats.size(); ++k) {
    // Seconds to a 1-based sample number: 0.5 s is 64 samples, so the mark is 65. Marks must rise
    // strictly after rounding: 0.500 s and 0.503 s both give 65, and the second is refused. Slots
    // past the last beat keep their 0.
    const double at = std::nearbyint(e.Beats[k] * 128.0) + 1;
    if (!(at >= 0 && at <= records::kSamplesPerBlock) || (k > 0 && at <= onsets[k - 1])) {
      Say(Options.Record + ": the beat mark at " + formats::FormatNumber(e.Beats[k]) +
          " s lies outside the recording or out of order");
      return kExitRefused;
    }
    onsets[k] = static_cast<int16_t>(at);
  }
  // The checks of the file's contents are all behind this line, so a file refused for its samples,
  // calibration or beats has changed nothing in the loaded Visit.
  records::Visit.NewRecording = 1;
  records::Visit.Waveform1.Samples = w1;
  records::Visit.Waveform2.Samples = w2;
  records::Visit.BeatOnsets = onsets;
  // A calibration borrowed from the Visit itself is not written back; only one given by --zero and
  // --gain or by the note replaces the stored pair.
  if (cal && (Options.Zero || (e.Note && e.Note->Calibration))) {
    records::Visit.CalibrationZero = static_cast<float>(cal->Zero);
    records::Visit.CalibrationGain = static_cast<float>(cal->Gain);
  }
  // The sites the signals are named by, where they name one.
  for (int site = 0; site <= 8; ++site) {
    // The measured signal must carry the site's name exactly, the derived one the name followed by
    // " derived". When no site matches, the Visit keeps the SiteIndex it had.
    if (e.Measured == records::SiteName(site))
      records::Visit.Waveform1.SiteIndex = static_cast<uint8_t>(site);
    if (e.Derived == records::SiteName(site) + " derived")
      records::Visit.Waveform2.SiteIndex = static_cast<uint8_t>(site);
  }
  // Without a note the file says nothing of a trigger, so the Visit's TriggerChannel stays, and
  // the recording kind falls back to an arterial line.
  if (e.Note) SetTriggerChannel(records::Visit, e.Note->Trigger);
  analysis::MarkRecordingKind(records::Visit,
                              e.Note ? e.Note->Kind : analysis::RecordingKind::ArterialLine);
  if (support::Result<> saved = records::SaveRecords(recorder::kRecordedFields); !saved)
    return ReportRecordFailure(saved);
  std::printf("Imported the exported recording %s: %d samples of %s and %s, %zu beat marks\n",
              Options.Record.c_str(), records::kSamplesPerBlock, e.Measured.c_str(),
              e.Derived.c_str(), e.Beats.size());
  return 0;
}

}  // namespace

// Needs a SiteIndex from 1 up to the number of filter sets, since it indexes TransferFilters by
// SiteIndex - 1 unchecked; RunImportCommand tests this before it reads samples. The trigger flag
// is set first because Take is told by it whether there is a trigger, and the kind is marked last,
// once the new samples are in the visit.
void PlayStretch(const formats::Stretch& stretch, const records::PatientRecord& patient,
                 records::VisitRecord& visit) {
  SetTriggerChannel(visit, !stretch.Trigger.empty());
  // A recording of its own, from the site's filter: nothing of another stretch's play
  // reaches it.
  recorder::Recorder recorder(patient.TransferFilters[visit.Waveform1.SiteIndex - 1]);
  recorder.Feed(stretch.Pressure, stretch.Trigger);
  recorder::PutRecording(recorder.Take(visit.TriggerChannel != 0), visit);
  analysis::MarkRecordingKind(visit, analysis::RecordingKind::ArterialLine);
}

// Works on the loaded records, so LoadBothRecords must have succeeded before the call.
void PlayIntoVisit(const formats::Stretch& stretch) {
  PlayStretch(stretch, records::Patient, records::Visit);
}

// Words the refusal for both searches. It tells a record that is too short from one that is long
// enough but has no fitting stretch, going by the larger of the header's length and the samples
// held. A rate of 0 counts as 0 seconds and so as too short.
support::Refused NoDefaultStart(const formats::Signal& pressure) {
  const double seconds =
      pressure.Rate > 0
          ? static_cast<double>(std::max<uint64_t>(pressure.Length, pressure.Samples.size())) /
                pressure.Rate
          : 0;
  const double needed = formats::kStretchSamples / formats::kRate;
  // One second more than the stretch is asked for: with 10.25 s of it, a signal of 11 s is called
  // too short, and one of 12 s gets the other message.
  if (seconds < needed + 1)
    return support::Refused{"the pressure signal holds " + Number(seconds, 3) +
                            " s; a recording is made from " + Number(needed, 3) +
                            " s of it, clear of its ends by a third of a second"};
  return support::Refused{"no stretch of " + std::to_string(formats::kStretchSeconds) +
                          " s in the record has both signals present and a pulsating pressure"};
}

// Searches channels the caller already holds, in a single FindStart call; FindDefaultStart does
// the same for a record read window by window.
support::Result<double> DefaultStart(const formats::Channels& channels,
                                     const formats::Signal& pressure) {
  const std::optional<double> found = formats::FindStart(channels.Pressure, channels.Trigger);
  if (found) return *found;
  return NoDefaultStart(pressure);
}

support::Result<FoundStart> FindDefaultStart(PreparedRecording& prepared) {
  const formats::Recording& rec = prepared.Header();
  const formats::Signal& pressure = rec.Signals[prepared.Choice.Pressure];
  // A stretch of the record at a time, each the next one's lead-in and stretch after
  // the last start looked at; what no stored sample reaches (gaps, segments not there)
  // passed over to the next whole second it may.
  double from = 0;
  for (;;) {
    runtime::PollSignals();
    // The first sample of a stretch lies a lead-in before its start, so a start near 0 can ask for
    // samples before the record; the search window is held at 0.
    int64_t first = std::max<int64_t>(0, formats::StretchFirstSample(from));
    const int64_t reachable = formats::NextReachable(rec, prepared.Signals, first, false);
    if (reachable == std::numeric_limits<int64_t>::max()) return NoDefaultStart(pressure);
    if (reachable > first) {
      // The lead-in is added so that the fed samples, not just the saved ones, begin at or after
      // the reachable sample. With a quarter second of lead-in, 32 samples, a reachable sample
      // 6000 gives 6032 / 128 = 47.125, so the search goes on at second 48.
      const double ahead = std::ceil((static_cast<double>(reachable) + formats::kLeadIn) /
                                     formats::kRate);
      // Compares in samples at 128 a second: 36000 samples at 360 Hz are 12800, so a start at
      // second 100 or later ends the search. The negated form ends it for NaN as well.
      if (!(ahead * formats::kRate <
            static_cast<double>(pressure.Length) * formats::kRate / pressure.Rate))
        return NoDefaultStart(pressure);
      from = ahead;
      first = formats::StretchFirstSample(from);
    }
    // The window is 8192 samples of possible starts plus one whole stretch, so that a start found
    // near the end of the searched part still has its samples in memory.
    support::Result<StretchSignals> read =
        ReadSignals(prepared, first, first + kSearchSamples + formats::kStretchSamples);
    if (!read) return read.Refusal();
    FoundStart out;
    // The signals are returned together with the start, so the caller can cut the stretch without
    // reading the record a second time.
    out.Signals = std::move(read.Value());
    double next = -1;
    const std::optional<double> found =
        formats::FindStart(out.Signals.Pressure, out.Signals.Trigger, from, &next);
    if (found) {
      out.Start = *found;
      return out;
    }
    // next keeps its -1 unless FindStart names a place to go on from. Requiring it to lie beyond
    // from makes each round move forward, which is what keeps this loop from running on the same
    // window for ever.
    if (next < 0 || next <= from) return NoDefaultStart(pressure);
    from = next;
  }
}

// The options are bound by reference, so the parser writes into them after this function has
// returned; Options lives for the whole run and can take that. Rules between options, such as
// --zero with --gain, are not given to the parser but tested in RunImportCommand.
CLI::App* AddImportCommand(CLI::App& app) {
  CLI::App* c = app.add_subcommand(
      "import",
      "Save 8 s of a WFDB, EDF/EDF+/BDF or CSV recording into the Visit as a recording (fed "
      "from 10.25 s of it)");
  c->add_option(
       "RECORD", Options.Record,
       "A WFDB record (its header, with or without .hea), an EDF/EDF+/BDF file or a CSV file")
      ->required()
      ->transform(CallersPath, "", "PATH");
  AddReadOptions(c, Options.Read);
  c->add_option("--start", Options.Start,
                "Seconds into the record where the saved 8 s begin (default: the first stretch "
                "with both signals present and a pulsating pressure)")
      ->option_text("SECONDS");
  c->add_option("--zero", Options.Zero,
                "A/D counts at 0 mmHg, stored as CalibrationZero (with --gain)")
      ->option_text("COUNTS");
  c->add_option("--gain", Options.Gain,
                "A/D counts per mmHg, stored as CalibrationGain (with --zero)")
      ->option_text("COUNTS_PER_MMHG");
  c->add_option(
       "--to-text", Options.ToText,
       "Write the counts as replay's pressure.txt and trigger.txt in DIR (replaced when there) "
       "instead of the recording; the calibration and trigger channel still go into the Visit")
      ->option_text("DIR")
      ->transform(CallersPath, "", "DIR");
  c->add_flag("--list", Options.List,
              "List the record's signals (number, name, units, rate, format, gain, baseline, "
              "length, checksums), its segments, its annotations (EDF+), where each of its "
              "files really is, and the signals import would take; writes nothing");
  c->add_option("--annotations", Options.Annotations,
                "With --list: also count and show the first labels of the WFDB record's "
                "annotation file of this extension (atr, qrs, ...)")
      ->option_text("EXT");
  c->footer(
      "The pressure and trigger are resampled to 128 a second; the pressure becomes counts by the "
      "Visit's calibration (or --zero and --gain), the trigger counts = 2048 + 400 x mV. The "
      "stretch is fed through the site's transfer filter and the beat marking from a quarter "
      "second before the start, and saved as replay saves. A refusal writes nothing and says "
      "why.\n\nExit status: 0 done; 1 refused (nothing written); 64 wrong command line; the run "
      "time's error number when a record file cannot be read or written.");
  return c;
}

// Wrong combinations of options are tested first and give the usage status before any file is
// opened; what the record or the Visit does not allow comes later and gives the refused status.
int RunImportCommand() {
  if (Options.Zero.has_value() != Options.Gain.has_value()) {
    Say("--zero and --gain go together");
    return kExitUsage;
  }
  if (const std::string problem = ReadChoiceProblem(Options.Read); !problem.empty()) {
    Say(problem);
    return kExitUsage;
  }
  if (!Options.Annotations.empty() && !Options.List) {
    Say("--annotations goes with --list");
    return kExitUsage;
  }
  support::Result<formats::OpenedRecording> opened =
      OpenWithChoice(Options.Record, Options.Read, Options.List);
  if (!opened) {
    Say(opened.Why());
    return kExitRefused;
  }
  if (Options.List) {
    formats::Recording& rec = opened.Value().Header;
    formats::RecordReader& reader = *opened.Value().Reader;
    // The listing covers every signal, not just the chosen two, so all of them are checked. This
    // must run before List, which prints the checksums found in rec.
    std::vector<size_t> all;
    for (size_t i = 0; i < rec.Signals.size(); ++i) all.push_back(i);
    if (support::Result<> checked = reader.Check(rec, all); !checked) {
      Say(checked.Why());
      return kExitRefused;
    }
    std::optional<std::vector<formats::Mark>> annotations;
    if (!Options.Annotations.empty()) {
      if (rec.Kind != "WFDB") {
        Say("--annotations reads a WFDB record's annotation file; " + Options.Record +
            " is no WFDB record");
        return kExitRefused;
      }
      support::Result<std::vector<formats::Mark>> read = formats::ReadWfdbAnnotations(
          Options.Record, Options.Annotations, ReadOptionsOf(Options.Read, true));
      if (!read) {
        Say(read.Why());
        return kExitRefused;
      }
      annotations = std::move(read.Value());
    }
    List(rec, annotations ? &*annotations : nullptr);
    return 0;
  }
  {
    // Three outcomes: a failed result is a refusal, an empty optional is an ordinary recording
    // that goes on below, and a filled one is restored whole. It is asked before the channels are
    // chosen because a restored file takes no choice.
    support::Result<std::optional<ExportedRecording>> exported =
        ReadExported(Options.Record, opened.Value().Header);
    if (!exported) {
      Say(exported.Why());
      return kExitRefused;
    }
    if (exported.Value()) return ImportExported(*exported.Value());
  }
  // The two signals' checksums are compared when that reads little more than the stretch
  // would; a mismatch refuses the signal as the choice does.
  support::Result<PreparedRecording> prepared =
      PrepareRecording(std::move(opened.Value()), Options.Read, Checksums::WhenCheap);
  if (!prepared) {
    Say(prepared.Why());
    return kExitRefused;
  }
  // opened has been moved from by now, so the header and the choice are taken from prepared, which
  // must outlive both references.
  const formats::ChannelChoice& choice = prepared.Value().Choice;
  const formats::Recording& rec = prepared.Value().Header();
  if (int code = LoadBothRecords(); code != 0) return code;
  // The site picks the transfer filter as SiteIndex - 1 when the stretch is played, so 0 or a
  // number above kFilterSets would index outside the filters.
  const int site = records::Visit.Waveform1.SiteIndex;
  if (site < 1 || site > records::kFilterSets) {
    Say("the Visit's measuring site (Waveform1.SiteIndex " + std::to_string(site) +
        ") has no transfer filter; sites 1 to 8 have one");
    return kExitRefused;
  }
  formats::Calibration cal{records::Visit.CalibrationZero, records::Visit.CalibrationGain};
  if (Options.Zero) cal = {*Options.Zero, *Options.Gain};
  if (Options.Zero &&
      (!std::isfinite(*Options.Gain) || *Options.Gain <= 0 || !std::isfinite(*Options.Zero))) {
    Say("--gain must be a positive number of counts per mmHg");
    return kExitRefused;
  }

  const formats::Signal& ps = rec.Signals[choice.Pressure];
  // Only the stretch is read and resampled: the input the resampler needs around it, on
  // the grid of the whole record.
  double start = 0;
  StretchSignals signals;
  if (Options.Start) {
    start = *Options.Start;
    // Tested before the start is turned into a sample number, as NaN or infinity has no integer
    // value to convert to.
    if (!std::isfinite(start)) {
      Say("--start must be a number of seconds");
      return kExitRefused;
    }
    const int64_t from = formats::StretchFirstSample(start);
    support::Result<StretchSignals> read =
        ReadSignals(prepared.Value(), from, from + formats::kStretchSamples);
    if (!read) {
      Say(read.Why());
      return kExitRefused;
    }
    signals = std::move(read.Value());
  } else {
    // What comes back is the whole search window, longer than one stretch, while a given --start
    // reads just the stretch. CutStretch is passed the start in both cases and takes its part from
    // there.
    support::Result<FoundStart> found = FindDefaultStart(prepared.Value());
    if (!found) {
      Say(found.Why());
      return kExitRefused;
    }
    start = found.Value().Start;
    signals = std::move(found.Value().Signals);
  }
  const support::Result<formats::Stretch> cut =
      formats::CutStretch(signals.Pressure, signals.Trigger, start, cal);
  if (!cut) {
    Say(cut.Why());
    return kExitRefused;
  }
  const formats::Stretch& stretch = cut.Value();

  // Stored only once the stretch has been cut, and before MarkReplayedSamples takes its copy of
  // the Visit; set later than that copy, the values would be lost when it is put back.
  if (Options.Zero) {
    records::Visit.CalibrationZero = static_cast<float>(*Options.Zero);
    records::Visit.CalibrationGain = static_cast<float>(*Options.Gain);
  }
  std::string what = "pressure " + std::to_string(choice.Pressure + 1) + " " + ps.Name;
  what += choice.Trigger >= 0 ? ", trigger " + std::to_string(choice.Trigger + 1) + " " +
                                    rec.Signals[choice.Trigger].Name
                              : ", no trigger";
  if (!Options.ToText.empty()) {
    std::error_code ec;
    // Makes the last folder of the path only, so its parent must exist. The error code is not
    // looked at: a folder that is already there is fine, and the is_directory test decides for
    // both cases.
    std::filesystem::create_directory(Options.ToText, ec);
    if (!std::filesystem::is_directory(Options.ToText, ec)) {
      Say("cannot make the folder " + Options.ToText);
      return kExitRefused;
    }
    const std::string pfile = (std::filesystem::path(Options.ToText) / "pressure.txt").string();
    const std::string tfile = (std::filesystem::path(Options.ToText) / "trigger.txt").string();
    // Neither file may be a record file: both are looked at before either is written.
    for (const std::string* file : {&pfile, &tfile}) {
      // Without a trigger no trigger.txt is written, so its path needs no check.
      if (file == &tfile && stretch.Trigger.empty()) continue;
      if (support::Result<> ok = records::CheckNotRecordFile(*file); !ok) {
        Say(ok.Why() + "; nothing was written");
        return kExitRefused;
      }
    }
    support::Result<> written = WriteCounts(pfile, stretch.Pressure);
    // The trigger is written only after the pressure succeeded, so written holds the first failure
    // and the message names that one.
    if (written && !stretch.Trigger.empty()) written = WriteCounts(tfile, stretch.Trigger);
    if (!written) {
      Say(written.Why());
      return kExitRefused;
    }
    // Must come before MarkReplayedSamples: playing sets the flag too, but that setting is undone
    // with the rest when the copy is put back.
    SetTriggerChannel(records::Visit, !stretch.Trigger.empty());
    MarkReplayedSamples(stretch);
    if (support::Result<> saved = records::SaveRecords(); !saved) return ReportRecordFailure(saved);
    // The files begin a lead-in before the saved part: with a quarter second of it, a start of 12
    // s is reported here as 11.7500, and the next message gives 12.0000 for the 8 s replay saves.
    std::printf("Wrote %zu samples from %s s of %s (%s) to %s%s\n", stretch.Pressure.size(),
                Number(stretch.Start - formats::kLeadIn / formats::kRate, 4).c_str(),
                rec.Name.c_str(), what.c_str(), pfile.c_str(),
                stretch.Trigger.empty() ? "" : (" and " + tfile).c_str());
    std::printf("replay saves 8 s from %s s of the record\n", Number(stretch.Start, 4).c_str());
    return 0;
  }
  PlayIntoVisit(stretch);
  // As replay saves them.
  if (support::Result<> saved = records::SaveRecords(recorder::kRecordedFields); !saved)
    return ReportRecordFailure(saved);
  std::printf("Imported 8 s from %s s of %s (%s)\n", Number(stretch.Start, 4).c_str(),
              rec.Name.c_str(), what.c_str());
  return 0;
}

}  // namespace frontend
