// An X server of a test's own for the window tests: Xvfb on a display number it picks
// itself, with its screen also kept as a file (an XWD image the server keeps up to date),
// so that a test reads what the server shows without an X client of its own. The root
// window is white.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/tempdir.h"
#include "tests/common/png_read.h"

inline bool XvfbInstalled() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

struct XServer {
  pid_t Pid = -1;
  std::string Display;  // ":N", empty when the server did not start
  TempDir Screens;

  XServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fbdir = Screens.Path.string();
    Pid = ::fork();
    if (Pid == 0) {
      ::close(fds[0]);
      const int devnull = ::open("/dev/null", O_RDWR);
      const int log = ::open(LogFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(log >= 0 ? log : devnull, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-fbdir",
               fbdir.c_str(), "-wr", "-nolisten", "tcp", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number, then a line end, once it takes connections.
    // The pipe stays open until the line end has come: a server whose second write finds
    // the pipe closed takes it as a fatal error and ends.
    std::string number;
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(fds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (!number.empty() && c == '\n') Display = ":" + number;
  }
  ~XServer() {
    if (Pid > 0) {
      ::kill(Pid, SIGTERM);
      ::waitpid(Pid, nullptr, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  std::filesystem::path ScreenFile() const { return Screens.Path / "Xvfb_screen0"; }
  // What the server wrote on its standard error, for a test that fails to reach it.
  std::filesystem::path LogFile() const { return Screens.Path / "Xvfb.log"; }
  std::string Log() const {
    const std::vector<uint8_t> bytes = ReadBytes(LogFile());
    return "Xvfb " + Display + " said:\n" + std::string(bytes.begin(), bytes.end());
  }
};

// The server's picture of its screen (XWD: 24- or 32-bit pixels, red in bits 16-23, the
// header big-endian) as RGB rows; false when the file is not such a picture.
inline bool ReadXwd(const std::filesystem::path& path, RgbImage& image) {
  const std::vector<uint8_t> b = ReadBytes(path);
  auto word = [&](size_t i) {
    return (uint32_t{b[i * 4]} << 24) | (uint32_t{b[i * 4 + 1]} << 16) |
           (uint32_t{b[i * 4 + 2]} << 8) | b[i * 4 + 3];
  };
  if (b.size() < 100) return false;
  const uint32_t headerSize = word(0), width = word(4), height = word(5), byteOrder = word(7),
                 bitsPerPixel = word(11), bytesPerLine = word(12), ncolours = word(19);
  if (bitsPerPixel != 32 && bitsPerPixel != 24) return false;
  const uint32_t bytesPerPixel = bitsPerPixel / 8;
  const size_t start = headerSize + static_cast<size_t>(ncolours) * 12;
  if (b.size() < start + static_cast<size_t>(bytesPerLine) * height) return false;
  image.Width = static_cast<int>(width);
  image.Height = static_cast<int>(height);
  image.Pixels.resize(static_cast<size_t>(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = &b[start + static_cast<size_t>(y) * bytesPerLine + x * bytesPerPixel];
      uint32_t v = 0;
      for (uint32_t k = 0; k < bytesPerPixel; ++k) {
        v |= uint32_t{p[k]} << (8 * (byteOrder == 0 ? k : bytesPerPixel - 1 - k));
      }
      uint8_t* q = &image.Pixels[(static_cast<size_t>(y) * width + x) * 3];
      q[0] = static_cast<uint8_t>(v >> 16);
      q[1] = static_cast<uint8_t>(v >> 8);
      q[2] = static_cast<uint8_t>(v);
    }
  }
  return true;
}
