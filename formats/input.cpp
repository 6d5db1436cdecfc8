// Opening and reading the readers' input.
#include "formats/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace formats {

namespace {

// Opens a path or wraps bytes in memory as an InputFile, then serves its bytes by offset through
// ReadAt or line by line through LineReader. OpenInput takes regular files only, while OpenStream
// turns away just folders. Failures come back as support::Refused with a readable cause. An
// InputFile owns its descriptor and closes it when destroyed; a LineReader holds only a reference,
// so the InputFile must outlive it.
std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

support::Refused NotRegular(const std::string& what, mode_t mode) {
  return support::Refused{what + " is not a regular file (it is " + KindOf(mode) + ")"};
}

// ENOTDIR means that a part of the path before the last is no folder, so the file cannot exist
// either and both read as "no such file".
support::Refused CannotOpen(const std::string& what, int err) {
  if (err == ENOENT || err == ENOTDIR)
    return support::Refused{"cannot read " + what + ": no such file"};
  return support::Refused{"cannot read " + what + " (" + std::strerror(err) + ")"};
}

// Falls back to the path as given when it cannot be resolved, so the result is not certain to be
// free of links.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string s = real;
  std::free(real);
  return s;
}

}  // namespace

// A refused addition leaves total_ as it was and sets over_ for good. With the limit 134217728 and
// a total of 134000000, Add(100, 3000) would reach 134300000 and is refused; a total exactly at
// the limit still passes.
bool SampleCount::Add(uint64_t n, uint64_t times) {
  uint64_t product = 0, sum = 0;
  if (over_ || __builtin_mul_overflow(n, times, &product) ||
      __builtin_add_overflow(total_, product, &sum) || sum > most_) {
    over_ = true;
    return false;
  }
  total_ = sum;
  return true;
}

