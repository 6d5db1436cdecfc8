// The recorded input of replay: reading lines, converting them to samples, the end of
// the pressure file and a trigger file that runs out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <thread>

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

// Every kind of line a recorded file may hold, through both conversions: the whole-number
// one takes the lines that are, their blanks removed, a sign and digits at most, and
// gives what the general conversion gives; it leaves every other line to the general one.
struct LineKind {
  std::string Line;
  bool Whole;  // the whole-number conversion takes it
  int16_t Value;
};

TEST(LineValue, BothConversionsAgreeOnEveryKindOfLine) {
  const std::string nines(255, '9');
  const std::string spaced = "1" + std::string(253, ' ') + "2";  // 255 characters
  const LineKind kinds[] = {
      // Whole numbers, signed or not, leading zeros, blanks anywhere.
      {"0", true, 0},
      {"2048", true, 2048},
      {"-5", true, -5},
      {"+7", true, 7},
      {"007", true, 7},
      {"-0", true, 0},
      {"+0", true, 0},
      {" 2048", true, 2048},
      {"2048 ", true, 2048},
      {"  2 048 ", true, 2048},
      {"- 5", true, -5},
      {" + 12 ", true, 12},
      {"1 2 3", true, 123},
      {spaced, true, 12},
      // At and past the ends of 16 bits, and far past them.
      {"32767", true, 32767},
      {"32768", true, 32767},
      {"-32768", true, -32768},
      {"-32769", true, -32768},
      {"65536", true, 32767},
      {"2147483648", true, 32767},
      {"-99999999999", true, -32768},
      {nines, true, 32767},
      {"-" + nines.substr(1), true, -32768},
      {"00000000000000000000000000000000000000032767", true, 32767},
      // No digits: no number.
      {"", true, 0},
      {"   ", true, 0},
      {"+", true, 0},
      {"-", true, 0},
      {" - ", true, 0},
      // Decimals and exponents: the general conversion, halves to even.
      {"2047.5", false, 2048},
      {"2046.5", false, 2046},
      {"-3.5", false, -4},
      {".5", false, 0},
      {"1.5", false, 2},
      {"5.", false, 5},
      {"-.5", false, 0},
      {"1.49999", false, 1},
      {"1e3", false, 1000},
      {"1E3", false, 1000},
      {"-3e2", false, -300},
      {"2.5e1", false, 25},
      {"1e-1", false, 0},
      {"1e99999", false, 0},
      {"1e30", false, 32767},
      {"12 . 5", false, 12},
      // Not numbers, or not only: 0.
      {"abc", false, 0},
      {"12abc", false, 0},
      {"1e", false, 0},
      {"1e+", false, 0},
      {"1-2", false, 0},
      {"+-1", false, 0},
      {"--1", false, 0},
      {"1+", false, 0},
      {"\t5", false, 0},
      {"5\t", false, 0},
      {"0x10", false, 0},
      {std::string("1\0"
                   "2",
                   3),
       false, 0},
      {"\xA0"
       "5",
       false, 0},
      {"5\x1A", false, 0},
      {".", false, 0},
      {"e5", false, 0},
  };
  for (const LineKind& k : kinds) {
    SCOPED_TRACE('"' + k.Line + '"');
    const std::optional<int16_t> fast = WholeNumberValue(k.Line);
    EXPECT_EQ(fast.has_value(), k.Whole);
    if (fast) {
      EXPECT_EQ(*fast, TextNumberValue(k.Line));
    }
    EXPECT_EQ(TextNumberValue(k.Line), k.Value);
    EXPECT_EQ(LineValue(k.Line), k.Value);
  }
}

// Lines made at random of the characters a number is written with (and a few it is
// not): wherever the whole-number conversion takes one, it gives the general one's sample.
TEST(LineValue, WholeNumbersMatchTheGeneralConversionOnRandomLines) {
  const std::string alphabet = "0123456789   +-.eE\tx9";
  std::mt19937 rng(24);
  std::uniform_int_distribution<size_t> length(0, 40), pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> digitsOnly(0, 2);
  size_t taken = 0;
  for (int n = 0; n < 200000; ++n) {
    std::string line;
    const size_t size = length(rng);
    // A third of them of digits, blanks and signs only (the first 15 characters), so that
    // many are whole numbers.
    const size_t kinds = digitsOnly(rng) == 0 ? 15 : alphabet.size();
    for (size_t i = 0; i < size; ++i) line.push_back(alphabet[pick(rng) % kinds]);
    const std::optional<int16_t> fast = WholeNumberValue(line);
    if (!fast) continue;
    ++taken;
    ASSERT_EQ(*fast, TextNumberValue(line)) << '"' << line << '"';
  }
  EXPECT_GT(taken, 20000u) << "too few whole numbers among the lines to tell";
}

class RecordedFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  RecordedFile file;
  void Open(const std::string& contents) {
    WriteBytes(dir / "samples.txt", std::vector<uint8_t>(contents.begin(), contents.end()));
    ASSERT_TRUE(OpenRecordedFile(file, (dir / "samples.txt").string()));
  }
  void TearDown() override { EXPECT_TRUE(CloseRecordedFile(file)); }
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

// A pipe gives what has come: here every read a few bytes, so lines, a CR LF and a long
// line are split over reads, and what is read matches a regular file's lines.
TEST(RecordedFileBlocks, LinesSplitOverReadsOfAPipe) {
  const std::string text = "2048\r\n-5\r7\n\n" + std::string(300, '1') +
                           "\n  3 2\r\n9\x1A"
                           "8\n";
  const std::vector<std::string> lines = {"2048",  "-5", "7", "", std::string(255, '1'),
                                          "  3 2", "9"};
  for (size_t piece : {1, 2, 3, 5, 7}) {
    SCOPED_TRACE(piece);
    int ends[2];
    // Each read of a packet socket takes one packet: the reads split where the test says.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    std::thread writer([&] {
      for (size_t at = 0; at < text.size(); at += piece) {
        const size_t n = std::min(piece, text.size() - at);
        if (::write(ends[1], text.data() + at, n) != static_cast<ssize_t>(n)) break;
      }
      ::close(ends[1]);
    });
    RecordedFile file;
    file.Fd = ends[0];
    file.Name = "pipe";
    for (const std::string& expected : lines) {
      EXPECT_FALSE(AtEnd(file));
      EXPECT_EQ(ReadRecordedLine(file), expected);
    }
    EXPECT_TRUE(AtEnd(file)) << "the Ctrl-Z";
    EXPECT_EQ(ReadRecordedLine(file), "");
    EXPECT_EQ(file.Lines, static_cast<long>(lines.size()));
    writer.join();
    EXPECT_TRUE(CloseRecordedFile(file));
  }
}

// A line with no end within 64 KiB is no text file, also when it comes in many reads.
TEST(RecordedFileBlocks, NoLineEndWithin64KiBStopsWithError106) {
  const ChildResult r = RunInChild([] {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::_Exit(9);
    if (::fork() == 0) {
      ::close(ends[0]);
      const std::string chunk(1000, '5');
      for (int i = 0; i < 70; ++i)
        if (::write(ends[1], chunk.data(), chunk.size()) < 0) break;
      std::_Exit(0);
    }
    ::close(ends[1]);
    RecordedFile file;
    file.Fd = ends[0];
    file.Name = "endless";
    ReadRecordedLine(file);
  });
  EXPECT_EQ(r.ExitCode, 106);
  EXPECT_EQ(r.Output.rfind("Runtime error 106", 0), 0u) << r.Output;
}

TEST(RecordedSamples, TriggerFileThatRunsOutGivesZero) {
  TempDir dir;
  WriteBytes(dir / "p.txt", {'1', '\n', '2', '\n', '3', '\n', '4', '\n'});
  WriteBytes(dir / "t.txt", {'9', '\n', '8', '\n'});
  records::Visit.TriggerChannel = 1;
  ASSERT_TRUE(OpenRecordedFile(PressureFile, (dir / "p.txt").string()));
  ASSERT_TRUE(OpenRecordedFile(TriggerFile, (dir / "t.txt").string()));
  const int16_t pressures[] = {1, 2, 3, 4}, triggers[] = {9, 8, 0, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(PressureAtEnd());
    int16_t p = -1, t = -1;
    RecordedSamples(p, t);
    EXPECT_EQ(p, pressures[i]);
    EXPECT_EQ(t, triggers[i]);
  }
  EXPECT_TRUE(PressureAtEnd());
  EXPECT_TRUE(CloseRecordedInput());

  // Without a trigger channel no trigger file is read and the trigger is 0.
  records::Visit.TriggerChannel = 0;
  ASSERT_TRUE(OpenRecordedFile(PressureFile, (dir / "p.txt").string()));
  int16_t p = -1, t = -1;
  RecordedSamples(p, t);
  EXPECT_EQ(p, 1);
  EXPECT_EQ(t, 0);
  EXPECT_TRUE(CloseRecordedInput());
}

