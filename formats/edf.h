// EDF, EDF+ and BDF files through EDFlib.
//
//   OpenEdf    the file's ordinary signals, read a stretch at a time by data record, and
//              (when asked) its annotations
//   ReadEdf    every ordinary signal of the file in physical units, and its annotations
//   WriteEdf   an EDF+ file of signals sampled alike, with annotations
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/recording.h"
#include "support/result.h"

namespace formats {

struct InputFile;

// True when the file's first bytes are those of an EDF ("0" and blanks) or BDF file.
bool LooksLikeEdf(const std::string& path);
bool LooksLikeEdf(const InputFile& file);

// `file` open on `path` (formats/input.h), kept by the reader. With `annotations` the
// annotations are read (EDFlib reads them all as it opens the file: they are counted
// first, at most kMostEdfMarks); without, only the header is read.
support::Result<OpenedRecording> OpenEdf(InputFile file, const std::string& path, bool annotations);

// The whole file with its annotations: all signals together at most kMostRecordSamples,
// counted before a sample is read.
support::Result<Recording> ReadEdf(const std::string& path);

// The annotations an EDF+ or BDF+ file may hold: EDFlib keeps half a kilobyte for
// each, however short its text.
inline constexpr uint64_t kMostEdfMarks = uint64_t{1} << 20;

// All signals must share one whole-number rate and length. Each is stored in 16 bits
// over the range of its own samples (NaN stored as that range's lowest value, as EDF
// has no missing value).
// `recording` is the recording field's additional text; each signal's Transducer goes
// into its transducer field.
support::Result<> WriteEdf(const std::string& path, const std::vector<Signal>& signals,
                           const std::vector<Mark>& marks, const std::optional<StartClock>& start,
                           const std::string& patient, const std::string& recording);

}  // namespace formats
