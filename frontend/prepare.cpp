// A recording made ready for import and scan: the read options, the channel choice and
// the checksums, and the reads of its grid.
#include "frontend/prepare.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace frontend {

// Prepares one record for reading in steps that build on each other. The command line fills a
// ReadChoice, which becomes the readers' options for opening the record and later names the
// signals for ChooseChannels. PrepareRecording gathers the open record, the chosen signal indexes
// and their common length into a PreparedRecording. ReadSignals then takes ranges of grid samples
// from it, through the record's own reader or one the caller passes. Failures travel back as
// refusals, and the first one ends the preparation.
void AddReadOptions(CLI::App* c, ReadChoice& choice) {
  c->add_option("--pressure", choice.Pressure,
                "The pressure signal, by name or number (default: the first in mmHg or kPa named "
                "ABP, ART, ...)")
      ->option_text("NAME|N");
  c->add_option("--trigger", choice.Trigger,
                "The trigger signal, by name or number (default: the first ECG lead in mV; none "
                "when there is none)")
      ->option_text("NAME|N");
  c->add_option("--rate", choice.Rate, "Sampling rate of a CSV file without a time column")
      ->option_text("HZ");
  c->add_flag("--follow-links", choice.FollowLinks,
              "Read a WFDB record's signal and segment files also where a link in its folder "
              "leads out of it");
}

std::string ReadChoiceProblem(const ReadChoice& choice) {
  // An absent rate passes, since only CSV files without a time column need one. NaN and infinity
  // are turned away by isfinite; infinity alone would pass the test against 0.
  if (choice.Rate && !(std::isfinite(*choice.Rate) && *choice.Rate > 0))
    return "--rate must be a sampling rate above 0 Hz";
  return "";
}

formats::ReadOptions ReadOptionsOf(const ReadChoice& choice, bool annotations) {
  formats::ReadOptions read;
  // 0 stands for no rate given; it cannot be mistaken for a user's rate once ReadChoiceProblem has
  // refused a given 0.
  read.Rate = choice.Rate.value_or(0);
  read.FollowLinks = choice.FollowLinks;
  read.Annotations = annotations;
  return read;
}

support::Result<formats::OpenedRecording> OpenWithChoice(const std::string& path,
                                                         const ReadChoice& choice,
                                                         bool annotations) {
  return formats::OpenRecording(path, ReadOptionsOf(choice, annotations));
}

support::Result<PreparedRecording> PrepareRecording(formats::OpenedRecording opened,
                                                    const ReadChoice& choice, Checksums checksums) {
  PreparedRecording r;
  r.Opened = std::move(opened);
  // A reference into r, not a copy: what Check records in the header is what the second
  // ChooseChannels and later reads see.
  formats::Recording& rec = r.Opened.Header;
  support::Result<formats::ChannelChoice> chosen =
      formats::ChooseChannels(rec, choice.Pressure, choice.Trigger);
  if (!chosen) return chosen.Refusal();
  // The pressure goes in first and the trigger second; ReadSignals tells them apart by this
  // position alone.
  r.Signals = {static_cast<size_t>(chosen.Value().Pressure)};
  // A negative index means no trigger, so it must be tested before the cast to an unsigned size.
  if (chosen.Value().Trigger >= 0) r.Signals.push_back(static_cast<size_t>(chosen.Value().Trigger));
  // Compared before any sample is used: a signal whose checksum differs is refused by
  // the choice. The files are read through once for it, without resampling.
  if (checksums == Checksums::Compared ||
      (checksums == Checksums::WhenCheap &&
       r.Opened.Reader->CheckCost(r.Signals) <= kMostCheckedSamples)) {
    if (support::Result<> checked = r.Opened.Reader->Check(rec, r.Signals); !checked)
      return checked.Refusal();
    chosen = formats::ChooseChannels(rec, choice.Pressure, choice.Trigger);
    if (!chosen) return chosen.Refusal();
  }
  r.Choice = chosen.Value();
  // Starts at the largest value so that the shorter signal decides: grid lengths of 1280 and 1200
  // give 1200, or 9.375 s at 128 a second.
  r.Have = std::numeric_limits<int64_t>::max();
  for (size_t i : r.Signals) r.Have = std::min(r.Have, formats::GridLength(rec.Signals[i]));
  return r;
}

support::Result<PreparedRecording> PrepareRecording(const std::string& path,
                                                    const ReadChoice& choice, Checksums checksums) {
  support::Result<formats::OpenedRecording> opened = OpenWithChoice(path, choice);
  if (!opened) return opened.Refusal();
  return PrepareRecording(std::move(opened.Value()), choice, checksums);
}

bool ChecksumsKeepChoice(const PreparedRecording& r, const ReadChoice& choice,
                         formats::RecordReader& reader) {
  // Check may change the header it is given, so it gets a copy and the prepared record stays as it
  // was.
  formats::Recording rec = r.Header();
  if (!reader.Check(rec, r.Signals)) return false;
  const support::Result<formats::ChannelChoice> chosen =
      formats::ChooseChannels(rec, choice.Pressure, choice.Trigger);
  return chosen && chosen.Value().Pressure == r.Choice.Pressure &&
         chosen.Value().Trigger == r.Choice.Trigger;
}

support::Result<StretchSignals> ReadSignals(const PreparedRecording& r, int64_t from, int64_t to,
                                            formats::RecordReader& reader) {
  support::Result<std::vector<formats::GridSignal>> read =
      formats::ReadGrid(reader, r.Header(), r.Signals, from, to);
  if (!read) return read.Refusal();
  StretchSignals out;
  out.Pressure = std::move(read.Value()[0]);
  // Without a trigger only one signal was read, and Trigger keeps its default state.
  if (r.Signals.size() > 1) out.Trigger = std::move(read.Value()[1]);
  return out;
}

support::Result<StretchSignals> ReadSignals(PreparedRecording& r, int64_t from, int64_t to) {
  return ReadSignals(r, from, to, *r.Opened.Reader);
}

}  // namespace frontend
