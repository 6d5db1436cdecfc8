// screentest from end to end: headless and in a real window under Xvfb the screen has
// the same pixels; the program's ends (Esc, no adapter, a bad setting, a signal).
#include <dlfcn.h>
#include <fcntl.h>
#include <png.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/program.h"
#include "tests/common/tempdir.h"
#include "tests/common/terminal.h"
#include "tests/common/x_server.h"
#include "tests/common/png_read.h"

namespace {

namespace fs = std::filesystem;

ProgramRun RunScreentest(const fs::path& dir, const std::map<std::string, std::string>& env) {
  ProgramOptions options;
  options.Env = env;
  return RunProgram(dir, "screentest", {}, options);
}

// screentest left running: the run's end comes through `Run` once something (a signal)
// has ended it; `Pid` is the program's own process.
struct BackgroundRun {
  std::future<ProgramRun> Run;
  pid_t Pid = -1;
};

bool WaitForFile(const fs::path& file, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (fs::exists(file, ec) && fs::file_size(file, ec) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Starts screentest and gives it back once it has taken the screenshot `shot` (a file
// in `dir` its key script writes), so that the caller can look at it while it runs.
BackgroundRun StartScreentest(const fs::path& dir, const std::map<std::string, std::string>& env,
                              const std::string& shot) {
  const std::string pidFile = (dir / "screentest.pid").string();
  ProgramOptions options;
  options.Env = env;
  options.InChild = [pidFile] {
    // The program keeps this process: its number is the program's.
    char digits[24];
    int n = 0;
    for (long p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
    const int fd = ::open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    while (n > 0) {
      if (::write(fd, &digits[--n], 1) != 1) break;
    }
    ::close(fd);
  };
  BackgroundRun run;
  run.Run = std::async(std::launch::async,
                       [dir, options] { return RunProgram(dir, "screentest", {}, options); });
  if (WaitForFile(dir / shot, std::chrono::seconds(30))) {
    run.Pid = std::atoi(ReadWholeFile(pidFile).c_str());
  }
  return run;
}

RgbImage Shot(const fs::path& file) {
  RgbImage image;
  EXPECT_TRUE(ReadPng(file.string(), image)) << file;
  return image;
}

uint32_t Rgb(const RgbImage& image, int x, int y) {
  const uint8_t* p = &image.Pixels[(static_cast<size_t>(y) * image.Width + x) * 3];
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

TEST(Screentest, HeadlessItDrawsAndEndsOnEsc) {
  TempDir dir;
  const ProgramRun r = RunScreentest(
      dir.Path, {{"TONO_KEYS", "a F1 shot:shot.png Esc"}, {"TONO_SCREENSHOT", "last.png"}});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
  const RgbImage shot = Shot(dir / "shot.png"), last = Shot(dir / "last.png");
  ASSERT_EQ(shot.Width, 640);
  ASSERT_EQ(shot.Height, 480);
  EXPECT_EQ(shot.Pixels, last.Pixels);
  // The frame round the screen is white; the colour bar holds all sixteen colours.
  EXPECT_EQ(Rgb(shot, 0, 0), 0xFFFFFFu);
  EXPECT_EQ(Rgb(shot, 639, 479), 0xFFFFFFu);
  std::set<uint32_t> colours;
  for (int c = 0; c < 16; ++c) colours.insert(Rgb(shot, 340 + 16 * c + 7, 47));
  EXPECT_EQ(colours.size(), 16u);
}

TEST(Screentest, TheHerculesScreenIsTwoColours) {
  TempDir dir;
  const ProgramRun r =
      RunScreentest(dir.Path, {{"TONO_KEYS", "shot:herc.png Esc"}, {"TONO_ADAPTER", "herc"}});
  EXPECT_EQ(r.ExitCode, 0);
  const RgbImage shot = Shot(dir / "herc.png");
  EXPECT_EQ(shot.Width, 720);
  EXPECT_EQ(shot.Height, 348);
  for (size_t i = 0; i < shot.Pixels.size(); ++i) {
    ASSERT_TRUE(shot.Pixels[i] == 0 || shot.Pixels[i] == 0xFF) << i;
  }
}

TEST(Screentest, FailuresAreReported) {
  struct Case {
    const char* What;
    std::map<std::string, std::string> Env;
    int ExitCode;
    const char* Out;
    const char* Err;
  };
  const Case cases[] = {
      {"no adapter",
       {{"TONO_ADAPTER", "none"}, {"TONO_KEYS", "Esc"}},
       1,
       "GRAPHICS ERROR: Graphics hardware not detected\n",
       ""},
      {"an unknown clock",
       {{"TONO_CLOCK", "slow"}, {"TONO_KEYS", "@5 x"}},
       1,
       "",
       "TONO_CLOCK must be real or fast, not \"slow\"\n"},
      {"a word that is no step",
       {{"TONO_KEYS", "F1 Alt-S"}},
       1,
       "",
       "TONO_KEYS must be a key script, not \"F1 Alt-S\": \"Alt-S\" is not a key script step\n"},
      {"a scale that is no whole number",
       {{"TONO_SCALE", "2x"}},
       1,
       "",
       "TONO_SCALE must be a whole number from 1 to 8, not \"2x\"\n"},
      {"an unknown adapter",
       {{"TONO_ADAPTER", "ega"}},
       1,
       "",
       "TONO_ADAPTER must be vga, herc or none, not \"ega\"\n"},
      {"an unknown presenter",
       {{"TONO_VIDEO", "tv"}},
       1,
       "",
       "TONO_VIDEO must be window or headless, not \"tv\"\n"},
      // A script that runs out with nobody else to press Esc ends the run instead of
      // hanging.
      {"a script that runs out",
       {{"TONO_KEYS", "a b"}},
       0,
       "",
       "no key source left (key script ended, no window, no terminal): closing\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const ProgramRun r = RunScreentest(dir.Path, c.Env);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << c.What;
    EXPECT_EQ(r.Out, c.Out) << c.What;
    EXPECT_EQ(r.Err, c.Err) << c.What;
  }
}

// A window asked for where there is no display to show it on is a graphics failure that
// says why, not a run nobody can see.
TEST(Screentest, AWindowWithoutADisplayFailsAndSaysWhy) {
  if (std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "this machine has a console display";
  TempDir dir;
  const ProgramRun r = RunScreentest(dir.Path, {{"TONO_VIDEO", "window"}, {"TONO_KEYS", "Esc"}});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, "GRAPHICS ERROR: Graphics error\n");
  EXPECT_NE(r.Err.find("window: no display to show it on"), std::string::npos) << r.Err;
}

// The window system is opened only for a window: a headless run maps none of it (the
// dynamic loader's own account of the files it loads says so), a window run does.
TEST(Screentest, OnlyAWindowLoadsTheWindowSystem) {
  struct Case {
    const char* What;
    std::map<std::string, std::string> Env;
    bool Loads;
  };
  const Case cases[] = {
      {"headless", {{"TONO_VIDEO", "headless"}}, false},
      {"a window", {{"TONO_VIDEO", "window"}, {"SDL_VIDEODRIVER", "dummy"}}, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::map<std::string, std::string> env = c.Env;
    env["TONO_KEYS"] = "Esc";
    env["LD_DEBUG"] = "files";
    const ProgramRun r = RunScreentest(dir.Path, env);
    EXPECT_EQ(r.ExitCode, 0) << c.What << "\n" << r.Out;
    EXPECT_NE(r.Err.find("file=libpng"), std::string::npos) << c.What << ": no loader account";
    EXPECT_EQ(r.Err.find("libSDL2") != std::string::npos, c.Loads) << c.What;
  }
}

// A window system that cannot be loaded is a graphics failure that names the reason.
TEST(Screentest, AWindowSystemThatCannotBeLoadedIsAGraphicsErrorThatSaysWhy) {
  TempDir dir;
  // A shared library that is not the window system, under the window system's name,
  // found first on the library path.
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&png_access_version_number), &info), 0);
  fs::create_directory(dir / "lib");
  fs::copy_file(info.dli_fname, dir / "lib" / "libSDL2-2.0.so.0");
  const ProgramRun r = RunScreentest(dir.Path, {{"TONO_VIDEO", "window"},
                                                {"SDL_VIDEODRIVER", "dummy"},
                                                {"LD_LIBRARY_PATH", (dir / "lib").string()},
                                                {"TONO_KEYS", "Esc"}});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, "GRAPHICS ERROR: Graphics error\n");
  EXPECT_EQ(r.Err,
            "window: cannot load the window system (libSDL2-2.0.so.0 has no SDL_SetHint); "
            "TONO_VIDEO=headless runs without one\n");
}

TEST(Screentest, ASignalEndsItThroughTheExitHandlers) {
  TempDir dir;
  // The real clock, and a script that stops at a tick that never comes.
  BackgroundRun run = StartScreentest(dir.Path,
                                      {{"TONO_CLOCK", "real"},
                                       {"TONO_KEYS", "shot:up.png @4000000000"},
                                       {"TONO_SCREENSHOT", "end.png"}},
                                      "up.png");
  ASSERT_GT(run.Pid, 0);
  ::kill(run.Pid, SIGTERM);
  const ProgramRun r = run.Run.get();
  EXPECT_EQ(r.ExitCode, 128 + SIGTERM);
  // The graphics were closed on the way out: the last screen was written.
  RgbImage end;
  EXPECT_TRUE(ReadPng((dir / "end.png").string(), end));
}

// Headless on a terminal of its own: the keys typed there reach the program (an F2 and
// a letter do not end it, a lone Esc after the pause does), and the terminal, raw while
// it runs, is given back as it was.
TEST(Screentest, KeysTypedAtTheTerminalReachItAndTheTerminalIsGivenBack) {
  PseudoTerminal tty;
  ASSERT_TRUE(tty.Usable());
  const int master = tty.Master;
  const int watch = tty.Watch;
  termios before{};
  ASSERT_EQ(::tcgetattr(watch, &before), 0);
  ASSERT_NE(before.c_lflag & ICANON, 0u);

  TempDir dir;
  ProgramOptions options;
  // One screenshot tells that it is up; then the terminal is the only key source.
  options.Env = {{"TONO_KEYS", "shot:up.png"}};
  options.InChild = tty.InChild();
  std::future<ProgramRun> run = std::async(std::launch::async, [&dir, options] {
    return RunProgram(dir.Path, "screentest", {}, options);
  });
  const bool up = WaitForFile(dir / "up.png", std::chrono::seconds(30));
  termios during{};
  ::tcgetattr(watch, &during);
  auto type = [&](const std::string& bytes) {
    EXPECT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  type("\x1b[12~x");
  const bool endedEarly = run.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  type("\x1b");
  const bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) type(std::string(20, '\x1b'));  // so that the run cannot hang the test
  const ProgramRun r = run.get();
  termios after{};
  ::tcgetattr(watch, &after);

  ASSERT_TRUE(up) << r.Err;
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "raw while it reads keys";
  EXPECT_FALSE(endedEarly) << "F2 or a letter ended it";
  EXPECT_TRUE(ended) << "Esc did not end it";
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST(Screentest, InARealWindowTheScreenHasTheSamePixelsAsHeadless) {
  ASSERT_TRUE(XvfbInstalled()) << "Xvfb is needed (scripts/setup installs it)";
  XServer x;
  ASSERT_FALSE(x.Display.empty()) << "Xvfb did not start";
  TempDir dir;
  const ProgramRun headless = RunScreentest(dir.Path, {{"TONO_KEYS", "shot:headless.png Esc"}});
  ASSERT_EQ(headless.ExitCode, 0);
  const ProgramRun window = RunScreentest(
      dir.Path,
      {{"TONO_VIDEO", "window"}, {"DISPLAY", x.Display}, {"TONO_KEYS", "shot:window.png Esc"}});
  ASSERT_EQ(window.ExitCode, 0) << window.Err << x.Log();
  const RgbImage a = Shot(dir / "headless.png"), b = Shot(dir / "window.png");
  EXPECT_EQ(a.Width, b.Width);
  EXPECT_EQ(a.Height, b.Height);
  EXPECT_TRUE(a.Pixels == b.Pixels) << "the window's pixels differ from the framebuffer's";
}

// Where on the X screen `fb` shows with every pixel a scale x scale block: the
// upper-left corner, or {-1, -1} when it shows nowhere.
std::pair<int, int> FindScaled(const RgbImage& screen, const RgbImage& fb, int scale) {
  const int w = fb.Width * scale, h = fb.Height * scale;
  // Pixels of the picture unlike the white round it, tried first at each place.
  std::vector<std::pair<int, int>> probes;
  for (int y = 0; y < fb.Height && probes.size() < 200; y += 7)
    for (int x = 0; x < fb.Width && probes.size() < 200; x += 5)
      if (Rgb(fb, x, y) != 0xFFFFFFu) probes.push_back({x, y});
  auto same = [&](int left, int top, int x, int y) {
    return Rgb(screen, left + x, top + y) == Rgb(fb, x / scale, y / scale);
  };
  for (int top = 0; top + h <= screen.Height; ++top) {
    for (int left = 0; left + w <= screen.Width; ++left) {
      bool match = true;
      for (auto [x, y] : probes) {
        if (!same(left, top, x * scale, y * scale)) {
          match = false;
          break;
        }
      }
      for (int y = 0; match && y < h; ++y)
        for (int x = 0; match && x < w; ++x) match = same(left, top, x, y);
      if (match) return {left, top};
    }
  }
  return {-1, -1};
}

// What the X server itself shows: every framebuffer pixel as a 2 x 2 block at the
// default scale, in a window of exactly twice the screen's size.
TEST(Screentest, TheXServerShowsTheFramebufferAtTwiceItsSize) {
  ASSERT_TRUE(XvfbInstalled()) << "Xvfb is needed (scripts/setup installs it)";
  XServer x;
  ASSERT_FALSE(x.Display.empty()) << "Xvfb did not start";
  TempDir dir;
  ASSERT_EQ(RunScreentest(dir.Path, {{"TONO_KEYS", "shot:headless.png Esc"}}).ExitCode, 0);
  const RgbImage fb = Shot(dir / "headless.png");
  ASSERT_EQ(fb.Width, 640);

  BackgroundRun run = StartScreentest(dir.Path,
                                      {{"TONO_VIDEO", "window"},
                                       {"DISPLAY", x.Display},
                                       {"TONO_SCALE", "-"},
                                       {"TONO_CLOCK", "real"},
                                       {"TONO_KEYS", "shot:up.png @4000000000"}},
                                      "up.png");
  ASSERT_GT(run.Pid, 0) << "no screenshot within 30 s\n" << x.Log();
  // The window is drawn within a frame's time of the screenshot; the server's screen
  // file follows at once.
  RgbImage screen;
  std::pair<int, int> at{-1, -1};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (at.first < 0 && std::chrono::steady_clock::now() < until) {
    if (ReadXwd(x.ScreenFile(), screen)) at = FindScaled(screen, fb, 2);
    if (at.first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(run.Pid, SIGTERM);
  EXPECT_EQ(run.Run.get().ExitCode, 128 + SIGTERM);
  ASSERT_GE(at.first, 0) << "the screen does not show the framebuffer at twice its size";
  // The window ends where the picture ends: the root's white lies all round it.
  const auto [left, top] = at;
  for (int x2 = left - 1; x2 <= left + 1280; ++x2) {
    if (x2 < 0 || x2 >= screen.Width) continue;
    if (top > 0) {
      ASSERT_EQ(Rgb(screen, x2, top - 1), 0xFFFFFFu) << x2;
    }
    if (top + 960 < screen.Height) {
      ASSERT_EQ(Rgb(screen, x2, top + 960), 0xFFFFFFu) << x2;
    }
  }
  for (int y = top; y < top + 960; ++y) {
    if (left > 0) {
      ASSERT_EQ(Rgb(screen, left - 1, y), 0xFFFFFFu) << y;
    }
    if (left + 1280 < screen.Width) {
      ASSERT_EQ(Rgb(screen, left + 1280, y), 0xFFFFFFu) << y;
    }
  }
}

}  // namespace
