// A recording as the readers of the field's formats hand it over, and the calls that
// open any of them.
//
//   Signal          one signal: name, units, rate, length, where its samples come from,
//                   and what the listing shows of its storage (format, gain, baseline,
//                   checksums); its physical samples once read whole (NaN = missing)
//   Span            a stretch of a signal's samples: stored, not stored, or in files that
//                   are not there
//   Part            a segment of a multi-segment record, as the listing shows it
//   Recording       the signals of one record, its start clock when the file gives one,
//                   its comments and annotations
//   RecordReader    an open record: samples of any signals, a stretch at a time; the
//                   checksums of the signals stored with them
//   OpenRecording   opens a WFDB header, an EDF/EDF+/BDF file or a CSV file, by what the
//                   file holds (the name's extension decides only between equals): the
//                   signals and their lengths, no sample read
//   ReadRecording   the same, every signal read whole
//
// Recording::Kind is "WFDB", "EDF", "EDF+", "BDF", "BDF+" or "CSV".
//
// Every reader fails the same way: it refuses, naming the cause, and gives no signals. A
// signal that was read but cannot be trusted (its checksum differs from the header's) is
// kept for the listing with its own Refusal, and the channel choice refuses to use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// A stretch of one signal's samples and where they come from.
struct Span {
  enum What : uint8_t {
    Stored,   // in a signal file
    Missing,  // not stored: a gap segment, a signal a segment lacks, format 0
    Absent,   // in a segment whose header or signal file is not there
  };
  uint64_t From = 0, To = 0;  // the signal's samples [From, To)
  What Is = Stored;
  uint32_t Part = 0;  // Absent: the segment, an index into Recording::Parts
};

struct Signal {
  std::string Name;             // the signal's description or label, trimmed
  std::string Units;            // as the file gives them, trimmed ("mmHg", "mV", "kPa", ...)
  double Rate = 0;              // samples per second
  uint64_t Length = 0;          // its samples in the record
  std::vector<Span> Spans;      // in order, covering [0, Length); adjacent alike joined
  std::vector<double> Samples;  // read whole: Length physical values, NaN where missing

  // How the signal is stored, for the listing.
  std::string Format;                   // "212", "16", ..., "EDF", "BDF", "CSV"
  double Gain = 0;                      // ADC units per physical unit (0 when the format has none)
  double Baseline = 0;                  // ADC value of physical zero
  bool Uncalibrated = false;            // WFDB gain 0: read with the default gain 200
  std::string Transducer;               // EDF: the transducer field, trimmed
  std::optional<int> HeaderChecksum;    // as the header gives it (WFDB), 16-bit signed
  std::optional<int> ComputedChecksum;  // over the samples stored, 16-bit signed
  int SegmentsChecked = 0;              // multi-segment WFDB: segments whose checksum was compared
  std::string Refusal;                  // non-empty: the signal is listed but not used, and why
};

// A timed note of the record: an EDF+ annotation, a WFDB annotation, a beat of our own
// export.
struct Mark {
  double Seconds = 0;  // from the record's start
  std::string Text;
  double Duration = -1;  // seconds; negative when the note gives none
};

// A file the record was read from, and where it really is.
struct RecordFile {
  std::string Name;      // as the record names it (a WFDB header: beside the header)
  std::string Where;     // its path with every link resolved
  bool Outside = false;  // a link took it out of the record's folder (read as asked)
};

// A segment of a multi-segment WFDB record, in the master header's order.
struct Part {
  enum What : uint8_t { Layout, Data, Gap, Absent };
  std::string Name;                // "~" for a gap
  uint64_t First = 0, Frames = 0;  // the record's frames it covers
  What Is = Data;
  std::string Why;                   // Absent: the file that is not there
  std::vector<std::string> Signals;  // Data: its signals' names, in its own order
};

struct Recording {
  std::string Name;  // the record's name (WFDB) or the file name
  std::string Kind;  // see RecordingKind
  std::vector<Signal> Signals;
  std::optional<StartClock> Start;
  std::vector<std::string> Comments;  // WFDB header comments, without the '#'
  std::string Information;            // EDF+: the recording field's additional text
  std::vector<Mark> Marks;            // EDF+ annotations (when asked for)
  std::vector<RecordFile> Files;      // every file read, in the order read
  std::vector<Part> Parts;            // a multi-segment record's segments
  double FrameRate = 0;               // WFDB: frames a second, the unit of Parts
};

struct ReadOptions {
  // CSV without a time column: its sampling rate (0 = the file must have a time column).
  double Rate = 0;
  // A WFDB header names its files beside it; one of them that is a link leading out of
  // the header's folder is refused unless this is set.
  bool FollowLinks = false;
  // EDF+ and BDF+: read the annotations into Recording::Marks (they are spread over the
  // whole file, so this reads all of it).
  bool Annotations = false;
};

// One stretch of a signal asked of a RecordReader.
struct SampleRequest {
  size_t Signal = 0;  // an index into Recording::Signals
  uint64_t From = 0;  // the signal's own samples
  size_t Count = 0;
  double* Into = nullptr;  // Count physical values; NaN where missing, and past the signal
};

// An open record. Each read decodes only the signals asked for and only the frames that
// hold their samples: a WFDB signal file of fixed-size frames is read from the frame
// wanted, a FLAC stream is sought, format 8 decodes its differences from the last place
// it knows the running sums at, an EDF file is read by data record, a CSV file from the
// row indexed before the first wanted. Memory does not grow with the record's length.
class RecordReader {
 public:
  virtual ~RecordReader() = default;
  // Requests for several signals are served together (an interleaved file is decoded
  // once for all of them). Refused when a file cannot be read or changed under the
  // reader.
  virtual support::Result<> Read(const std::vector<SampleRequest>& requests) = 0;
  // The stored samples a check of `signals` decodes (those of the files that hold them).
  virtual uint64_t CheckCost(const std::vector<size_t>& signals) const;
  // Reads the stored samples of `signals` through and sets their ComputedChecksum,
  // SegmentsChecked and, on a mismatch, Refusal in `record`. Formats without checksums
  // have nothing to do.
  virtual support::Result<> Check(Recording& record, const std::vector<size_t>& signals);
  // The samples a whole read holds (CSV: its cells, the time column's included).
  virtual uint64_t WholeSamples(const Recording& record) const;
};

struct OpenedRecording {
  Recording Header;  // every signal with its Length and Spans, no Samples
  std::unique_ptr<RecordReader> Reader;
};

// `path` names a WFDB record (with or without ".hea"), an EDF/EDF+/BDF file or a CSV
// file. Never throws for a bad file; the refusal says what is wrong with it. Only
// regular files are read. The headers are read (and a CSV file through, to index it and
// check its rows), no sample is kept.
support::Result<OpenedRecording> OpenRecording(const std::string& path,
                                               const ReadOptions& options = {});

// Every signal of an opened record read whole into its Samples, its checksums compared.
// Nothing is decoded before the samples it will give have been counted against
// kMostRecordSamples (formats/input.h).
support::Result<> ReadWhole(OpenedRecording& opened);

// OpenRecording and ReadWhole; the Recording alone.
support::Result<Recording> ReadRecording(const std::string& path, const ReadOptions& options = {});

}  // namespace formats
