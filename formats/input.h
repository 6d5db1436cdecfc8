// The files the readers take their bytes from, and the limits that keep any input from
// hanging a reader or taking the machine's memory.
//
//   kMostRecordSamples   the samples of one record, all signals together
//   SampleCount          a total of samples, counted without overflow against that limit
//   TooLarge             the refusal of a record past it
//   InputFile            one file open for reading: a descriptor on disk, or bytes held
//                        in memory; its size, and where it really is
//   OpenInput            opens a regular file for reading; a folder, FIFO, device or
//                        socket is refused before a byte is read
//   ReadAt               up to N bytes of an input from an offset
//   OpenStream           opens any input read in order (a FIFO too), for tables and lists
//   LineReader           the lines of an input, each at most a given length
//
// A record is read from regular files only: their size is known before they are read,
// so a read ends, and what it will produce can be counted before memory is spent on it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace formats {

// 2^27: about a gigabyte of samples in memory; 24 hours of 8 signals at 125 Hz take
// 86 million.
inline constexpr uint64_t kMostRecordSamples = uint64_t{1} << 27;

// Counts samples (n × times, added up) as a reader plans its read; once the total passes
// kMostRecordSamples, or would pass what an unsigned 64-bit number holds, it stays over.
class SampleCount {
 public:
  explicit SampleCount(uint64_t most = kMostRecordSamples) : most_(most) {}
  // False once the total is over the limit.
  bool Add(uint64_t n, uint64_t times = 1);
  bool Over() const { return over_; }
  uint64_t Total() const { return total_; }  // meaningful while not Over()
  uint64_t Left() const { return over_ ? 0 : most_ - total_; }

 private:
  uint64_t most_;
  uint64_t total_ = 0;
  bool over_ = false;
};

// "NAME is larger than a record can be (more than 134217728 samples in all)".
support::Refused TooLarge(const std::string& name);

// A size as the limits are stated: "1 MiB", "64 KiB", "100 bytes".
std::string SizeText(size_t bytes);

struct InputFile {
  int Fd = -1;                      // -1: the file is `Memory`
  const uint8_t* Memory = nullptr;  // in memory: its bytes, `Size` of them
  uint64_t Size = 0;
  std::string Where;  // where it really is: the path with every link resolved

  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  ~InputFile();
};

// `what` names the file in refusals ("the signal file x.dat", or the path itself). A
// file that is missing is refused with "cannot read `what`: no such file"; one that is not a
// regular file with "`what` is not a regular file (it is a FIFO)". The file is opened
// without waiting (a FIFO cannot hold the open up) and checked again once open, so that
// the file read is the one checked.
support::Result<InputFile> OpenInput(const std::string& path, const std::string& what);

// An input over bytes in memory (which must outlive it), for the harnesses that feed
// the readers from memory.
InputFile MemoryInput(const uint8_t* bytes, size_t size, const std::string& where);

// Reads up to `most` bytes at `offset` into `into`; the count read (short only at the
// end of the file), or the refusal.
support::Result<size_t> ReadAt(const InputFile& file, uint64_t offset, uint8_t* into, size_t most);

// Opens any file that can be read in order, a FIFO or a device too (the tables a scan
// joins may come through a pipe); only a folder is refused. `wait` is as for LineReader:
// an open of a FIFO waits for its writer, and calls it when a signal cuts that short.
support::Result<InputFile> OpenStream(const std::string& path, const std::string& what,
                                      const std::function<void(int)>& wait = nullptr);

// The lines of an input read in order, each without its line end (LF; a CR before it
// stays). A line longer than `most` bytes is refused, having read no more than that
// much of it, so that an input without line ends is neither read whole nor held. For a
// descriptor that is no regular file (a FIFO), `wait`, when given, is called with it
// before each read and again when a signal cuts a read short: the program's own wait,
// which ends the program on a signal.
class LineReader {
 public:
  LineReader(const InputFile& file, size_t most, std::function<void(int)> wait = nullptr);
  // A regular file's lines from byte `from` on (a line's start).
  LineReader(const InputFile& file, size_t most, uint64_t from);
  // The next line; nothing at the end of the input. Refused when a line is too long or
  // the input cannot be read.
  support::Result<std::optional<std::string>> Next();
  long long Number() const { return number_; }  // the line last given, from 1
  bool LastEnded() const { return ended_; }     // the line last given had a line end
  uint64_t LastStart() const { return start_; }  // the byte the line last given began at

 private:
  support::Result<size_t> Fill();
  const InputFile& file_;
  size_t most_;
  std::function<void(int)> wait_;
  bool stream_ = false;  // a descriptor that is no regular file
  std::vector<uint8_t> buffer_;
  size_t at_ = 0, have_ = 0;
  uint64_t offset_ = 0;
  bool end_ = false;
  bool ended_ = true;
  long long number_ = 0;
  uint64_t start_ = 0;
};

// The folder a path lies in, with every link resolved; "" when it cannot be told.
std::string RealFolderOf(const std::string& path);

// True when `real` (a resolved path) lies within the resolved folder `folder`.
bool LiesWithin(const std::string& real, const std::string& folder);

}  // namespace formats
