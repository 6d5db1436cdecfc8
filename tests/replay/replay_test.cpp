// The recorded input of replay: reading lines, converting them to samples, the end of
// the pressure file and a trigger file that runs out.
#include <gtest/gtest.h>

#include <string>

#include "records/records.h"
#include "replay/recorded.h"
#include "tests/common/child.h"
#include "tests/common/tempdir.h"

namespace {

using namespace replay;

TEST(LineValue, ConversionOfOneLine) {
  struct Case {
    const char* Line;
    int16_t Value;
  };
  for (Case c : {Case{"2048", 2048}, Case{"  2 048 ", 2048}, Case{"2047.5", 2048},
                 Case{"2046.5", 2046}, Case{"-3.5", -4}, Case{"abc", 0}, Case{"", 0},
                 Case{"12abc", 0}, Case{"1e3", 1000}, Case{"32767", 32767},
                 Case{"32767.4", 32767}, Case{"32768", 32767}, Case{"40000", 32767},
                 Case{"1e30", 32767}, Case{"-32768", -32768}, Case{"-32769", -32768},
                 Case{"-1e30", -32768}, Case{"65536", 32767}}) {
    EXPECT_EQ(LineValue(c.Line), c.Value) << '"' << c.Line << '"';
  }
}

// Each test calls Open once with the bytes it needs. TearDown closes the file before the members
// are destroyed, so dir still exists at that point.
class RecordedFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  RecordedFile file;
  void Open(const std::string& contents) {
    WriteBytes(dir / "samples.txt", std::vector<uint8_t>(contents.begin(), contents.end()));
    OpenRecordedFile(file, (dir / "samples.txt").string());
  }
  void TearDown() override { CloseRecordedFile(file); }
};

TEST_F(RecordedFileTest, LineEndsOfEverySystem) {
  // CR LF must count as one line end; the second CR LF in a row is what yields the empty line
  // before "5". Only AtEnd tells that empty line from the end of the file.
  Open("1\n2\r\n3\r4\r\n\r\n5");
  for (const char* expected : {"1", "2", "3", "4", "", "5"}) {
    EXPECT_FALSE(AtEnd(file));
    EXPECT_EQ(ReadRecordedLine(file), expected);
  }
  EXPECT_TRUE(AtEnd(file));
  // Past the end every line is empty.
  EXPECT_EQ(ReadRecordedLine(file), "");
  EXPECT_EQ(ReadRecordedLine(file), "");
}

TEST_F(RecordedFileTest, CtrlZEndsTheFile) {
  // The literal is split because a hex escape takes in every hex digit that follows, so "\x1A30"
  // would be a single escape.
  Open("10\n20\n\x1A" "30\n40\n");
  EXPECT_EQ(ReadRecordedLine(file), "10");
  EXPECT_EQ(ReadRecordedLine(file), "20");
  EXPECT_TRUE(AtEnd(file));
  EXPECT_EQ(ReadRecordedLine(file), "");
  EXPECT_TRUE(AtEnd(file));
}

TEST_F(RecordedFileTest, CtrlZInsideALineEndsItAndTheFile) {
  Open("12\x1A" "34\n");
  EXPECT_EQ(ReadRecordedLine(file), "12");
  EXPECT_TRUE(AtEnd(file));
}

TEST_F(RecordedFileTest, LongLinesAreCutAt255Characters) {
  // "1", 254 blanks and "2": the 256th character is cut off, so the sample is 1, not 12.
  const std::string longLine = "1" + std::string(254, ' ') + "2";
  // Of the 1000 nines 255 are kept; the other 745 are skipped together with the CR LF, so the next
  // read gives "8".
  Open(longLine + "\n7\n" + std::string(1000, '9') + "\r\n8\n");
  const std::string first = ReadRecordedLine(file);
  EXPECT_EQ(first.size(), 255u);
  EXPECT_EQ(LineValue(first), 1);
  EXPECT_EQ(ReadRecordedLine(file), "7");  // the rest of the long line was passed over
  EXPECT_EQ(ReadRecordedLine(file), std::string(255, '9'));
  EXPECT_EQ(ReadRecordedLine(file), "8");
}

TEST(RecordedSamples, TriggerFileThatRunsOutGivesZero) {
  TempDir dir;
  WriteBytes(dir / "p.txt", {'1', '\n', '2', '\n', '3', '\n', '4', '\n'});
  WriteBytes(dir / "t.txt", {'9', '\n', '8', '\n'});
  Visit.TriggerChannel = 1;
  OpenRecordedFile(PressureFile, (dir / "p.txt").string());
  OpenRecordedFile(TriggerFile, (dir / "t.txt").string());
  const int16_t pressures[] = {1, 2, 3, 4}, triggers[] = {9, 8, 0, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(PressureAtEnd());
    // RecordedSamples must overwrite both values: starting from -1 shows that the 0 of an
    // exhausted trigger file was really stored.
    int16_t p = -1, t = -1;
    RecordedSamples(p, t);
    EXPECT_EQ(p, pressures[i]);
    EXPECT_EQ(t, triggers[i]);
  }
  EXPECT_TRUE(PressureAtEnd());
  // PressureFile and TriggerFile are shared globals, so they are closed here before PressureFile
  // is opened again below.
  CloseRecordedInput();

  // Without a trigger channel no trigger file is read and the trigger is 0.
  Visit.TriggerChannel = 0;
  OpenRecordedFile(PressureFile, (dir / "p.txt").string());
  int16_t p = -1, t = -1;
  RecordedSamples(p, t);
  EXPECT_EQ(p, 1);
  EXPECT_EQ(t, 0);
  CloseRecordedInput();
}

TEST(OpenRecordedFile, FailuresStopWithTheRunTimeError) {
  TempDir dir;
  struct Case {
    std::string Name;
    int Code;
  };
  std::filesystem::create_directory(dir / "folder");
  for (const Case& c : {Case{(dir / "missing.txt").string(), 2},
                        Case{(dir / "nofolder" / "x.txt").string(), 3},
                        Case{(dir / "folder").string(), 5}, Case{"", 2}}) {
    // The failure ends the process, so each case runs in a child and the parent checks its exit
    // code and output.
    const ChildResult r = RunInChild([&] {
      RecordedFile f;
      OpenRecordedFile(f, c.Name);
    });
    EXPECT_EQ(r.ExitCode, c.Code) << c.Name;
    // rfind with position 0 can match only at the start, so this is a prefix test and any text may
    // follow the code.
    EXPECT_EQ(r.Output.rfind("Runtime error " + std::to_string(c.Code), 0), 0u) << r.Output;
  }
}

TEST(ReadInputLine, OneNameALineWithoutItsLineEnd) {
  TempDir dir;
  WriteBytes(dir / "in.txt", {'a', '.', 't', 'x', 't', '\r', '\n', 'b', ' ', 'c', '\n', 'd'});
  const ChildResult r = RunInChild([&] {
    // Only the child's stdin is redirected. If that fails, nothing is printed and the comparison
    // below fails.
    if (!std::freopen((dir / "in.txt").c_str(), "rb", stdin)) std::_Exit(9);
    std::printf("[%s]", ReadInputLine().c_str());
    std::printf("[%s]", ReadInputLine().c_str());
    std::printf("[%s]", ReadInputLine().c_str());
    std::printf("[%s]", ReadInputLine().c_str());
  });
  // The fourth call reads past the end and gives an empty string.
  EXPECT_EQ(r.Output, "[a.txt][b c][d][]");
}

}  // namespace
