/*
 * Checks the writer of page documents, first by the lines its drawing functions add to a document
 * in memory, then by the real files it writes or refuses. The writer keeps its lines, its font and
 * the list of used fonts between calls, and the tests share it. Discarding drops the lines but not
 * the used fonts; beginning a document resets those as well, so the order of the two calls
 * matters.
 */
#include "postscript/document.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/child.h"
#include "tests/common/tempdir.h"
#include "tests/report/documents.h"

using namespace postscript;

namespace {

std::string Only(const std::function<void()>& draw) {
  DiscardDocument();
  draw();
  std::vector<std::string> lines = DocumentLines();
  // Any other number of lines comes back as a count such as "<2 lines>", which matches no expected
  // statement and shows in the failure what went wrong.
  return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
}

}  // namespace

TEST(DocumentWriter, EachPrimitiveWritesItsOneStatement) {
  struct Case {
    const char* name;
    std::function<void()> draw;
    std::string line;
  };
  // Text is set between two blanks, so an empty one leaves both. Brackets and backslashes gain a
  // backslash, control bytes become three octal digits (line feed, 10, gives 012; 26 gives 032),
  // and the byte e9 passes unchanged. Widths fill eight columns with four decimals, rounded:
  // 12.34567 becomes 12.3457 after one blank.
  const std::vector<Case> cases = {
      {"line", [] { DrawLine(100, 200, 300, 200); }, "100 200 m2 300 200 l2 stroke"},
      {"negative", [] { DrawLine(-5, 10, 20, 10); }, "-5 10 m2 20 10 l2 stroke"},
      {"text", [] { DrawText(100, 682, "Patient ID  ="); }, "gs 100 682 m2 ( Patient ID  = ) show gr"},
      {"empty text", [] { DrawText(10, 20, ""); }, "gs 10 20 m2 (  ) show gr"},
      {"escapes", [] { DrawText(1, 2, "a(b)c\\d"); }, "gs 1 2 m2 ( a\\(b\\)c\\\\d ) show gr"},
      {"control bytes",
       [] { DrawText(1, 2, std::string("x\ny\rz\x7f") + '\0' + "\x1a"); },
       "gs 1 2 m2 ( x\\012y\\015z\\177\\000\\032 ) show gr"},
      {"8-bit text kept", [] { DrawText(0, 0, "caf\xe9"); }, "gs 0 0 m2 ( caf\xe9 ) show gr"},
      {"dot", [] { DrawDot(7, -8); }, "7 -8 m2 dot"},
      {"width 0.2", [] { SetLineWidth(0.2f); }, "  0.2000 slw"},
      {"width 0.5", [] { SetLineWidth(0.5f); }, "  0.5000 slw"},
      {"width 12.34567", [] { SetLineWidth(12.34567f); }, " 12.3457 slw"},
      {"font", [] { SetFont(9, 18); }, "/Helvetica-Bold findfont 18 scalefont setfont"},
      {"symbol", [] { SetFont(12, 7); }, "/Symbol findfont 7 scalefont setfont"},
  };
  for (const Case& c : cases) EXPECT_EQ(Only(c.draw), c.line) << c.name;
}

TEST(DocumentWriter, TextLongerThanATextIsCutAt255Characters) {
  const std::string line = Only([] { DrawText(0, 0, std::string(300, 'a')); });
  EXPECT_EQ(line, "gs 0 0 m2 ( " + std::string(255, 'a') + " ) show gr");
}

TEST(DocumentWriter, FontOutsideTheTableChangesNothing) {
  DiscardDocument();
  SetFont(8, 10);
  SetFont(13, 40);
  SetFont(-1, 40);
  // Only font 8 writes its line. Indexes 13 and -1 lie just outside the table, which runs from 0
  // to 12, and their size of 40 must not stick either.
  EXPECT_EQ(DocumentLines().size(), 1u);
  EXPECT_EQ(PageTextHeight("x"), 10);
}

TEST(DocumentWriter, TextSizeEstimatesFollowTheLastFontSize) {
  SetFont(0, 12);
  // The estimate is three quarters of the font size for each character, whichever it is: 7 * 9 =
  // 63 at size 12. Only the total is cut to a whole number: "RADIAL" at size 10 gives 6 * 7.5 =
  // 45, not 6 * 7 = 42.
  EXPECT_EQ(PageTextWidth("Patient"), 63);
  EXPECT_EQ(PageTextWidth(""), 0);
  EXPECT_EQ(PageTextWidth("MMM"), 27);
  EXPECT_EQ(PageTextHeight("anything"), 12);
  SetFont(9, 10);
  EXPECT_EQ(PageTextWidth("RADIAL"), 45);
  EXPECT_EQ(PageTextWidth("?"), 7);  // 7.5, the remainder dropped
  EXPECT_EQ(PageTextHeight(""), 10);
}

