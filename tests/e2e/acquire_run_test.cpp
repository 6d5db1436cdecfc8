// acquire run whole on the simulated board: the saved window, the derived waveform,
// the beat marks, the calibration, and every way the run can end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "board/sim_board.h"
#include "recorder/beats.h"
#include "records/records.h"
#include "tests/common/program.h"
#include "tests/common/tempdir.h"
#include "tests/e2e/acquire_program.h"

namespace fs = std::filesystem;
using namespace live;

namespace {

constexpr const char* kUsage = "Usage is\nacquire ChNumber DTGain\n";

// --- What the simulated board delivered ----------------------------------------------

double reproTime = 0;
double ReproClock() { return reproTime; }

struct BoardTicks {
  std::vector<int16_t> Pressure, Trigger;  // tick k at [k - 1]
};

uint16_t Convert(uint8_t gain, uint8_t channel) {
  board::SimWriteCommand(0x0C);
  board::SimWriteData(gain);
  board::SimWriteData(channel);
  const uint8_t low = board::SimReadData();
  const uint8_t high = board::SimReadData();
  return static_cast<uint16_t>(high * 256 + low);
}

// The conversions of ticks 1..n as the board makes them in a run: pressure, then
// trigger, each at the emulated time of its tick (the fast clock's tick k falls at
// k periods of 9322 timer counts).
BoardTicks Reproduce(const std::string& sim, int n, uint8_t gain = 1, uint8_t channel = 0) {
  const support::Result<board::SimSettings> settings = board::ParseSimSettings(sim);
  EXPECT_TRUE(settings) << settings.Why();
  board::SimReset(settings ? settings.Value() : board::SimSettings{});
  board::SimSetTimeSource(ReproClock);
  board::SimWriteCommand(0x00);
  (void)board::SimReadData();
  BoardTicks t;
  for (int k = 1; k <= n; ++k) {
    reproTime = static_cast<double>(static_cast<int64_t>(k) * 9322) / 1193182;
    t.Pressure.push_back(static_cast<int16_t>(Convert(gain, channel)));
    t.Trigger.push_back(static_cast<int16_t>(Convert(gain, static_cast<uint8_t>(channel + 1))));
  }
  board::SimSetTimeSource(nullptr);
  return t;
}

// The sample recording tool writes the simulated board's own conversions: the lines it
// writes are what the board converts at the same times, noise included.
TEST(SampleTool, WritesWhatTheSimulatedBoardConverts) {
  TempDir dir;
  const std::string sim = "hr=80,sbp=140,dbp=90,noise=2,seed=7";
  const ProgramRun made = RunProgram(dir.Path, "make_sample", {".", "3", sim});
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  const support::Result<board::SimSettings> settings = board::ParseSimSettings(sim);
  ASSERT_TRUE(settings) << settings.Why();
  board::SimReset(settings.Value());
  board::SimSetTimeSource(ReproClock);
  std::string pressure, trigger;
  for (int i = 0; i < 3 * 128; ++i) {
    reproTime = i / 128.0;
    pressure += std::to_string(Convert(0, 0)) + "\n";
    trigger += std::to_string(Convert(0, 1)) + "\n";
  }
  board::SimSetTimeSource(nullptr);
  EXPECT_EQ(ReadWholeFile(dir / "pressure.txt"), pressure);
  EXPECT_EQ(ReadWholeFile(dir / "trigger.txt"), trigger);
}

// --- Checks shared by the saving runs -------------------------------------------------

struct Saved {
  records::VisitRecord Visit;
  std::vector<uint8_t> VisitBytes, PatientBytes;
};

Saved ReadSaved(const TempDir& dir) {
  Saved s;
  s.VisitBytes = ReadBytes(dir / "Visit");
  s.PatientBytes = ReadBytes(dir / "Patient");
  s.Visit = DecodedVisit(s.VisitBytes);
  return s;
}

void ExpectOnlyRecordingChanged(const LiveRecords& before, const Saved& after, bool calibration) {
  EXPECT_EQ(after.PatientBytes, before.PatientBytes);
  EXPECT_EQ(after.VisitBytes.size(), static_cast<size_t>(records::kVisitRecordSize));
  EXPECT_EQ(UnchangedBytesDiffer(before.VisitBytes, after.VisitBytes, calibration), 0);
  EXPECT_EQ(after.Visit.NewRecording, 1);
}

void ExpectDerivedIsTheFilterOfThePressure(const records::VisitRecord& v,
                                           const records::TransferFilter& w) {
  for (int j = 32; j <= records::kSamplesPerBlock; ++j)
    ASSERT_EQ(v.Waveform2.Samples[j - 1], DerivedAt(v.Waveform1.Samples, w, j)) << "sample " << j;
}

// The marks a reader takes: the entries up to the first 0, the last one the prediction.
std::vector<int> MarksOf(const records::VisitRecord& v) {
  std::vector<int> marks;
  for (int16_t m : v.BeatOnsets) {
    if (m == 0) break;
    marks.push_back(m);
  }
  return marks;
}

// Each beat of a 72-a-minute pulse, about 107 samples apart.
void ExpectPulseRate(const std::vector<int>& marks, size_t atLeast = 8) {
  ASSERT_GE(marks.size(), atLeast);
  for (size_t i = 1; i < marks.size(); ++i) {
    EXPECT_GE(marks[i] - marks[i - 1], 90) << i;
    EXPECT_LE(marks[i] - marks[i - 1], 125) << i;
  }
}

// The j in from..to - 1 where the saved pressure rises most from element j to element
// j + 1 (the first such j); the stretch is cut at the end of the samples.
int SteepestRise(const records::VisitRecord& v, int from, int to) {
  const auto& s = v.Waveform1.Samples;
  int steepest = from;
  for (int j = from; j < to && j + 1 <= records::kSamplesPerBlock; ++j)
    if (s[j] - s[j - 1] > s[steepest] - s[steepest - 1]) steepest = j;
  return steepest;
}

std::vector<int16_t> Window(const std::vector<int16_t>& ticks, int first) {
  return std::vector<int16_t>(ticks.begin() + first - 1,
                              ticks.begin() + first - 1 + records::kSamplesPerBlock);
}

// The saved BeatOnsets are the marks of `samples`, and a 72-a-minute pulse; the marks.
std::vector<int> ExpectMarksOf(const records::VisitRecord& saved,
                               const std::vector<int16_t>& samples) {
  EXPECT_EQ(saved.BeatOnsets, recorder::DetectBeats(samples));
  const std::vector<int> marks = MarksOf(saved);
  ExpectPulseRate(marks);
  return marks;
}

std::vector<int16_t> SavedPressure(const records::VisitRecord& v) {
  return std::vector<int16_t>(v.Waveform1.Samples.begin(), v.Waveform1.Samples.end());
}

// --- The saving runs ---------------------------------------------------------------------

TEST(AcquireRun, DiagnoseSavesTheSimulatedPressureItsFilterAndTheMarks) {
  TempDir dir;
  LiveRecords records(1, false);
  records.WriteTo(dir.Path);
  const LiveRun run = RunLive(dir.Path, "acquire", {"0", "1"}, {{"TONO_KEYS", "@1400 F2"}});
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Err, "");
  const Saved saved = ReadSaved(dir);
  ExpectOnlyRecordingChanged(records, saved, false);

