// Opening a recording of any supported format, and reading one whole.
#include "formats/recording.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "formats/csv.h"
#include "formats/edf.h"
#include "formats/input.h"
#include "formats/text.h"
#include "formats/wfdb.h"

namespace formats {

namespace {

// Chooses the reader for a path and drives a whole read through the RecordReader it yields.
// OpenRecording tries a WFDB header by name, then EDF by content, and leaves the rest to CSV
// unless the extension rules it out. ReadWhole counts the samples, takes memory, reads and then
// checks; ReadRecording chains both and keeps only the Recording.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && Lower(s.substr(s.size() - tail.size())) == tail;
}

}  // namespace

uint64_t RecordReader::CheckCost(const std::vector<size_t>&) const {
  return 0;
}

support::Result<> RecordReader::Check(Recording&, const std::vector<size_t>&) {
  return {};
}

// The counter's limit is the largest 64-bit number, so only overflow puts it over. That case
// returns the maximum, which ReadWhole then refuses as too large.
uint64_t RecordReader::WholeSamples(const Recording& record) const {
  SampleCount total(std::numeric_limits<uint64_t>::max());
  for (const Signal& s : record.Signals) total.Add(s.Length);
  return total.Over() ? std::numeric_limits<uint64_t>::max() : total.Total();
}

support::Result<OpenedRecording> OpenRecording(const std::string& path,
                                               const ReadOptions& options) {
  // With an error code, exists() reports failure as false instead of throwing. A file at the exact
  // path wins over one with ".hea" added.
  std::error_code ec;
  // A WFDB record is named by its header, with or without the ".hea".
  if (EndsWith(path, ".hea") ||
      (!std::filesystem::exists(path, ec) && std::filesystem::exists(path + ".hea", ec)))
    return OpenWfdb(path, options);
  support::Result<InputFile> opened = OpenInput(path, path);
  if (!opened) return opened.Refusal();
  InputFile& file = opened.Value();
  // Taken now, because the file is moved into its reader below.
  const RecordFile listed{path, file.Where, false};
  support::Result<OpenedRecording> read = support::Refused{""};
  // Content goes before extension: an EDF file named ".dat" or ".csv" still opens as EDF.
  if (LooksLikeEdf(file)) {
    read = OpenEdf(std::move(file), path, options.Annotations);
  } else if (EndsWith(path, ".edf") || EndsWith(path, ".bdf") || EndsWith(path, ".rec")) {
    return support::Refused{path +
                            " is no EDF or BDF file (its first bytes are not an EDF header)"};
  } else if (EndsWith(path, ".dat")) {
    return support::Refused{path + " is a signal file: name the record or its header (.hea)"};
  } else {
    read = OpenCsv(std::move(file), path, options.Rate);
  }
  if (read) read.Value().Header.Files = {listed};
  return read;
}

support::Result<> ReadWhole(OpenedRecording& opened) {
  Recording& rec = opened.Header;
  // Counted before a sample is decoded or memory is taken for one.
  if (opened.Reader->WholeSamples(rec) > kMostRecordSamples)
    return TooLarge(rec.Kind == "WFDB" ? "the record " + rec.Name : rec.Name);
  std::vector<SampleRequest> all;
  for (size_t i = 0; i < rec.Signals.size(); ++i) {
    Signal& s = rec.Signals[i];
    // Filled with NaN beforehand, so a sample the reader leaves unwritten counts as missing. The
    // vectors must not be resized until Read returns, as the requests point into them.
    s.Samples.assign(static_cast<size_t>(s.Length), std::nan(""));
    if (!s.Samples.empty()) all.push_back({i, 0, s.Samples.size(), s.Samples.data()});
  }
  // One call for all signals lets a reader decode an interleaved file once.
  if (support::Result<> read = opened.Reader->Read(all); !read) return read;
  std::vector<size_t> every;
  for (size_t i = 0; i < rec.Signals.size(); ++i) every.push_back(i);
  return opened.Reader->Check(rec, every);
}

support::Result<Recording> ReadRecording(const std::string& path, const ReadOptions& options) {
  ReadOptions whole = options;
  // Set whatever the caller chose, since the whole file is read anyway.
  whole.Annotations = true;
  support::Result<OpenedRecording> opened = OpenRecording(path, whole);
  if (!opened) return opened.Refusal();
  if (support::Result<> read = ReadWhole(opened.Value()); !read) return read.Refusal();
  return std::move(opened.Value().Header);
}

}  // namespace formats
