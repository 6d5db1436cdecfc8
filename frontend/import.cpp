// frontend import: reads a WFDB, EDF/EDF+/BDF or CSV recording, picks the pressure and
// trigger, resamples them to 128 a second, turns them into counts and saves 8 s of them
// (fed from 10.25 s: the ring's ten seconds of beat marking and the filter's lead-in)
// into the Visit the way replay saves a recording; or writes those counts as replay's
// text files; or lists the signals.
#include "frontend/import.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "acquisition/live.h"
#include "acquisition/recording.h"
#include "analysis/quality.h"
#include "formats/recording.h"
#include "formats/stretch.h"
#include "formats/text.h"
#include "frontend/commands.h"
#include "frontend/replace_file.h"
#include "records/records.h"
#include "support/result.h"

namespace {

struct ImportOptions {
  std::string Record;
  std::string Pressure, Trigger;
  std::optional<double> Start, Zero, Gain, Rate;
  std::string ToText;
  bool List = false;
  bool FollowLinks = false;
} Options;

std::string Number(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Gain and baseline for the listing: eight significant digits at most.
std::string Short(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.8g", v);
  return buf;
}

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

std::string ChecksumText(const formats::Signal& s) {
  if (s.SegmentsChecked > 0) return "checked in " + std::to_string(s.SegmentsChecked) + " segments";
  if (!s.ComputedChecksum) return "-";
  std::string t = (s.HeaderChecksum ? std::to_string(*s.HeaderChecksum) : std::string("none")) +
                  " / " + std::to_string(*s.ComputedChecksum);
  return t;
}

void List(const formats::Recording& r) {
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
    std::printf(
        "%3zu  %-16s %-8s %10s %-10s %12s %10s %10zu %10s  %s\n", i + 1, s.Name.c_str(),
        s.Units.c_str(), formats::FormatNumber(s.Rate).c_str(), s.Format.c_str(),
        s.Gain != 0 ? Short(s.Gain).c_str() : "-", s.Gain != 0 ? Short(s.Baseline).c_str() : "-",
        s.Samples.size(),
        s.Rate > 0 ? Number(static_cast<double>(s.Samples.size()) / s.Rate, 3).c_str() : "-",
        ChecksumText(s).c_str());
    if (s.Uncalibrated) std::printf("     not calibrated (gain 0): read with gain 200\n");
    if (!s.Refusal.empty())
      std::printf("     MISMATCH: %s; import refuses this signal\n", s.Refusal.c_str());
  }
  // Where each file really is: a name in the record's folder may be a link.
  std::printf("Files (as named, and where each really is):\n");
  for (const formats::RecordFile& f : r.Files)
    std::printf("  %-16s %s%s\n", f.Name.c_str(), f.Where.c_str(),
                f.Outside ? "  (through a link out of the record's folder)" : "");
  const Result<formats::ChannelChoice> chosen =
      formats::ChooseChannels(r, Options.Pressure, Options.Trigger);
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
Result<> WriteCounts(const std::string& path, const std::vector<int16_t>& counts) {
  std::string text;
  for (int16_t v : counts) text += std::to_string(v) + "\n";
  return ReplaceFile(path, text);
}

void SetTriggerChannel(bool on) {
  // A Boolean keeps the byte it was read with while its truth stays the same.
  if ((Visit.TriggerChannel != 0) != on) Visit.TriggerChannel = on ? 1 : 0;
}

// replay, played these files to their end, saves what the straight import would: the
// mark is made for those samples, so that the recording it saves is graded as the
// arterial line it is. The Visit keeps every other field as it was.
void MarkReplayedSamples(const formats::Stretch& stretch) {
  const VisitRecord before = Visit;
  PlayIntoVisit(stretch);
  const std::array<uint8_t, 41> mark = Visit.Unused164;
  Visit = before;
  Visit.Unused164 = mark;
}

}  // namespace

void PlayIntoVisit(const formats::Stretch& stretch) {
  SetTriggerChannel(!stretch.Trigger.empty());
  acquisition::InitLiveTrace();
  for (size_t k = 0; k < stretch.Pressure.size(); ++k)
    acquisition::StoreSamples(stretch.Pressure[k],
                              stretch.Trigger.empty() ? 0 : stretch.Trigger[k]);
  acquisition::TakeRecording();
  analysis::MarkRecordingKind(Visit, analysis::RecordingKind::ArterialLine);
}

void PlayStretch(const formats::Stretch& stretch, const PatientRecord& patient,
                 VisitRecord& visit) {
  // The live trace, its filter and the beat marking work on the program's one Patient
  // and Visit and arrays of their own; one stretch at a time goes through them.
  static std::mutex playing;
  const std::lock_guard<std::mutex> lock(playing);
  Patient = patient;
  Visit = visit;
  PlayIntoVisit(stretch);
  visit = Visit;
}

Result<double> DefaultStart(const formats::Channels& channels, const formats::Signal& pressure) {
  const std::optional<double> found =
      formats::FindStart(channels.Pressure, channels.PressureUnits, channels.Trigger);
  if (found) return *found;
  const double seconds =
      pressure.Rate > 0 ? static_cast<double>(pressure.Samples.size()) / pressure.Rate : 0;
  const double needed = formats::kStretchSamples / formats::kRate;
  if (seconds < needed + 1)
    return Refused{"the pressure signal holds " + Number(seconds, 3) +
                   " s; a recording is made from " + Number(needed, 3) +
                   " s of it, clear of its ends by a third of a second"};
  return Refused{"no stretch of " + std::to_string(formats::kStretchSeconds) +
                 " s in the record has both signals present and a pulsating pressure"};
}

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
  c->add_option("--pressure", Options.Pressure,
                "The pressure signal, by name or number (default: the first in mmHg or kPa named "
                "ABP, ART, ...)")
      ->option_text("NAME|N");
  c->add_option("--trigger", Options.Trigger,
                "The trigger signal, by name or number (default: the first ECG lead in mV; none "
                "when there is none)")
      ->option_text("NAME|N");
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
  c->add_option("--rate", Options.Rate, "Sampling rate of a CSV file without a time column")
      ->option_text("HZ");
  c->add_option(
       "--to-text", Options.ToText,
       "Write the counts as replay's pressure.txt and trigger.txt in DIR (replaced when there) "
       "instead of the recording; the calibration and trigger channel still go into the Visit")
      ->option_text("DIR")
      ->transform(CallersPath, "", "DIR");
  c->add_flag("--list", Options.List,
              "List the record's signals (number, name, units, rate, format, gain, baseline, "
              "length, checksums), where each of its files really is, and the signals import "
              "would take; writes nothing");
  c->add_flag("--follow-links", Options.FollowLinks,
              "Read a WFDB record's signal and segment files also where a link in its folder "
              "leads out of it");
  c->footer(
      "The pressure and trigger are resampled to 128 a second; the pressure becomes counts by the "
      "Visit's calibration (or --zero and --gain), the trigger counts = 2048 + 400 x mV. The "
      "stretch is fed through the site's transfer filter and the beat marking from a quarter "
      "second before the start, and saved as replay saves. A refusal writes nothing and says "
      "why.\n\nExit status: 0 done; 1 refused (nothing written); 64 wrong command line; the run "
      "time's error number when a record file cannot be read or written.");
  return c;
}