TEST(DocumentWriter, HeaderPrologAndSetupOfThePortraitPage) {
  DiscardDocument();
  BeginDocument(0, 1);
  const std::vector<std::string> lines = DocumentLines();
  // The hand-built page of an ordinary visit opens with the same 31 lines, the creation
  // date aside.
  std::vector<std::string> expected;
  {
    const std::string page = ReadWholeFile(SourcePath() / "tests/report/data/ordinary.eps");
    for (size_t start = 0; expected.size() < 31 && start < page.size();) {
      const size_t end = page.find("\r\n", start);
      // Without a line end, end + 2 would wrap round to 1 and the loop would read the page again
      // from there.
      ASSERT_NE(end, std::string::npos) << "the expected page is cut short";
      expected.push_back(page.substr(start, end - start));
      start = end + 2;
    }
  }
  ASSERT_EQ(expected.size(), 31u) << "no expected page";
  EXPECT_EQ(expected.back(), "/Courier findfont 12 scalefont setfont");
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 3) {
      // No blank after the colon; day name, date, then hour and minute of now.
      EXPECT_EQ(lines[i].rfind("%%CreationDate:", 0), 0u) << lines[i];
      EXPECT_TRUE(LooksLikeStampText(lines[i].substr(15))) << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
    }
  }
  EXPECT_EQ(PageWidth(), 612);
  EXPECT_EQ(PageHeight(), 792);
  EXPECT_EQ(PageTextHeight("M"), 12);
}

TEST(DocumentWriter, OtherOrientationSwapsThePageButNotTheBoundingBox) {
  struct Case {
    int paper, orientation;
    std::string setup;
    int width, height;
  };
  // Orientation 1 keeps the paper upright; 0 and 2 swap its sides. The setup line scales the page
  // to the fixed 612 by 792 box: paper 0 on its side is 792 wide, and 792 * 612 / 792 = 612. Paper
  // 1 measures 210 by 297, so its upright factors are 612 / 210 and 792 / 297.
  const Case cases[] = {
      {0, 0, "gs 0 0 tr 612 792 div 792 612 div sc 0 0 m2", 792, 612},
      {0, 2, "gs 0 0 tr 612 792 div 792 612 div sc 0 0 m2", 792, 612},
      {1, 1, "gs 0 0 tr 612 210 div 792 297 div sc 0 0 m2", 210, 297},
      {1, 0, "gs 0 0 tr 612 297 div 792 210 div sc 0 0 m2", 297, 210},
  };
  for (const Case& c : cases) {
    DiscardDocument();
    BeginDocument(c.paper, c.orientation);
    std::vector<std::string> lines = DocumentLines();
    ASSERT_GE(lines.size(), 28u);
    EXPECT_EQ(lines[6], "%%BoundingBox: 0 0 612 792");
    EXPECT_EQ(lines[27], c.setup);
    EXPECT_EQ(PageWidth(), c.width);
    EXPECT_EQ(PageHeight(), c.height);
  }
}

TEST(DocumentWriter, TrailerListsEachUsedFontOnceInTableOrder) {
  DiscardDocument();
  BeginDocument(0, 1);
  SetFont(11, 14);
  SetFont(9, 12);
  SetFont(8, 12);
  SetFont(9, 18);
  SetFont(11, 14);
  // Leaves only the trailer to compare; the record of used fonts, which the trailer is built from,
  // survives this.
  DiscardDocument();
  EndDocument();
  // Courier is listed without being set here, as the document begins with it. Font 9 was set at
  // two sizes and font 11 twice, yet each appears once.
  const std::vector<std::string> expected = {
      "showpage",
      "gr",
      "%%Trailer",
      "%%DocumentFonts: Courier ",
      "%%DocumentFonts: Helvetica ",
      "%%DocumentFonts: Helvetica-Bold ",
      "%%DocumentFonts: Helvetica-BoldOblique ",
      "%%Eof",
  };
  EXPECT_EQ(DocumentLines(), expected);

  // A new document forgets the fonts of the last one; Courier is always there.
  DiscardDocument();
  BeginDocument(0, 1);
  SetFont(12, 10);
  DiscardDocument();
  EndDocument();
  const std::vector<std::string> second = {"showpage", "gr", "%%Trailer",
                                           "%%DocumentFonts: Courier ",
                                           "%%DocumentFonts: Symbol ", "%%Eof"};
  EXPECT_EQ(DocumentLines(), second);
}

