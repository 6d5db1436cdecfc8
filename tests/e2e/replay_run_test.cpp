// replay run whole: recorded pressure (and trigger) files played through the live
// display, the saved window, the marks, the end of the file acting as F2, and the
// failures and Esc that change nothing.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "records/records.h"
#include "tests/common/tempdir.h"
#include "tests/e2e/acquire_program.h"

namespace fs = std::filesystem;
using namespace live;

namespace {

// The script keeps waiting, so that only the files and the keys given end the run.
const std::map<std::string, std::string> kNoKeys = {{"TONO_KEYS", "@100000000"}};

// The pulse train of the beat detection's worked cases: a steep rise over eight
// samples, then a slow fall, 128 samples a beat; line i has phase (i - 1 + shift).
int Train(int line, int shift) {
  const int phase = (line - 1 + shift) % 128;
  return phase < 8 ? 2000 + 150 * phase : 3200 - 10 * (phase - 8);
}

std::string Lines(int count, int (*value)(int, int), int shift, const char* end = "\n") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::to_string(value(i, shift)) + end;
  return text;
}

int Counting(int line, int) { return 1000 + line; }

struct ReplayCase {
  TempDir Dir;
  LiveRecords Records;
  LiveRun Run;
  records::VisitRecord Saved;
  explicit ReplayCase(bool trigger = false, int site = 1) : Records(site, trigger) {
    Records.WriteTo(Dir.Path);
  }
  void Play(const std::string& names, const std::map<std::string, std::string>& env = kNoKeys) {
    Run = RunLive(Dir.Path, "replay", {}, env, names);
    Saved = DecodedVisit(ReadBytes(Dir / "Visit"));
  }
  bool Unchanged() const {
    return ReadBytes(Dir / "Patient") == Records.PatientBytes &&
           ReadBytes(Dir / "Visit") == Records.VisitBytes;
  }
  void ExpectSaved() const {
    EXPECT_EQ(Run.ExitCode, 0) << Run.Out << Run.Err;
    EXPECT_EQ(Run.Err, "");
    EXPECT_EQ(ReadBytes(Dir / "Patient"), Records.PatientBytes);
    EXPECT_EQ(UnchangedBytesDiffer(Records.VisitBytes, ReadBytes(Dir / "Visit"), false), 0);
    EXPECT_EQ(Saved.NewRecording, 1);
  }
};

std::array<int16_t, records::kBeatOnsetSlots> Onsets(std::initializer_list<int> values) {
  std::array<int16_t, records::kBeatOnsetSlots> a{};
  int k = 0;
  for (int v : values) a[k++] = static_cast<int16_t>(v);
  return a;
}

TEST(ReplayRun, LongFileSavesLines222To1245TheirFilterAndMarks) {
  ReplayCase c;
  // Shift 27: the saved window starts at line 222, where the train has phase 120.
  WriteText(c.Dir / "pressure.txt", Lines(1500, Train, 27));
  c.Play("pressure.txt\n", {});  // as a batch job runs it: names piped in, no key source
  c.ExpectSaved();
  EXPECT_EQ(c.Run.Out, "Pressure File=");
  for (int j = 1; j <= records::kSamplesPerBlock; ++j)
    ASSERT_EQ(c.Saved.Waveform1.Samples[j - 1], Train(221 + j, 27)) << j;
  for (int j = 32; j <= records::kSamplesPerBlock; ++j)
    ASSERT_EQ(c.Saved.Waveform2.Samples[j - 1],
              DerivedAt(c.Saved.Waveform1.Samples, records::BuiltInFilters[0], j));
  // The worked case of phase 120: eight marks, the prediction 1030 outside, so 0.
  EXPECT_EQ(c.Saved.BeatOnsets, Onsets({6, 134, 262, 390, 518, 646, 774, 902}));
}

