// EDF, EDF+ and BDF files through EDFlib.
//
//   ReadEdf    every ordinary signal of the file in physical units, and its annotations
//   WriteEdf   an EDF+ file of signals sampled alike, with annotations
#pragma once

#include <string>
#include <vector>

#include "formats/recording.h"
#include "support/result.h"

namespace formats {

// True when the file's first bytes are those of an EDF ("0" and blanks) or BDF file.
bool LooksLikeEdf(const std::string& path);

Result<Recording> ReadEdf(const std::string& path);

// All signals must share one whole-number rate and length. Each is stored in 16 bits
// over the range of its own samples (NaN stored as that range's lowest value, as EDF
// has no missing value).
Result<> WriteEdf(const std::string& path, const std::vector<Signal>& signals,
                  const std::vector<Mark>& marks, const std::optional<StartClock>& start,
                  const std::string& patient, const std::string& recording);

}  // namespace formats
