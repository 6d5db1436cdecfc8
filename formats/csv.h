// CSV recordings: a header row naming the columns, then one row a sample.
//
//   OpenCsv    the columns as signals, read a stretch of rows at a time; the time column,
//              or the given rate, sets the rate
//   ReadCsv    the same, every column read whole
//   WriteCsv   time and signals as columns, then tables of their own, a blank line before
//              each
//
// A name may carry its units in brackets or parentheses: "ABP (mmHg)", "II [mV]". Empty
// cells and NaN are missing. The separator is a tab, a semicolon or a comma, the one that
// splits the header and the first data row alike. The table ends at the first blank line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "formats/recording.h"
#include "support/result.h"

namespace formats {

struct InputFile;

// A line is at most kMostCsvLine bytes, a table at most kMostCsvColumns wide; the cells, the time
// column's included, at most kMostRecordSamples (formats/input.h). A refusal quotes a cell or a
// name cut to kMostShown characters (formats/text.h).
inline constexpr size_t kMostCsvLine = size_t{1} << 20;
// The columns of a table, as many as a WFDB header's signals.
inline constexpr size_t kMostCsvColumns = 4096;

// `file` open on `path` (formats/input.h), kept by the reader: the table is read through
// once to check every row and index them, no cell kept.
support::Result<OpenedRecording> OpenCsv(InputFile file, const std::string& path, double rate);

// The whole table.
support::Result<Recording> ReadCsv(const std::string& path, double rate);
// `file` open on `path` (formats/input.h); a MemoryInput for the harness that feeds the
// reader from memory.
support::Result<Recording> ReadCsv(const InputFile& file, const std::string& path, double rate);

// A table written after the signals', a blank line before it.
struct CsvTable {
  std::vector<std::string> Header;
  std::vector<std::vector<std::string>> Rows;
};

// `signals` share one rate and length; `tables` follow them.
support::Result<> WriteCsv(const std::string& path, const std::vector<Signal>& signals,
                           const std::vector<CsvTable>& tables);
// `extraHeader` and `extraRows` make the second table (empty: none).
support::Result<> WriteCsv(const std::string& path, const std::vector<Signal>& signals,
                           const std::vector<std::string>& extraHeader,
                           const std::vector<std::vector<std::string>>& extraRows);

}  // namespace formats