// A larger unit is used only when it divides the size exactly: 65536 gives "64 KiB", 1572864 gives
// "1536 KiB", 1500 gives "1500 bytes".
std::string SizeText(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

support::Refused TooLarge(const std::string& name) {
  return support::Refused{name + " is larger than a record can be (more than " +
                          std::to_string(kMostRecordSamples) + " samples in all)"};
}

InputFile::InputFile(InputFile&& other) noexcept
    : Fd(other.Fd), Memory(other.Memory), Size(other.Size), Where(std::move(other.Where)) {
  // The source gives up the descriptor, so that only one of the two closes it.
  other.Fd = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  // Moving onto itself would otherwise close the descriptor still in use.
  if (this != &other) {
    if (Fd >= 0) ::close(Fd);
    Fd = other.Fd;
    Memory = other.Memory;
    Size = other.Size;
    Where = std::move(other.Where);
    other.Fd = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (Fd >= 0) ::close(Fd);
}

support::Result<InputFile> OpenInput(const std::string& path, const std::string& what) {
  struct stat named {};
  // Checked by name first, so that a FIFO or device is refused without being opened.
  if (::stat(path.c_str(), &named) != 0) return CannotOpen(what, errno);
  if (!S_ISREG(named.st_mode)) return NotRegular(what, named.st_mode);
  // Without waiting: should the name lead to a FIFO by now, the open does not hang.
  InputFile f;
  f.Fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.Fd < 0) return CannotOpen(what, errno);
  struct stat held {};
  if (::fstat(f.Fd, &held) != 0) return CannotOpen(what, errno);
  if (!S_ISREG(held.st_mode)) return NotRegular(what, held.st_mode);
  // Device and inode together identify a file: a difference means the name led elsewhere between
  // the stat and the open. Returning here closes the descriptor through f.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return support::Refused{what + " changed while it was opened"};
  f.Size = static_cast<uint64_t>(held.st_size);
  f.Where = RealPath(path);
  return f;
}

support::Result<InputFile> OpenStream(const std::string& path, const std::string& what,
                                      const std::function<void(int)>& wait) {
  InputFile f;
  for (;;) {
    // No O_NONBLOCK here, unlike OpenInput: opening a FIFO is meant to wait for its writer.
    f.Fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (f.Fd >= 0) break;
    if (errno != EINTR) return CannotOpen(what, errno);
    if (wait) wait(-1);  // a signal cut the open short: the program's own look at it
  }
  struct stat held {};
  if (::fstat(f.Fd, &held) != 0) return CannotOpen(what, errno);
  if (S_ISDIR(held.st_mode)) return NotRegular(what, held.st_mode);
  // A size of 0 may also mean that the length is unknown, as for a FIFO.
  f.Size = S_ISREG(held.st_mode) ? static_cast<uint64_t>(held.st_size) : 0;
  f.Where = RealPath(path);
  return f;
}

// Fd stays -1, which is what sends ReadAt to Memory.
InputFile MemoryInput(const uint8_t* bytes, size_t size, const std::string& where) {
  InputFile f;
  f.Memory = bytes;
  f.Size = size;
  f.Where = where;
  return f;
}

support::Result<size_t> ReadAt(const InputFile& file, uint64_t offset, uint8_t* into, size_t most) {
  if (file.Fd < 0) {
    // Tested before the subtraction below, which would wrap for an offset past the end.
    if (offset >= file.Size) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(most, file.Size - offset));
    if (n > 0) std::memcpy(into, file.Memory + offset, n);
    return n;
  }
  // off_t is signed, so a larger offset would turn negative; it counts as past the end.
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return size_t{0};
  size_t done = 0;
  // pread may give fewer bytes than asked before the end, so reading goes on until `most` is
  // reached or it returns 0. It leaves the descriptor's own position alone.
  while (done < most) {
    const ssize_t n = ::pread(file.Fd, into + done, most - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::Refused{"cannot read " + file.Where + " (" + std::strerror(errno) + ")"};
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

LineReader::LineReader(const InputFile& file, size_t most, std::function<void(int)> wait)
    : file_(file), most_(most), wait_(std::move(wait)) {
  struct stat st {};
  stream_ = file.Fd >= 0 && ::fstat(file.Fd, &st) == 0 && !S_ISREG(st.st_mode);
  // One byte more than the longest line, to hold its LF too; long limits start at 64 KiB and grow
  // in Fill.
  buffer_.resize(std::min<size_t>(most + 1, 1 << 16));
}

LineReader::LineReader(const InputFile& file, size_t most, uint64_t from) : LineReader(file, most) {
  offset_ = from;
}

// More bytes after those held: how many came (0 at the end of the input).
support::Result<size_t> LineReader::Fill() {
  // Drops the lines already given by moving the unread bytes to the front. Indexes into the buffer
  // taken before this call are then off by the old at_.
  if (at_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + at_, have_ - at_);
    have_ -= at_;
    at_ = 0;
  }
  // Next calls with at most most_ bytes unread, so growing to most_ + 1 always leaves room for a
  // byte. Without room a read would return 0 and pass for the end of the input.
  if (have_ == buffer_.size()) buffer_.resize(std::min(buffer_.size() * 2, most_ + 1));
  if (!stream_) {
    support::Result<size_t> got =
        ReadAt(file_, offset_, buffer_.data() + have_, buffer_.size() - have_);
    if (!got) return got;
    offset_ += got.Value();
    have_ += got.Value();
    return got.Value();
  }
  for (;;) {
    if (wait_) wait_(file_.Fd);
    const ssize_t n = ::read(file_.Fd, buffer_.data() + have_, buffer_.size() - have_);
    if (n >= 0) {
      have_ += static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
    if (errno != EINTR && errno != EAGAIN)
      return support::Refused{"cannot read " + file_.Where + " (" + std::strerror(errno) + ")"};
  }
}

support::Result<std::optional<std::string>> LineReader::Next() {
  // Bytes before `searched` are known to hold no LF, so a long line is not scanned again after
  // each Fill.
  size_t searched = at_;
  for (;;) {
    const uint8_t* begin = buffer_.data() + at_;
    const void* found = std::memchr(buffer_.data() + searched, '\n', have_ - searched);
    if (found != nullptr) {
      const size_t length = static_cast<const uint8_t*>(found) - begin;
      if (length > most_) break;
      // offset_ is the input position just after the bytes held. With offset_ 100, have_ 100 and
      // at_ 40, the line began at byte 40.
      start_ = offset_ - (have_ - at_);
      std::string line(reinterpret_cast<const char*>(begin), length);
      at_ += length + 1;
      ++number_;
      ended_ = true;
      return std::optional(std::move(line));
    }
    // With a limit of 4, "abcd" and its LF pass, but five bytes without an LF are refused.
    if (have_ - at_ > most_) break;
    searched = have_;
    if (end_) {
      // An input ending in LF gives no extra empty line; leftover bytes without one are the last
      // line.
      if (have_ == at_) return std::optional<std::string>();
      start_ = offset_ - (have_ - at_);
      std::string line(reinterpret_cast<const char*>(begin), have_ - at_);
      at_ = have_;
      ++number_;
      ended_ = false;
      return std::optional(std::move(line));
    }
    const size_t kept = at_;
    support::Result<size_t> got = Fill();
    if (!got) return support::Refused{got.Why()};
    // Follows the shift made by Fill: with at_ 10 and 30 bytes held, `searched` goes from 30 to
    // 20.
    searched -= kept;
    if (got.Value() == 0) end_ = true;
  }
  // number_ counts the lines given, so the refused one is the next. Nothing was consumed, and
  // another call refuses again.
  return support::Refused{"line " + std::to_string(number_ + 1) + " is longer than " +
                          SizeText(most_)};
}

// Resolves the folder alone, so a link in the last component is not followed: "a/b.hea" gives the
// real path of "a", "b.hea" that of ".".
std::string RealFolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string s = real;
  std::free(real);
  return s;
}

// Compares text only, so both paths must be resolved already. The slash test keeps "/data/rec2/x"
// out of "/data/rec", and the folder itself does not count as within.
bool LiesWithin(const std::string& real, const std::string& folder) {
  if (folder.empty()) return false;
  if (folder == "/") return !real.empty() && real[0] == '/';
  return real.size() > folder.size() + 1 && real.compare(0, folder.size(), folder) == 0 &&
         real[folder.size()] == '/';
}

}  // namespace formats
