// The report program's whole documents for five visits, compared byte for byte with
// documents worked out by hand (tests/report/data; TONO_UPDATE_GOLDEN=1 rewrites them
// from what the program writes, to be read over before they are committed), and
// rendered by Ghostscript.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/golden.h"
#include "tests/common/png_read.h"
#include "tests/common/tempdir.h"
#include "tests/report/documents.h"
#include "tests/report/report_fixture.h"

namespace fs = std::filesystem;

namespace {

struct Golden {
  const char* name;
  void (*make)(records::PatientRecord&, records::VisitRecord&);
};

// A visit added here runs through both GoldenDocument tests and needs a stored document of the
// same name. RenderedPage keeps its own list of pages, which leaves out "zero".
const Golden Goldens[] = {
    {"ordinary", fixture::Ordinary}, {"missing", fixture::Missing},
    {"zero", fixture::Zero},         {"never_analysed", fixture::NeverAnalysed},
    {"poor", fixture::Poor},
};

// An unknown name fails the test but does not end it; the first visit is returned only to give the
// reference something to bind to.
const Golden& GoldenNamed(const std::string& name) {
  for (const Golden& g : Goldens)
    if (name == g.name) return g;
  ADD_FAILURE() << "no golden visit " << name;
  return Goldens[0];
}

fs::path ExpectedPath(const std::string& name) {
  return SourcePath() / "tests/report/data" / (name + ".eps");
}

std::string Expected(const std::string& name) {
  fs::path p = ExpectedPath(name);
  std::string text = ReadWholeFile(p);
  EXPECT_FALSE(text.empty()) << "no expected document " << p;
  return text;
}

void Prepare(const TempDir& dir, const Golden& g) {
  records::PatientRecord p;
  records::VisitRecord v;
  g.make(p, v);
  fixture::WriteRecords(dir.Path, p, v);
}

// Dark pixels in a rectangle of the page given in points from the lower left corner, on a
// picture rendered at 72 dots per inch (one pixel a point).
struct Picture {
  RgbImage image;
  bool Load(const fs::path& file) { return ReadPng(file.string(), image); }
  // The right and upper edges are excluded: x0 = 98, x1 = 200 covers 102 columns. Callers keep the
  // rectangle within the picture.
  int DarkIn(int x0, int y0, int x1, int y1) const {
    int dark = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        // Image rows count from the top and points from the bottom: on a page 792 high, y = 718 is
        // row 73.
        const uint32_t px = image.At(x, image.Height - 1 - y);
        // All three colour channels must be below 128: 0x7F7F7F counts, 0x808080 and pure red do
        // not.
        dark +=
            px != 0xFFFFFFFF && (px >> 16) < 128 && ((px >> 8) & 0xFF) < 128 && (px & 0xFF) < 128;
      }
    }
    return dark;
  }
};

}  // namespace

class GoldenDocument : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenDocument, MatchesTheHandBuiltDocumentAndRenders) {
  const Golden& g = GetParam();
  TempDir dir;
  Prepare(dir, g);
  ProgramRun run = RunProgram(dir.Path, "report", {"out.eps"});
  ASSERT_EQ(run.ExitCode, 0) << run.Out;
  EXPECT_EQ(run.Out, "");
  const std::string doc = ReadWholeFile(dir / "out.eps");
  const std::string key = "\r\n%%CreationDate:";
  const size_t at = doc.find(key);
  ASSERT_NE(at, std::string::npos);
  const size_t start = at + key.size();
  const std::string stamp = doc.substr(start, doc.find("\r\n", start) - start);
  EXPECT_TRUE(LooksLikeStampText(stamp)) << stamp;
  EXPECT_TRUE(golden::MatchesFile(ExpectedPath(g.name), WithFixedDate(doc)));
  EXPECT_EQ(GhostscriptProblems(dir / "out.eps"), "");
}

TEST_P(GoldenDocument, WithoutAFileNameThePageGoesToStandardOutput) {
  const Golden& g = GetParam();
  TempDir dir;
  Prepare(dir, g);
  ProgramRun run = RunProgram(dir.Path, "report", {});
  ASSERT_EQ(run.ExitCode, 0);
  EXPECT_TRUE(SameDocument(WithFixedDate(run.Out), Expected(g.name)));
  // Counted before the test writes its own stdout.eps, so only Patient and Visit may be there.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.Path)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2) << "report wrote a file of its own";
  WriteText(dir / "stdout.eps", run.Out);
  EXPECT_EQ(GhostscriptProblems(dir / "stdout.eps"), "");
}

