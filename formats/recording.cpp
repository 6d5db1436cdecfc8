// Opening a recording of any supported format.
#include "formats/recording.h"

#include <filesystem>

#include "formats/csv.h"
#include "formats/edf.h"
#include "formats/input.h"
#include "formats/text.h"
#include "formats/wfdb.h"

namespace formats {

namespace {

// Reads a recording whole in one call, handing the path to the WFDB reader or the opened file to
// the EDF or CSV reader. A WFDB record is recognised by its header's name, EDF by the file's first
// bytes, and CSV takes what remains.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && Lower(s.substr(s.size() - tail.size())) == tail;
}

}  // namespace

Result<Recording> ReadRecording(const std::string& path, const ReadOptions& options) {
  std::error_code ec;
  // A WFDB record is named by its header, with or without the ".hea".
  if (EndsWith(path, ".hea") ||
      (!std::filesystem::exists(path, ec) && std::filesystem::exists(path + ".hea", ec)))
    return ReadWfdb(path, options);
  Result<InputFile> opened = OpenInput(path, path);
  if (!opened) return Refused{opened.Why()};
  // Only lent to the readers, so Where is still there for the file list afterwards.
  const InputFile& file = opened.Value();
  // A placeholder: each branch below replaces it or returns.
  Result<Recording> read = Refused{""};
  if (LooksLikeEdf(file)) {
    read = ReadEdf(file, path);
  } else if (EndsWith(path, ".edf") || EndsWith(path, ".bdf") || EndsWith(path, ".rec")) {
    return Refused{path + " is no EDF or BDF file (its first bytes are not an EDF header)"};
  } else if (EndsWith(path, ".dat")) {
    return Refused{path + " is a signal file: name the record or its header (.hea)"};
  } else {
    read = ReadCsv(file, path, options.Rate);
  }
  if (read) read.Value().Files = {{path, file.Where, false}};
  return read;
}

}  // namespace formats
