// frontend import and scan on input made to mislead, hang or swamp them, run as a user
// runs them: links out of a record's folder, FIFOs and devices in place of files and
// tables, and a signal while a table is awaited from a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/program.h"
#include "tests/common/tempdir.h"
#include "tests/formats/wfdb_writer.h"

namespace fs = std::filesystem;

namespace {

ProgramRun Frontend(const fs::path& dir, const std::vector<std::string>& args) {
  ProgramOptions o;
  o.TimeoutSeconds = 60;  // a run that hangs ends by SIGALRM and fails
  return RunProgram(dir, "frontend", args, o);
}

// A record of 20 s whose signal file is a link to a file of another folder.
struct LinkedRecord {
  TempDir Dir;
  LinkedRecord() {
    fs::create_directory(Dir / "rec");
    fs::create_directory(Dir / "elsewhere");
    wfdbtest::TestSignal abp;
    abp.File = "r.dat";
    abp.Name = "ABP";
    abp.Gain = "10(-800)/mmHg";
    for (int k = 0; k < 20 * 125; ++k)
      abp.Digital.push_back(static_cast<int32_t>(800 + 10 * (90 + 30 * std::sin(k / 20.0))));
    wfdbtest::WriteRecord(Dir / "rec", "r", 125, 20 * 125, {abp});
    fs::rename(Dir / "rec" / "r.dat", Dir / "elsewhere" / "r.dat");
    fs::create_symlink("../elsewhere/r.dat", Dir / "rec" / "r.dat");
  }
  std::string Record() const { return (Dir / "rec" / "r").string(); }
};

TEST(HostileInput, ImportListsWhereEachFileIsAndFollowsLinksOutOnlyWhenAsked) {
  LinkedRecord r;
  const std::string real = fs::canonical(r.Dir / "elsewhere" / "r.dat").string();
  const ProgramRun refused = Frontend(r.Dir.Path, {"import", r.Record(), "--list"});
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_NE(refused.Err.find("leads out of the record's folder, to " + real +
                             "; give --follow-links to read it there"),
            std::string::npos)
      << refused.Err;
  EXPECT_EQ(refused.Out, "");

  const ProgramRun listed =
      Frontend(r.Dir.Path, {"import", r.Record(), "--list", "--follow-links"});
  ASSERT_EQ(listed.ExitCode, 0) << listed.Err;
  EXPECT_NE(listed.Out.find("Files (as named, and where each really is):\n"), std::string::npos)
      << listed.Out;
  EXPECT_NE(listed.Out.find("  r.hea            " +
                            fs::canonical(r.Dir / "rec" / "r.hea").string() + "\n"),
            std::string::npos)
      << listed.Out;
  EXPECT_NE(listed.Out.find("  r.dat            " + real +
                            "  (through a link out of the record's folder)\n"),
            std::string::npos)
      << listed.Out;

  // scan: the record unreadable, for the same reason, unless asked.
  const ProgramRun scanned = Frontend(r.Dir.Path, {"scan", r.Record(), "--jobs", "1"});
  EXPECT_EQ(scanned.ExitCode, 1);
  EXPECT_NE(scanned.Out.find(",unreadable,"), std::string::npos) << scanned.Out;
  EXPECT_NE(scanned.Out.find("give --follow-links"), std::string::npos) << scanned.Out;
  const ProgramRun followed =
      Frontend(r.Dir.Path, {"scan", r.Record(), "--jobs", "1", "--follow-links"});
  EXPECT_EQ(followed.Out.find(",unreadable,"), std::string::npos) << followed.Out;
}

// A FIFO, a device or a link to one where a file should be: refused at once, with what it
// is, and nothing written.
TEST(HostileInput, FifosAndDevicesAreRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.flac").c_str(), 0644), 0);
  const int keep = ::open((dir / "fifo.flac").c_str(), O_RDWR);  // a writer that never writes
  ASSERT_GE(keep, 0);
  WriteText(dir / "f.hea", "f 1 1000\nfifo.flac 516 200/mmHg 16 0 0 0 0 ABP\n");
  fs::create_symlink("/dev/zero", dir / "z.dat");
  WriteText(dir / "z.hea", "z 1 1000\nz.dat 16 200/mmHg 16 0 0 0 0 ABP\n");
  struct Case {
    std::vector<std::string> Args;
    const char* Said;
  };
  for (const Case& c : {
           Case{{"import", "f", "--list"}, "is not a regular file (it is a FIFO)"},
           Case{{"import", "z", "--list", "--follow-links"},
                "is not a regular file (it is a character device)"},
           Case{{"import", "fifo.flac", "--list"}, "is not a regular file (it is a FIFO)"},
           Case{{"scan", "--merge", "m.csv", "/dev/zero"},
                "/dev/zero line 1 is longer than 64 KiB: it is no table of frontend scan"},
           Case{{"scan", "--list", "/dev/zero"},
                "the list /dev/zero: line 1 is longer than 64 KiB"},
       }) {
    SCOPED_TRACE(c.Args[0] + " " + c.Args[1] + " " + c.Args[2]);
    const ProgramRun r = Frontend(dir.Path, c.Args);
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_NE(r.Err.find(c.Said), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(dir / "m.csv"));
  }
  ::close(keep);
}

// True once the process `pid` runs `program` and sleeps (in a wait) at two looks 50 ms apart.
bool AsleepIn(pid_t pid, const std::string& program) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int asleep = 0;
  while (std::chrono::steady_clock::now() < until) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string cmd = ReadWholeFile(proc + "/cmdline"), stat = ReadWholeFile(proc + "/stat");
    const size_t close = stat.rfind(')');
    const bool sleeping =
        close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    asleep = cmd.find(program) != std::string::npos && sleeping ? asleep + 1 : 0;
    if (asleep == 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A table awaited from a pipe: a signal ends the merge with its code, writing nothing.
TEST(HostileInput, ASignalWhileAMergeWaitsEndsItWithItsCode) {
  for (int sig : {SIGINT, SIGTERM}) {
    for (bool writerThere : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (writerThere ? ", in the read" : ", in the open"));
      TempDir dir;
      ASSERT_EQ(::mkfifo((dir / "part.csv").c_str(), 0644), 0);
      const std::string pidFile = (dir / "pid").string();
      ProgramOptions o;
      o.TimeoutSeconds = 60;
      o.InChild = [pidFile] { std::ofstream(pidFile) << ::getpid(); };
      auto run = std::async(std::launch::async, [&] {
        return RunProgram(dir.Path, "frontend", {"scan", "--merge", "m.csv", "part.csv"}, o);
      });
      int writer = -1;
      if (writerThere) writer = ::open((dir / "part.csv").c_str(), O_WRONLY);  // waits for it
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((!fs::exists(pidFile) || fs::file_size(pidFile) == 0) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const pid_t pid = std::atoi(ReadWholeFile(pidFile).c_str());
      EXPECT_TRUE(AsleepIn(pid, "frontend"));  // in the wait for the table
      ::kill(pid, sig);
      const ProgramRun r = run.get();
      if (writer >= 0) ::close(writer);
      EXPECT_EQ(r.ExitCode, 128 + sig) << r.Err;
      EXPECT_FALSE(fs::exists(dir / "m.csv"));
    }
  }
}

}  // namespace