TEST(DocumentWriter, EveryLineEndsInCarriageReturnLineFeed) {
  DiscardDocument();
  BeginDocument(0, 1);
  // The line feed inside the text must come out as an escape, or it would stand bare in the
  // document.
  DrawText(1, 1, "a\nb");
  DrawLine(1, 2, 3, 4);
  EndDocument();
  const std::string& doc = DocumentText();
  ASSERT_GE(doc.size(), 2u);
  EXPECT_EQ(doc.substr(doc.size() - 2), "\r\n");
  for (size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] == '\n') {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(doc[i - 1], '\r') << "bare line feed at " << i;
    }
    if (doc[i] == '\r') {
      ASSERT_LT(i + 1, doc.size());
      EXPECT_EQ(doc[i + 1], '\n') << "bare carriage return at " << i;
    }
  }
}

// A report file that cannot be had is refused, with the run time's text and number, and
// the writer takes the next one as if nothing had happened.
TEST(ReportFile, AFileThatCannotBeOpenedIsRefusedAndTheNextIsWritten) {
  TempDir dir;
  const std::string nowhere = (dir / "nowhere" / "page.eps").string();
  const support::Result<> refused = OpenOutput(nowhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.Kind(), support::refusal::FileFailed);
  EXPECT_EQ(refused.Code(), 3);
  EXPECT_EQ(refused.Why(), "path not found: " + nowhere + " (No such file or directory)");
  EXPECT_FALSE(OutputOpen());

  const std::string page = (dir / "page.eps").string();
  ASSERT_TRUE(OpenOutput(page));
  BeginDocument(0, 1);
  EndDocument();
  ASSERT_TRUE(CloseOutput());
  const std::vector<uint8_t> bytes = ReadBytes(page);
  const std::string written(bytes.begin(), bytes.end());
  EXPECT_EQ(written.rfind("%!PS-Adobe-1.0 EPSF-1.2\r\n", 0), 0u) << written;
  EXPECT_EQ(written.substr(written.size() - 7), "%%Eof\r\n") << written;
}

// A write that fails is refused once the file is as it was: an old report file keeps its
// bytes, one this run made is gone, and nothing is left for the end of the program to undo.
TEST(ReportFile, AFailedWriteIsRefusedWithTheFileAsItWas) {
  TempDir dir;
  const std::string old = (dir / "old.eps").string(), made = (dir / "new.eps").string();
  const std::vector<uint8_t> before(100, 'x');
  WriteBytes(old, before);
  // The size limit and the ignored signal hold for a whole process, so a child takes them on and
  // the other tests run without them.
  const ChildResult r = RunInChild([&] {
    // A size limit makes the page's write fail as a full disk does.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      // The limit lies between the 100 bytes of the old file and the length of a page, so the old
      // content fits but the new page does not.
      256, 256
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    for (const std::string* name : {&old, &made}) {
      if (!OpenOutput(*name)) std::_Exit(9);
      BeginDocument(0, 1);
      EndDocument();
      // The failure is reported at the close. Output must no longer be open after it, so that the
      // second round can open its own file.
      const support::Result<> closed = CloseOutput();
      std::printf("%s|%d|%d|%s|%d\n", closed ? "written" : "refused", closed.Code(),
                  static_cast<int>(closed.Kind()), closed.Why().c_str(), OutputOpen() ? 1 : 0);
    }
  });
  EXPECT_EQ(r.ExitCode, 0);
  const int kind = static_cast<int>(support::refusal::FileFailed);
  // Each line holds the outcome, code, kind, reason and whether output is still open; 101 is the
  // code that goes with "write failed".
  EXPECT_EQ(r.Output, "refused|101|" + std::to_string(kind) + "|write failed: " + old +
                          " (File too large)|0\nrefused|101|" + std::to_string(kind) +
                          "|write failed: " + made + " (File too large)|0\n");
  EXPECT_EQ(ReadBytes(old), before);
  EXPECT_FALSE(std::filesystem::exists(made));
}
