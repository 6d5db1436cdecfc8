// The recorded-text reader over any bytes: lines cut to 255 characters, no line end in
// a line, every line's value a 16-bit sample, the fast conversion of whole numbers giving
// what the general conversion gives wherever it takes a line, and the end found.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "replay/recorded.h"
#include "tests/fuzz/fuzz.h"

namespace {

void CheckConversions(std::string_view text) {
  if (const std::optional<int16_t> fast = replay::WholeNumberValue(text))
    fuzz::Check(*fast == replay::TextNumberValue(text),
                "the whole-number conversion gives the general conversion's sample");
  (void)replay::LineValue(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input as the text itself (as far as a line reaches), then as a file of lines.
  CheckConversions({reinterpret_cast<const char*>(data), size < 300 ? size : 300});
  const int fd = ::memfd_create("recorded", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  ::lseek(fd, 0, SEEK_SET);
  replay::RecordedFile file;
  file.Fd = fd;
  file.Name = "fuzz";
  fuzz::CatchHalts();
  try {
    size_t lines = 0;
    while (!replay::AtEnd(file)) {
      const std::string line = replay::ReadRecordedLine(file);
      fuzz::Check(line.size() <= replay::kMaxLine, "a line is cut to 255 characters");
      fuzz::Check(line.find_first_of("\r\n") == std::string::npos, "no line end in a line");
      CheckConversions(line);
      fuzz::Check(++lines <= size, "every line takes at least one byte");
    }
    fuzz::Check(replay::ReadRecordedLine(file).empty(), "past the end lines are empty");
  } catch (const fuzz::Halted&) {
    // A line of more than 64 KiB: refused as no text.
  }
  ::close(fd);
  return 0;
}
