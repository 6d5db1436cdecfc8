// How acquire and replay end when something stops them: every ending signal, in a
// blocking read and on a terminal; a save that could not succeed refused at the start;
// recorded files that are no text; a calibration at the edge of the numbers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "runtime/runtime.h"
#include "tests/common/program.h"
#include "tests/common/tempdir.h"
#include "tests/common/terminal.h"
#include "tests/e2e/acquire_program.h"

namespace fs = std::filesystem;

namespace {

using live::LiveRecords;

std::string Lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::to_string(1000 + i) + "\n";
  return text;
}

bool WaitFor(const std::function<bool()>& ready,
             std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct Folder {
  TempDir Dir;
  LiveRecords Records;
  Folder() { Records.WriteTo(Dir.Path); }
  bool Unchanged() const {
    return ReadBytes(Dir / "Patient") == Records.PatientBytes &&
           ReadBytes(Dir / "Visit") == Records.VisitBytes;
  }
  bool Claimed() const { return fs::exists(Dir / ".Patient+Visit.recording"); }
};

// A program run in the background; its process number comes from the child itself.
struct Background {
  std::future<ProgramRun> Run;
  pid_t Pid = -1;
};

Background StartInBackground(const fs::path& dir, const std::string& program,
                             const std::vector<std::string>& args, ProgramOptions options) {
  const std::string pidFile = (dir / ".pid").string();
  auto body = options.InChild;
  options.InChild = [pidFile, body] {
    if (body) body();
    const std::string pid = std::to_string(::getpid());
    const int fd = ::open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0 && ::write(fd, pid.data(), pid.size()) >= 0) ::close(fd);
  };
  Background b;
  b.Run = std::async(std::launch::async, [dir, program, args, options] {
    return RunProgram(dir, program, args, options);
  });
  WaitFor([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; });
  b.Pid = std::atoi(ReadWholeFile(pidFile).c_str());
  fs::remove(pidFile);
  return b;
}