TEST(ReplayRun, ShortFileSavesTheZerosNeverWrittenFirst) {
  struct Case {
    const char* Name;
    std::string Text;
    int Zeros;     // saved samples that were never written
    int Recorded;  // then lines 1..Recorded
  };
  std::string ctrlZ = Lines(500, Counting, 0) + "\x1A" + Lines(300, Counting, 0);
  for (const Case& k : {Case{"300 lines", Lines(300, Counting, 0), 979, 45},
                        Case{"Ctrl-Z at line 501", ctrlZ, 779, 245},
                        Case{"no line end at the end", Lines(299, Counting, 0) + "1300", 979, 45}}) {
    ReplayCase c;
    WriteText(c.Dir / "p.txt", k.Text);
    c.Play("p.txt\n");
    c.ExpectSaved();
    const auto& s = c.Saved.Waveform1.Samples;
    for (int j = 1; j <= k.Zeros; ++j) ASSERT_EQ(s[j - 1], 0) << k.Name << " " << j;
    for (int j = 1; j <= k.Recorded; ++j) ASSERT_EQ(s[k.Zeros + j - 1], 1000 + j) << k.Name << " " << j;
    ASSERT_EQ(k.Zeros + k.Recorded, records::kSamplesPerBlock);
  }
}

// Zeros saved over a recording would lose it: a file without one sample line saves
// nothing, says so and ends with 1.
TEST(ReplayRun, AFileWithoutASampleLineSavesNothing) {
  for (const std::string& text : {std::string(""), std::string("\x1A") + Lines(300, Counting, 0)}) {
    ReplayCase c;
    WriteText(c.Dir / "empty.txt", text);
    c.Play("empty.txt\n");
    EXPECT_EQ(c.Run.ExitCode, 1) << c.Run.Out;
    EXPECT_EQ(c.Run.Out,
              "Pressure File=Nothing saved: the pressure file empty.txt holds no sample line.\n");
    EXPECT_TRUE(c.Unchanged());
  }
}

TEST(ReplayRun, LinesFromOtherSystemsAndOutOfRangeValues) {
  // 300 lines, CR LF ended: the first eight are the cases, saved at 980..987 after the
  // 979 slots never written.
  ReplayCase c;
  const char* lines[] = {"  2 048 ", "2047.5", "abc", "40000", "-40000", "1e9", "-7", "2046.5"};
  const int16_t values[] = {2048, 2048, 0, 32767, -32768, 32767, -7, 2046};
  std::string text;
  for (const char* l : lines) text += std::string(l) + "\r\n";
  for (int i = 9; i <= 300; ++i) text += "100\r\n";
  WriteText(c.Dir / "crlf.txt", text);
  c.Play("crlf.txt\r\n");  // the name's line may end in CR LF as well
  c.ExpectSaved();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.Saved.Waveform1.Samples[979 + i], values[i]) << lines[i];
  EXPECT_EQ(c.Saved.Waveform1.Samples[979 + 8], 100);
}

TEST(ReplayRun, TriggerFileGivesTheMarks) {
  struct Case {
    int TriggerLines;
    std::array<int16_t, records::kBeatOnsetSlots> Marks;
  };
  // A trigger file as long as the pressure file: the worked case of phase 120. One that
  // runs out at line 1100, saved element 879: the marks stop there, and with seven beats
  // the prediction is 774 + 146.
  for (const Case& k : {Case{1500, Onsets({6, 134, 262, 390, 518, 646, 774, 902})},
                        Case{1100, Onsets({6, 134, 262, 390, 518, 646, 774, 920})}}) {
    ReplayCase c(true);
    WriteText(c.Dir / "p.txt", Lines(1500, Counting, 0));
    WriteText(c.Dir / "t.txt", Lines(k.TriggerLines, Train, 27));
    c.Play("p.txt\nt.txt\n");
    c.ExpectSaved();
    EXPECT_EQ(c.Run.Out, "Pressure File=Trigger File=");
    for (int j = 1; j <= records::kSamplesPerBlock; ++j)
      ASSERT_EQ(c.Saved.Waveform1.Samples[j - 1], 1221 + j) << k.TriggerLines;
    EXPECT_EQ(c.Saved.BeatOnsets, k.Marks) << k.TriggerLines;
  }
}

