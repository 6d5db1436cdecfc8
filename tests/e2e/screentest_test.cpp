// screentest from end to end: headless and in a real window under Xvfb the screen has
// the same pixels; the program's ends (Esc, no adapter, a bad setting, a signal).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/tempdir.h"
#include "tests/platform/png_read.h"

namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  int ExitCode = -1;
  std::string Output;
};

fs::path Program(const std::string& name) {
  const char* bin = std::getenv("TONO_BIN");
  return fs::path(bin != nullptr ? bin : ".") / name;
}

bool OnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    const size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Starts screentest in `dir` with the test settings and `env` on top ("-" removes a
// variable); stdin is /dev/null, stdout goes to a pipe.
pid_t Start(const fs::path& dir, const std::map<std::string, std::string>& env, int& outFd) {
  std::map<std::string, std::string> settings = {
      {"TONO_VIDEO", "headless"}, {"TONO_CLOCK", "fast"}, {"TONO_SOUND", "off"}};
  for (const auto& [k, v] : env) settings[k] = v;
  int out[2];
  if (::pipe(out) != 0) return -1;
  const std::string path = Program("screentest").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(dir.c_str()) != 0) std::_Exit(120);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "TONO_KEYS",
                             "TONO_ADAPTER", "TONO_SCREENSHOT", "TONO_SCALE"}) {
      ::unsetenv(name);
    }
    for (const auto& [k, v] : settings) {
      if (v == "-") {
        ::unsetenv(k.c_str());
      } else {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
    }
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out[1]);
  outFd = out[0];
  return pid;
}

ProgramRun Finish(pid_t pid, int outFd) {
  ProgramRun r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(outFd, buf, sizeof buf)) > 0) r.Output.append(buf, static_cast<size_t>(n));
  ::close(outFd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.ExitCode = WEXITSTATUS(status);
  return r;
}

ProgramRun RunScreentest(const fs::path& dir, const std::map<std::string, std::string>& env) {
  int outFd = -1;
  const pid_t pid = Start(dir, env, outFd);
  if (pid < 0) return {};
  return Finish(pid, outFd);
}

bool WaitForFile(const fs::path& file, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (fs::exists(file, ec) && fs::file_size(file, ec) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// An X server of our own for the window tests, on a display number it picks itself.
struct XServer {
  pid_t Pid = -1;
  std::string Display;
  XServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    Pid = ::fork();
    if (Pid == 0) {
      ::close(fds[0]);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(fds[1]);
    char buf[32] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ')) buf[--n] = '\0';
    if (n > 0) Display = std::string(":") + buf;
  }
  ~XServer() {
    if (Pid > 0) {
      ::kill(Pid, SIGTERM);
      ::waitpid(Pid, nullptr, 0);
    }
  }
};

TEST(Screentest, HeadlessItDrawsAndEndsOnEsc) {
  TempDir dir;
  const ProgramRun r = RunScreentest(dir.Path, {{"TONO_KEYS", "a F1 shot:shot.png Esc"},
                                         {"TONO_SCREENSHOT", "last.png"}});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "");
  RgbImage shot, last;
  ASSERT_TRUE(ReadPng((dir / "shot.png").string(), shot));
  ASSERT_TRUE(ReadPng((dir / "last.png").string(), last));
  EXPECT_EQ(shot.Width, 640);
  EXPECT_EQ(shot.Height, 480);
  EXPECT_EQ(shot.Pixels, last.Pixels);
  // The frame round the screen is white; the colour bar holds all sixteen colours.
  auto at = [&](int x, int y) {
    const uint8_t* p = &shot.Pixels[(y * shot.Width + x) * 3];
    return (p[0] << 16) | (p[1] << 8) | p[2];
  };
  EXPECT_EQ(at(0, 0), 0xFFFFFF);
  EXPECT_EQ(at(639, 479), 0xFFFFFF);
  std::set<int> colours;
  for (int c = 0; c < 16; ++c) colours.insert(at(340 + 16 * c + 7, 47));
  EXPECT_EQ(colours.size(), 16u);
}

TEST(Screentest, TheHerculesScreenIsTwoColours) {
  TempDir dir;
  const ProgramRun r = RunScreentest(dir.Path, {{"TONO_KEYS", "shot:herc.png Esc"}, {"TONO_ADAPTER", "herc"}});
  EXPECT_EQ(r.ExitCode, 0);
  RgbImage shot;
  ASSERT_TRUE(ReadPng((dir / "herc.png").string(), shot));
  EXPECT_EQ(shot.Width, 720);
  EXPECT_EQ(shot.Height, 348);
  for (size_t i = 0; i < shot.Pixels.size(); ++i) {
    ASSERT_TRUE(shot.Pixels[i] == 0 || shot.Pixels[i] == 0xFF) << i;
  }
}

TEST(Screentest, FailuresAreReported) {
  TempDir dir;
  const ProgramRun none = RunScreentest(dir.Path, {{"TONO_ADAPTER", "none"}, {"TONO_KEYS", "Esc"}});
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_EQ(none.Output, "GRAPHICS ERROR: Graphics hardware not detected\n");
  const ProgramRun badClock = RunScreentest(dir.Path, {{"TONO_CLOCK", "slow"}, {"TONO_KEYS", "@5 x"}});
  EXPECT_EQ(badClock.ExitCode, 1);
  const ProgramRun keys = RunScreentest(dir.Path, {{"TONO_KEYS", "F1 Alt-S"}});
  EXPECT_EQ(keys.ExitCode, 1);
  const ProgramRun video = RunScreentest(dir.Path, {{"TONO_VIDEO", "tv"}});
  EXPECT_EQ(video.ExitCode, 1);
  // A script that runs out with nobody else to press Esc ends the run instead of hanging.
  const ProgramRun ran = RunScreentest(dir.Path, {{"TONO_KEYS", "a b"}});
  EXPECT_EQ(ran.ExitCode, 0);
}

TEST(Screentest, ASignalEndsItThroughTheExitHandlers) {
  TempDir dir;
  int outFd = -1;
  // The real clock, and a script that stops at a tick that never comes.
  const pid_t pid = Start(dir.Path, {{"TONO_CLOCK", "real"}, {"TONO_KEYS", "shot:up.png @4000000000"},
                                     {"TONO_SCREENSHOT", "end.png"}},
                          outFd);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForFile(dir / "up.png", std::chrono::seconds(30)));
  ::kill(pid, SIGTERM);
  const ProgramRun r = Finish(pid, outFd);
  EXPECT_EQ(r.ExitCode, 128 + SIGTERM);
  // The graphics were closed on the way out: the last screen was written.
  RgbImage end;
  EXPECT_TRUE(ReadPng((dir / "end.png").string(), end));
}

