// Recorded input files.
#include "replay/recorded.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/runtime.h"
#include "records/records.h"
#include "support/rounding.h"
#include "support/text.h"

namespace replay {

RecordedFile PressureFile;
RecordedFile TriggerFile;

namespace {

// What a read of a pipe or a device takes in at most.
constexpr size_t kBlock = 64 * 1024;

// The failure of an operation on the file, as the run time reports it.
support::Refused Refusal(const RecordedFile& file, int errnum, runtime::IoOp op) {
  return runtime::FileRefusal(runtime::IoErrorCode(errnum, op, file.Name), file.Name);
}

// A read that fails while the run plays the file ends the run there, with the run time's
// error: the sample source of a tick has no way to hand a failure back.
[[noreturn]] void Fail(const RecordedFile& file, int errnum, runtime::IoOp op) {
  runtime::FileError(runtime::IoErrorCode(errnum, op, file.Name), file.Name);
}

// Reads the next block when every byte read so far is taken; false at the end of the
// file. A regular file is read whole (up to kReadAhead) in the first read.
bool Fill(RecordedFile& file) {
  if (file.Next < file.Filled) return true;
  if (file.Ended) return false;
  if (file.Buffer.empty()) {
    size_t size = kBlock;
    struct stat info {};
    file.Waits = true;
    // One more byte than the file holds: the read after it finds the end at once.
    if (::fstat(file.Fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
      size = std::clamp(static_cast<size_t>(info.st_size) + 1, size_t{1}, kReadAhead);
      file.Waits = false;
    }
    file.Buffer.resize(size);
  }
  for (;;) {
    // A pipe is waited on first, so that a signal that comes meanwhile ends the program.
    if (file.Waits) {
      if (const int failed = runtime::WaitReadable(file.Fd); failed != 0)
        Fail(file, failed, runtime::IoOp::Read);
    }
    const ssize_t got = ::read(file.Fd, file.Buffer.data(), file.Buffer.size());
    if (got < 0 && errno == EINTR) {
      runtime::PollSignals();
      continue;
    }
    if (got < 0) Fail(file, errno, runtime::IoOp::Read);
    file.Next = 0;
    file.Filled = static_cast<size_t>(got);
    if (got == 0) {
      file.Ended = true;
      return false;
    }
    return true;
  }
}

// The next byte of the file without taking it, or -1 at its end.
int Peek(RecordedFile& file) {
  return Fill(file) ? file.Buffer[file.Next] : -1;
}

}  // namespace

support::Result<> OpenRecordedFile(RecordedFile& file, const std::string& name) {
  file.Name = name;
  file.Buffer.clear();
  file.Next = file.Filled = 0;
  file.Ended = false;
  file.Waits = false;
  if (name.empty()) return runtime::FileRefusal(runtime::kFileNotFound, name, "no file name given");
  // The host takes a name only up to a NUL: another file than the one named would open.
  if (name.find('\0') != std::string::npos) {
    std::string shown;
    for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return runtime::FileRefusal(runtime::kPathNotFound, shown, "a NUL character in the file name");
  }
  errno = 0;
  file.Fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.Fd < 0) return Refusal(file, errno, runtime::IoOp::Open);
  struct stat info {};
  if (::fstat(file.Fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(file.Fd);
    file.Fd = -1;
    return Refusal(file, EISDIR, runtime::IoOp::Open);
  }
  return {};
}

support::Result<> CloseRecordedFile(RecordedFile& file) {
  if (file.Fd < 0) return {};
  const int fd = file.Fd;
  file.Fd = -1;
  file.Buffer.clear();
  file.Buffer.shrink_to_fit();
  file.Next = file.Filled = 0;
  if (::close(fd) != 0) return Refusal(file, errno, runtime::IoOp::Close);
  return {};
}

bool AtEnd(RecordedFile& file) {
  // A Ctrl-Z marks the end of a text file, whatever follows it.
  const int c = Peek(file);
  return c < 0 || c == kCtrlZ;
}

namespace {

// Takes the next line; its first kMaxLine characters go to `kept`, and their number is
// returned.
size_t TakeRecordedLine(RecordedFile& file, char (&kept)[kMaxLine]) {
  size_t length = 0;
  if (AtEnd(file)) return length;
  ++file.Lines;
  for (size_t taken = 0;; ++taken) {
    if (taken == kMaxTextLine)
      runtime::FileError(runtime::kNotTextFile, file.Name,
                          "no line end within " + std::to_string(kMaxTextLine) + " bytes");
    if (!Fill(file)) break;
    const unsigned char c = file.Buffer[file.Next];
    if (c == kCtrlZ) break;  // left for the end of the file to be seen
    ++file.Next;
    if (c == '\n') break;
    if (c == '\r') {
      // CR LF, and a CR alone, end the line; the CR is no part of the number.
      if (Peek(file) == '\n') ++file.Next;
      break;
    }
    // Only the first 255 characters of a line count; the rest is passed over.
    if (length < kMaxLine) kept[length++] = static_cast<char>(c);
  }
  return length;
}

}  // namespace

std::string ReadRecordedLine(RecordedFile& file) {
  char kept[kMaxLine];
  const size_t length = TakeRecordedLine(file, kept);
  return std::string(kept, length);
}

std::optional<int16_t> WholeNumberValue(std::string_view line) {
  // Beyond the cut of a line the general conversion may meet numbers too large for it.
  if (line.size() > kMaxLine) return std::nullopt;
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  int32_t magnitude = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') continue;
    if (c < '0' || c > '9') return std::nullopt;
    // Past 32768 the sample is the nearest end of the range, whatever digits follow.
    if (magnitude <= 32768) magnitude = magnitude * 10 + (c - '0');
  }
  // No digits at all: no number, 0, as in the general conversion.
  if (negative) return magnitude >= 32768 ? int16_t{-32768} : static_cast<int16_t>(-magnitude);
  return magnitude >= 32767 ? int16_t{32767} : static_cast<int16_t>(magnitude);
}

int16_t TextNumberValue(std::string_view line) {
  const int32_t value = support::Round(support::TextToReal(std::string(line)));
  // Out of range gives the nearest 16-bit value, never a wrapped one.
  if (value > 32767) return 32767;
  if (value < -32768) return -32768;
  return static_cast<int16_t>(value);
}

int16_t LineValue(std::string_view line) {
  if (const std::optional<int16_t> value = WholeNumberValue(line)) return *value;
  return TextNumberValue(line);
}

namespace {

// ReadInputLine from a regular file: a block read, the line taken from it, and the handle
// set back to just after the line. Nothing, with nothing read, when the handle cannot be
// set back (not a regular file); refused for a name too long.
support::Result<std::optional<std::string>> ReadInputFileLine() {
  struct stat info {};
  if (::fstat(STDIN_FILENO, &info) != 0 || !S_ISREG(info.st_mode))
    return std::optional<std::string>();
  off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (at < 0) return std::optional<std::string>();
  runtime::PollSignals();
  std::string line;
  char block[512];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of the input (or one that cannot be read): the line so far
    const char* end = static_cast<const char*>(std::memchr(block, '\n', static_cast<size_t>(n)));
    const size_t taken = end ? static_cast<size_t>(end - block) : static_cast<size_t>(n);
    if (line.size() + taken > kMaxNameLength)
      return runtime::FileRefusal(
          runtime::kPathNotFound, (line + std::string(block, taken)).substr(0, 40) + "...",
          "a file name longer than " + std::to_string(kMaxNameLength) + " characters");
    line.append(block, taken);
    at += static_cast<off_t>(taken) + (end ? 1 : 0);
    if (end) break;
  }
  ::lseek(STDIN_FILENO, at, SEEK_SET);
  runtime::PollSignals();
  return std::optional(std::move(line));
}

}  // namespace