INSTANTIATE_TEST_SUITE_P(Visits, GoldenDocument, ::testing::ValuesIn(Goldens),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RenderedPage, ShowsItsPartsWhereTheyBelong) {
  struct Area {
    const char* name;
    int x0, y0, x1, y1;  // points from the lower left corner
  };
  const Area areas[] = {
      {"title", 133, 700, 480, 718},
      {"patient block", 100, 634, 420, 695},
      {"strip 1", 100, 532, 480, 563},
      {"strip 2", 100, 502, 480, 533},
      {"panel 1 axes", 120, 220, 260, 480},
      {"panel 1 vertical axis", 125, 230, 130, 400},
      {"panel 1 tick labels", 95, 210, 125, 480},
      {"panel 2 lower axis", 390, 210, 480, 300},
      {"panel 2 results", 405, 430, 475, 470},
      {"indices table", 100, 68, 400, 195},
      {"warning", 98, 40, 200, 58},
      // Below the warning's descenders, above the page's unprinted foot.
      {"quality line", 98, 27, 580, 39},
  };
  struct Page {
    const char* visit;
    std::vector<std::string> shown;  // the areas with ink; every other one is blank
    int footFrom;                    // the rows of points from 0 up to here hold no ink
    void (*make)(records::PatientRecord&,
                 records::VisitRecord&) = nullptr;  // else the golden visit's
  };
  const std::vector<std::string> always = {"title",   "patient block", "strip 1",
                                           "strip 2", "indices table", "panel 2 results"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), always.begin(), always.end());
    return more;
  };
  const Page pages[] = {
      {"ordinary",
       with({"panel 1 axes", "panel 1 vertical axis", "panel 1 tick labels", "panel 2 lower axis"}),
       30},
      // A dp/dt not measured gives no warning.
      {"missing", with({"panel 1 axes", "panel 1 vertical axis", "panel 1 tick labels"}), 30},
      // Without averaged pulses there are no axes; the results stand alone, and the
      // quality line's place says that nothing was analysed.
      {"never_analysed", with({"panel 1 axes", "quality line"}), 26},
      {"poor",
       with({"panel 1 axes", "panel 1 vertical axis", "panel 1 tick labels", "panel 2 lower axis",
             "warning", "quality line"}),
       26},
      // The longest quality lines there are: every failure of a tonometer's grades, and
      // an arterial line's poor grades.
      {"every failure",
       with({"panel 1 axes", "panel 1 vertical axis", "panel 1 tick labels", "panel 2 lower axis",
             "warning", "quality line"}),
       26,
       [](records::PatientRecord& p, records::VisitRecord& v) {
         fixture::Poor(p, v);
         fixture::PutGrades(v, {.OperatorIndex = 2.0f, .GoodBeats = 10.0f, .Flags = 63});
       }},
      {"poor arterial line",
       with({"panel 1 axes", "panel 1 vertical axis", "panel 1 tick labels", "panel 2 lower axis",
             "quality line"}),
       26,
       [](records::PatientRecord& p, records::VisitRecord& v) {
         fixture::Ordinary(p, v);
         fixture::PutGrades(v,
                            {.GoodBeats = 10.0f, .Correlation = -99.9f, .Flags = 127, .Kind = 2});
       }},
  };
  for (const Page& page : pages) {
    TempDir dir;
    Prepare(dir, page.make ? Golden{page.visit, page.make} : GoldenNamed(page.visit));
    ASSERT_EQ(RunProgram(dir.Path, "report", {"out.eps"}).ExitCode, 0);
    const fs::path png = dir / "page.png";
    ASSERT_EQ(GhostscriptProblems(dir / "out.eps", "png16m", png), "");
    Picture picture;
    ASSERT_TRUE(picture.Load(png));
    EXPECT_EQ(picture.image.Width, 612);
    EXPECT_EQ(picture.image.Height, 792);
    for (const Area& a : areas) {
      const bool shown =
          std::find(page.shown.begin(), page.shown.end(), a.name) != page.shown.end();
      const int dark = picture.DarkIn(a.x0, a.y0, a.x1, a.y1);
      if (shown) {
        EXPECT_GT(dark, 20) << page.visit << ": " << a.name;
      } else {
        EXPECT_EQ(dark, 0) << page.visit << ": " << a.name;
      }
    }
    // Nothing is drawn outside the page's printed area.
    EXPECT_EQ(picture.DarkIn(0, 0, 612, page.footFrom), 0) << page.visit;
    EXPECT_EQ(picture.DarkIn(0, 730, 612, 792), 0) << page.visit;
    EXPECT_EQ(picture.DarkIn(590, 0, 612, 792), 0) << page.visit << ": past the right margin";
  }
}