  // F2 came as tick 1400 arrived: ticks 1..1399 were taken, and the saved 8 seconds are
  // ticks 121..1144, from 1278 ticks before the last one to 255 before it.
  const BoardTicks board = Reproduce("", 1399);
  EXPECT_EQ(SavedPressure(saved.Visit), Window(board.Pressure, 121));
  ExpectDerivedIsTheFilterOfThePressure(saved.Visit, records::BuiltInFilters[0]);
  // The first 31 derived samples weigh ticks before the window.
  std::array<int16_t, records::kSamplesPerBlock> early{};
  for (int j = 1; j <= 31; ++j) {
    float a = 0.0f;
    for (int k = -16; k <= 16; ++k) {
      const int tick = 120 + j - 15 + std::min(k, 15);
      a = static_cast<float>(a + static_cast<long double>(board.Pressure[tick - 1]) *
                                     records::BuiltInFilters[0][k + 16]);
    }
    early[j - 1] = static_cast<int16_t>(std::nearbyint(a));
    EXPECT_EQ(saved.Visit.Waveform2.Samples[j - 1], early[j - 1]) << j;
  }

  // The marks are those of the saved pressure; each lies just before a steep rise.
  const std::vector<int> marks = ExpectMarksOf(saved.Visit, Window(board.Pressure, 121));
  for (size_t i = 0; i + 1 < marks.size(); ++i) {
    const int m = marks[i];
    const int steepest = SteepestRise(saved.Visit, m, m + 20);
    EXPECT_GE(steepest - m, 3) << "mark " << m;
    EXPECT_LE(steepest - m, 12) << "mark " << m;
  }
}

