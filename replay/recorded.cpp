// Recorded input files.
#include "replay/recorded.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/runtime.h"
#include "records/records.h"
#include "support/rounding.h"
#include "support/text.h"

namespace replay {

RecordedFile PressureFile;
RecordedFile TriggerFile;

namespace {

[[noreturn]] void Fail(const RecordedFile& file, int errnum, platform::IoOp op) {
  platform::FileError(platform::IoErrorCode(errnum, op, file.Name), file.Name);
}

void CheckRead(RecordedFile& file) {
  if (std::ferror(file.Handle)) Fail(file, errno != 0 ? errno : EIO, platform::IoOp::Read);
}

}  // namespace

void OpenRecordedFile(RecordedFile& file, const std::string& name) {
  file.Name = name;
  if (name.empty()) platform::FileError(platform::kFileNotFound, name, "no file name given");
  // The host takes a name only up to a NUL: another file than the one named would open.
  if (name.find('\0') != std::string::npos) {
    std::string shown;
    for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    platform::FileError(platform::kPathNotFound, shown, "a NUL character in the file name");
  }
  errno = 0;
  file.Handle = std::fopen(name.c_str(), "rb");
  if (!file.Handle) Fail(file, errno, platform::IoOp::Open);
  struct stat info {};
  if (::fstat(::fileno(file.Handle), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(file.Handle);
    file.Handle = nullptr;
    Fail(file, EISDIR, platform::IoOp::Open);
  }
}

void CloseRecordedFile(RecordedFile& file) {
  if (!file.Handle) return;
  std::FILE* handle = file.Handle;
  file.Handle = nullptr;
  if (std::fclose(handle) != 0) Fail(file, errno, platform::IoOp::Close);
}

bool AtEnd(RecordedFile& file) {
  errno = 0;
  const int c = std::getc(file.Handle);
  if (c == EOF) {
    CheckRead(file);
    return true;
  }
  std::ungetc(c, file.Handle);
  // A Ctrl-Z marks the end of a text file, whatever follows it.
  return c == kCtrlZ;
}

std::string ReadRecordedLine(RecordedFile& file) {
  std::string line;
  if (AtEnd(file)) return line;
  ++file.Lines;
  errno = 0;
  for (size_t taken = 0;; ++taken) {
    if (taken == kMaxTextLine)
      platform::FileError(platform::kNotTextFile, file.Name,
                          "no line end within " + std::to_string(kMaxTextLine) + " bytes");
    const int c = std::getc(file.Handle);
    if (c == EOF) {
      CheckRead(file);
      break;
    }
    if (c == '\n') break;
    if (c == '\r') {
      // CR LF, and a CR alone, end the line; the CR is no part of the number.
      const int next = std::getc(file.Handle);
      if (next != '\n' && next != EOF) std::ungetc(next, file.Handle);
      if (next == EOF) CheckRead(file);
      break;
    }
    if (c == kCtrlZ) {
      std::ungetc(c, file.Handle);
      break;
    }
    // Only the first 255 characters of a line count; the rest is passed over.
    if (line.size() < kMaxLine) line.push_back(static_cast<char>(c));
  }
  return line;
}

int16_t LineValue(const std::string& line) {
  const int32_t value = Round(TextToReal(line));
  // Out of range gives the nearest 16-bit value, never a wrapped one.
  if (value > 32767) return 32767;
  if (value < -32768) return -32768;
  return static_cast<int16_t>(value);
}

std::string ReadInputLine() {
  // Byte by byte from the handle itself: what follows the line is left to the keyboard,
  // which reads the same handle, and no signal is missed while the line is waited for.
  std::string line;
  for (;;) {
    unsigned char byte = 0;
    const int waited = platform::WaitReadable(STDIN_FILENO);
    const ssize_t n = waited == 0 ? ::read(STDIN_FILENO, &byte, 1) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      platform::PollSignals();
      break;  // the end of the input (or a handle that cannot be read): the line so far
    }
    const int c = byte;
    if (c == '\n') break;
    if (line.size() == kMaxNameLength)
      platform::FileError(platform::kPathNotFound, line.substr(0, 40) + "...",
                          "a file name longer than " + std::to_string(kMaxNameLength) +
                              " characters");
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void OpenRecordedInput() {
  std::fputs("Pressure File=", stdout);
  std::fflush(stdout);
  OpenRecordedFile(PressureFile, ReadInputLine());
  if (Visit.TriggerChannel != 0) {
    std::fputs("Trigger File=", stdout);
    std::fflush(stdout);
    OpenRecordedFile(TriggerFile, ReadInputLine());
  }
}

void CloseRecordedInput() {
  CloseRecordedFile(PressureFile);
  if (Visit.TriggerChannel != 0) CloseRecordedFile(TriggerFile);
}

void RecordedSamples(int16_t& pressure, int16_t& trigger) {
  pressure = LineValue(ReadRecordedLine(PressureFile));
  // Without a trigger file the trigger stays 0; one that has run out reads empty lines.
  trigger = Visit.TriggerChannel != 0 ? LineValue(ReadRecordedLine(TriggerFile)) : 0;
}

bool PressureAtEnd() { return AtEnd(PressureFile); }

}  // namespace replay
