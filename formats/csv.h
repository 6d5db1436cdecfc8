// CSV recordings: a header row naming the columns, then one row a sample.
//
//   ReadCsv    the columns as signals; the time column, or the given rate, sets the rate
//   WriteCsv   time and signals as columns, then a blank line and a table of its own
//
// A name may carry its units in brackets or parentheses: "ABP (mmHg)", "II [mV]". Empty
// cells and NaN are missing. The separator is a tab, a semicolon or a comma, the one that
// splits the header and the first data row alike. The table ends at the first blank line.
#pragma once

#include <string>
#include <vector>

#include "formats/recording.h"
#include "support/result.h"

namespace formats {

Result<Recording> ReadCsv(const std::string& path, double rate);

// `signals` share one rate and length. `extraHeader` and `extraRows` make the second
// table (empty: none).
Result<> WriteCsv(const std::string& path, const std::vector<Signal>& signals,
                  const std::vector<std::string>& extraHeader,
                  const std::vector<std::vector<std::string>>& extraRows);

}  // namespace formats
