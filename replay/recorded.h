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
//   ReadRecordedLine     one line, cut to 255 characters; LF, CR LF or CR ends it
//
// Any failure to open or read stops the program with the run-time error of the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace replay {

inline constexpr size_t kMaxLine = 255;
inline constexpr int kCtrlZ = 0x1A;

struct RecordedFile {
  std::FILE* Handle = nullptr;
  std::string Name;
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

// One line of standard input without its line end; empty at the end of the input.
std::string ReadInputLine();

}  // namespace replay
