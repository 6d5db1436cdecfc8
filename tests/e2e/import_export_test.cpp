// frontend import and export run as a user runs them, on records made by the tests' own
// WFDB writer and, when the shared data is at hand, on the real intensive care record.
#include <edflib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "formats/csv.h"
#include "formats/edf.h"
#include "formats/recording.h"
#include "formats/wfdb.h"
#include "records/records.h"
#include "tests/common/program.h"
#include "tests/common/qrs_reference.h"
#include "tests/common/tempdir.h"
#include "tests/formats/wfdb_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A pulse at `bpm` in mmHg, smooth across the beats, and an ECG spike at each beat, at
// time t seconds.
double Pulse(double t, double bpm) {
  const double period = 60.0 / bpm;
  const double u = std::fmod(t, period) / period;
  const double systole = u < 0.35 ? std::sin(kPi * u / 0.35) : 0.0;
  return 80.0 + 40.0 * systole * systole + 4.0 * (1 + std::cos(2 * kPi * u));
}

double Ecg(double t, double bpm) {
  const double period = 60.0 / bpm;
  const double d = std::fmod(t + 0.05, period) - 0.05;  // the R wave 50 ms before the pulse
  return 1.2 * std::exp(-d * d / (2 * 0.008 * 0.008)) - 0.1;
}

// ABP at 125 Hz and an ECG lead at 500 Hz (4 samples a frame), in format 212 like the
// monitors' records; `abpGapFrom` frames on are invalid when given.
void WriteMonitorRecord(const fs::path& dir, const std::string& name, double seconds, double bpm,
                        long abpGapFrom = -1, long abpGapTo = -1, bool withEcg = true,
                        double fs = 125) {
  wfdbtest::TestSignal ecg, abp;
  ecg.File = abp.File = name + ".dat";
  ecg.Format = abp.Format = 212;
  ecg.Spf = 4;
  ecg.Gain = "400/mV";
  ecg.Name = "II";
  abp.Gain = "10(-800)/mmHg";
  abp.Name = "ABP";
  const long frames = std::lround(seconds * fs);
  for (long f = 0; f < frames; ++f) {
    for (int j = 0; j < 4; ++j)
      ecg.Digital.push_back(
          static_cast<int32_t>(std::lround(400 * Ecg((4 * f + j) / (4 * fs), bpm))));
    const bool gap = f >= abpGapFrom && f < abpGapTo;
    abp.Digital.push_back(gap ? -2048
                              : static_cast<int32_t>(std::lround(10 * Pulse(f / fs, bpm) - 800)));
  }
  std::vector<wfdbtest::TestSignal> signals;
  if (withEcg) signals.push_back(ecg);
  signals.push_back(abp);
  wfdbtest::WriteRecord(dir, name, fs, frames, signals);
}

ProgramRun Frontend(const fs::path& dir, const std::vector<std::string>& args) {
  return RunProgram(dir, "frontend", args);
}

class ImportTest : public ::testing::Test {
 protected:
  TempDir dir;

