// The scan's table as pure functions: quoting and splitting a field, the clock column,
// a row of each kind as written, the status words, and the joining of tables.
#include "frontend/scan_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/quality.h"
#include "records/records.h"
#include "tests/common/tempdir.h"

using namespace frontend;

namespace fs = std::filesystem;

namespace {

// A line that does not split adds a non-fatal failure showing that line and yields an empty
// vector, so the test runs on. A caller that picks a field by position relies on the line having
// split.
std::vector<std::string> Fields(const std::string& line) {
  const std::optional<std::vector<std::string>> f = frontend::SplitFields(line);
  EXPECT_TRUE(f) << line;
  return f.value_or(std::vector<std::string>{});
}

// The row tests measure themselves against this count instead of a fixed number. The header's last
// character is its line end, cut off so that the count is of the line's text alone.
size_t HeaderFields() {
  const std::string h = frontend::ScanHeader();
  return Fields(h.substr(0, h.size() - 1)).size();
}

// One field on its way through the table. Back differs from Field only where a line break was in
// it: the break is written as a blank, so splitting cannot bring it back.
struct QuoteCase {
  const char* Field;
  const char* Quoted;
  const char* Back;  // what splitting the quoted field gives
};

TEST(ScanTable, FieldsAreQuotedOnlyWhenTheyNeedItAndSplitBack) {
  // A comma, a quote or a line break brings the quotes on; a blank does not, as the last case
  // shows. Inner quotes are doubled, so a lone quote becomes four: the opening one, the pair, the
  // closing one. A line feed or carriage return turns into a blank, which keeps a row on one line
  // of the file.
  const QuoteCase cases[] = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {"a,b", "\"a,b\"", "a,b"},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\""},
      {"two\nlines", "\"two lines\"", "two lines"},
      {"cr\rlf", "\"cr lf\"", "cr lf"},
      {"\"", "\"\"\"\"", "\""},
      {"r3 with blank.csv", "r3 with blank.csv", "r3 with blank.csv"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.Field);
    EXPECT_EQ(frontend::QuotedField(c.Field), c.Quoted);
    // The field goes between two plain neighbours, so that a comma which escaped its quotes would
    // show as a fourth field and a quote left open would swallow the y.
    const std::vector<std::string> f =
        Fields(std::string("x,") + frontend::QuotedField(c.Field) + ",y");
    // Fatal, because f[1] below must exist.
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[1], c.Back);
  }
}