TEST(AcquireRun, WithATriggerChannelTheMarksComeFromTheEcg) {
  TempDir dir;
  LiveRecords records(8, true);  // the aortic site: the identity filter
  records.WriteTo(dir.Path);
  const LiveRun run = RunLive(dir.Path, "acquire", {"0", "1"}, {{"TONO_KEYS", "@1400 F2"}});
  ASSERT_EQ(run.ExitCode, 0) << run.Out;
  const Saved saved = ReadSaved(dir);
  ExpectOnlyRecordingChanged(records, saved, false);
  const BoardTicks board = Reproduce("", 1399);
  EXPECT_EQ(SavedPressure(saved.Visit), Window(board.Pressure, 121));
  // The identity set: the derived waveform is the pressure 15 ticks late.
  for (int j = 1; j <= records::kSamplesPerBlock; ++j)
    ASSERT_EQ(saved.Visit.Waveform2.Samples[j - 1], board.Pressure[120 + j - 1 - 15]) << j;

  const std::vector<int> marks = ExpectMarksOf(saved.Visit, Window(board.Trigger, 121));
  // The QRS leads the pulse: the pressure's steepest rise follows each mark by 10 to 45
  // samples (the transit to the wrist, about 170 ms).
  for (size_t i = 0; i + 1 < marks.size(); ++i) {
    const int m = marks[i];
    if (m + 60 > records::kSamplesPerBlock) break;
    const int steepest = SteepestRise(saved.Visit, m + 1, m + 60);
    EXPECT_GE(steepest - m, 10) << "mark " << m;
    EXPECT_LE(steepest - m, 45) << "mark " << m;
  }
}

TEST(AcquireRun, DiagnoseBeforeTheBuffersFilledSavesTheZerosFirst) {
  TempDir dir;
  LiveRecords records(1, false);
  records.WriteTo(dir.Path);
  const LiveRun run = RunLive(dir.Path, "acquire", {"0", "1"}, {{"TONO_KEYS", "@1100 F2"}});
  ASSERT_EQ(run.ExitCode, 0) << run.Out;
  const Saved saved = ReadSaved(dir);
  ExpectOnlyRecordingChanged(records, saved, false);
  // 1099 ticks taken: the 180 slots never written come first, then ticks 1..844.
  const BoardTicks board = Reproduce("", 1099);
  const auto& s = saved.Visit.Waveform1.Samples;
  for (int j = 1; j <= 180; ++j) ASSERT_EQ(s[j - 1], 0) << j;
  for (int j = 181; j <= records::kSamplesPerBlock; ++j)
    ASSERT_EQ(s[j - 1], board.Pressure[j - 181]) << j;
  // The marks lie in the recorded part. The step from the zeros up to the first
  // sample is a steep rise too: its mark stands at most seven samples before it.
  const std::vector<int> marks = MarksOf(saved.Visit);
  ASSERT_GE(marks.size(), 7u);
  EXPECT_GE(marks[0], 181 - 8);
  EXPECT_LE(marks[0], 181);
  ExpectPulseRate(std::vector<int>(marks.begin() + 1, marks.end()), 6);
}

TEST(AcquireRun, ParametersAreRoundedNumbers) {
  // "2.5" is channel 2 (halves to even), "x" gain code 0.
  TempDir dir;
  LiveRecords records(1, false);
  records.WriteTo(dir.Path);
  const LiveRun run = RunLive(dir.Path, "acquire", {"2.5", "x"},
                          {{"TONO_KEYS", "@1400 F2"}, {"TONO_SIM", "ch=2"}});
  ASSERT_EQ(run.ExitCode, 0) << run.Out;
  EXPECT_EQ(run.Out, "");
  const BoardTicks board = Reproduce("ch=2", 1399, 0, 2);
  EXPECT_EQ(SavedPressure(ReadSaved(dir).Visit), Window(board.Pressure, 121));
}

