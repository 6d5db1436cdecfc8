// A recording as the readers of the field's formats hand it over, and the one call that
// opens any of them.
//
//   Signal          one signal: name, units, rate, physical samples (NaN = missing), and
//                   what the listing shows of its storage (format, gain, baseline,
//                   checksums)
//   Recording       the signals of one record, its start clock when the file gives one,
//                   and its comments
//   ReadRecording   opens a WFDB header, an EDF/EDF+/BDF file or a CSV file, by what the
//                   file holds (the name's extension decides only between equals)
//
// Recording::Kind is "WFDB", "EDF", "EDF+", "BDF", "BDF+" or "CSV".
//
// Every reader fails the same way: it refuses, naming the cause, and gives no signals. A
// signal that was read but cannot be trusted (its checksum differs from the header's) is
// kept for the listing with its own Refusal, and the channel choice refuses to use it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace formats {

struct StartClock {
  int Year = 0, Month = 0, Day = 0;  // 0 when the file gives a time but no date
  int Hour = 0, Minute = 0;
  double Second = 0;  // with its fraction
};

struct Signal {
  std::string Name;             // the signal's description or label, trimmed
  std::string Units;            // as the file gives them, trimmed ("mmHg", "mV", "kPa", ...)
  double Rate = 0;              // samples per second
  std::vector<double> Samples;  // physical values; NaN where the sample is missing

  // How the signal is stored, for the listing.
  std::string Format;                   // "212", "16", ..., "EDF", "BDF", "CSV"
  double Gain = 0;                      // ADC units per physical unit (0 when the format has none)
  double Baseline = 0;                  // ADC value of physical zero
  bool Uncalibrated = false;            // WFDB gain 0: read with the default gain 200
  std::optional<int> HeaderChecksum;    // as the header gives it (WFDB), 16-bit signed
  std::optional<int> ComputedChecksum;  // over the samples read, 16-bit signed
  int SegmentsChecked = 0;              // multi-segment WFDB: segments whose checksum was compared
  std::string Refusal;                  // non-empty: the signal is listed but not used, and why
};

// A timed note of the record: an EDF+ annotation, or a beat of our own export.
struct Mark {
  double Seconds = 0;  // from the record's start
  std::string Text;
};

// A file the record was read from, and where it really is.
struct RecordFile {
  std::string Name;      // as the record names it (a WFDB header: beside the header)
  std::string Where;     // its path with every link resolved
  bool Outside = false;  // a link took it out of the record's folder (read as asked)
};

struct Recording {
  std::string Name;  // the record's name (WFDB) or the file name
  std::string Kind;  // see RecordingKind
  std::vector<Signal> Signals;
  std::optional<StartClock> Start;
  std::vector<std::string> Comments;  // WFDB header comments, without the '#'
  std::vector<Mark> Marks;            // EDF+ annotations
  std::vector<RecordFile> Files;      // every file read, in the order read
};

struct ReadOptions {
  // CSV without a time column: its sampling rate (0 = the file must have a time column).
  double Rate = 0;
  // A WFDB header names its files beside it; one of them that is a link leading out of
  // the header's folder is refused unless this is set.
  bool FollowLinks = false;
};

// `path` names a WFDB record (with or without ".hea"), an EDF/EDF+/BDF file or a CSV
// file. Never throws for a bad file; the refusal says what is wrong with it. Only
// regular files are read, and nothing is decoded before the samples it will give have
// been counted against kMostRecordSamples (formats/input.h).
Result<Recording> ReadRecording(const std::string& path, const ReadOptions& options = {});

}  // namespace formats
