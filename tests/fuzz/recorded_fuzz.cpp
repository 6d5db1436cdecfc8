// The recorded-text reader over any bytes: lines cut to 255 characters, no line end in
// a line, every line's value a 16-bit sample, and the end found.
#include <cstdio>

#include "replay/recorded.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* f = size > 0 ? ::fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::tmpfile();
  if (f == nullptr) return 0;
  replay::RecordedFile file;
  file.Handle = f;
  file.Name = "fuzz";
  fuzz::CatchHalts();
  try {
    size_t lines = 0;
    while (!replay::AtEnd(file)) {
      const std::string line = replay::ReadRecordedLine(file);
      fuzz::Check(line.size() <= replay::kMaxLine, "a line is cut to 255 characters");
      fuzz::Check(line.find_first_of("\r\n") == std::string::npos, "no line end in a line");
      (void)replay::LineValue(line);
      fuzz::Check(++lines <= size, "every line takes at least one byte");
    }
    fuzz::Check(replay::ReadRecordedLine(file).empty(), "past the end lines are empty");
  } catch (const fuzz::Halted&) {
    // A line of more than 64 KiB: refused as no text.
  }
  std::fclose(f);
  return 0;
}