// A file that cannot be opened is refused with the run-time error number and the run
// time's report of it, which the run prints as "Runtime error N: ...".
TEST(OpenRecordedFile, FailuresAreRefusedWithTheRunTimeError) {
  TempDir dir;
  struct Case {
    std::string Name;
    int Code;
    std::string Why;
  };
  std::filesystem::create_directory(dir / "folder");
  const std::string missing = (dir / "missing.txt").string(),
                    nofolder = (dir / "nofolder" / "x.txt").string(),
                    folder = (dir / "folder").string();
  for (const Case& c : {Case{missing, 2, "file not found: " + missing},
                        Case{nofolder, 3, "path not found: " + nofolder},
                        Case{folder, 5, "access denied: " + folder},
                        Case{"", 2, "file not found:  (no file name given)"},
                        Case{std::string("a\0b", 3), 3,
                             "path not found: a\\0b (a NUL character in the file name)"}}) {
    RecordedFile f;
    const support::Result<> opened = OpenRecordedFile(f, c.Name);
    ASSERT_FALSE(opened) << c.Name;
    EXPECT_EQ(opened.Code(), c.Code) << c.Name;
    EXPECT_EQ(opened.Why(), c.Why);
    EXPECT_EQ(f.Fd, -1) << "nothing is left open";
  }
}

TEST(ReadInputLine, OneNameALineWithoutItsLineEnd) {
  TempDir dir;
  WriteBytes(dir / "in.txt", {'a', '.', 't', 'x', 't', '\r', '\n', 'b', ' ', 'c', '\n', 'd'});
  const ChildResult r = RunInChild([&] {
    if (!std::freopen((dir / "in.txt").c_str(), "rb", stdin)) std::_Exit(9);
    std::printf("[%s]", ReadInputLine().Value().c_str());
    std::printf("[%s]", ReadInputLine().Value().c_str());
    std::printf("[%s]", ReadInputLine().Value().c_str());
    std::printf("[%s]", ReadInputLine().Value().c_str());
  });
  EXPECT_EQ(r.Output, "[a.txt][b c][d][]");
}

// What follows a name is left on the handle for the keyboard, which reads the same one:
// from a file (read a block at a time) as from a pipe (a byte at a time).
TEST(ReadInputLine, LeavesWhatFollowsTheLineOnTheHandle) {
  TempDir dir;
  WriteBytes(dir / "in.txt", {'a', '\r', '\n', 'F', '1', '\n', 'x'});
  for (bool pipe : {false, true}) {
    const ChildResult r = RunInChild([&] {
      if (pipe) {
        int ends[2];
        if (::pipe(ends) != 0 || ::write(ends[1], "a\r\nF1\nx", 7) != 7) std::_Exit(9);
        ::close(ends[1]);
        ::dup2(ends[0], STDIN_FILENO);
      } else if (!std::freopen((dir / "in.txt").c_str(), "rb", stdin)) {
        std::_Exit(9);
      }
      std::printf("[%s]", ReadInputLine().Value().c_str());
      char rest[8] = {};
      const ssize_t n = ::read(STDIN_FILENO, rest, sizeof rest - 1);
      std::printf("[%s]", n > 0 ? rest : "");
    });
    EXPECT_EQ(r.Output, "[a][F1\nx]") << (pipe ? "pipe" : "file");
  }
}

// A name as long as a path can be is taken; one longer is refused as it is typed, from a
// file as from a pipe, what was typed shown cut short.
TEST(ReadInputLine, ANameLongerThanAPathIsRefused) {
  TempDir dir;
  const std::string longest(kMaxNameLength, 'a'), longer(kMaxNameLength + 1, 'b');
  const std::string typed = longest + "\n" + longer + "\n";
  WriteBytes(dir / "in.txt", std::vector<uint8_t>(typed.begin(), typed.end()));
  for (bool pipe : {false, true}) {
    const ChildResult r = RunInChild([&] {
      if (pipe) {
        int ends[2];
        if (::pipe(ends) != 0 ||
            ::write(ends[1], typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
          std::_Exit(9);
        ::close(ends[1]);
        ::dup2(ends[0], STDIN_FILENO);
      } else if (!std::freopen((dir / "in.txt").c_str(), "rb", stdin)) {
        std::_Exit(9);
      }
      const support::Result<std::string> first = ReadInputLine();
      std::printf("[%zu]", first ? first.Value().size() : 0);
      const support::Result<std::string> second = ReadInputLine();
      std::printf("[%d %s]", second.Code(), second.Why().c_str());
    });
    EXPECT_EQ(r.Output, "[" + std::to_string(kMaxNameLength) + "][3 path not found: " +
                            std::string(40, 'b') + "... (a file name longer than " +
                            std::to_string(kMaxNameLength) + " characters)]")
        << (pipe ? "pipe" : "file");
  }
}

}  // namespace