// XWD: the X server's own picture of its screen (24- or 32-bit pixels, red in bits
// 16-23; the header big-endian).
bool ReadXwd(const std::string& path, RgbImage& image) {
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
  const size_t start = headerSize + ncolours * 12;
  if (b.size() < start + static_cast<size_t>(bytesPerLine) * height) return false;
  image.Width = static_cast<int>(width);
  image.Height = static_cast<int>(height);
  image.Pixels.resize(static_cast<size_t>(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = &b[start + y * bytesPerLine + x * bytesPerPixel];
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

std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

TEST(Screentest, InARealWindowTheScreenHasTheSamePixelsAsHeadless) {
  if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not on the PATH";
  XServer x;
  ASSERT_FALSE(x.Display.empty()) << "Xvfb did not start";
  TempDir dir;
  const ProgramRun headless = RunScreentest(dir.Path, {{"TONO_KEYS", "shot:headless.png Esc"}});
  ASSERT_EQ(headless.ExitCode, 0);
  const ProgramRun window = RunScreentest(dir.Path, {{"TONO_VIDEO", "window"}, {"DISPLAY", x.Display},
                                              {"TONO_KEYS", "shot:window.png Esc"}});
  ASSERT_EQ(window.ExitCode, 0) << window.Output;
  RgbImage a, b;
  ASSERT_TRUE(ReadPng((dir / "headless.png").string(), a));
  ASSERT_TRUE(ReadPng((dir / "window.png").string(), b));
  EXPECT_EQ(a.Width, b.Width);
  EXPECT_EQ(a.Height, b.Height);
  EXPECT_TRUE(a.Pixels == b.Pixels) << "the window's pixels differ from the framebuffer's";
}

// What the X server itself shows in the window: every framebuffer pixel as a 2 x 2
// block at the default scale.
TEST(Screentest, TheXServerShowsTheFramebufferAtTwiceItsSize) {
  if (!OnPath("Xvfb") || !OnPath("xwd") || !OnPath("xwininfo")) {
    GTEST_SKIP() << "needs Xvfb, xwd and xwininfo";
  }
  XServer x;
  ASSERT_FALSE(x.Display.empty());
  TempDir dir;
  ASSERT_EQ(RunScreentest(dir.Path, {{"TONO_KEYS", "shot:headless.png Esc"}}).ExitCode, 0);
  int outFd = -1;
  const pid_t pid = Start(dir.Path, {{"TONO_VIDEO", "window"}, {"DISPLAY", x.Display},
                                     {"TONO_CLOCK", "real"}, {"TONO_KEYS", "shot:up.png @4000000000"}},
                          outFd);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForFile(dir / "up.png", std::chrono::seconds(30)));
  const std::string env = "DISPLAY=" + x.Display + " ";
  const std::string info = Capture(env + "xwininfo -name screentest 2>/dev/null");
  const std::string grab = (dir / "root.xwd").string();
  const int grabbed = std::system((env + "xwd -root -silent -out " + grab).c_str());
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Finish(pid, outFd).ExitCode, 128 + SIGTERM);

  auto field = [&](const std::string& name) {
    const size_t at = info.find(name);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
  };
  const int left = field("Absolute upper-left X:"), top = field("Absolute upper-left Y:");
  ASSERT_GE(left, 0) << info;
  ASSERT_GE(top, 0) << info;
  EXPECT_EQ(field("Width:"), 1280);
  EXPECT_EQ(field("Height:"), 960);
  RgbImage root, fb;
  ASSERT_EQ(grabbed, 0);
  ASSERT_TRUE(ReadXwd(grab, root)) << fs::file_size(grab);
  ASSERT_TRUE(ReadPng((dir / "headless.png").string(), fb));
  int differing = 0;
  for (int y = 0; y < 960 && differing < 10; ++y) {
    for (int x2 = 0; x2 < 1280; ++x2) {
      const uint8_t* want = &fb.Pixels[((y / 2) * fb.Width + x2 / 2) * 3];
      const uint8_t* got = &root.Pixels[((top + y) * root.Width + left + x2) * 3];
      if (std::memcmp(want, got, 3) != 0) {
        ADD_FAILURE() << "pixel " << x2 << "," << y << " of the window";
        if (++differing >= 10) break;
      }
    }
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