// A replay waiting for its file name at the prompt, on a FIFO the test keeps open, or
// waiting for a line of a pressure file that is a FIFO: a signal ends it with its code.
TEST(Ends, ASignalInABlockingReadEndsTheReplayWithItsCode) {
  for (bool atPrompt : {true, false}) {
    for (int sig : runtime::kEndingSignals) {
      Folder f;
      ASSERT_EQ(::mkfifo((f.Dir / "fifo").c_str(), 0644), 0);
      if (!atPrompt) WriteText(f.Dir / "names", "fifo\n");
      ProgramOptions o;
      const fs::path names = f.Dir / (atPrompt ? "fifo" : "names");
      o.InChild = [names] {
        const int fd = ::open(names.c_str(), O_RDONLY);
        if (fd >= 0) ::dup2(fd, STDIN_FILENO);
      };
      const int keep = ::open((f.Dir / "fifo").c_str(), O_RDWR);  // never sends a line end
      ASSERT_GE(keep, 0);
      Background b = StartInBackground(f.Dir.Path, "replay", {}, o);
      ASSERT_TRUE(WaitFor([&] { return f.Claimed(); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // now in the read
      ::kill(b.Pid, sig);
      const ProgramRun r = b.Run.get();
      ::close(keep);
      const std::string what =
          std::string(atPrompt ? "at the prompt, " : "in the file, ") + strsignal(sig);
      EXPECT_EQ(r.ExitCode, 128 + sig) << what << ": " << r.Out;
      EXPECT_EQ(r.Out.find("Runtime error"), std::string::npos) << what << ": " << r.Out;
      EXPECT_TRUE(f.Unchanged()) << what;
      EXPECT_FALSE(f.Claimed()) << what;
    }
  }
}

// A live run reading keys from its terminal: whatever signal ends it, the terminal is
// given back as it was.
TEST(Ends, EveryEndingSignalGivesTheTerminalBack) {
  for (int sig : runtime::kEndingSignals) {
    PseudoTerminal tty;
    ASSERT_TRUE(tty.Usable());
    const termios before = tty.Settings();
    Folder f;
    ProgramOptions o;
    o.Env = {{"TONO_BOARD", "sim"}};
    o.InChild = tty.InChild();
    Background b = StartInBackground(f.Dir.Path, "acquire", {"0", "1"}, o);
    const bool raw = WaitFor([&] { return (tty.Settings().c_lflag & ICANON) == 0; });
    ::kill(b.Pid, sig);
    const ProgramRun r = b.Run.get();
    const termios after = tty.Settings();
    const std::string what = strsignal(sig);
    EXPECT_TRUE(raw) << what << ": the terminal was never raw";
    EXPECT_EQ(r.ExitCode, 128 + sig) << what << ": " << r.Out << r.Err;
    EXPECT_EQ(after.c_lflag, before.c_lflag) << what;
    EXPECT_EQ(after.c_iflag, before.c_iflag) << what;
    EXPECT_TRUE(f.Unchanged()) << what;
  }
}

// A setting that cannot be used ends the run at its first use, promptly, however far
// the program had come (the clock's setting is read as the clock starts, with the
// terminal raw and the folder claimed): exit 1 with the setting's own line, the terminal
// given back, the claim removed and the records untouched.
TEST(Ends, ARefusedSettingEndsTheRunPromptly) {
  const std::pair<const char*, const char*> settings[] = {
      {"TONO_CLOCK", "slow"}, {"TONO_VIDEO", "x"},     {"TONO_SCALE", "9"}, {"TONO_ADAPTER", "x"},
      {"TONO_SOUND", "x"},    {"TONO_KEYS", "chr:zz"}, {"TONO_BOARD", "x"}, {"TONO_SIM", "hr=300"},
  };
  for (const auto& [name, value] : settings) {
    for (const char* program : {"acquire", "replay"}) {
      const bool boardOnly = std::string(name) == "TONO_BOARD" || std::string(name) == "TONO_SIM";
      if (boardOnly && std::string(program) == "replay") continue;  // replay has no board
      const std::string what = std::string(program) + " with " + name + "=" + value;
      PseudoTerminal tty;
      ASSERT_TRUE(tty.Usable());
      const termios before = tty.Settings();
      Folder f;
      WriteText(f.Dir / "p.txt", Lines(300));
      const std::string typed = "p.txt\n";
      ASSERT_EQ(::write(tty.Master, typed.data(), typed.size()),
                static_cast<ssize_t>(typed.size()));
      ProgramOptions o;
      o.Env = {{"TONO_BOARD", "sim"}};
      o.Env[name] = value;
      o.InChild = tty.InChild();
      Background b =
          StartInBackground(f.Dir.Path, program,
                            std::string(program) == "acquire" ? std::vector<std::string>{"0", "1"}
                                                              : std::vector<std::string>{},
                            o);
      // A run that hangs may ignore every signal it catches: it is killed outright.
      const bool ended = b.Run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      if (!ended) ::kill(b.Pid, SIGKILL);
      const ProgramRun r = b.Run.get();
      const termios after = tty.Settings();
      EXPECT_EQ(r.ExitCode, 1) << what << ": " << r.Out << r.Err;
      EXPECT_EQ(r.Err.rfind(std::string(name) + " must be ", 0), 0u) << what << ": " << r.Err;
      EXPECT_TRUE(ended) << what << ": still running after 10 s";
      EXPECT_EQ(after.c_lflag, before.c_lflag) << what;
      EXPECT_EQ(after.c_iflag, before.c_iflag) << what;
      EXPECT_FALSE(f.Claimed()) << what;
      EXPECT_TRUE(f.Unchanged()) << what;
    }
  }
}

// A save that could not succeed is refused before the screen opens (no screenshot, no
// prompt), with the run-time error and the record files as they were.
TEST(Ends, ASaveThatCouldNotSucceedIsRefusedAtTheStart) {
  struct Case {
    const char* What;
    std::function<void(const fs::path&)> Damage;
    int Code;
    std::string Out;
    bool AsNobody = false;
  };
  const Case cases[] = {
      {"Visit read-only",
       [](const fs::path& d) { fs::permissions(d / "Visit", fs::perms::owner_read); }, 5,
       "Runtime error 5: access denied: Visit (the file is read-only)\n"},
      {"Patient leads to a device",
       [](const fs::path& d) {
         fs::remove(d / "Patient");
         fs::create_symlink("/dev/zero", d / "Patient");
       },
       104, "Runtime error 104: not a regular file: Patient (it is a character device)\n"},
      {"a folder no one may write",
       [](const fs::path& d) {
         fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
       },
       5, "Runtime error 5: access denied: ", true},
  };
  for (const Case& c : cases) {
    for (const char* program : {"acquire", "replay"}) {
      if (c.AsNobody && ::geteuid() != 0) continue;  // an ordinary user is refused as is
      Folder f;
      fs::permissions(f.Dir.Path, fs::perms::all);
      WriteText(f.Dir / "p.txt", Lines(300));
      c.Damage(f.Dir.Path);
      ProgramOptions o;
      const fs::path shot = f.Dir.Path.parent_path() / (f.Dir.Path.filename().string() + ".png");
      o.Env = {{"TONO_BOARD", "sim"}, {"TONO_KEYS", "F2"}, {"TONO_SCREENSHOT", shot.string()}};
      o.Input = "p.txt\n";
      if (c.AsNobody)
        o.InChild = [] {
          if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(98);
        };
      const std::vector<std::string> args = std::string(program) == "acquire"
                                                ? std::vector<std::string>{"0", "1"}
                                                : std::vector<std::string>{};
      const ProgramRun r = RunProgram(f.Dir.Path, program, args, o);
      const std::string what = std::string(c.What) + ", " + program;
      EXPECT_EQ(r.ExitCode, c.Code) << what << ": " << r.Out;
      EXPECT_EQ(r.Out.substr(0, c.Out.size()), c.Out) << what;
      EXPECT_FALSE(fs::exists(shot)) << what << ": the screen was opened";
      fs::remove(shot);
      fs::permissions(f.Dir.Path, fs::perms::all);
      if (!fs::is_symlink(f.Dir / "Patient")) {
        EXPECT_TRUE(f.Unchanged()) << what;
      }
    }
  }
}

// Recorded files that are no text, and names no file can have.
TEST(Ends, ReplayRefusesFilesWithoutLineEndsAndOverlongNames) {
  struct Case {
    const char* What;
    std::string Names;
    int Code;
    std::string Out;
  };
  const std::string longName(5000, 'a');
  for (const Case& c :
       {Case{"/dev/zero", "/dev/zero\n", 106,
             "Pressure File=Runtime error 106: not a text file: /dev/zero (no line end "
             "within 65536 bytes)\n"},
        Case{"one long line", "long.txt\n", 106,
             "Pressure File=Runtime error 106: not a text file: long.txt"},
        Case{"a 5000-character name", longName + "\n", 3,
             "Pressure File=Runtime error 3: path not found: "},
        // Cut at the NUL, the name would be that of another file, which is there.
        Case{"a NUL in the name", std::string("long.txt\0.x\n", 12), 3,
             "Pressure File=Runtime error 3: path not found: long.txt\\0.x (a NUL character in "
             "the file name)\n"}}) {
    Folder f;
    WriteText(f.Dir / "long.txt", Lines(10) + std::string(70000, '7') + "\n");
    ProgramOptions o;
    o.Input = c.Names;
    o.TimeoutSeconds = 20;
    const ProgramRun r = RunProgram(f.Dir.Path, "replay", {}, o);
    EXPECT_EQ(r.ExitCode, c.Code) << c.What << ": " << r.Out;
    EXPECT_EQ(r.Out.substr(0, c.Out.size()), c.Out) << c.What;
    EXPECT_TRUE(f.Unchanged()) << c.What;
  }
}

// A gain so small that the trace rows overflow any integer: the trace is held at the
// edge of the chart and the recording is saved.
TEST(Ends, ATinyNegativeGainStillReplays) {
  for (float gain : {-1e-30f, 1e-30f, -1e-45f}) {
    Folder f;
    f.Records.Visit.CalibrationGain = gain;
    f.Records.Encode();
    f.Records.WriteTo(f.Dir.Path);
    WriteText(f.Dir / "p.txt", Lines(300));
    ProgramOptions o;
    o.Input = "p.txt\n";
    const ProgramRun r = RunProgram(f.Dir.Path, "replay", {}, o);
    EXPECT_EQ(r.ExitCode, 0) << gain << ": " << r.Out << r.Err;
    EXPECT_EQ(live::DecodedVisit(ReadBytes(f.Dir / "Visit")).NewRecording, 1) << gain;
  }
}

}  // namespace