  fs::path Folder(const std::string& name) {
    const fs::path p = dir / name;
    fs::create_directories(p);
    const ProgramRun r = Frontend(p, {"new", "--stamp", "2026-12-24 10:00"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    return p;
  }

  static records::VisitRecord ReadVisit(const fs::path& folder) {
    const std::vector<uint8_t> b = ReadBytes(folder / "Visit");
    records::VisitRecord v;
    EXPECT_EQ(b.size(), static_cast<size_t>(records::kVisitRecordSize));
    if (b.size() == static_cast<size_t>(records::kVisitRecordSize))
      records::DecodeVisit(b.data(), v);
    return v;
  }
};

// Imported straight, or written as text files and replayed: the same records, byte for
// byte; with and without a trigger.
TEST_F(ImportTest, StraightImportAndReplayOfItsTextFilesSaveTheSameRecords) {
  for (bool withEcg : {true, false}) {
    SCOPED_TRACE(withEcg ? "with a trigger" : "without a trigger");
    WriteMonitorRecord(dir.Path, "mon", 30, 72, -1, -1, withEcg);
    const fs::path a = Folder(withEcg ? "a1" : "a2"), b = Folder(withEcg ? "b1" : "b2");
    const std::string record = (dir / "mon").string();
    ProgramRun r =
        Frontend(a, {"import", record, "--zero", "400", "--gain", "20", "--start", "7.5"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    r = Frontend(b, {"import", record, "--zero", "400", "--gain", "20", "--start", "7.5",
                     "--to-text", "txt"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    ASSERT_TRUE(fs::exists(b / "txt" / "pressure.txt"));
    EXPECT_EQ(fs::exists(b / "txt" / "trigger.txt"), withEcg);
    ProgramOptions options;
    options.Input = withEcg ? "txt/pressure.txt\ntxt/trigger.txt\n" : "txt/pressure.txt\n";
    r = RunProgram(b, "replay", {}, options);
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(ReadBytes(a / "Visit"), ReadBytes(b / "Visit"));
    EXPECT_EQ(ReadBytes(a / "Patient"), ReadBytes(b / "Patient"));

    const records::VisitRecord v = ReadVisit(a);
    EXPECT_EQ(v.TriggerChannel != 0, withEcg);
    EXPECT_EQ(v.NewRecording, 1);
    EXPECT_EQ(v.CalibrationZero, 400.0f);
    EXPECT_EQ(v.CalibrationGain, 20.0f);
    // The saved window begins at the start: sample 1 is the pressure at 7.5 s.
    EXPECT_NEAR((v.Waveform1.Samples[0] - 400) / 20.0, Pulse(7.5, 72), 0.3);
    EXPECT_NEAR((v.Waveform1.Samples[500] - 400) / 20.0, Pulse(7.5 + 500 / 128.0, 72), 0.3);
    // Beats at 72 a minute: marks 106.7 samples apart.
    std::vector<int> marks;
    for (int16_t m : v.BeatOnsets)
      if (m != 0) marks.push_back(m);
    ASSERT_GE(marks.size(), 8u);
    for (size_t k = 1; k + 1 < marks.size(); ++k)
      EXPECT_NEAR(marks[k] - marks[k - 1], 128 * 60 / 72.0, 2.0);
  }
}

// The import marks what it put in as an arterial line's, and frontend analyse grades it
// by the arterial line's rules: imported straight, or written as text files and replayed
// whole. A recording saved since from other counts is a tonometer's again.
TEST_F(ImportTest, AnImportedRecordingIsGradedAsAnArterialLineUntilAnotherIsSaved) {
  WriteMonitorRecord(dir.Path, "mon", 30, 72);
  const std::string record = (dir / "mon").string();
  const std::string line = "Quality of the recording, graded as an arterial line (imported)\n";
  const std::string tonometer = "Quality of the recording, graded as a tonometer recording\n";
  const fs::path a = Folder("straight"), b = Folder("replayed");
  ProgramRun r = Frontend(a, {"import", record, "--zero", "400", "--gain", "20", "--start", "7.5"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  r = Frontend(a, {"analyse", "--dry-run"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find(line), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("arterial line\n\nDry run"), std::string::npos) << r.Out;

  r = Frontend(
      b, {"import", record, "--zero", "400", "--gain", "20", "--start", "7.5", "--to-text", "txt"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  ProgramOptions options;
  options.Input = "txt/pressure.txt\ntxt/trigger.txt\n";
  r = RunProgram(b, "replay", {}, options);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  r = Frontend(b, {"analyse", "--dry-run"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find(line), std::string::npos) << r.Out;

  // Counts of our own replayed into the folder that holds the import's mark.
  std::string counts;
  for (int i = 0; i < 1400; ++i)
    counts += std::to_string(std::lround(400 + 20 * Pulse(i / 128.0 + 0.3, 66))) + "\n";
  WriteBytes(a / "own.txt", std::vector<uint8_t>(counts.begin(), counts.end()));
  r = Frontend(a, {"set", "TriggerChannel=false"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  options.Input = "own.txt\n";
  r = RunProgram(a, "replay", {}, options);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  r = Frontend(a, {"analyse", "--dry-run"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find(tonometer), std::string::npos) << r.Out;
}

struct Refusal {
  const char* What;
  std::vector<std::string> Args;  // after "import RECORD"
  const char* Said;
};

void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.What;
}

class Refusals : public ImportTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, NameTheCauseAndWriteNothing) {
  const Refusal& c = GetParam();
  const std::string what = c.What;
  std::string record = (dir / "rec").string();
  if (what == "no pressure") {
    wfdbtest::TestSignal e;
    e.File = "rec.dat";
    e.Name = "II";
    e.Digital.assign(5000, 3);
    wfdbtest::WriteRecord(dir.Path, "rec", 250, 5000, {e});
  } else if (what == "gap") {
    WriteMonitorRecord(dir.Path, "rec", 30, 72, 125 * 12, 125 * 12 + 3);
  } else if (what == "slow") {
    WriteMonitorRecord(dir.Path, "rec", 60, 72, -1, -1, true, 25);
  } else if (what == "short record") {
    WriteMonitorRecord(dir.Path, "rec", 8, 72);
  } else if (what == "no format") {
    record = (dir / "notes.txt").string();
    WriteBytes(record, {'j', 'u', 's', 't', ' ', 'w', 'o', 'r', 'd', 's', '\n'});
  } else if (what == "short data") {
    WriteMonitorRecord(dir.Path, "rec", 30, 72);
    fs::resize_file(dir / "rec.dat", fs::file_size(dir / "rec.dat") / 2);
  } else if (what == "checksum") {
    WriteMonitorRecord(dir.Path, "rec", 30, 72);
    // One sample of the file changed behind the header's back.
    std::vector<uint8_t> b = ReadBytes(dir / "rec.dat");
    b[4000] ^= 0x01;
    WriteBytes(dir / "rec.dat", b);
  } else {
    WriteMonitorRecord(dir.Path, "rec", 30, 72);
  }
  const fs::path folder = Folder("f");
  const std::vector<uint8_t> visit = ReadBytes(folder / "Visit"),
                             patient = ReadBytes(folder / "Patient");
  std::vector<std::string> args = {"import", record};
  args.insert(args.end(), c.Args.begin(), c.Args.end());
  args.insert(args.end(), {"--to-text", "txt"});
  for (bool toText : {false, true}) {
    std::vector<std::string> a = args;
    if (!toText) a.resize(a.size() - 2);
    const ProgramRun r = Frontend(folder, a);
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    EXPECT_NE(r.Err.find(c.Said), std::string::npos) << r.Err;
    EXPECT_EQ(ReadBytes(folder / "Visit"), visit);
    EXPECT_EQ(ReadBytes(folder / "Patient"), patient);
    EXPECT_FALSE(fs::exists(folder / "txt" / "pressure.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        Refusal{"no pressure", {"--zero", "0", "--gain", "1"}, "no arterial pressure"},
        Refusal{"gap",
                {"--zero", "400", "--gain", "20", "--start", "10"},
                "pressure is missing at 11.6"},
        Refusal{"slow", {"--zero", "400", "--gain", "20"}, "below the 50 Hz"},
        Refusal{"no format", {"--zero", "400", "--gain", "20"}, "no CSV recording"},
        Refusal{"short data", {"--zero", "400", "--gain", "20"}, "holds"},
        Refusal{"checksum", {"--zero", "400", "--gain", "20"}, "checksum"},
        Refusal{"no calibration", {}, "no usable calibration"},
        Refusal{
            "beyond the end", {"--zero", "400", "--gain", "20", "--start", "25"}, "ends before"},
        Refusal{"short record", {"--zero", "400", "--gain", "20"}, "holds 8.000 s"},
        Refusal{"no such signal",
                {"--zero", "400", "--gain", "20", "--pressure", "CVP"},
                "no signal named \"CVP\""}));

// The same pulse and ECG as EDF+ and as CSV (with a time column, and without one and
// --rate): each imports with its trigger, the pressure where it was.
TEST_F(ImportTest, EdfAndCsvRecordingsImport) {
  formats::Signal abp, ecg;
  abp.Name = "ABP";
  abp.Units = "mmHg";
  ecg.Name = "II";
  ecg.Units = "mV";
  abp.Rate = ecg.Rate = 250;
  for (int k = 0; k < 30 * 250; ++k) {
    abp.Samples.push_back(Pulse(k / 250.0, 66));
    ecg.Samples.push_back(Ecg(k / 250.0, 66));
  }
  ASSERT_TRUE(
      formats::WriteEdf((dir / "r.edf").string(), {abp, ecg}, {}, std::nullopt, "", "").Ok());
  ASSERT_TRUE(formats::WriteCsv((dir / "r.csv").string(), {abp, ecg}, {}, {}).Ok());
  {
    // Without the time column: the rate comes from --rate.
    std::ofstream out(dir / "n.csv");
    out << "ABP [mmHg];II [mV]\n";
    for (size_t k = 0; k < abp.Samples.size(); ++k)
      out << abp.Samples[k] << ";" << ecg.Samples[k] << "\n";
  }
  const std::vector<std::vector<std::string>> cases = {
      {"r.edf"}, {"r.csv"}, {"n.csv", "--rate", "250"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    const fs::path f = Folder("f" + c[0]);
    std::vector<std::string> args = {
        "import", (dir / c[0]).string(), "--zero", "400", "--gain", "20", "--start", "12"};
    args.insert(args.end(), c.begin() + 1, c.end());
    const ProgramRun r = Frontend(f, args);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Out.find("pressure 1 ABP, trigger 2 II"), std::string::npos) << r.Out;
    const records::VisitRecord v = ReadVisit(f);
    EXPECT_NE(v.TriggerChannel, 0);
    for (int k : {100, 400, 900})
      EXPECT_NEAR((v.Waveform1.Samples[k] - 400) / 20.0, Pulse(12 + k / 128.0, 66), 0.3) << k;
  }
}

TEST_F(ImportTest, ListShowsEverySignalAndSaysAMismatch) {
  WriteMonitorRecord(dir.Path, "rec", 30, 72);
  ProgramRun r = Frontend(dir.Path, {"import", (dir / "rec").string(), "--list"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find("II"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("212x4"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("15000"), std::string::npos) << r.Out;  // the ECG's samples
  EXPECT_NE(r.Out.find("Import: pressure 2 ABP, trigger 1 II"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("MISMATCH"), std::string::npos) << r.Out;
  std::vector<uint8_t> b = ReadBytes(dir / "rec.dat");
  b[4000] ^= 0x10;
  WriteBytes(dir / "rec.dat", b);
  r = Frontend(dir.Path, {"import", (dir / "rec").string(), "--list"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find("MISMATCH"), std::string::npos) << r.Out;
  EXPECT_FALSE(fs::exists(dir / "Visit"));  // listing needs no records and makes none
}

// Export, then read back through the same readers import uses: the samples within the
// formats' resolution, the beat marks as annotations or rows.
TEST_F(ImportTest, ExportReadsBackWithTheSameSamplesAndMarks) {
  WriteMonitorRecord(dir.Path, "rec", 30, 72);
  const fs::path f = Folder("f");
  ProgramRun r = Frontend(f, {"import", (dir / "rec").string(), "--zero", "400", "--gain", "20"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const records::VisitRecord v = ReadVisit(f);
  std::vector<double> marks;
  for (int16_t m : v.BeatOnsets)
    if (m != 0) marks.push_back((m - 1) / 128.0);
  ASSERT_FALSE(marks.empty());
  for (const char* name : {"out.edf", "out.csv"}) {
    SCOPED_TRACE(name);
    r = Frontend(f, {"export", name});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const support::Result<formats::Recording> read = formats::ReadRecording((f / name).string());
    ASSERT_TRUE(read) << read.Why();
    const formats::Recording& back = read.Value();
    ASSERT_EQ(back.Signals.size(), 2u);
    EXPECT_EQ(back.Signals[0].Name, "RADIAL");
    EXPECT_EQ(back.Signals[0].Units, "mmHg");
    EXPECT_DOUBLE_EQ(back.Signals[0].Rate, 128);
    ASSERT_EQ(back.Signals[0].Samples.size(), 1024u);
    double lo = 1e9, hi = -1e9;
    for (int16_t s : v.Waveform1.Samples) {
      lo = std::min(lo, (s - 400) / 20.0);
      hi = std::max(hi, (s - 400) / 20.0);
    }
    // CSV keeps every digit; EDF half a step of 16 bits over the samples' range, a
    // hundredth wider on either side and then out to whole mmHg.
    const double resolution =
        std::string(name).ends_with(".csv") ? 1e-9 : ((hi - lo) * 1.02 + 2) / 65535 / 2;
    for (int k = 0; k < 1024; ++k) {
      EXPECT_NEAR(back.Signals[0].Samples[k], (v.Waveform1.Samples[k] - 400) / 20.0, resolution)
          << k;
      EXPECT_NEAR(back.Signals[1].Samples[k], (v.Waveform2.Samples[k] - 400) / 20.0, 1.0) << k;
    }
    if (std::string(name).ends_with(".edf")) {
      std::vector<double> beats;
      for (const formats::Mark& m : back.Marks)
        if (m.Text == "beat") beats.push_back(m.Seconds);
      ASSERT_EQ(beats.size(), marks.size());
      for (size_t k = 0; k < beats.size(); ++k) EXPECT_NEAR(beats[k], marks[k], 1e-4);
    } else {
      const std::string text = ReadWholeFile(f / name);
      const size_t table = text.find("\n\nbeat,mark (s),foot (s)");
      ASSERT_NE(table, std::string::npos);
      EXPECT_NE(text.find("\n1," + std::to_string(marks[0]).substr(0, 4), table),
                std::string::npos);
    }
  }
  r = Frontend(f, {"export", "out.txt"});
  EXPECT_EQ(r.ExitCode, 64);
}

// An analysed Visit exports each averaged beat's landmarks where they lie in that beat: a
// landmark of index i of the stored pulse lies i - OnsetIndex samples after the beat's foot
// point, whether the pulse starts at the QRS (trigger) or at the foot; and every averaged
// beat finds its own mark, with a trigger or on pressure alone.
TEST_F(ImportTest, ExportedLandmarksLieWhereTheAveragedPulseHasThem) {
  for (bool withEcg : {true, false}) {
    SCOPED_TRACE(withEcg ? "with a trigger" : "without a trigger");
    WriteMonitorRecord(dir.Path, "lm", 30, 72, -1, -1, withEcg);
    const fs::path f = Folder(withEcg ? "l1" : "l2");
    ProgramRun r = Frontend(f, {"import", (dir / "lm").string(), "--zero", "400", "--gain", "20"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    r = Frontend(f, {"analyse"});
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    r = Frontend(f, {"export", "beats.csv"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const records::VisitRecord v = ReadVisit(f);
    ASSERT_EQ(v.TriggerChannel != 0, withEcg);
    if (withEcg) {
      EXPECT_GT(v.Waveform1.OnsetIndex, 1);  // the pulse starts before the foot
    }
    const std::string text = ReadWholeFile(f / "beats.csv");
    const size_t table = text.find("\n\nbeat,mark (s),foot (s),first peak (s),second peak (s),notch (s)\n");
    ASSERT_NE(table, std::string::npos);
    std::istringstream rows(text.substr(table + 2));
    std::string line;
    std::getline(rows, line);  // the header
    int withFoot = 0;
    while (std::getline(rows, line) && !line.empty()) {
      std::vector<std::string> cells;
      std::stringstream cut(line);
      for (std::string c; std::getline(cut, c, ',');) cells.push_back(c);
      cells.resize(6);
      if (cells[2].empty()) continue;
      ++withFoot;
      const double foot = std::stod(cells[2]) * 128;
      ASSERT_FALSE(cells[3].empty()) << line;
      ASSERT_FALSE(cells[5].empty()) << line;
      // The stored pulse's foot point (its lowest point) lies at or a little before the
      // beat's tangent foot, so each landmark lies as far after the foot as its index
      // after OnsetIndex, less that little; both landmarks by the same amount.
      const double peak = std::stod(cells[3]) * 128 - foot, notch = std::stod(cells[5]) * 128 - foot;
      const double early = (v.Waveform1.FirstPeakIndex - v.Waveform1.OnsetIndex) - peak;
      EXPECT_GE(early, -0.5) << line;
      EXPECT_LE(early, 8.0) << line;
      EXPECT_NEAR((v.Waveform1.LowerMarkIndex - v.Waveform1.OnsetIndex) - notch, early, 1e-3)
          << line;
    }
    EXPECT_GE(withFoot, 3);
  }
}

TEST_F(ImportTest, ExportOfAVisitWithoutRecordingIsRefused) {
  const fs::path f = Folder("f");
  const ProgramRun r = Frontend(f, {"export", "x.edf"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("no recording"), std::string::npos) << r.Err;
  EXPECT_FALSE(fs::exists(f / "x.edf"));
}

// The real record over its whole length: every 20 s imported, analysed and reported;
// the heart rate within 2 a minute of the QRS annotations of the same 8 seconds. Each of
// the three detectors misses beats here and there (and one begins late).
TEST_F(ImportTest, RealRecordAnalysesOverItsWholeLength) {
  const char* root = std::getenv("TONO_SHARED_DATA");
  const fs::path data = fs::path(root ? root : TONO_SHARED_DATA_DIR) / "wfdb";
  if (!fs::exists(data / "03700181.hea")) GTEST_SKIP() << "no shared record at " << data;
  auto loaded = testing_qrs::LoadQrsReference(
      {(data / "03700181.sqrs").string(), (data / "03700181.gqrsh").string(),
       (data / "03700181.gqrsl").string()},
      125);
  ASSERT_TRUE(loaded.Ok()) << loaded.Why();
  const testing_qrs::QrsReference& qrs = loaded.Value();
  EXPECT_EQ(qrs.Detectors[0].Resolution, 250);
  EXPECT_EQ(qrs.Detectors[1].Resolution, 500);
  EXPECT_EQ(qrs.Detectors[2].Resolution, 125);
  const fs::path f = Folder("f");
  for (int start = 1; start <= 581; start += 20) {
    SCOPED_TRACE("start " + std::to_string(start));
    ProgramRun r = Frontend(f, {"import", (data / "03700181").string(), "--zero", "400", "--gain",
                                "20", "--start", std::to_string(start)});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    r = Frontend(f, {"analyse"});
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    r = RunProgram(f, "report", {"report.ps"});
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    const records::VisitRecord v = ReadVisit(f);
    const double reference = testing_qrs::ReferenceHeartRate(qrs, start, 8);
    ASSERT_FALSE(std::isnan(reference)) << "fewer than three annotated intervals";
    EXPECT_NEAR(v.HeartRate, reference, 2.0);
    std::printf("start %3d s: heart rate %.1f (annotations %.1f), pressure %.0f/%.0f mmHg\n", start,
                v.HeartRate, reference, v.Waveform1.SystolicPressure,
                v.Waveform1.DiastolicPressure);
    EXPECT_GT(v.Waveform1.SystolicPressure, v.Waveform1.DiastolicPressure);
    EXPECT_GT(v.Waveform1.DiastolicPressure, 15.0f);
    EXPECT_LT(v.Waveform1.SystolicPressure, 80.0f);
  }
}

// What export writes, import reads back: into a fresh pair (frontend new), an exported
// EDF+ or CSV file gives the Visit the saved samples of both pressures and the beat
// marks, and with them the calibration, the trigger channel and the recording's kind, so
// that analyse gives what it gave. From a Visit without calibration too (in counts), and
// from a tonometer's recording as from an arterial line's.
TEST_F(ImportTest, ExportImportsBackIntoAFreshPair) {
  struct Case {
    const char* Name;
    bool Trigger;
    bool Calibrated;
    bool Tonometer;
  };
  for (const Case& c : {Case{"line", true, true, false}, Case{"pulse", false, true, false},
                        Case{"counts", true, false, false}, Case{"tonometer", true, true, true}}) {
    SCOPED_TRACE(c.Name);
    WriteMonitorRecord(dir.Path, c.Name, 30, 72, -1, -1, c.Trigger);
    const fs::path a = Folder(std::string(c.Name) + "-a");
    ProgramRun r =
        Frontend(a, {"import", (dir / c.Name).string(), "--zero", "400", "--gain", "20"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // A sample changed since is a tonometer's recording (the import's mark no longer
    // speaks for it); a Visit without calibration exports counts.
    if (c.Tonometer) {
      ASSERT_EQ(Frontend(a, {"set", "Waveform1.Samples[600]=1234"}).ExitCode, 0);
    }
    if (!c.Calibrated) {
      ASSERT_EQ(Frontend(a, {"set", "CalibrationGain=0"}).ExitCode, 0);
    }
    r = Frontend(a, {"analyse", "--json"});
    ASSERT_EQ(r.ExitCode, c.Calibrated ? 0 : 1) << r.Out << r.Err;
    const std::string analysed = r.Out;
    for (const char* file : {"out.edf", "out.csv"}) {
      SCOPED_TRACE(file);
      r = Frontend(a, {"export", file});
      ASSERT_EQ(r.ExitCode, 0) << r.Err;
      const fs::path b = Folder(std::string(c.Name) + "-" + file);
      r = Frontend(b, {"import", (a / file).string()});
      ASSERT_EQ(r.ExitCode, 0) << r.Err;
      EXPECT_NE(r.Out.find("Imported the exported recording"), std::string::npos) << r.Out;
      const records::VisitRecord va = ReadVisit(a), vb = ReadVisit(b);
      EXPECT_EQ(va.Waveform1.Samples, vb.Waveform1.Samples);
      EXPECT_EQ(va.Waveform2.Samples, vb.Waveform2.Samples);
      EXPECT_EQ(va.BeatOnsets, vb.BeatOnsets);
      EXPECT_EQ(vb.NewRecording, 1);
      EXPECT_EQ(va.TriggerChannel != 0, vb.TriggerChannel != 0);
      EXPECT_EQ(va.Waveform1.SiteIndex, vb.Waveform1.SiteIndex);
      EXPECT_EQ(va.Waveform2.SiteIndex, vb.Waveform2.SiteIndex);
      if (c.Calibrated) {
        EXPECT_EQ(vb.CalibrationZero, 400.0f);
        EXPECT_EQ(vb.CalibrationGain, 20.0f);
        r = Frontend(b, {"analyse", "--json"});
        ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
        EXPECT_EQ(r.Out, analysed) << "the same recording analyses as it did";
      }
    }
  }
}

// Only a file of ours goes back into the Visit whole: any other recording of 8 s (an
// EDF+ of another program, a CSV without our table of beats) is still too short to make
// a recording from, and a file of ours takes no --start.
TEST_F(ImportTest, OtherEightSecondFilesStayRefused) {
  formats::Signal p, q;
  p.Name = "RADIAL";
  q.Name = "AORTIC derived";
  p.Units = q.Units = "mmHg";
  p.Rate = q.Rate = 128;
  for (int k = 0; k < 1024; ++k) {
    p.Samples.push_back(Pulse(k / 128.0, 70));
    q.Samples.push_back(Pulse(k / 128.0, 70) - 5);
  }
  ASSERT_TRUE(formats::WriteEdf((dir / "other.edf").string(), {p, q}, {{0.5, "beat"}}, std::nullopt,
                                "", "another program")
                  .Ok());
  ASSERT_TRUE(formats::WriteCsv((dir / "other.csv").string(), {p, q}, {}, {}).Ok());
  const fs::path f = Folder("f");
  for (const char* file : {"other.edf", "other.csv"}) {
    SCOPED_TRACE(file);
    const ProgramRun r =
        Frontend(f, {"import", (dir / file).string(), "--zero", "400", "--gain", "20"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("the pressure signal holds 8.000 s; a recording is made from 10.250 s"),
              std::string::npos)
        << r.Err;
  }
  WriteMonitorRecord(dir.Path, "rec", 30, 72);
  ASSERT_EQ(
      Frontend(f, {"import", (dir / "rec").string(), "--zero", "400", "--gain", "20"}).ExitCode, 0);
  ASSERT_EQ(Frontend(f, {"export", "x.csv"}).ExitCode, 0);
  const std::vector<uint8_t> visit = ReadBytes(f / "Visit");
  const ProgramRun r = Frontend(f, {"import", "x.csv", "--start", "1"});
  EXPECT_EQ(r.ExitCode, 64);
  EXPECT_NE(r.Err.find("without --start"), std::string::npos) << r.Err;
  EXPECT_EQ(ReadBytes(f / "Visit"), visit);
}

// Each of import's saves onto a Visit that cannot be replaced (a record played, written
// as text files, an export read back) ends with the run time's error and its report on
// standard error alone, the records as they were, and says nothing of an import.
TEST_F(ImportTest, ASaveThatFailsEndsWithTheRunTimesError) {
  WriteMonitorRecord(dir.Path, "rec", 30, 72);
  const fs::path f = Folder("f");
  ASSERT_EQ(
      Frontend(f, {"import", (dir / "rec").string(), "--zero", "400", "--gain", "20"}).ExitCode, 0);
  ASSERT_EQ(Frontend(f, {"export", (dir / "x.csv").string()}).ExitCode, 0);
  const std::vector<uint8_t> patient = ReadBytes(f / "Patient"), visit = ReadBytes(f / "Visit");
  ::chmod((f / "Visit").c_str(), 0444);
  const std::string rec = (dir / "rec").string();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"import", rec, "--zero", "400", "--gain", "20", "--start", "7.5"},
           {"import", rec, "--start", "7.5", "--to-text", (dir / "txt").string()},
           {"import", (dir / "x.csv").string()}}) {
    SCOPED_TRACE(args.back());
    const ProgramRun r = Frontend(f, args);
    EXPECT_EQ(r.ExitCode, 5) << r.Out << r.Err;
    EXPECT_EQ(r.Err, "Runtime error 5: access denied: Visit (the file is read-only)\n");
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(ReadBytes(f / "Patient"), patient);
    EXPECT_EQ(ReadBytes(f / "Visit"), visit);
  }
}

// A multi-segment record of the monitor's signals in three segments, each with its own
// gains and signal order, the middle one not downloaded: listed as absent; a stretch in
// the segments there imports as from the record in one piece; one that needs the
// absent segment is refused, naming it.
TEST_F(ImportTest, AStretchInPresentSegmentsImportsAsFromOneRecord) {
  WriteMonitorRecord(dir.Path, "whole", 90, 72);
  const support::Result<formats::Recording> whole =
      formats::ReadRecording((dir / "whole").string());
  ASSERT_TRUE(whole) << whole.Why();
  const std::vector<double>& ecg = whole.Value().Signals[0].Samples;
  const std::vector<double>& abp = whole.Value().Signals[1].Samples;
  // Frames [from, to) of both signals as a segment; in the second ABP first, format 16,
  // at another gain and baseline, the samples kept exactly.
  auto segment = [&](const std::string& name, long from, long to, bool abpFirst) {
    wfdbtest::TestSignal e, p;
    e.File = p.File = name + ".dat";
    e.Format = p.Format = abpFirst ? 16 : 212;
    e.Spf = 4;
    e.Gain = "400/mV";
    e.Name = "II";
    p.Gain = abpFirst ? "20(100)/mmHg" : "10(-800)/mmHg";
    p.Name = "ABP";
    for (long t = from; t < to; ++t) {
      for (int j = 0; j < 4; ++j)
        e.Digital.push_back(static_cast<int32_t>(std::lround(ecg[4 * t + j] * 400)));
      p.Digital.push_back(
          static_cast<int32_t>(std::lround(abpFirst ? abp[t] * 20 + 100 : abp[t] * 10 - 800)));
    }
    std::vector<wfdbtest::TestSignal> signals = {e, p};
    if (abpFirst) std::swap(signals[0], signals[1]);
    wfdbtest::WriteRecord(dir.Path, name, 125, to - from, signals);
  };
  segment("seg1", 0, 3750, false);
  segment("seg3", 6250, 11250, true);
  {
    std::ofstream(dir / "lay.hea")
        << "lay 2 125 0\n~ 0x4 400/mV 12 0 0 0 0 II\n~ 0 10/mmHg 12 0 0 0 0 ABP\n";
    std::ofstream(dir / "multi.hea")
        << "multi/4 2 125 11250\nlay 0\nseg1 3750\nseg2 2500\nseg3 5000\n";
  }
  ProgramRun r = Frontend(dir.Path, {"import", (dir / "multi").string(), "--list"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find("Segments: 4, 1 of them absent"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("    3  seg2                       30.000         2500       20.000  absent "
                       "(no seg2.hea)"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("checked in 2 segments"), std::string::npos) << r.Out;
  for (const char* start : {"5.5", "62", "77.25"}) {
    SCOPED_TRACE(start);
    const fs::path a = Folder(std::string("one-") + start),
                   b = Folder(std::string("multi-") + start);
    r = Frontend(
        a, {"import", (dir / "whole").string(), "--zero", "400", "--gain", "20", "--start", start});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    r = Frontend(
        b, {"import", (dir / "multi").string(), "--zero", "400", "--gain", "20", "--start", start});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(ReadBytes(a / "Visit"), ReadBytes(b / "Visit"));
  }
  // Without --start, the first stretch that pulsates, found as in the record in one
  // piece; a record that opens with a year not downloaded is passed over to its first
  // segment here, not looked through a minute at a time.
  {
    std::ofstream(dir / "late.hea") << "late/3 2 125\nlay 0\nearly 4000000000\nseg1 3750\n";
  }
  for (const auto& [record, said] : {std::pair{"whole", "from 1.0000 s"}, std::pair{"multi", "from 1.0000 s"},
                                     std::pair{"late", "from 32000001.0000 s"}}) {
    SCOPED_TRACE(record);
    const fs::path f = Folder(std::string("default-") + record);
    r = Frontend(f, {"import", (dir / record).string(), "--zero", "400", "--gain", "20"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Out.find(said), std::string::npos) << r.Out;
  }
  EXPECT_EQ(ReadBytes(dir / "default-whole" / "Visit"), ReadBytes(dir / "default-multi" / "Visit"));
  const fs::path c = Folder("absent");
  const std::vector<uint8_t> visit = ReadBytes(c / "Visit");
  for (const char* start : {"25", "40", "50.5"}) {
    SCOPED_TRACE(start);
    r = Frontend(
        c, {"import", (dir / "multi").string(), "--zero", "400", "--gain", "20", "--start", start});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("needs the segment seg2 (no seg2.hea), whose files are not here"),
              std::string::npos)
        << r.Err;
    EXPECT_EQ(ReadBytes(c / "Visit"), visit);
  }
}

// --list counts the annotations of an EDF+ file and shows the first few, also in a file
// that holds nothing else; and with --annotations EXT those of a WFDB record's file.
TEST_F(ImportTest, ListShowsTheAnnotations) {
  {
    const int h = edfopen_file_writeonly((dir / "notes.edf").c_str(), EDFLIB_FILETYPE_EDFPLUS, 0);
    ASSERT_GE(h, 0);
    for (int k = 0; k < 12; ++k)
      ASSERT_EQ(edfwrite_annotation_latin1(h, 10000LL * k + 5000, k % 3 ? -1 : 20000,
                                           ("event " + std::to_string(k)).c_str()),
                0);
    ASSERT_EQ(edfclose_file(h), 0);
  }
  ProgramRun r = Frontend(dir.Path, {"import", (dir / "notes.edf").string(), "--list"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find("(EDF+), 0 signals"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("Annotations: 12, the first 10\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("      0.5000       2.0000  event 0\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("      1.5000            -  event 1\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("event 9\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("event 10"), std::string::npos) << r.Out;

  WriteMonitorRecord(dir.Path, "rec", 30, 72);
  wfdbtest::WriteAnnotations(dir / "rec.atr",
                             {{10, 1, ""}, {135, 5, ""}, {2135, 28, "(AFIB"}, {2200, 1, ""}});
  r = Frontend(dir.Path, {"import", (dir / "rec").string(), "--list", "--annotations", "atr"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find("Annotations in .atr: 4\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("      0.0800            -  N\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("      1.0800            -  V\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("     17.0800            -  + (AFIB\n"), std::string::npos) << r.Out;
  for (const auto& [args, code, said] :
       {std::tuple{std::vector<std::string>{"--list", "--annotations", "qrs"}, 1,
                   "rec.qrs is missing"},
        std::tuple{std::vector<std::string>{"--list", "--annotations", "../atr"}, 1,
                   "no plain name part"},
        std::tuple{std::vector<std::string>{"--annotations", "atr"}, 64,
                   "--annotations goes with --list"}}) {
    std::vector<std::string> a = {"import", (dir / "rec").string()};
    a.insert(a.end(), args.begin(), args.end());
    r = Frontend(dir.Path, a);
    EXPECT_EQ(r.ExitCode, code) << said;
    EXPECT_NE(r.Err.find(said), std::string::npos) << r.Err;
  }
  // The reference beats of a record of the shared data.
  const char* root = std::getenv("TONO_SHARED_DATA");
  const fs::path data = fs::path(root ? root : TONO_SHARED_DATA_DIR) / "wfdb";
  if (!fs::exists(data / "100s.atr")) return;
  r = Frontend(dir.Path, {"import", (data / "100s").string(), "--list", "--annotations", "atr"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find("Annotations in .atr: "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("  N\n"), std::string::npos) << r.Out;
}

}  // namespace