TEST(AcquireRun, BoardErrorsAreReportedAndTheRunGoesOn) {
  // Gain code 7 is no gain of the DT2801-A: every conversion reports it.
  TempDir dir;
  LiveRecords records(1, false);
  records.WriteTo(dir.Path);
  const LiveRun run = RunLive(dir.Path, "acquire", {"0", "7"}, {{"TONO_KEYS", "@10 F2"}});
  ASSERT_EQ(run.ExitCode, 0) << run.Out;
  std::string expected;
  for (int i = 0; i < 2 * 9; ++i) expected += "Error in A/D Gain\n";
  EXPECT_EQ(run.Out, expected);
  EXPECT_EQ(ReadSaved(dir).Visit.NewRecording, 1);
}

// --- Calibration ------------------------------------------------------------------------

TEST(AcquireRun, CalibrationSavesTheTonometersZeroAndGain) {
  // Without cal: steps the simulated calibrator follows the prompts: 0 mmHg while the
  // first asks, 100 while the second does.
  const std::string set = "@200 AltS cal:0 Esc @400 cal:100 Esc @600 cal:off @1800 F2";
  const std::string followed = "@200 AltS Esc @400 Esc @1800 F2";
  struct Case {
    const char* Sim;
    float Tolerance;
    const std::string& Script;
  };
  for (Case c : {Case{"noise=0", 0.0f, set}, Case{"", 0.5f, set}, Case{"noise=0", 0.0f, followed},
                 Case{"", 0.5f, followed}}) {
    TempDir dir;
    LiveRecords records(1, false);
    records.Visit.CalibrationZero = 333.0f;
    records.Visit.CalibrationGain = 17.0f;
    records.Encode();
    records.WriteTo(dir.Path);
    const LiveRun run = RunLive(dir.Path, "acquire", {"0", "1"},
                            {{"TONO_KEYS", c.Script}, {"TONO_SIM", c.Sim}});
    ASSERT_EQ(run.ExitCode, 0) << run.Out;
    const Saved saved = ReadSaved(dir);
    ExpectOnlyRecordingChanged(records, saved, true);
    EXPECT_NEAR(saved.Visit.CalibrationZero, 400.0f, c.Tolerance) << c.Sim << " " << c.Script;
    EXPECT_NEAR(saved.Visit.CalibrationGain, 20.0f, c.Tolerance / 50) << c.Sim << " " << c.Script;
    // The saved window was taken after the calibration, with the calibrator off.
    for (int16_t s : saved.Visit.Waveform1.Samples) {
      EXPECT_GT(s, 400 + 20 * 70);
      EXPECT_LT(s, 400 + 20 * 130);
    }
  }
}

TEST(AcquireRun, EqualReadingsShowTheFailureAndKeepTheCalibration) {
  // A tonometer that gives no signal: both readings are its zero. The failure pop-up
  // takes the Esc of tick 600; without the pop-up that Esc would end the run unsaved.
  TempDir dir;
  LiveRecords records(1, false);
  records.Visit.CalibrationZero = 333.0f;
  records.Visit.CalibrationGain = 17.0f;
  records.Encode();
  records.WriteTo(dir.Path);
  const LiveRun run = RunLive(dir.Path, "acquire", {"0", "1"},
                          {{"TONO_KEYS", "@200 AltS cal:0 Esc @400 cal:100 Esc @600 Esc cal:off @900 F2"},
                           {"TONO_SIM", "gain=0,noise=0"}});
  ASSERT_EQ(run.ExitCode, 0) << run.Out;
  const Saved saved = ReadSaved(dir);
  ExpectOnlyRecordingChanged(records, saved, false);
  EXPECT_EQ(saved.Visit.CalibrationZero, 333.0f);
  EXPECT_EQ(saved.Visit.CalibrationGain, 17.0f);
}

TEST(AcquireRun, EscAfterACalibrationWritesNothing) {
  TempDir dir;
  LiveRecords records(1, false);
  records.WriteTo(dir.Path);
  const LiveRun run = RunLive(dir.Path, "acquire", {"0", "1"},
                          {{"TONO_KEYS", "@200 AltS cal:0 Esc @400 cal:100 Esc @600 cal:off @700 Esc"}});
  EXPECT_EQ(run.ExitCode, 0) << run.Out;
  EXPECT_EQ(ReadBytes(dir / "Patient"), records.PatientBytes);
  EXPECT_EQ(ReadBytes(dir / "Visit"), records.VisitBytes);
}

