// A recording of the field's formats made ready for import and scan alike: opened as the
// read options say, its pressure and trigger chosen and their checksums compared; then
// its two signals on the grid of 128 a second, read and resampled only where asked.
//
//   ReadChoice          --pressure, --trigger, --rate and --follow-links as given
//   AddReadOptions      declares them on a command, in the same words for import and scan
//   ReadChoiceProblem   what is wrong with a --rate that is no sampling rate
//   ReadOptionsOf       the readers' options the choice gives
//   OpenWithChoice      the record opened as the options read it
//   Checksums           when the chosen signals' checksums are compared
//   PreparedRecording   an open record, its chosen signals and the grid samples both have
//   PrepareRecording    the record opened (or as opened), its signals chosen and checked
//   StretchSignals      the pressure and trigger on the grid, the part of them in hand
//   ReadSignals         grid samples [from, to) of both: only the input they need is read
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/grid.h"
#include "formats/recording.h"
#include "formats/stretch.h"
#include "support/result.h"

namespace frontend {

struct ReadChoice {
  std::string Pressure, Trigger;  // by name or number; empty picks by the usual names
  std::optional<double> Rate;     // a CSV file without a time column: its rate
  bool FollowLinks = false;       // read signal files through links out of the record's folder
};

void AddReadOptions(CLI::App* command, ReadChoice& choice);

// "--rate must be a sampling rate above 0 Hz" for a rate given that is none; empty when
// the options are usable. A wrong command line, for import and scan alike.
std::string ReadChoiceProblem(const ReadChoice& choice);

// `annotations`: read an EDF+ file's annotations too (its listing shows them).
formats::ReadOptions ReadOptionsOf(const ReadChoice& choice, bool annotations = false);
support::Result<formats::OpenedRecording> OpenWithChoice(const std::string& path,
                                                         const ReadChoice& choice,
                                                         bool annotations = false);

enum class Checksums {
  Compared,   // always: the files are read through once before any sample is used
  WhenCheap,  // only when that reads no more than kMostCheckedSamples
  Later,      // not here: the caller compares them (ChecksumsKeepChoice) before it uses
              // anything made of the samples
};

// About 40 minutes of a monitor's record of 500 Hz frames: the checksums of a longer
// record are not compared WhenCheap, and only the stretch asked for is read.
inline constexpr uint64_t kMostCheckedSamples = uint64_t{1} << 24;

struct PreparedRecording {
  formats::OpenedRecording Opened;
  formats::ChannelChoice Choice;
  std::vector<size_t> Signals;  // the pressure, and the trigger if any
  int64_t Have = 0;             // grid samples both signals have

  const formats::Recording& Header() const { return Opened.Header; }
};

// Chooses the pressure and trigger of an open record, compares their checksums as
// `checksums` says and chooses again (a signal whose checksum differs is refused as the
// choice refuses it).
support::Result<PreparedRecording> PrepareRecording(formats::OpenedRecording opened,
                                                    const ReadChoice& choice, Checksums checksums);
// The same of the record at `path`, opened as `choice` says.
support::Result<PreparedRecording> PrepareRecording(const std::string& path,
                                                    const ReadChoice& choice, Checksums checksums);

// The checksums of a record prepared with Checksums::Later compared through `reader` (one
// that reads its files), on a copy of its header, and the signals chosen again: true when
// the choice stands as it was made; false when a checksum differs and so changes the
// choice, or a file cannot be read through (the record is then to be prepared again,
// Compared, which says why).
bool ChecksumsKeepChoice(const PreparedRecording& prepared, const ReadChoice& choice,
                         formats::RecordReader& reader);

struct StretchSignals {
  formats::GridSignal Pressure, Trigger;  // Trigger of Length 0 without one
};

// Grid samples [from, to) of the chosen signals, clipped to each signal's grid; any
// split of a record into such reads gives the same samples bit for bit. `reader` is the
// one to read through (the prepared record's own when none is given: several threads
// share one through a reader of their own that takes turns, see frontend/scan_workers.cpp).
support::Result<StretchSignals> ReadSignals(const PreparedRecording& prepared, int64_t from,
                                            int64_t to, formats::RecordReader& reader);
support::Result<StretchSignals> ReadSignals(PreparedRecording& prepared, int64_t from, int64_t to);

}  // namespace frontend