TEST(ReplayRun, DiagnoseBeforeTheEndOfTheFile) {
  ReplayCase c;
  WriteText(c.Dir / "p.txt", Lines(1500, Counting, 0));
  c.Play("p.txt\n", {{"TONO_KEYS", "@600 F2"}});
  c.ExpectSaved();
  // 599 lines taken: 680 slots never written, then lines 1..344.
  for (int j = 1; j <= 680; ++j) ASSERT_EQ(c.Saved.Waveform1.Samples[j - 1], 0) << j;
  for (int j = 681; j <= records::kSamplesPerBlock; ++j)
    ASSERT_EQ(c.Saved.Waveform1.Samples[j - 1], 1000 + j - 680);
}

TEST(ReplayRun, AltSDoesNothing) {
  std::vector<uint8_t> plain, withAltS;
  for (auto* result : {&plain, &withAltS}) {
    ReplayCase c;
    WriteText(c.Dir / "p.txt", Lines(1400, Train, 5));
    c.Play("p.txt\n", result == &plain ? kNoKeys
                                        : std::map<std::string, std::string>{
                                              {"TONO_KEYS", "@100 AltS @300 AltS AltS @100000000"}});
    c.ExpectSaved();
    *result = ReadBytes(c.Dir / "Visit");
  }
  EXPECT_EQ(withAltS, plain);
}

struct EndCase {
  const char* Name;
  bool Trigger;
  std::string Names;
  std::map<std::string, std::string> Env;
  int ExitCode;
  std::string Output;  // the beginning of the output
};

class ReplayEndsTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ReplayEndsTest, BothRecordFilesStayAsTheyWere) {
  const EndCase& k = GetParam();
  ReplayCase c(k.Trigger);
  WriteText(c.Dir / "p.txt", Lines(1500, Counting, 0));
  WriteText(c.Dir / "t.txt", Lines(1500, Counting, 0));
  std::filesystem::create_directory(c.Dir / "folder");
  c.Play(k.Names, k.Env);
  EXPECT_EQ(c.Run.ExitCode, k.ExitCode) << c.Run.Out;
  EXPECT_EQ(c.Run.Out.rfind(k.Output, 0), 0u) << c.Run.Out;
  EXPECT_TRUE(c.Unchanged());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ReplayEndsTest,
    ::testing::Values(
        EndCase{"Esc", false, "p.txt\n", {{"TONO_KEYS", "@100 Esc"}}, 0, "Pressure File="},
        EndCase{"EscWithTrigger", true, "p.txt\nt.txt\n", {{"TONO_KEYS", "@1499 Esc"}}, 0,
                "Pressure File=Trigger File="},
        EndCase{"NoPressureFile", false, "missing.txt\n", kNoKeys, 2,
                "Pressure File=Runtime error 2"},
        EndCase{"NoName", false, "", kNoKeys, 2, "Pressure File=Runtime error 2"},
        EndCase{"PressureFileIsAFolder", false, "folder\n", kNoKeys, 5,
                "Pressure File=Runtime error 5"},
        EndCase{"NoTriggerFile", true, "p.txt\nmissing.txt\n", kNoKeys, 2,
                "Pressure File=Trigger File=Runtime error 2"},
        EndCase{"NoGraphicsAdapter", false, "p.txt\n",
                {{"TONO_KEYS", "@100000000"}, {"TONO_ADAPTER", "none"}}, 1,
                "Pressure File=GRAPHICS ERROR: Graphics hardware not detected\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ReplayRun, RecordsAndSiteAreCheckedBeforeAnyPrompt) {
  {
    ReplayCase c;
    std::filesystem::remove(c.Dir / "Visit");
    c.Play("p.txt\n");
    EXPECT_EQ(c.Run.ExitCode, 2);
    EXPECT_EQ(c.Run.Out.rfind("Runtime error 2", 0), 0u) << c.Run.Out;
    EXPECT_EQ(ReadBytes(c.Dir / "Patient"), c.Records.PatientBytes);
  }
  for (int site : {0, 9}) {
    ReplayCase c(false, site);
    WriteText(c.Dir / "p.txt", Lines(10, Counting, 0));
    c.Play("p.txt\n");
    EXPECT_EQ(c.Run.ExitCode, 1);
    EXPECT_EQ(c.Run.Out, "The Visit record has no measuring site with a transfer filter: "
                            "Waveform1 site index " + std::to_string(site) + " (sites 1 to 8 have one)\n");
    EXPECT_TRUE(c.Unchanged());
  }
}

}  // namespace