// --- The ends that change nothing -------------------------------------------------------

struct EndCase {
  const char* Name;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  int ExitCode;
  std::string Output;  // exactly, or the beginning when it ends in "..."
};

class AcquireEndsTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(AcquireEndsTest, BothRecordFilesStayAsTheyWere) {
  const EndCase& c = GetParam();
  TempDir dir;
  LiveRecords records(1, false);
  records.WriteTo(dir.Path);
  const LiveRun run = RunLive(dir.Path, "acquire", c.Args, c.Env);
  EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Out;
  if (c.Output.size() >= 3 && c.Output.ends_with("...")) {
    EXPECT_EQ(run.Out.rfind(c.Output.substr(0, c.Output.size() - 3), 0), 0u) << run.Out;
  } else {
    EXPECT_EQ(run.Out, c.Output);
  }
  EXPECT_EQ(ReadBytes(dir / "Patient"), records.PatientBytes);
  EXPECT_EQ(ReadBytes(dir / "Visit"), records.VisitBytes);
  // Nothing else was left behind in the folder.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.Path)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AcquireEndsTest,
    ::testing::Values(
        EndCase{"Esc", {"0", "1"}, {{"TONO_KEYS", "@300 Esc"}}, 0, ""},
        EndCase{"NoParameter", {}, {{"TONO_BOARD", "absent"}}, 0, kUsage},
        EndCase{"OneParameter", {"0"}, {}, 0, kUsage},
        EndCase{"ThreeParameters", {"0", "1", "2"}, {}, 0, kUsage},
        EndCase{"BoardAbsent", {"0", "1"}, {{"TONO_BOARD", "absent"}, {"TONO_KEYS", "@10 F2"}}, 1,
                "Fatal Error:DT Acquisition Board not Found 255\n"},
        EndCase{"SimulatedBoardAbsent", {"0", "1"},
                {{"TONO_SIM", "fault=absent"}, {"TONO_KEYS", "@10 F2"}}, 1,
                "Fatal Error:DT Acquisition Board not Found 255\n"},
        EndCase{"BoardHangsAfterReset", {"0", "1"},
                {{"TONO_SIM", "fault=hang"}, {"TONO_KEYS", "@10 F2"}}, 1,
                "Fatal Error:DT not Responding 0\n"},
        EndCase{"BoardStopsAnsweringDuringTheRun", {"0", "1"},
                {{"TONO_SIM", "fault=hang-after=500"}, {"TONO_KEYS", "@1000 F2"}}, 1,
                "Fatal Error:DT not Responding 0\n"},
        EndCase{"NoGraphicsAdapter", {"0", "1"}, {{"TONO_ADAPTER", "none"}, {"TONO_KEYS", "@10 F2"}}, 1,
                "GRAPHICS ERROR: Graphics hardware not detected\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(AcquireRun, MissingOrShortRecordFileStopsBeforeAnythingElse) {
  struct Case {
    const char* Name;
    const char* Remove;   // a file to take away
    int Truncate;         // or the Visit file cut to this many bytes
    int ExitCode;
  };
  for (Case c : {Case{"no Visit", "Visit", 0, 2}, Case{"no Patient", "Patient", 0, 2},
                 Case{"short Visit", nullptr, records::kVisitRecordSize - 1, 100}}) {
    TempDir dir;
    LiveRecords records(1, false);
    records.WriteTo(dir.Path);
    if (c.Remove) fs::remove(dir / c.Remove);
    if (c.Truncate) fs::resize_file(dir / "Visit", c.Truncate);
    const auto patient = ReadBytes(dir / "Patient");
    const auto visit = ReadBytes(dir / "Visit");
    // The board is absent: reaching it would show as its fatal message instead.
    const LiveRun run = RunLive(dir.Path, "acquire", {"0", "1"},
                            {{"TONO_BOARD", "absent"}, {"TONO_KEYS", "@10 F2"}});
    EXPECT_EQ(run.ExitCode, c.ExitCode) << c.Name << ": " << run.Out;
    EXPECT_EQ(run.Out.rfind("Runtime error " + std::to_string(c.ExitCode), 0), 0u) << run.Out;
    EXPECT_EQ(run.Out.find("Fatal"), std::string::npos);
    EXPECT_EQ(ReadBytes(dir / "Patient"), patient) << c.Name;
    EXPECT_EQ(ReadBytes(dir / "Visit"), visit) << c.Name;
  }
}

TEST(AcquireRun, SiteWithoutAFilterStopsBeforeTheScreenAndTheBoard) {
  for (int site : {0, 9, 255}) {
    TempDir dir;
    LiveRecords records(site, false);
    records.WriteTo(dir.Path);
    // The graphics adapter and the board are both missing: reaching either would show.
    const LiveRun run = RunLive(dir.Path, "acquire", {"0", "1"},
                            {{"TONO_ADAPTER", "none"}, {"TONO_BOARD", "absent"}, {"TONO_KEYS", "@10 F2"}});
    EXPECT_EQ(run.ExitCode, 1) << site;
    EXPECT_EQ(run.Out, "The Visit record has no measuring site with a transfer filter: Waveform1 "
                          "site index " + std::to_string(site) + " (sites 1 to 8 have one)\n");
    EXPECT_EQ(ReadBytes(dir / "Patient"), records.PatientBytes);
    EXPECT_EQ(ReadBytes(dir / "Visit"), records.VisitBytes);
  }
}

TEST(AcquireRun, RecordThatCannotBeWrittenStopsTheSaveWithItsIoError) {
  TempDir dir;
  LiveRecords records(1, false);
  records.WriteTo(dir.Path);
  fs::permissions(dir / "Visit", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const LiveRun run = RunLive(dir.Path, "acquire", {"0", "1"}, {{"TONO_KEYS", "@300 F2"}});
  EXPECT_EQ(run.ExitCode, 5) << run.Out;
  EXPECT_EQ(run.Out.rfind("Runtime error 5", 0), 0u) << run.Out;
  // Patient is written first, with the bytes it was read with.
  EXPECT_EQ(ReadBytes(dir / "Patient"), records.PatientBytes);
  EXPECT_EQ(ReadBytes(dir / "Visit"), records.VisitBytes);
}

TEST(AcquireRun, SignalEndsTheRunWithoutSaving) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    LiveRecords records(1, false);
    records.WriteTo(dir.Path);
    ProgramOptions options;
    options.Env = {{"TONO_BOARD", "sim"}, {"TONO_KEYS", "@100000000"}};
    // A helper process sends the signal once the run is well under way; it leaves alone
    // whatever has taken the pid's place should the run already have ended.
    options.InChild = [sig] {
      const pid_t target = ::getpid();
      if (::fork() == 0) {
        ::usleep(300000);
        if (::getppid() == target) ::kill(target, sig);
        std::_Exit(0);
      }
    };
    const ProgramRun run = RunProgram(dir.Path, "acquire", {"0", "1"}, options);
    EXPECT_EQ(run.ExitCode, 128 + sig) << "signal " << sig << ": " << run.Out << run.Err;
    EXPECT_EQ(ReadBytes(dir / "Patient"), records.PatientBytes) << sig;
    EXPECT_EQ(ReadBytes(dir / "Visit"), records.VisitBytes) << sig;
  }
}

TEST(AcquireRun, SettingsThatCannotBeUsedAreRefused) {
  struct Case {
    std::map<std::string, std::string> Env;
    const char* Err;
  };
  const Case cases[] = {
      {{{"TONO_BOARD", "serial"}}, "TONO_BOARD must be ports, sim or absent, not \"serial\"\n"},
      {{{"TONO_SIM", "model=DT9999"}},
       "TONO_SIM must be the simulated board's settings (key=value,...), not \"model=DT9999\": "
       "model=DT9999 is no board model\n"},
      // The speaker reads its setting as the machine comes up, before the screen.
      {{{"TONO_SOUND", "of"}}, "TONO_SOUND must be on or off, not \"of\"\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    LiveRecords records(1, false);
    records.WriteTo(dir.Path);
    const LiveRun run = RunLive(dir.Path, "acquire", {"0", "1"}, c.Env);
    EXPECT_EQ(run.ExitCode, 1) << c.Err;
    EXPECT_EQ(run.Err, c.Err);
    EXPECT_EQ(ReadBytes(dir / "Visit"), records.VisitBytes);
  }
}

}  // namespace
