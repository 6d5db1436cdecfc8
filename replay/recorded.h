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
//   ReadRecordedLine     one line, cut to 255 characters; LF, CR LF or CR ends it. A
//                        file with no line end within kMaxTextLine bytes is no text
//                        file: the program stops with run-time error 106
//
// Any failure to open or read stops the program with the run-time error of the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace replay {

inline constexpr size_t kMaxLine = 255;
inline constexpr int kCtrlZ = 0x1A;
inline constexpr size_t kMaxTextLine = 64 * 1024;
// A typed file name longer than a path can be is refused as it is typed.
inline constexpr size_t kMaxNameLength = 4096;

struct RecordedFile {
  std::FILE* Handle = nullptr;
  std::string Name;
  long Lines = 0;  // lines read so far (not the empty ones given past the end)
};

extern RecordedFile PressureFile;
extern RecordedFile TriggerFile;

void OpenRecordedInput();
void CloseRecordedInput();
void RecordedSamples(int16_t& pressure, int16_t& trigger);
bool PressureAtEnd();

int16_t LineValue(const std::string& line);
std::string ReadRecordedLine(RecordedFile& file);
bool AtEnd(RecordedFile& file);
void OpenRecordedFile(RecordedFile& file, const std::string& name);
void CloseRecordedFile(RecordedFile& file);

// One line of standard input without its line end; empty at the end of the input. A
// signal while it waits ends the program; a line longer than kMaxNameLength is refused.
std::string ReadInputLine();

}  // namespace replay