TEST(ScanTable, AQuoteLeftOpenIsNoLine) {
  struct Case {
    const char* Line;
    bool Whole;
    size_t Count;  // the fields of a whole line
  };
  // In the second case the two quotes after b stand for one quote within the field, which is
  // therefore still open at the line's end. Commas separate fields rather than end them: two of
  // them make three empty fields, and an empty line is one empty field, not none.
  const Case cases[] = {{"a,\"b", false, 0},
                        {"a,\"b\"\"", false, 0},
                        {"\"a,b\",c", true, 2},
                        {",,", true, 3},
                        {"", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    const std::optional<std::vector<std::string>> f = frontend::SplitFields(c.Line);
    EXPECT_EQ(f.has_value(), c.Whole);
    // The check above is not fatal, so when a case fails the optional may be empty here.
    if (f) {
      EXPECT_EQ(f->size(), c.Count);
    }
  }
}

// Start lists year, month, day, hour, minute and second. With the first three zero there is no
// date, and the text holds the time alone.
struct ClockCase {
  formats::StartClock Start;
  double Seconds;
  const char* Text;
};

TEST(ScanTable, ClockColumnCountsOnFromTheRecordsStart) {
  // Some cases worked out: 3723.25 s is 1 h 2 min 3.25 s, so 08:00:00 gives 09:02:03.250. 0.999 s
  // and 0.0006 s make 0.9996 s, which rounds to 1000 ms and must carry into the seconds. February
  // 2001 has 28 days, so its day 31 is 3 March. The last, 421800 s, is 4 days and 21:10:00; added
  // to 16:57:09 it passes one more midnight and ends on the 31st at 14:07:09.
  const ClockCase cases[] = {
      {{1999, 12, 31, 23, 59, 50.0}, 1.0, "1999-12-31 23:59:51.000"},
      {{1999, 12, 31, 23, 59, 50.0}, 10.0, "2000-01-01 00:00:00.000"},
      {{1994, 8, 15, 17, 27, 45.0}, 1.0, "1994-08-15 17:27:46.000"},
      // A time but no date; over midnight the time turns over.
      {{0, 0, 0, 8, 0, 0.0}, 3723.25, "09:02:03.250"},
      {{0, 0, 0, 23, 59, 59.0}, 2.0, "00:00:01.000"},
      // Milliseconds to the nearest.
      {{2000, 1, 1, 0, 0, 0.0}, 0.0004, "2000-01-01 00:00:00.000"},
      {{2000, 1, 1, 0, 0, 0.0}, 0.0006, "2000-01-01 00:00:00.001"},
      {{2000, 1, 1, 0, 0, 0.999}, 0.0006, "2000-01-01 00:00:01.000"},
      // A day past the month's end counts on into the next month; a leap day.
      {{2001, 2, 31, 12, 0, 0.0}, 0.0, "2001-03-03 12:00:00.000"},
      {{2004, 2, 28, 23, 0, 0.0}, 7200.0, "2004-02-29 01:00:00.000"},
      // Days of a record.
      {{2137, 10, 26, 16, 57, 9.0}, 421800.0, "2137-10-31 14:07:09.000"},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(frontend::ClockAt(c.Start, c.Seconds), c.Text);
  }
}

ScanRow OkRow() {
  ScanRow r;
  r.Record = 0;
  r.Index = 3;
  r.Start = 25.0;
  r.Status = ScanStatus::Ok;
  r.HeartRate = 72.04f;
  r.Systolic = 120.26f;
  r.Diastolic = 79.96f;
  r.Mean = 93.3f;
  r.CentralSystolic = 110.0f;
  r.CentralDiastolic = 80.0f;
  r.CentralMean = 92.0f;
  // Becomes an empty field, not a number, while the central value beside it is still written.
  r.Augmentation = records::MissingValue;  // no second peak
  r.CentralAugmentation = 0.1234f;
  r.EjectionMs = 312.5f;
  r.DpDtMax = 1234.6f;
  r.Viability = 1.5f;
  r.PulseHeight = 800.0f;
  r.HeightVariation = 3.0f;
  r.DiastolicVariation = 1.0f;
  r.ShapeVariation = 2.0f;
  r.OperatorIndex = 87.0f;
  r.BeatsAveraged = 9;
  r.BeatsMarked = 10;
  r.QualityKind = static_cast<uint8_t>(analysis::RecordingKind::ArterialLine);
  return r;
}

TEST(ScanTable, RowsOfEachKindAsWritten) {
  // Record and Clock are handed to ScanLine as ready text; an empty Clock leaves its column empty.
  struct Case {
    const char* Name;
    ScanRow Row;
    std::string Record, Clock;
    std::string Line;
  };
  frontend::ScanRow gap;
  gap.Start = 17.0;
  gap.Status = ScanStatus::Gap;
  gap.HeartRate = 70.0f;  // never written for a row that is not ok
  gap.Reason = "pressure missing at 20.000 s, in the stretch";
  frontend::ScanRow refused;
  // Exactly 129/128, so binary floating point holds it without error and four decimals give
  // 1.0078.
  refused.Start = 1.0078125;
  refused.Status = ScanStatus::Refused;
  refused.Reason = "a reason, with \"quotes\"";
  const ScanRow unreadable = UnreadableRow(2, "cannot read x.csv: no such file");
  // A row without values leaves the 20 columns between status and reason empty. With the four
  // before them and the reason, that makes 25 fields, as many as the analysed row has, whose
  // reason is empty.
  const std::string commas(20, ',');
  const Case cases[] = {
      {"ok", OkRow(), "a.csv", "",
       "a.csv,25.0000,,ok,72.0,120.3,80.0,93.3,110.0,80.0,92.0,,12.3,312.5,1235,150.0,800.0,3.0,"
       "1.0,2.0,87.0,9,10,acceptable arterial line,\n"},
      {"gap", gap, "b.csv", "1999-12-31 23:59:51.000",
       "b.csv,17.0000,1999-12-31 23:59:51.000,gap" + commas +
           ",\"pressure missing at 20.000 s, in the stretch\"\n"},
      {"refused", refused, "r3 with, comma.csv", "",
       "\"r3 with, comma.csv\",1.0078,,refused" + commas + ",\"a reason, with \"\"quotes\"\"\"\n"},
      {"unreadable", unreadable, "x.csv", "",
       "x.csv,,,unreadable" + commas + ",cannot read x.csv: no such file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string line = frontend::ScanLine(c.Row, c.Record, c.Clock);
    EXPECT_EQ(line, c.Line);
    // Checked apart from the text, so that a column added to the header but not to the rows is
    // noticed here.
    EXPECT_EQ(Fields(line.substr(0, line.size() - 1)).size(), HeaderFields());
  }
}

// A reason of any length is written whole: a record's path alone may be longer than a
// few hundred characters.
TEST(ScanTable, ALongReasonIsWrittenWhole) {
  std::string path;
  // Twelve folders of 60 letters and a slash each, 732 characters in all.
  for (int i = 0; i < 12; ++i) path += std::string(60, static_cast<char>('a' + i)) + "/";
  const std::string why = "cannot read " + path + "missing.csv: no such file";
  // Guards the test itself: a shorter reason would prove nothing about length.
  ASSERT_GT(why.size(), 700u);
  const ScanRow row = UnreadableRow(0, why);
  // The third argument is the record's start clock, here absent, where the rows above were given
  // ready text.
  const std::string line =
      frontend::ScanLine(row, path + "missing.csv", std::optional<formats::StartClock>());
  const std::vector<std::string> f = Fields(line.substr(0, line.size() - 1));
  ASSERT_EQ(f.size(), HeaderFields());
  EXPECT_EQ(f.back(), why);
  EXPECT_EQ(f.front(), path + "missing.csv");
}

TEST(ScanTable, TheClockOfARecordIsWrittenForItsRowsButNotForAnUnreadableOne) {
  // The row starts 25 s in, so 17:27:45 becomes 17:28:10. The clock is the third field; the line
  // end can stay on, as it touches only the last one.
  const formats::StartClock start{1994, 8, 15, 17, 27, 45.0};
  const ScanRow ok = OkRow();
  EXPECT_EQ(Fields(frontend::ScanLine(ok, "r", start))[2], "1994-08-15 17:28:10.000");
  EXPECT_EQ(Fields(frontend::ScanLine(ok, "r", std::nullopt))[2], "");
  EXPECT_EQ(Fields(frontend::ScanLine(frontend::UnreadableRow(0, "why"), "r", start))[2], "");
}

TEST(ScanTable, EveryStatusHasItsWordAndEveryCauseItsStatus) {
  struct Case {
    ScanStatus Status;
    const char* Word;
  };
  // The word of a status that comes from an analysis cause is taken from CauseWord, so the table
  // and the analysis cannot drift apart unnoticed. The other five belong to the scan alone and are
  // spelled out.
  const Case words[] = {
      {ScanStatus::Ok, "ok"},
      {ScanStatus::Gap, "gap"},
      {ScanStatus::Missing, "missing"},
      {ScanStatus::Flat, analysis::CauseWord(analysis::Cause::Flat)},
      {ScanStatus::SquareWave, analysis::CauseWord(analysis::Cause::SquareWave)},
      {ScanStatus::Saturation, analysis::CauseWord(analysis::Cause::Saturation)},
      {ScanStatus::Ringing, analysis::CauseWord(analysis::Cause::Ringing)},
      {ScanStatus::Noise, analysis::CauseWord(analysis::Cause::Noise)},
      {ScanStatus::OutOfRange, analysis::CauseWord(analysis::Cause::OutOfRange)},
      {ScanStatus::Step, analysis::CauseWord(analysis::Cause::Step)},
      {ScanStatus::TooFewBeats, analysis::CauseWord(analysis::Cause::TooFewBeats)},
      {ScanStatus::Refused, "refused"},
      {ScanStatus::Unreadable, "unreadable"}};
  // Compares the characters, not the pointers.
  for (const Case& c : words) EXPECT_STREQ(frontend::ScanStatusText(c.Status), c.Word);
  struct CauseCase {
    analysis::Cause Cause;
    ScanStatus Status;
  };
  // None, a refusal without a particular cause, falls to the general Refused.
  const CauseCase causes[] = {{analysis::Cause::Flat, ScanStatus::Flat},
                              {analysis::Cause::SquareWave, ScanStatus::SquareWave},
                              {analysis::Cause::Saturation, ScanStatus::Saturation},
                              {analysis::Cause::Ringing, ScanStatus::Ringing},
                              {analysis::Cause::Noise, ScanStatus::Noise},
                              {analysis::Cause::OutOfRange, ScanStatus::OutOfRange},
                              {analysis::Cause::Step, ScanStatus::Step},
                              {analysis::Cause::TooFewBeats, ScanStatus::TooFewBeats},
                              {analysis::Cause::None, ScanStatus::Refused}};
  // The status function takes the cause as a plain int, hence the cast; the number printed on
  // failure tells which cause it was.
  for (const CauseCase& c : causes)
    EXPECT_EQ(frontend::AnalysisRefusalStatus(static_cast<int>(c.Cause)), c.Status)
        << static_cast<int>(c.Cause);
}

// Binary keeps the line ends as given, since joined tables are compared byte for byte. The stream
// is a temporary, flushed and closed at the end of the statement, so the file can be read right
// after.
void Write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, not as a failure.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tables joined in the order given under one header; a table that is not one of ours, or
// not whole, joins nothing and names itself.
TEST(ScanTable, MergeJoinsWholeTablesOfOursAndNothingElse) {
  TempDir dir;
  const std::string header = frontend::ScanHeader();
  // Awkward rows on purpose: row2 has a reason of over 2000 characters with a comma in it, row3 a
  // name with quotes. Both must come through the join unchanged.
  const std::string row1 = frontend::ScanLine(OkRow(), "a.csv", ""),
                    row2 = ScanLine(UnreadableRow(1, std::string(2000, 'r') + ", long"), "b", ""),
                    row3 = ScanLine(OkRow(), "c \"d\".csv", "");
  Write(dir / "p1.csv", header + row1);
  Write(dir / "p2.csv", header + row2 + row3);
  Write(dir / "empty-part.csv", header);
  // The tables are given out of name order, with one that is a header alone in the middle: it adds
  // no row and no second header.
  ASSERT_TRUE(frontend::MergeTables(
      (dir / "all.csv").string(),
      {(dir / "p2.csv").string(), (dir / "empty-part.csv").string(), (dir / "p1.csv").string()}));
  EXPECT_EQ(Read(dir / "all.csv"), header + row2 + row3 + row1);

  struct Case {
    const char* Name;
    std::string Text;
    const char* Says;
  };
  const Case bad[] = {
      {"other.csv", "a,b\n1,2\n", "its header differs"},
      {"nothing.csv", "", "its header differs"},
      {"cut.csv", header + row1.substr(0, row1.size() - 5), "ends in the middle of a row"},
      {"short.csv", header + "a.csv,1.0000,,ok\n", "line 2 is no whole row"},
      {"open-quote.csv", header + "\"a.csv,1.0000" + std::string(23, ',') + "\n",
       "line 2 is no whole row"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.Name);
    Write(dir / c.Name, c.Text);
    // The good table comes first, so the bad one is met after rows that could have been written,
    // and still no output may appear.
    const support::Result<> r = frontend::MergeTables(
        (dir / "joined.csv").string(), {(dir / "p1.csv").string(), (dir / c.Name).string()});
    ASSERT_FALSE(r);
    EXPECT_NE(r.Why().find(c.Name), std::string::npos) << r.Why();
    EXPECT_NE(r.Why().find(c.Says), std::string::npos) << r.Why();
    EXPECT_FALSE(fs::exists(dir / "joined.csv"));
  }
  // Into one of its inputs, by a link: refused, the input as it was.
  ASSERT_EQ(::link((dir / "p1.csv").c_str(), (dir / "hard.csv").c_str()), 0);
  // A hard link is another name for the same file, so comparing paths would not show that the
  // output and the second input are one. Opening the output for writing would then empty p1.csv.
  const support::Result<> into = frontend::MergeTables(
      (dir / "hard.csv").string(), {(dir / "p2.csv").string(), (dir / "p1.csv").string()});
  ASSERT_FALSE(into);
  EXPECT_NE(into.Why().find("write the joined table to a file of its own"), std::string::npos);
  EXPECT_EQ(Read(dir / "p1.csv"), header + row1);
}

}  // namespace
