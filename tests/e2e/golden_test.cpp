// The bundled sample recording from end to end against the expected files of
// tests/e2e/expected/: replayed into a fresh folder as scripts/demo plays it, then shown
// (as text and as JSON), analysed, and the replay screen's last picture hashed; and the
// sample as a record of the field (a CSV file in mmHg and mV), scanned. Then the
// comparison itself: its diff against diff's own, and the rewrite TONO_UPDATE_GOLDEN asks.
//
// The output is made deterministic by fixing the inputs, not by filtering: the visit's
// stamp is given to `new` (kStamp), so no line depends on when the test runs.
#include "tests/common/golden.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/png_read.h"
#include "tests/common/program.h"
#include "tests/common/tempdir.h"

namespace fs = std::filesystem;

namespace {

// One session recorded, replayed and analysed at suite start serves the four GoldenSample tests,
// which compare program output or a digest of the screenshot with stored text. GoldenDiff then
// runs the system's diff on pairs of short texts and expects UnifiedDiff to return the same bytes.
// GoldenUpdate calls MatchesFile on a file in its own temporary folder, switching the update
// variable in this process's environment. GoldenDigest checks the digest that the screen
// comparison relies on.
constexpr const char* kStamp = "2026-01-05 10:30";

// A bad exit code is recorded with EXPECT, since gtest's ASSERT cannot be used in a function that
// returns a value; the caller still gets the run and goes on.
ProgramRun RunOk(const fs::path& dir, const std::string& program,
                 const std::vector<std::string>& args, const ProgramOptions& options = {}) {
  ProgramRun run = RunProgram(dir, program, args, options);
  EXPECT_EQ(run.ExitCode, 0) << program << " " << (args.empty() ? "" : args[0]) << "\n"
                             << run.Out << run.Err;
  return run;
}

// One sample session for all the comparisons: the commands of scripts/demo (headless).
class GoldenSample : public ::testing::Test {
 protected:
  // The steps build on one another in the same folder: the visit must exist before its calibration
  // is set, and the recording must be there before it is analysed. The show tests therefore see
  // the visit as it stands after analysis.
  static void SetUpTestSuite() {
    Dir = new TempDir;
    const fs::path sample = TONO_SAMPLE_DIR;
    RunOk(Dir->Path, "frontend", {"new",          "--name",          "SAMPLE, PATIENT",
                                  "--id",         "D-0001",          "--age",
                                  "58",           "--sex",           "M",
                                  "--address",    "12 HARBOUR ROAD", "--site",
                                  "RADIAL",       "--trigger",       "--operator",
                                  "17",           "--medication",    "ATENOLOL 50 MG MANE",
                                  "--medication", "ASPIRIN 100 MG",  "--stamp",
                                  kStamp});
    RunOk(Dir->Path, "frontend", {"set", "CalibrationZero=400", "CalibrationGain=20"});
    ProgramOptions replay;
    // One file name per line, pressure before trigger.
    replay.Input =
        (sample / "pressure.txt").string() + "\n" + (sample / "trigger.txt").string() + "\n";
    // The relative name lands in the session's folder, where ReplayScreen looks for it.
    replay.Env = {{"TONO_SCREENSHOT", "replay.png"}};
    RunOk(Dir->Path, "replay", {}, replay);
    Analysis =
        new ProgramRun(RunOk(Dir->Path, "frontend",
                             {"analyse", "--reference",
                              (fs::path(TONO_SOURCE_DIR) / "data/reference-ai.txt").string()}));
  }
  static void TearDownTestSuite() {
    delete Analysis;
    delete Dir;
  }
  static TempDir* Dir;
  static ProgramRun* Analysis;
};

TempDir* GoldenSample::Dir = nullptr;
ProgramRun* GoldenSample::Analysis = nullptr;

TEST_F(GoldenSample, AnalysisTable) {
  // A warning on the error stream fails the test even when the exit code is 0.
  EXPECT_EQ(Analysis->Err, "");
  EXPECT_TRUE(golden::MatchesExpected("sample_analyse.txt", Analysis->Out));
}

TEST_F(GoldenSample, Show) {
  EXPECT_TRUE(
      golden::MatchesExpected("sample_show.txt", RunOk(Dir->Path, "frontend", {"show"}).Out));
}

TEST_F(GoldenSample, ShowJson) {
  EXPECT_TRUE(golden::MatchesExpected("sample_show.json",
                                      RunOk(Dir->Path, "frontend", {"show", "--json"}).Out));
}

// The sample's counts as a CSV record in the units of the field, through the sample's
// calibration (400 counts at 0 mmHg, 20 a mmHg; the trigger 2048 + 400 a mV): every
// value an exact decimal, so the scan reads the counts replay read.
std::string SampleAsCsv() {
  const fs::path sample = TONO_SAMPLE_DIR;
  std::ifstream pressure(sample / "pressure.txt"), trigger(sample / "trigger.txt");
  std::string csv = "time,ABP (mmHg),II (mV)\n";
  long p = 0, t = 0;
  char line[96];
  for (int k = 0; pressure >> p && trigger >> t; ++k) {
    std::snprintf(line, sizeof line, "%.7f,%.2f,%.4f\n", k / 128.0, (p - 400) / 20.0,
                  (t - 2048) / 400.0);
    csv += line;
  }
  return csv;
}

// Every stretch a second of the sample's 12 s, every column of the table.
TEST_F(GoldenSample, ScanTable) {
  WriteText(*Dir / "sample.csv", SampleAsCsv());
  const ProgramRun scan =
      RunOk(Dir->Path, "frontend", {"scan", "sample.csv", "--every", "1", "--jobs", "1"});
  EXPECT_EQ(scan.Err, "");
  EXPECT_TRUE(golden::MatchesExpected("sample_scan.csv", scan.Out));
}

TEST_F(GoldenSample, ReplayScreen) {
  const RgbImage screen = ReadPng((*Dir / "replay.png").string());
  // Stops here so that a missing or unreadable picture is not reported as a digest mismatch.
  ASSERT_FALSE(screen.Empty());
  EXPECT_TRUE(golden::MatchesExpected("sample_replay_screen.txt", golden::PixelDigest(screen)));
}

// Our diff must read as diff's own: the same hunks for the same two texts.
struct DiffCase {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  std::string expected, actual;
};

std::string Numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

class GoldenDiff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(GoldenDiff, ReadsAsDiffWritesIt) {
  const DiffCase& c = GetParam();
  TempDir dir;
  // Written as raw bytes, so a missing last newline reaches diff as it is.
  WriteBytes(dir / "a", std::vector<uint8_t>(c.expected.begin(), c.expected.end()));
  WriteBytes(dir / "b", std::vector<uint8_t>(c.actual.begin(), c.actual.end()));
  ProgramOptions cLocale;  // diff's own words untranslated
  cLocale.Env = {{"LC_ALL", "C"}};
  // The labels replace the file names and modification times in diff's two header lines, which
  // would otherwise change with each run.
  ProgramRun diff =
      RunProgram(dir.Path, "/usr/bin/diff",
                 {"-u", "--label", "expected", "--label", "actual", "a", "b"}, cLocale);
  // diff exits with 1 when the texts differ, 0 when they are equal and 2 on trouble, so each case
  // needs two different texts.
  ASSERT_EQ(diff.ExitCode, 1) << diff.Err;
  EXPECT_EQ(golden::UnifiedDiff(c.expected, c.actual, "expected", "actual"), diff.Out);
}

const std::string kTwenty = Numbered(1, 20);

INSTANTIATE_TEST_SUITE_P(
    Texts, GoldenDiff,
    ::testing::Values(DiffCase{"OneLineChanged", kTwenty,
                               Numbered(1, 9) + "changed\n" + Numbered(11, 20)},
                      DiffCase{"LinesAddedAtTheEnd", kTwenty, kTwenty + "more\nand more\n"},
                      DiffCase{"LinesRemovedAtTheStart", kTwenty, Numbered(4, 20)},
                      DiffCase{"ChangesSixApartShareAHunk", kTwenty,
                               Numbered(1, 4) + "x\n" + Numbered(6, 11) + "y\n" + Numbered(13, 20)},
                      DiffCase{"ChangesSevenApartMakeTwoHunks", kTwenty,
                               Numbered(1, 4) + "x\n" + Numbered(6, 12) + "y\n" + Numbered(14, 20)},
                      DiffCase{"FromNothing", "", "one\ntwo\n"},
                      DiffCase{"ToNothing", "one\ntwo\n", ""},
                      DiffCase{"LastNewlineLost", kTwenty, kTwenty.substr(0, kTwenty.size() - 1)}),
    [](const ::testing::TestParamInfo<DiffCase>& info) { return std::string(info.param.name); });

class GoldenUpdate : public ::testing::Test {
 protected:
  // Clears the variable too, so these tests behave alike when the whole run was started with it
  // set.
  void SetUp() override {
    WriteBytes(File, {'o', 'l', 'd', '\n'});
    ::unsetenv("TONO_UPDATE_GOLDEN");
  }
  void TearDown() override { ::unsetenv("TONO_UPDATE_GOLDEN"); }
  // Must stay declared before File, whose initialiser uses it.
  TempDir Dir;
  fs::path File = Dir / "expected.txt";
};

TEST_F(GoldenUpdate, ADifferenceFailsWithTheDiffAndLeavesTheFile) {
  // Kept as a value instead of being asserted, so that an expected failure and its message can be
  // examined.
  const ::testing::AssertionResult r = golden::MatchesFile(File, "new\n");
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("-old\n+new\n"), std::string::npos) << r.message();
  EXPECT_NE(std::string(r.message()).find("TONO_UPDATE_GOLDEN=1"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(File), "old\n");
}

TEST_F(GoldenUpdate, TheSameTextPasses) {
  EXPECT_TRUE(golden::MatchesFile(File, "old\n"));
}

TEST_F(GoldenUpdate, AskedForItRewritesTheFile) {
  ::setenv("TONO_UPDATE_GOLDEN", "1", 1);
  EXPECT_TRUE(golden::MatchesFile(File, "new\n"));
  EXPECT_EQ(ReadWholeFile(File), "new\n");
}

// Being set is not enough: with "0" the comparison still fails and the file stays as it was.
TEST_F(GoldenUpdate, OnlyTheValueOneAsksForIt) {
  ::setenv("TONO_UPDATE_GOLDEN", "0", 1);
  EXPECT_FALSE(golden::MatchesFile(File, "new\n"));
  EXPECT_EQ(ReadWholeFile(File), "old\n");
}

TEST_F(GoldenUpdate, AMissingFileFailsUnlessAskedToWriteIt) {
  const fs::path missing = Dir / "none.txt";
  // The text is empty on purpose: a missing file must not pass as an empty one.
  EXPECT_FALSE(golden::MatchesFile(missing, ""));
  EXPECT_FALSE(fs::exists(missing));
  ::setenv("TONO_UPDATE_GOLDEN", "1", 1);
  EXPECT_TRUE(golden::MatchesFile(missing, "first\n"));
  EXPECT_EQ(ReadWholeFile(missing), "first\n");
}

TEST(GoldenDigest, TellsOnePixelAndTheSizeApart) {
  RgbImage a{2, 1, {0, 0, 0, 255, 255, 255}};
  RgbImage b = a;
  // Byte 4 is the green of the second pixel (3 bytes a pixel, 1 * 3 + 1), changed by the smallest
  // step.
  b.Pixels[4] = 254;
  // The same six bytes in another shape, so only the width and height can tell the digests apart.
  RgbImage c{1, 2, a.Pixels};
  const std::string da = golden::PixelDigest(a);
  EXPECT_EQ(da, golden::PixelDigest(RgbImage(a)));
  EXPECT_NE(da, golden::PixelDigest(b));
  EXPECT_NE(da, golden::PixelDigest(c));
  // rfind from position 0 matches only at the start, which makes this a prefix check.
  EXPECT_EQ(da.rfind("2x1 RGB FNV-1a ", 0), 0u) << da;
}

}  // namespace
