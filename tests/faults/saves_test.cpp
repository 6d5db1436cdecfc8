// Saves that nothing can break, tried on the real programs: a kill at every system call
// of a save, failed calls injected (strace's fault injection), a signal in the middle of
// a save and while it waits for the lock, and two programs at once. After each, the
// next program must find both old files or both new ones, and nothing beside them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records/pair.h"
#include "records/records.h"
#include "tests/common/program.h"
#include "tests/common/tempdir.h"
#include "tests/common/traced.h"

namespace fs = std::filesystem;

namespace {

ProgramRun Frontend(const fs::path& dir, const std::vector<std::string>& args) {
  return RunProgram(dir, "frontend", args);
}

// The two fields the save under test changes, one in each file, as they are on disk.
struct Pair {
  std::string Name, Medication;
  bool operator==(const Pair&) const = default;
};

void PrintTo(const Pair& p, std::ostream* os) {
  *os << p.Name << " / " << p.Medication;
}

Pair OnDisk(const fs::path& dir) {
  records::PatientRecord p;
  records::VisitRecord v;
  auto pb = ReadBytes(dir / "Patient"), vb = ReadBytes(dir / "Visit");
  if (pb.size() < static_cast<size_t>(records::kPatientRecordSize) ||
      vb.size() < static_cast<size_t>(records::kVisitRecordSize))
    return {"(short)", "(short)"};
  records::DecodePatient(pb.data(), p);
  records::DecodeVisit(vb.data(), v);
  return {p.PatientName.Text(), v.Medication1.Text()};
}

// The pair as a reading program sees it.
Pair Seen(const fs::path& dir) {
  ProgramRun r = Frontend(dir, {"get", "PatientName", "Medication1"});
  std::istringstream lines(r.Out);
  Pair p;
  std::getline(lines, p.Name);
  std::getline(lines, p.Medication);
  return p;
}

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

const Pair kOld{"OLD", "OLD MED"};
const Pair kNew{"NEW", "NEW MED"};
const std::vector<std::string> kEdit = {"set", "PatientName=NEW", "Medication1=NEW MED"};
const std::set<std::string> kJustThePair = {"Patient", "Visit"};

struct SaveFolder : ::testing::Test {
  TempDir dir;
  void SetUp() override { Fresh(); }
  void Fresh() {
    for (const auto& e : fs::directory_iterator(dir.Path)) fs::remove_all(e.path());
    ASSERT_EQ(Frontend(dir.Path, {"new", "--name", "OLD", "--medication", "OLD MED"}).ExitCode, 0);
  }
  // What a kill or failure left: the reader sees a whole pair; the next save finishes or
  // undoes what was cut short and leaves nothing beside the pair. Gives the pair.
  Pair ExpectWhole(const std::string& what) {
    const Pair seen = Seen(dir.Path);
    EXPECT_TRUE(seen == kOld || seen == kNew)
        << what << ": the reader sees " << seen.Name << " / " << seen.Medication;
    ProgramRun next = Frontend(dir.Path, {"set", "OperatorId=7"});
    EXPECT_EQ(next.ExitCode, 0) << what << ": " << next.Err;
    const Pair after = OnDisk(dir.Path);
    EXPECT_EQ(after, seen) << what << ": the next save changed the pair the reader saw";
    EXPECT_EQ(Entries(dir.Path), kJustThePair) << what;
    return after;
  }
};

TEST_F(SaveFolder, AKillAtAnyStepOfASaveLeavesAWholePair) {
  NEED_STRACE();
  const auto calls = CallsOfASave(dir.Path, kEdit);
  ASSERT_GT(calls.size(), 10u) << "the traced save was not seen";
  int old = 0, fresh = 0;
  for (const auto& [name, n] : calls) {
    Fresh();
    const std::string what = "kill at " + name + " #" + std::to_string(n);
    Traced(dir.Path, "inject=" + name + ":signal=SIGKILL:when=" + std::to_string(n), "frontend",
           kEdit);
    const Pair p = ExpectWhole(what);
    (p == kOld ? old : fresh)++;
    // Once the intent is flushed, the save goes forward whatever cuts it short.
    if (name == "rename") {
      EXPECT_EQ(p, kNew) << what;
    }
  }
  EXPECT_GT(old, 0);
  EXPECT_GT(fresh, 0);
}

TEST_F(SaveFolder, AFailedStepOfASaveLeavesBothOldFilesAndSaysSo) {
  NEED_STRACE();
  const auto calls = CallsOfASave(dir.Path, kEdit);
  struct Fault {
    const char* Call;
    const char* Error;
  };
  int refused = 0;
  for (const Fault& f : {Fault{"write", "ENOSPC"}, Fault{"fsync", "EIO"}, Fault{"rename", "EXDEV"},
                         Fault{"openat", "EACCES"}, Fault{"link", "EPERM"}, Fault{"close", "EIO"},
                         Fault{"fchmod", "EPERM"}}) {
    for (const auto& [name, n] : calls) {
      if (name != f.Call) continue;
      Fresh();
      const std::string what = std::string(f.Error) + " at " + name + " #" + std::to_string(n);
      ProgramRun r =
          Traced(dir.Path, "inject=" + name + ":error=" + f.Error + ":when=" + std::to_string(n),
                 "frontend", kEdit);
      // Nothing is left to tidy: a failed save cleans up after itself.
      EXPECT_EQ(Entries(dir.Path), kJustThePair) << what;
      const Pair p = OnDisk(dir.Path);
      if (r.ExitCode == 0) {
        EXPECT_EQ(p, kNew) << what;
      } else {
        ++refused;
        EXPECT_EQ(p, kOld) << what << " (exit " << r.ExitCode << ")";
        EXPECT_NE(r.Err.find("Runtime error"), std::string::npos) << what << ": " << r.Err;
      }
      ExpectWhole(what);
    }
  }
  EXPECT_GT(refused, 5);
}

TEST_F(SaveFolder, ASecondRenameThatFailsPutsPatientBack) {
  NEED_STRACE();
  ProgramRun r = Traced(dir.Path, "inject=rename:error=EXDEV:when=2", "frontend", kEdit);
  EXPECT_EQ(r.ExitCode, 101);
  EXPECT_NE(r.Err.find("Runtime error 101: write failed: Visit (Invalid cross-device link; "
                       "Patient was put back as it was)"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(OnDisk(dir.Path), kOld);
  EXPECT_EQ(Entries(dir.Path), kJustThePair);
}

// A save killed between its renames leaves an intent that the next save must read to
// finish it: while that read fails, the next save refuses and removes nothing, and the
// one after it finishes the save.
TEST_F(SaveFolder, AnIntentThatCannotBeReadIsLeftForTheNextSave) {
  NEED_STRACE();
  Traced(dir.Path, "inject=rename:signal=SIGKILL:when=2", "frontend", kEdit);
  const std::set<std::string> cut = Entries(dir.Path);
  ASSERT_TRUE(cut.count(records::kIntentFile)) << "the save was not cut between its renames";
  // Every open of the intent file fails, and nothing else does.
  std::vector<std::string> words = {"-f", "-o", "/dev/null", "-P", records::kIntentFile};
  words.insert(words.end(), {"-e", "trace=openat", "-e", "inject=openat:error=EIO"});
  words.insert(words.end(), {ProgramPath("frontend").string(), "set", "OperatorId=7"});
  ProgramOptions o;
  o.Env = {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}};
  ProgramRun r = RunProgram(dir.Path, "/usr/bin/strace", words, o);
  EXPECT_EQ(r.ExitCode, 100) << r.Err;
  EXPECT_NE(r.Err.find(std::string("Runtime error 100: read past the end of the file: ") +
                       records::kIntentFile +
                       " (an interrupted save cannot be read: Input/output error)\n"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(Entries(dir.Path), cut);
  EXPECT_EQ(ExpectWhole("after the refused save"), kNew);
}

// The saved stretch of a replay, and the kill between its renames.
TEST_F(SaveFolder, AReplayKilledBetweenTheRenamesIsSavedWhole) {
  NEED_STRACE();
  ASSERT_EQ(Frontend(dir.Path, {"set", "CalibrationGain=20", "CalibrationZero=400"}).ExitCode, 0);
  std::string lines;
  for (int i = 1; i <= 300; ++i) lines += std::to_string(1000 + i) + "\n";
  WriteBytes(dir / "p.txt", std::vector<uint8_t>(lines.begin(), lines.end()));
  ProgramRun r = Traced(dir.Path, "inject=rename:signal=SIGKILL:when=2", "replay", {}, "p.txt\n");
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_EQ(Frontend(dir.Path, {"get", "NewRecording"}).Out, "true\n");
  ASSERT_EQ(Frontend(dir.Path, {"set", "OperatorId=3"}).ExitCode, 0);
  const auto vb = ReadBytes(dir / "Visit");
  records::VisitRecord v;
  records::DecodeVisit(vb.data(), v);
  EXPECT_EQ(v.NewRecording, 1);
  EXPECT_EQ(v.Waveform1.Samples[records::kSamplesPerBlock - 1], 1300 - 255);
  std::set<std::string> expected = kJustThePair;
  expected.insert("p.txt");
  EXPECT_EQ(Entries(dir.Path), expected);
}

// A signal that comes in the middle of a save: the save is made whole, then the program
// ends with the signal's code.
TEST_F(SaveFolder, ASignalDuringASaveEndsTheProgramAfterIt) {
  NEED_STRACE();
  for (const char* call : {"rename", "link", "fsync"}) {
    Fresh();
    ProgramRun r = Traced(dir.Path, std::string("inject=") + call + ":signal=SIGTERM:when=1",
                          "frontend", kEdit);
    EXPECT_EQ(r.ExitCode, 128 + SIGTERM) << call << ": " << r.Err;
    EXPECT_EQ(OnDisk(dir.Path), kNew) << call;
    EXPECT_EQ(Entries(dir.Path), kJustThePair) << call;
  }
}

struct Started {
  pid_t Pid = -1;
  int Wait() const {
    int status = 0;
    ::waitpid(Pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// A program started in `dir` with stdin from `input` (a file name in `dir`, or none).
Started Start(const fs::path& dir, const std::string& program, const std::vector<std::string>& args,
              const std::string& input = "") {
  const std::string path = ProgramPath(program).string();
  Started s;
  s.Pid = ::fork();
  if (s.Pid == 0) {
    if (::chdir(dir.c_str()) != 0) std::_Exit(120);
    const int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::setenv("TONO_VIDEO", "headless", 1);
    ::setenv("TONO_CLOCK", "fast", 1);
    ::setenv("TONO_SOUND", "off", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("TONO_KEYS");
    std::vector<std::string> words = {path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::alarm(60);
    ::execv(path.c_str(), argv.data());
    std::_Exit(127);
  }
  return s;
}

ProgramOptions InputOf(const std::string& text) {
  ProgramOptions o;
  o.Input = text;
  return o;
}

bool StillRunning(const Started& s) {
  int status = 0;
  return ::waitpid(s.Pid, &status, WNOHANG) == 0;
}

TEST_F(SaveFolder, ASaveWaitsForTheLockAndASignalThenEndsItWithNothingWritten) {
  const int held = ::open(dir.Path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Started edit = Start(dir.Path, "frontend", kEdit);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(StillRunning(edit)) << "the save did not wait for the lock";
  // A reader does not wait for it.
  EXPECT_EQ(Seen(dir.Path), kOld);
  ::kill(edit.Pid, SIGTERM);
  EXPECT_EQ(edit.Wait(), 128 + SIGTERM);
  ::close(held);
  EXPECT_EQ(OnDisk(dir.Path), kOld);
  EXPECT_EQ(Entries(dir.Path), kJustThePair);
}

TEST_F(SaveFolder, TwoEditsOfDifferentFieldsAtOnceBothSurvive) {
  for (int round = 0; round < 20; ++round) {
    Fresh();
    const std::string name = "NAME " + std::to_string(round);
    const std::string med = "MED " + std::to_string(round);
    Started a = Start(dir.Path, "frontend", {"set", "PatientName=" + name});
    Started b = Start(dir.Path, "frontend", {"set", "Medication1=" + med});
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
    EXPECT_EQ(OnDisk(dir.Path), (Pair{name, med})) << "round " << round;
    EXPECT_EQ(Entries(dir.Path), kJustThePair);
  }
}

// A replay fed through a FIFO runs for as long as the test likes: meanwhile an edit of
// other fields is saved, a second recorder is refused, and the replay's own save at the
// end keeps the edit.
TEST_F(SaveFolder, AnEditDuringARecordingSurvivesItsSaveAndASecondRecorderIsRefused) {
  ASSERT_EQ(
      Frontend(dir.Path, {"set", "CalibrationGain=20", "CalibrationZero=400", "NewRecording=true"})
          .ExitCode,
      0);
  ASSERT_EQ(::mkfifo((dir / "p.fifo").c_str(), 0644), 0);
  WriteBytes(dir / "names", {'p', '.', 'f', 'i', 'f', 'o', '\n'});
  Started replay = Start(dir.Path, "replay", {}, "names");
  const int feed = ::open((dir / "p.fifo").c_str(), O_WRONLY);  // waits for the replay
  ASSERT_GE(feed, 0);
  auto send = [&](int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += std::to_string(i) + "\n";
    ASSERT_EQ(::write(feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  send(1, 100);
  // The recorder has the folder now; an edit meanwhile takes the lock only for itself.
  ProgramRun edit =
      Frontend(dir.Path, {"set", "PatientName=EDITED", "Medication1=DURING", "NewRecording=false"});
  EXPECT_EQ(edit.ExitCode, 0) << edit.Err;
  ProgramRun second = RunProgram(dir.Path, "replay", {}, InputOf("p.txt\n"));
  EXPECT_EQ(second.ExitCode, 5);
  EXPECT_EQ(second.Out, "Runtime error 5: access denied: Visit (replay (process " +
                            std::to_string(replay.Pid) + ") is recording in this folder)\n");
  ProgramOptions sim;
  sim.Env = {{"TONO_BOARD", "sim"}};
  ProgramRun acquire = RunProgram(dir.Path, "acquire", {"0", "1"}, sim);
  EXPECT_EQ(acquire.ExitCode, 5) << acquire.Out;
  send(101, 2000);
  ::close(feed);
  EXPECT_EQ(replay.Wait(), 0);
  const auto vb = ReadBytes(dir / "Visit");
  records::VisitRecord v;
  records::DecodeVisit(vb.data(), v);
  EXPECT_EQ(OnDisk(dir.Path), (Pair{"EDITED", "DURING"}));
  EXPECT_EQ(v.NewRecording, 1) << "the recording marks itself new whatever it was";
  EXPECT_EQ(v.CalibrationGain, 20.0f);
  EXPECT_EQ(v.Waveform1.Samples[records::kSamplesPerBlock - 1], 2000 - 255);
  EXPECT_EQ(Entries(dir.Path), (std::set<std::string>{"Patient", "Visit", "names", "p.fifo"}));
}

// Whether some program holds a lock on `file` now, as /proc/locks lists the locks held.
bool Locked(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") == std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// A recorder that starts just as another program removes the claim a killed recorder
// left: that program holds the claim's lock for the moment it takes to remove it (here
// a third of a second, its removal held back), and the recorder is not refused for it.
TEST_F(SaveFolder, ARecorderStartingAsAStaleClaimGoesIsNotRefused) {
  NEED_STRACE();
  if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the claim held";
  ASSERT_EQ(Frontend(dir.Path, {"set", "CalibrationGain=20", "CalibrationZero=400"}).ExitCode, 0);
  std::string lines;
  for (int i = 1; i <= 300; ++i) lines += std::to_string(1000 + i) + "\n";
  WriteBytes(dir / "p.txt", std::vector<uint8_t>(lines.begin(), lines.end()));
  // The claim of a recorder that is gone.
  const pid_t gone = ::fork();
  if (gone == 0) std::_Exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string claim = "replay (process " + std::to_string(gone) + ")\n";
  WriteBytes(dir / records::kClaimFile, std::vector<uint8_t>(claim.begin(), claim.end()));
  auto clearing = std::async(std::launch::async, [&] {
    return Traced(dir.Path, "inject=unlink:delay_enter=300000", "frontend", {"set", "OperatorId=3"},
                  "", "/dev/null", {"-P", records::kClaimFile});
  });
  bool held = false;
  for (int i = 0; i < 500 && !(held = Locked(dir / records::kClaimFile)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ProgramRun replay = RunProgram(dir.Path, "replay", {}, InputOf("p.txt\n"));
  const ProgramRun cleared = clearing.get();
  ASSERT_TRUE(held) << "the stale claim was never seen held";
  EXPECT_EQ(replay.ExitCode, 0) << replay.Out;
  EXPECT_EQ(cleared.ExitCode, 0) << cleared.Err;
  EXPECT_EQ(Frontend(dir.Path, {"get", "NewRecording", "OperatorId"}).Out, "true\n3\n");
  std::set<std::string> expected = kJustThePair;
  expected.insert("p.txt");
  EXPECT_EQ(Entries(dir.Path), expected);
}

}  // namespace
