// The recorded input of replay: a pressure file and, when the Visit record has a
// trigger channel, a trigger file, one sample per line.
//
//   OpenRecordedInput    the prompts "Pressure File=" and "Trigger File=" on stdout, one
//                        name a line on stdin, each file opened at once
//   CloseRecordedInput   closes both
//   RecordedSamples      the sample source of a tick: the next line of each file
//   PressureAtEnd        nothing left in the pressure file, or a Ctrl-Z next
//   LineValue            a line's sample: blanks removed, the number rounded halves to
//                        even, the nearest 16-bit value; 0 when the line is no number
//   WholeNumberValue     LineValue of a line that is, its blanks removed, a sign and
//                        digits at most (what recorded files hold): nothing for any other
//                        line, which only the general conversion (TextNumberValue) reads
//   TextNumberValue      LineValue by the general conversion of any text (TextToReal)
//   ReadRecordedLine     one line, cut to 255 characters; LF, CR LF or CR ends it. A
//                        file with no line end within kMaxTextLine bytes is no text
//                        file: the program stops with run-time error 106
//
// A regular file is read in one go (up to kReadAhead bytes a read), anything else (a
// pipe) in blocks of what has come; a file is read again only when its bytes are used
// up. A file that cannot be opened or closed, and a name too long, are refused with the
// run time's report of the failure and its error number (runtime::FileRefusal), for the
// run to report; a read that fails while the run plays the files stops the program there
// with the run-time error of the file, as the sample source of a tick hands nothing back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace replay {

inline constexpr size_t kMaxLine = 255;
inline constexpr int kCtrlZ = 0x1A;
inline constexpr size_t kMaxTextLine = 64 * 1024;
// A typed file name longer than a path can be is refused as it is typed.
inline constexpr size_t kMaxNameLength = 4096;

// The most one read of a recorded file takes in (about a day of samples).
inline constexpr size_t kReadAhead = 64u << 20;

struct RecordedFile {
  int Fd = -1;
  std::string Name;
  long Lines = 0;  // lines read so far (not the empty ones given past the end)
  // The bytes read from the file and not yet taken, Buffer[Next, Filled); Ended once a
  // read has found the end of the file (it is not read again).
  std::vector<unsigned char> Buffer;
  size_t Next = 0, Filled = 0;
  bool Ended = false;
  bool Waits = false;  // a pipe or a device: a read may wait, and a signal then ends it
};

extern RecordedFile PressureFile;
extern RecordedFile TriggerFile;

support::Result<> OpenRecordedInput();
support::Result<> CloseRecordedInput();
void RecordedSamples(int16_t& pressure, int16_t& trigger);
bool PressureAtEnd();

int16_t LineValue(std::string_view line);
std::optional<int16_t> WholeNumberValue(std::string_view line);
int16_t TextNumberValue(std::string_view line);
std::string ReadRecordedLine(RecordedFile& file);
bool AtEnd(RecordedFile& file);
support::Result<> OpenRecordedFile(RecordedFile& file, const std::string& name);
support::Result<> CloseRecordedFile(RecordedFile& file);

// One line of standard input without its line end; empty at the end of the input. A
// signal while it waits ends the program; a line longer than kMaxNameLength is refused.
support::Result<std::string> ReadInputLine();

}  // namespace replay