int RunImportCommand() {
  if (Options.Zero.has_value() != Options.Gain.has_value()) {
    Say("--zero and --gain go together");
    return kExitUsage;
  }
  if (Options.Rate && !(std::isfinite(*Options.Rate) && *Options.Rate > 0)) {
    Say("--rate must be a sampling rate above 0 Hz");
    return kExitUsage;
  }
  formats::ReadOptions readOptions;
  readOptions.Rate = Options.Rate.value_or(0);
  readOptions.FollowLinks = Options.FollowLinks;
  const Result<formats::Recording> read = formats::ReadRecording(Options.Record, readOptions);
  if (!read) {
    Say(read.Why());
    return kExitRefused;
  }
  const formats::Recording& rec = read.Value();
  if (Options.List) {
    List(rec);
    return 0;
  }
  const Result<formats::ChannelChoice> chosen =
      formats::ChooseChannels(rec, Options.Pressure, Options.Trigger);
  if (!chosen) {
    Say(chosen.Why());
    return kExitRefused;
  }
  const formats::ChannelChoice& choice = chosen.Value();
  if (int code = LoadBothRecords(); code != 0) return code;
  const int site = Visit.Waveform1.SiteIndex;
  if (site < 1 || site > kFilterSets) {
    Say("the Visit's measuring site (Waveform1.SiteIndex " + std::to_string(site) +
        ") has no transfer filter; sites 1 to 8 have one");
    return kExitRefused;
  }
  formats::Calibration cal{Visit.CalibrationZero, Visit.CalibrationGain};
  if (Options.Zero) cal = {*Options.Zero, *Options.Gain};
  if (Options.Zero &&
      (!std::isfinite(*Options.Gain) || *Options.Gain <= 0 || !std::isfinite(*Options.Zero))) {
    Say("--gain must be a positive number of counts per mmHg");
    return kExitRefused;
  }

  const formats::Signal& ps = rec.Signals[choice.Pressure];
  // Resampled once the cheaper checks have passed: the whole record at best quality.
  const formats::Channels channels = formats::ResampleChannels(rec, choice);
  double start = 0;
  if (Options.Start) {
    start = *Options.Start;
    if (!std::isfinite(start)) {
      Say("--start must be a number of seconds");
      return kExitRefused;
    }
  } else {
    const Result<double> found = DefaultStart(channels, ps);
    if (!found) {
      Say(found.Why());
      return kExitRefused;
    }
    start = found.Value();
  }
  const Result<formats::Stretch> cut =
      formats::CutStretch(channels.Pressure, channels.PressureUnits, channels.Trigger,
                          channels.TriggerUnits, start, cal);
  if (!cut) {
    Say(cut.Why());
    return kExitRefused;
  }
  const formats::Stretch& stretch = cut.Value();

  if (Options.Zero) {
    Visit.CalibrationZero = static_cast<float>(*Options.Zero);
    Visit.CalibrationGain = static_cast<float>(*Options.Gain);
  }
  std::string what = "pressure " + std::to_string(choice.Pressure + 1) + " " + ps.Name;
  what += choice.Trigger >= 0 ? ", trigger " + std::to_string(choice.Trigger + 1) + " " +
                                    rec.Signals[choice.Trigger].Name
                              : ", no trigger";
  if (!Options.ToText.empty()) {
    std::error_code ec;
    std::filesystem::create_directory(Options.ToText, ec);
    if (!std::filesystem::is_directory(Options.ToText, ec)) {
      Say("cannot make the folder " + Options.ToText);
      return kExitRefused;
    }
    const std::string pfile = (std::filesystem::path(Options.ToText) / "pressure.txt").string();
    const std::string tfile = (std::filesystem::path(Options.ToText) / "trigger.txt").string();
    // Neither file may be a record file: both are looked at before either is written.
    for (const std::string* file : {&pfile, &tfile}) {
      if (file == &tfile && stretch.Trigger.empty()) continue;
      if (Result<> ok = records::CheckNotRecordFile(*file); !ok) {
        Say(ok.Why() + "; nothing was written");
        return kExitRefused;
      }
    }
    Result<> written = WriteCounts(pfile, stretch.Pressure);
    if (written && !stretch.Trigger.empty()) written = WriteCounts(tfile, stretch.Trigger);
    if (!written) {
      Say(written.Why());
      return kExitRefused;
    }
    SetTriggerChannel(!stretch.Trigger.empty());
    MarkReplayedSamples(stretch);
    SaveBothRecords();
    std::printf("Wrote %zu samples from %s s of %s (%s) to %s%s\n", stretch.Pressure.size(),
                Number(stretch.Start - formats::kLeadIn / formats::kRate, 4).c_str(),
                rec.Name.c_str(), what.c_str(), pfile.c_str(),
                stretch.Trigger.empty() ? "" : (" and " + tfile).c_str());
    std::printf("replay saves 8 s from %s s of the record\n", Number(stretch.Start, 4).c_str());
    return 0;
  }
  PlayIntoVisit(stretch);
  SaveBothRecords(acquisition::kRecordedFields);  // as replay saves them
  std::printf("Imported 8 s from %s s of %s (%s)\n", Number(stretch.Start, 4).c_str(),
              rec.Name.c_str(), what.c_str());
  return 0;
}