support::Result<std::string> ReadInputLine() {
  support::Result<std::optional<std::string>> read = ReadInputFileLine();
  if (!read) return read.Refusal();
  if (std::optional<std::string>& line = read.Value()) {
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return *line;
  }
  std::string line;
  // Byte by byte from the handle itself: what follows the line is left to the keyboard,
  // which reads the same handle, and no signal is missed while the line is waited for.
  for (;;) {
    unsigned char byte = 0;
    const int waited = runtime::WaitReadable(STDIN_FILENO);
    const ssize_t n = waited == 0 ? ::read(STDIN_FILENO, &byte, 1) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      runtime::PollSignals();
      break;  // the end of the input (or a handle that cannot be read): the line so far
    }
    const int c = byte;
    if (c == '\n') break;
    if (line.size() == kMaxNameLength)
      return runtime::FileRefusal(
          runtime::kPathNotFound, line.substr(0, 40) + "...",
          "a file name longer than " + std::to_string(kMaxNameLength) + " characters");
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {

// The prompt, the name typed after it, and the file of that name opened.
support::Result<> AskAndOpen(const char* prompt, RecordedFile& file) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  const support::Result<std::string> name = ReadInputLine();
  if (!name) return name.Refusal();
  return OpenRecordedFile(file, name.Value());
}

}  // namespace

support::Result<> OpenRecordedInput() {
  if (support::Result<> opened = AskAndOpen("Pressure File=", PressureFile); !opened) return opened;
  if (records::Visit.TriggerChannel != 0) return AskAndOpen("Trigger File=", TriggerFile);
  return {};
}

support::Result<> CloseRecordedInput() {
  if (support::Result<> closed = CloseRecordedFile(PressureFile); !closed) return closed;
  if (records::Visit.TriggerChannel != 0) return CloseRecordedFile(TriggerFile);
  return {};
}

void RecordedSamples(int16_t& pressure, int16_t& trigger) {
  char kept[kMaxLine];
  pressure = LineValue({kept, TakeRecordedLine(PressureFile, kept)});
  // Without a trigger file the trigger stays 0; one that has run out reads empty lines.
  trigger = records::Visit.TriggerChannel != 0
                ? LineValue({kept, TakeRecordedLine(TriggerFile, kept)})
                : 0;
}

bool PressureAtEnd() { return AtEnd(PressureFile); }

}  // namespace replay
