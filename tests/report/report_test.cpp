/*
 * Checks the printed report page and its helpers by looking at the text of the PostScript document
 * rather than at a picture. The page tests fill the shared records::Patient and records::Visit
 * from a fixture, change a field or two, draw the page through Page() and then look for exact
 * lines or count curve segments. Because DrawPage takes no arguments, those two records must be
 * set before Page() is called. The PulseRange and QualityLine tests call their functions directly
 * with values or a 41-byte quality block. One test carries a grade through the analysis functions
 * as well, so that table, scan and page stay in step.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/quality.h"
#include "postscript/document.h"
#include "records/records.h"
#include "tests/report/documents.h"
#include "tests/report/report_fixture.h"

namespace {

// The whole document of the records in memory.
std::vector<std::string> Page() {
  // Dropping whatever document is still held lets a test call Page() many times, each result
  // holding one page alone. The begin, draw, end order then has to be kept, since the lines are
  // read back after the document is ended.
  postscript::DiscardDocument();
  postscript::BeginDocument(0, 1);
  report::DrawPage();
  postscript::EndDocument();
  return DocumentLines();
}

// Matches a whole line, spaces included, so the expected texts also fix the padding. A missing
// reference age, for instance, ends in two spaces where the other missing values end in one.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Takes a predicate because the callers count lines by their prefix, not by their full text.
int CountOf(const std::vector<std::string>& lines, const std::function<bool(const std::string&)>& f) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), f));
}

// The segments drawn after the line `after`, up to the next line width statement.
std::vector<std::string> CurveAfter(const std::vector<std::string>& lines, size_t from) {
  // `from` is the index of a width statement, so reading starts one line later. It stops at the
  // first line without "l2 stroke", whatever that line is, and an empty result therefore means a
  // curve without segments, as for a pulse of one point.
  std::vector<std::string> curve;
  for (size_t i = from + 1; i < lines.size() && lines[i].find("l2 stroke") != std::string::npos; ++i)
    curve.push_back(lines[i]);
  return curve;
}

// The line width statements that open the curves of the page, in order: strip 1, strip 2,
// then pulse, upper marks and lower marks of each drawn panel.
std::vector<size_t> CurveStarts(const std::vector<std::string>& lines) {
  // Tests rely on the positions in this list. With both panels drawn it has 2 + 3 + 3 = 8 entries,
  // and entries 2, 3 and 4 are panel 1's pulse, upper marks and lower marks. If panel 1 is left
  // out there are 5, and entry 2 then belongs to panel 2.
  std::vector<size_t> starts;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == "  0.2000 slw") starts.push_back(i);
  return starts;
}

// Refills both global records before each test, so that changes made by one test do not reach the
// next. Within a test nothing is reset: a loop either overwrites the same fields in each case or
// calls fixture::Ordinary again itself.
struct ReportPage : ::testing::Test {
  void SetUp() override { fixture::Ordinary(records::Patient, records::Visit); }
};

}  // namespace

// The expected figures fit two steps. The lower end is (diastolic - 10) / 20 cut towards zero,
// times 20: 75 gives 3.25, so 60. The upper end is (systolic + 10) / 20 rounded, times 20, plus
// one more division: 135 gives 7.25, so 140 and then 160. Where the two would meet, as for 50/90
// with 80 and 80, one division is still kept and the range ends at 100.
TEST(PulseRange, WholeTwentyMmHgDivisionsEndingAboveTheRoundedSystolic) {
  struct Case {
    float systolic, diastolic, yMin, yMax;
    int divisions;
  };
  // The first and third rows show how sharp the rounding step is: 120 gives 130 / 20 = 6.5 and
  // ends at 140, while 120.4 gives 6.52, rounds to 7 and ends at 160.
  const Case cases[] = {
      {120, 80, 60, 140, 4},      // t = 120: 6.5 rounds to the even 6
      {135, 75, 60, 160, 5},
      {120.4f, 79.6f, 60, 160, 5},  // t = 140
      {118, 81, 60, 140, 4},
      {0, 0, 0, 20, 1},           // Trunc(-0.5) is 0
      {50, 90, 80, 100, 1},       // a systolic below the diastolic still gets one division
      {200, 9, 0, 220, 11},
      {-40, -45, -40, -20, 1},    // Trunc goes towards zero: -55 / 20 gives -2
  };
  for (const Case& c : cases) {
    report::PulseScale s = report::PulseRange(c.systolic, c.diastolic);
    EXPECT_EQ(s.YMin, c.yMin) << c.systolic << "/" << c.diastolic;
    EXPECT_EQ(s.YMax, c.yMax) << c.systolic << "/" << c.diastolic;
    EXPECT_EQ(s.YDivisions, c.divisions) << c.systolic << "/" << c.diastolic;
  }
}

// Pressures come from a stored record and may hold any bit pattern, so each of the 9 values is
// paired with each of the others and with itself. Bounding the divisions matters as much as finite
// ends do, since a finite but huge range would ask for a huge number of grid steps.
TEST(PulseRange, WildPressuresGiveABoundedFiniteRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {nan, inf, -inf, 3e38f, -3e38f, 1e6f, -1e6f, 1e12f, 0.0f};
  for (float sys : values) {
    for (float dia : values) {
      report::PulseScale s = report::PulseRange(sys, dia);
      EXPECT_TRUE(std::isfinite(s.YMin) && std::isfinite(s.YMax)) << sys << "/" << dia;
      // Zero divisions and equal ends are accepted here, so code that divides by the range cannot
      // take a positive height from this test for wild input.
      EXPECT_GE(s.YDivisions, 0);
      EXPECT_LE(s.YDivisions, report::kMaxPulseDivisions) << sys << "/" << dia;
      EXPECT_GE(s.YMax, s.YMin);
    }
  }
  report::PulseScale wide = report::PulseRange(1e6f, -1e6f);
  EXPECT_EQ(wide.YDivisions, report::kMaxPulseDivisions);
  // The exact comparison of floats holds because both ends are whole numbers near a million, and a
  // float carries whole numbers exactly up to 16777216.
  EXPECT_EQ(wide.YMax - wide.YMin, 20.0f * report::kMaxPulseDivisions);
}

// Block 1's results stand at x = 185 and block 2's at x = 405, with y from 467 down in steps of
// 10. The prefix "gs 185 4" thus counts the result lines of a block: BP, two peaks, augmentation
// index and dp/dt make five, and the onset line at y = 417 is the sixth.
TEST_F(ReportPage, TriggerChannelAddsTheSystolicOnsetLineToBlockOneOnly) {
  auto resultLines = [](const std::vector<std::string>& page, const char* prefix) {
    return CountOf(page, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  std::vector<std::string> on = Page();
  EXPECT_TRUE(Has(on, "gs 185 417 m2 ( Systolic Onset= 16 mSec ) show gr"));
  EXPECT_EQ(resultLines(on, "gs 185 4"), 6);
  EXPECT_EQ(resultLines(on, "gs 405 4"), 4);

  // Turning the channel off must take away the onset line and nothing else from the results: block
  // 1 falls from 6 lines to 5 and block 2 keeps its 4.
  records::Visit.TriggerChannel = 0;
  std::vector<std::string> off = Page();
  EXPECT_EQ(resultLines(off, "gs 185 4"), 5);
  EXPECT_EQ(resultLines(off, "gs 405 4"), 4);
  EXPECT_FALSE(std::any_of(off.begin(), off.end(), [](const std::string& l) {
    return l.find("Systolic Onset") != std::string::npos;
  }));

  records::Visit.TriggerChannel = 0x80;  // any non-zero byte is true
  EXPECT_TRUE(Has(Page(), "gs 185 417 m2 ( Systolic Onset= 16 mSec ) show gr"));
}

// The second peak's time depends on the augmentation index: SecondPeakIndex is still 45 here, yet
// the time prints as question marks. The mark on the curve depends on the peak's index alone and
// so stays.
TEST_F(ReportPage, MissingAugmentationIndexPrintsQuestionMarksButKeepsTheNotch) {
  records::Visit.Waveform1.AugmentationIndex = records::MissingValue;
  std::vector<std::string> page = Page();
  EXPECT_TRUE(Has(page, "gs 185 447 m2 ( Second Peak= ?? mSec ) show gr"));
  EXPECT_TRUE(Has(page, "gs 185 437 m2 ( Aug. Index= ?? % ) show gr"));
  // The second peak's notch (at point 45, 7.8125 points deep) is still drawn.
  EXPECT_TRUE(Has(page, "170 477 m2 171 469 l2 stroke"));
  // A notch is a pair of segments, down from the box's edge at 477 to 469 and back up. The depth
  // of 7.8125 gives 469.1875, which is written as 469.
  EXPECT_TRUE(Has(page, "171 469 m2 172 477 l2 stroke"));
  // Only the derived waveform's index decides about the augmented pressure.
  EXPECT_TRUE(Has(page, "gs 260 160 m2 (  12 ) show gr"));
  // AugmentedPressure itself still holds 12. It is the missing index of block 2 that turns the
  // printed value into question marks.
  records::Visit.Waveform2.AugmentationIndex = records::MissingValue;
  EXPECT_TRUE(Has(Page(), "gs 260 160 m2 (  ?? ) show gr"));
}

// A pulse of n points has n - 1 segments, so 128 gives 127. The averaged pulse holds 256 points,
// and a longer stored length must be cut to that, or drawing would read past the array: 257, 300
// and 32767 all give 255.
TEST_F(ReportPage, PulseLengthIsDrawnButNeverPastTheAveragedPulse) {
  struct Case {
    int16_t length;
    int segments;  // of the pulse and of each mark line; -1: no panel drawn
  };
  // A length of 1 is the edge between the two outcomes: the panel, its axes and its three curves
  // are opened, but there is nothing to join. From 0 down the panel is not drawn at all.
  const Case cases[] = {{128, 127}, {1, 0}, {256, 255}, {257, 255}, {300, 255}, {32767, 255},
                        {0, -1},    {-5, -1}, {-32768, -1}};
  for (const Case& c : cases) {
    records::Visit.Waveform1.PulseLength = c.length;
    std::vector<std::string> page = Page();
    std::vector<size_t> starts = CurveStarts(page);
    const bool axes = Has(page, "gs 109 489 m2 ( mmHg ) show gr");
    if (c.segments < 0) {
      EXPECT_FALSE(axes) << c.length;
      // The curve count shows that panel 2 does not depend on panel 1's length. The BP line
      // checked next shows that the printed results of block 1 stay as well, though its panel is
      // gone.
      EXPECT_EQ(starts.size(), 2u + 3u) << c.length;  // strips, and panel 2 only
      EXPECT_TRUE(Has(page, "gs 185 467 m2 ( BP = 120/80/\\(93\\) mmHg ) show gr"));
      continue;
    }
    EXPECT_TRUE(axes) << c.length;
    // Has to be an ASSERT, because the loop below indexes `starts` up to 4. Mark lines run over
    // the same points as the pulse and so have as many segments.
    ASSERT_EQ(starts.size(), 2u + 6u) << c.length;
    for (int curve = 2; curve <= 4; ++curve)
      EXPECT_EQ(CurveAfter(page, starts[curve]).size(), static_cast<size_t>(c.segments))
          << c.length << " curve " << curve;
  }
}

TEST_F(ReportPage, MarksOnlyForIndicesOfDrawnPoints) {
  // Point 128 is the last of pulse 1; 129 and beyond, and 0 or less, are not marked.
  struct Case {
    int16_t first, second, lower;
    int notches;  // segments that leave the box's edge, over both mark lines
  };
  // An inner point's notch takes two segments and one at either end of the pulse takes one. The
  // first row gives 2 + 2 + 2 = 6; points 128, 1 and 128 are all ends and give 1 + 1 + 1 = 3. In
  // the last row both peaks share point 45 on the upper line, which gives 2, and the lower mark at
  // point 1 adds 1.
  const Case cases[] = {
      {32, 45, 3, 6}, {128, 1, 128, 3}, {129, 0, 0, 0}, {-3, -32768, 2000, 0},
      {32767, 32, 1024, 2}, {45, 45, 1, 3},  // the second overwrites the first
  };
  for (const Case& c : cases) {
    records::Visit.Waveform1.FirstPeakIndex = c.first;
    records::Visit.Waveform1.SecondPeakIndex = c.second;
    records::Visit.Waveform1.LowerMarkIndex = c.lower;
    std::vector<std::string> page = Page();
    std::vector<size_t> starts = CurveStarts(page);
    ASSERT_EQ(starts.size(), 8u);
    // The upper mark line rests on y = 477 and the lower one on y = 227. A segment with either end
    // off its line belongs to a notch, so the way down and the way back both count.
    int off = 0;
    for (const std::string& l : CurveAfter(page, starts[3]))
      off += l.find(" 477 m2 ") == std::string::npos || l.find(" 477 l2") == std::string::npos;
    for (const std::string& l : CurveAfter(page, starts[4]))
      off += l.find(" 227 m2 ") == std::string::npos || l.find(" 227 l2") == std::string::npos;
    EXPECT_EQ(off, c.notches) << c.first << " " << c.second << " " << c.lower;
  }
}

// The strip label starts at x = 480 whatever the name, while the panel's title starts further left
// the longer it is: 468 for "?", 453 for "ECG" and 370 for "DORSALIS PEDIS". The site is a byte,
// so 255 is the largest that a record can hold.
TEST_F(ReportPage, SiteNamesFromTheTableAndAQuestionMarkBeyondIt) {
  struct Case {
    uint8_t site;
    std::string strip, panel;
  };
  const Case cases[] = {
      {0, "gs 480 517 m2 ( ECG ) show gr", "gs 453 482 m2 ( ECG ) show gr"},
      {7, "gs 480 517 m2 ( DORSALIS PEDIS ) show gr", "gs 370 482 m2 ( DORSALIS PEDIS ) show gr"},
      {9, "gs 480 517 m2 ( ? ) show gr", "gs 468 482 m2 ( ? ) show gr"},
      {255, "gs 480 517 m2 ( ? ) show gr", "gs 468 482 m2 ( ? ) show gr"},
  };
  for (const Case& c : cases) {
    records::Visit.Waveform2.SiteIndex = c.site;
    std::vector<std::string> page = Page();
    EXPECT_TRUE(Has(page, c.strip)) << int(c.site);
    EXPECT_TRUE(Has(page, c.panel)) << int(c.site);
  }
}

// When all samples are equal, the highest and the lowest coincide and there is no span to scale
// by. The strip must then fall back to its middle, y = 547 for strip 1 and y = 517 for strip 2,
// and the level must not matter, even at the two ends of int16_t.
TEST_F(ReportPage, UnchangingRecordingIsAFlatLineThroughTheMiddleOfItsStrip) {
  for (int16_t level : {int16_t(-32768), int16_t(0), int16_t(32767)}) {
    // With lastBefore at 0 no sample takes the `before` value, so the whole block stands at
    // `level`.
    fixture::StepSamples(records::Visit.Waveform1, 0, level, level);
    fixture::StepSamples(records::Visit.Waveform2, 0, level, level);
    std::vector<std::string> page = Page();
    std::vector<size_t> starts = CurveStarts(page);
    ASSERT_GE(starts.size(), 2u);
    std::vector<std::string> strip1 = CurveAfter(page, starts[0]);
    std::vector<std::string> strip2 = CurveAfter(page, starts[1]);
    // These sizes guard the indexing below. 378 segments run from x = 100 to x = 478, one unit
    // each.
    ASSERT_EQ(strip1.size(), 378u);
    ASSERT_EQ(strip2.size(), 378u);
    for (int i = 0; i < 378; ++i) {
      EXPECT_EQ(strip1[i], std::to_string(100 + i) + " 547 m2 " + std::to_string(101 + i) +
                               " 547 l2 stroke");
      EXPECT_EQ(strip2[i], std::to_string(100 + i) + " 517 m2 " + std::to_string(101 + i) +
                               " 517 l2 stroke");
    }
  }
}

// Covers how numbers and texts are formatted at their edges. A half is rounded away from zero
// (72.5 prints 73), a small negative keeps its sign (-0.3 prints -0), and the operator number is
// padded to nine characters, as 0 and 65535 show.
TEST_F(ReportPage, ValuesAndTheirQuestionMarks) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string line;
  };
  // Two rows need care. The stored 0.005f lies a little below 0.005, so as a percentage it stays
  // under a half and prints 0. The float next to the missing marker also prints as -32767, which
  // shows that the marker is compared exactly and not after rounding.
  const std::vector<Case> cases = {
      {"reference age missing", [] { records::Visit.ReferenceAge = records::MissingValue; },
       "gs 490 572 m2 (  ??  ) show gr"},
      {"reference age", [] { records::Visit.ReferenceAge = 54.6f; },
       "gs 490 572 m2 (  55 ) show gr"},
      {"viability as percent", [] { records::Visit.SubendocardialViability = 1.234f; },
       "gs 260 115 m2 (  123 ) show gr"},
      {"viability just below a half", [] { records::Visit.SubendocardialViability = 0.005f; },
       "gs 260 115 m2 (  0 ) show gr"},
      {"heart rate half", [] { records::Visit.HeartRate = 72.5f; },
       "gs 165 572 m2 (  73 ) show gr"},
      {"heart rate minus zero", [] { records::Visit.HeartRate = -0.3f; },
       "gs 165 572 m2 (  -0 ) show gr"},
      {"operator widest", [] { records::Visit.OperatorId = 65535; },
       "gs 505 682 m2 (    65535 ) show gr"},
      {"operator zero", [] { records::Visit.OperatorId = 0; },
       "gs 505 682 m2 (        0 ) show gr"},
      {"age negative", [] { records::Patient.PatientAge = -5; }, "gs 185 652 m2 (  -5 ) show gr"},
      {"next to missing is a number",
       [] { records::Visit.EndSystolicPressure = std::nextafter(records::MissingValue, 0.0f); },
       "gs 260 70 m2 (  -32767 ) show gr"},
      {"empty name", [] { records::Patient.PatientName.Set(""); }, "gs 190 667 m2 (  ) show gr"},
      {"name in parentheses", [] { records::Patient.PatientName.Set("A (B)"); },
       "gs 190 667 m2 ( A \\(B\\) ) show gr"},
      {"length byte past the field",
       [] {
         // The length byte claims 200 characters, but the expected line shows just the two stored
         // ones. A length read from a file must not carry the reading beyond the field.
         records::Patient.PatientSex.Length = 200;
         records::Patient.PatientSex.Chars = {'M', 'X'};
       },
       "gs 135 652 m2 ( MX ) show gr"},
      {"stamp without a month", [] { records::Visit.VisitStamp.Set("2026/13/21/9|23:59:00:00"); },
       "gs 220 592 m2 ( \?\?\? 21/\?\?\?/2026  23:59 ) show gr"},
  };
  for (const Case& c : cases) {
    // Needed in each round: the changes touch different fields, and without a fresh visit those of
    // earlier cases would pile up.
    fixture::Ordinary(records::Patient, records::Visit);
    c.change();
    EXPECT_TRUE(Has(Page(), c.line)) << c.name;
  }
}

// The limit of 300 is applied to the stored rate, before rounding: 299.9 prints as 300 and still
// warns, while 300.0 does not. The rate of block 2 has no say, as the first two rows show with 100
// and 900. A pulse length of 1 is enough to count as analysed.
TEST_F(ReportPage, LowDpDtWarningBelow300OnlyForAMeasuredRateOfAnAnalysedPulse) {
  struct Case {
    float measured, derived;
    int16_t pulseLength;
    bool warning;
    std::string shown;
  };
  const Case cases[] = {{300.0f, 100.0f, 40, false, " 300"},
                        {299.9f, 900.0f, 40, true, " 300"},
                        {-5.0f, 900.0f, 1, true, " -5"},
                        // Not measured: nothing to warn of; the " ??" says it.
                        {records::MissingValue, 900.0f, 40, false, " ??"},
                        // Nothing analysed: no pulse whose rate could be low.
                        {250.0f, 900.0f, 0, false, " 250"},
                        {250.0f, 900.0f, -3, false, " 250"},
                        {1e9f, -1e9f, 40, false, " 1000000000"}};
  // Each case sets all three fields that decide the outcome, so the records need no refilling
  // here.
  for (const Case& c : cases) {
    records::Visit.Waveform1.DpDtMax = c.measured;
    records::Visit.Waveform2.DpDtMax = c.derived;
    records::Visit.Waveform1.PulseLength = c.pulseLength;
    std::vector<std::string> page = Page();
    SCOPED_TRACE(std::to_string(c.measured) + ", pulse length " + std::to_string(c.pulseLength));
    EXPECT_TRUE(Has(page, "gs 185 427 m2 ( dp/dt Max = " + c.shown + " mmHg/Sec ) show gr"));
    EXPECT_EQ(Has(page, "gs 100 45 m2 ( Low dp/dt ) show gr"), c.warning);
    // The warning is set in a font of its own. The document's font list and the font selection
    // must therefore appear and vanish together with the text, or the list would not agree with
    // what the page uses.
    EXPECT_EQ(Has(page, "%%DocumentFonts: Helvetica-BoldOblique "), c.warning);
    EXPECT_EQ(Has(page, "/Helvetica-BoldOblique findfont 14 scalefont setfont"), c.warning);
  }
}

// The stored length of block 1's pulse decides before the grades do: at 0 or below this line
// replaces the quality line, even when a valid quality block is still stored. From length 1 on the
// line is absent, whether or not grades are present.
TEST_F(ReportPage, AVisitWithoutAnAveragedPulseSaysNothingWasAnalysedInTheQualityLinesPlace) {
  const std::string notAnalysed =
      "gs 100 30 m2 ( Not Analysed: no averaged pulse is stored for this recording ) show gr";
  // Returns the two lines just before "showpage", where the font selection and the foot line
  // stand. The std::max keeps the start inside the vector when fewer than two lines come before
  // it.
  auto foot = [](const std::vector<std::string>& page) {
    const auto at = std::find(page.begin(), page.end(), "showpage");
    return std::vector<std::string>(page.begin() + std::max<long>(0, at - page.begin() - 2), at);
  };
  struct Case {
    const char* name;
    int16_t pulseLength;
    std::function<void(records::VisitRecord&)> grades;
    bool said;
  };
  const Case cases[] = {
      {"no pulse, never graded", 0, [](records::VisitRecord&) {}, true},
      {"a negative length", -1, [](records::VisitRecord&) {}, true},
      // The grades of an earlier analysis belong to no pulse now.
      {"no pulse, poor grades kept", 0,
       [](records::VisitRecord& v) { fixture::PutQuality(v, 40.0f, 16); }, true},
      {"an arterial line's grades kept", 0,
       [](records::VisitRecord& v) { fixture::PutGrades(v, {.Kind = 2}); }, true},
      {"a pulse of one point", 1, [](records::VisitRecord&) {}, false},
      {"a pulse, poor grades", 90,
       [](records::VisitRecord& v) { fixture::PutQuality(v, 40.0f, 16); }, false},
  };
  for (const Case& c : cases) {
    // Besides the other fields this clears the quality block, since Ordinary starts from an empty
    // VisitRecord. Grades put in by one case would otherwise remain for the next.
    fixture::Ordinary(records::Patient, records::Visit);
    records::Visit.Waveform1.PulseLength = c.pulseLength;
    c.grades(records::Visit);
    const std::vector<std::string> page = Page();
    EXPECT_EQ(std::count(page.begin(), page.end(), notAnalysed), c.said ? 1 : 0) << c.name;
    if (c.said) {
      EXPECT_EQ(foot(page), (std::vector<std::string>{
                                "/Helvetica-Bold findfont 10 scalefont setfont", notAnalysed}))
          << c.name;
      // Both kinds of quality line contain "Recording:" with a capital and a colon. The sentence
      // about the missing pulse has "recording" in small letters and no colon, so it does not trip
      // this search.
      EXPECT_FALSE(std::any_of(page.begin(), page.end(), [](const std::string& l) {
        return l.find("Recording:") != std::string::npos;
      })) << c.name;
    }
  }
}

namespace {

// The lines of `page` that differ from those of `before`, a page of as many lines; all
// of `page` when the two differ in length.
std::vector<std::string> ChangedLines(const std::vector<std::string>& before,
                                      const std::vector<std::string>& page) {
  // Lines are compared by position, so one line added or lost would shift the rest. Returning the
  // whole page in that case makes the comparison with a single expected line fail and shows the
  // page in the message.
  if (page.size() != before.size()) return page;
  std::vector<std::string> changed;
  for (size_t i = 0; i < page.size(); ++i)
    if (page[i] != before[i]) changed.push_back(page[i]);
  return changed;
}

}  // namespace

// Each value is made missing by itself and the page compared with the ordinary one, which also
// catches a marker that leaks into a curve or an axis. Block 1's systolic and diastolic pressures
// are absent from the first table because they also set the range of the panels and so change more
// than one line.
TEST_F(ReportPage, AMissingResultPrintsQuestionMarksAndChangesNothingElse) {
  struct Case {
    const char* name;
    float* field;
    std::string line;
  };
  // The table keeps pointers into the global Visit. They stay good over the calls of Ordinary,
  // which assign new contents to the same object rather than replace it.
  records::WaveformBlock& w1 = records::Visit.Waveform1;
  records::WaveformBlock& w2 = records::Visit.Waveform2;
  const std::vector<Case> cases = {
      {"heart rate", &records::Visit.HeartRate, "gs 165 572 m2 (  ?? ) show gr"},
      {"ejection duration", &w1.EjectionDuration, "gs 330 572 m2 (  ?? ) show gr"},
      {"mean 1", &w1.MeanPressure, "gs 185 467 m2 ( BP = 120/80/\\(\?\?\\) mmHg ) show gr"},
      {"systolic 2", &w2.SystolicPressure, "gs 405 467 m2 ( BP = \?\?/80/\\(100\\) mmHg ) show gr"},
      {"diastolic 2", &w2.DiastolicPressure,
       "gs 405 467 m2 ( BP = 131/\?\?/\\(100\\) mmHg ) show gr"},
      {"mean 2", &w2.MeanPressure, "gs 405 467 m2 ( BP = 131/80/\\(\?\?\\) mmHg ) show gr"},
      {"augmented pressure", &records::Visit.AugmentedPressure, "gs 260 160 m2 (  ?? ) show gr"},
      {"tension time index", &records::Visit.TensionTimeIndex, "gs 260 145 m2 (  ?? ) show gr"},
      {"diastolic time index", &records::Visit.DiastolicTimeIndex, "gs 260 130 m2 (  ?? ) show gr"},
      {"subendocardial viability", &records::Visit.SubendocardialViability,
       "gs 260 115 m2 (  ?? ) show gr"},
      {"mean systolic", &records::Visit.MeanSystolicPressure, "gs 260 100 m2 (  ?? ) show gr"},
      {"mean diastolic", &records::Visit.MeanDiastolicPressure, "gs 260 85 m2 (  ?? ) show gr"},
      {"end systolic", &records::Visit.EndSystolicPressure, "gs 260 70 m2 (  ?? ) show gr"},
  };
  // Taken once, before any field is changed; it is the page that each case is measured against.
  const std::vector<std::string> ordinary = Page();
  for (const Case& c : cases) {
    fixture::Ordinary(records::Patient, records::Visit);
    *c.field = records::MissingValue;
    EXPECT_EQ(ChangedLines(ordinary, Page()), std::vector<std::string>{c.line}) << c.name;
  }
  // The measured pressures also set the panels' range; one stored missing gives way to
  // the pulse's own highest or lowest point, so the page is the one with that pressure
  // but for the BP line.
  struct Range {
    const char* name;
    float* field;
    bool highest;
    std::string line;
  };
  for (const Range& r : {Range{"systolic", &w1.SystolicPressure, true,
                               "gs 185 467 m2 ( BP = \?\?/80/\\(93\\) mmHg ) show gr"},
                         Range{"diastolic", &w1.DiastolicPressure, false,
                               "gs 185 467 m2 ( BP = 120/\?\?/\\(93\\) mmHg ) show gr"}}) {
    fixture::Ordinary(records::Patient, records::Visit);
    // Limits the search to the points that belong to the pulse. Those after PulseLength are not
    // drawn and must not supply the lowest or highest value.
    const auto pulse = std::span(w1.AveragedPulse).first(static_cast<size_t>(w1.PulseLength));
    const float extreme = r.highest ? *std::max_element(pulse.begin(), pulse.end())
                                    : *std::min_element(pulse.begin(), pulse.end());
    // Without a clear distance the range might come out the same either way and the test would
    // prove nothing. The pulse runs from 55 to 165, so the systolic moves by 165 - 120.4 = 44.6
    // and the diastolic by 79.6 - 55 = 24.6, both more than one division of 20.
    ASSERT_GT(std::abs(extreme - *r.field), 20.0f) << r.name << ": the extreme must move the range";
    *r.field = extreme;
    // The reference page has the extreme stored as if it had been measured. The page with the
    // missing marker must then match it in axes and curves and differ in the BP line alone.
    const std::vector<std::string> known = Page();
    *r.field = records::MissingValue;
    EXPECT_EQ(ChangedLines(known, Page()), std::vector<std::string>{r.line}) << r.name;
  }
}

TEST_F(ReportPage, ViabilityIsJudgedMissingAsStoredNotAsAPercentage) {
  // 100 times this is the marker's number, but the stored ratio is a result like any other.
  records::Visit.SubendocardialViability = -327.67f;
  EXPECT_TRUE(Has(Page(), "gs 260 115 m2 (  -32767 ) show gr"));
}

// Indices count from 1, so point 1 already has a time, printed as 8 mSec, and 0 or below means
// that no landmark was found. The second peak thus has two reasons to print question marks: an
// index of 0 or below, tried here, and a missing augmentation index, tried further up.
TEST_F(ReportPage, LandmarkTimesOfIndexZeroOrBelowPrintQuestionMarks) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"first peak 0", [] { records::Visit.Waveform1.FirstPeakIndex = 0; },
       "gs 185 457 m2 ( First Peak= ?? mSec ) show gr"},
      {"first peak -1", [] { records::Visit.Waveform1.FirstPeakIndex = -1; },
       "gs 185 457 m2 ( First Peak= ?? mSec ) show gr"},
      {"first peak lowest", [] { records::Visit.Waveform1.FirstPeakIndex = -32768; },
       "gs 185 457 m2 ( First Peak= ?? mSec ) show gr"},
      {"first peak 1", [] { records::Visit.Waveform1.FirstPeakIndex = 1; },
       "gs 185 457 m2 ( First Peak= 8 mSec ) show gr"},
      {"derived first peak 0", [] { records::Visit.Waveform2.FirstPeakIndex = 0; },
       "gs 405 457 m2 ( First Peak= ?? mSec ) show gr"},
      {"second peak 0 with an index", [] { records::Visit.Waveform1.SecondPeakIndex = 0; },
       "gs 185 447 m2 ( Second Peak= ?? mSec ) show gr"},
      {"second peak -7 with an index", [] { records::Visit.Waveform2.SecondPeakIndex = -7; },
       "gs 405 447 m2 ( Second Peak= ?? mSec ) show gr"},
      {"onset 0", [] { records::Visit.Waveform1.OnsetIndex = 0; },
       "gs 185 417 m2 ( Systolic Onset= ?? mSec ) show gr"},
      {"onset -3", [] { records::Visit.Waveform1.OnsetIndex = -3; },
       "gs 185 417 m2 ( Systolic Onset= ?? mSec ) show gr"},
      {"onset 1", [] { records::Visit.Waveform1.OnsetIndex = 1; },
       "gs 185 417 m2 ( Systolic Onset= 8 mSec ) show gr"},
  };
  for (const Case& c : cases) {
    fixture::Ordinary(records::Patient, records::Visit);
    c.change();
    EXPECT_TRUE(Has(Page(), c.line)) << c.name;
  }
  // The augmentation index stays as it was: it has its own value.
  fixture::Ordinary(records::Patient, records::Visit);
  records::Visit.Waveform1.SecondPeakIndex = 0;
  // The stored 0.256 is printed as a percentage, 26.
  EXPECT_TRUE(Has(Page(), "gs 185 437 m2 ( Aug. Index= 26 % ) show gr"));
}

namespace {

// The check byte made right again after a test changed a byte before it.
void Recheck(std::array<uint8_t, 41>& b) {
  // The sum is kept modulo 256 and byte 28 is its negative, so bytes 0 to 28 add up to 0. If the
  // first 28 add up to 500, that is 244 in a byte, and the check byte becomes 12, as 244 + 12 =
  // 256. Damage cases call this so that the block is turned down for the changed field and not for
  // a wrong sum.
  uint8_t sum = 0;
  for (int i = 0; i < 28; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  b[28] = static_cast<uint8_t>(-sum);
}

}  // namespace

// A recording is poor when its operator index is below 80 or when any of the flags 1, 2, 4, 8 and
// 16 is set; 32, 64 and 128 mean nothing in this version. An acceptable recording, a block that
// cannot be read and one never graded all give an empty line, so the caller cannot tell them
// apart.
TEST(QualityLine, SaysWhenTheGradesPutTheRecordingBelowTheAcceptable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float operatorIndex;
    uint8_t flags;
    std::function<void(std::array<uint8_t, 41>&)> damage;
    std::string line;
  };
  const std::string poor = "Poor Recording: Operator Index =";
  // The index is cut and not rounded: 79.6 shows as 79, because "80 (below 80)" would contradict
  // itself. Not a number and values past 100 show as question marks. The index is also compared by
  // itself, so 70 without flag 16 is still reported as below.
  const std::vector<Case> cases = {
      {"acceptable", 92.0f, 0, nullptr, ""},
      {"at the limit", 80.0f, 0, nullptr, ""},
      {"only unknown flags", 90.0f, 32 | 64 | 128, nullptr, ""},
      {"weak signal", 85.0f, 1, nullptr, poor + " 85; Weak Signal"},
      {"height varies", 85.0f, 2, nullptr, poor + " 85; Height Var."},
      {"diastolic varies", 85.0f, 4, nullptr, poor + " 85; Diastolic Var."},
      {"shape varies", 85.0f, 8, nullptr, poor + " 85; Shape Var."},
      {"operator index below", 72.6f, 16, nullptr, poor + " 72 (below 80)"},
      {"just below shows the points reached", 79.6f, 16 | 8, nullptr,
       poor + " 79 (below 80); Shape Var."},
      {"every index", 12.4f, 31, nullptr,
       poor + " 12 (below 80); Weak Signal, Height Var., Diastolic Var., Shape Var."},
      {"below without its flag", 70.0f, 0, nullptr, poor + " 70 (below 80)"},
      {"index not a number", nan, 16, nullptr, poor + " ?? (below 80)"},
      {"index past 100", 250.0f, 16 | 2, nullptr, poor + " ?? (below 80); Height Var."},
      {"check byte wrong", 12.0f, 31, [](auto& b) { b[28] ^= 1; }, ""},
      {"other tag", 12.0f, 31,
       [](auto& b) {
         b[1] = 'J';
         Recheck(b);
       },
       ""},
      {"other version", 12.0f, 31,
       [](auto& b) {
         b[2] = 2;
         Recheck(b);
       },
       ""},
      {"other length", 12.0f, 31,
       [](auto& b) {
         b[3] = 23;
         Recheck(b);
       },
       ""},
  };
  for (const Case& c : cases) {
    records::VisitRecord v;
    fixture::PutQuality(v, c.operatorIndex, c.flags);
    // An empty std::function tests as false, so rows with nullptr leave the block as PutQuality
    // wrote it.
    if (c.damage) c.damage(v.Unused0);
    EXPECT_EQ(report::QualityLine(v.Unused0), c.line) << c.name;
  }
  EXPECT_EQ(report::QualityLine(std::array<uint8_t, 41>{}), "") << "never graded";
}

// The kind decides which indices count. For a tonometer flag 32 adds "Few Good Beats", while flag
// 64 and a low correlation are ignored. For an arterial line the operator index and flags such as
// 16 and 4 are ignored; good beats (limit 75) and correlation (limit 86) decide, and a line is
// printed even for an acceptable recording.
TEST(QualityLine, VersionTwoNamesFewGoodBeatsAndGivesAnArterialLineItsOwnLine) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    fixture::Grades grades;
    std::string line;
  };
  const std::string poorLine = "Poor Arterial Line Recording: Good Beats =";
  // Fields that a row leaves out keep the defaults of Grades, which pass each limit, so a row
  // fails just for what it names. Both limits are inclusive, and values are cut here too: 74.9
  // shows as 74 and 85.9 as 85. Flags of 96 are 32 and 64 together.
  const std::vector<Case> cases = {
      {"tonometer, acceptable", {.OperatorIndex = 93.6f}, ""},
      {"tonometer, beats left out",
       {.OperatorIndex = 98.9f, .GoodBeats = 40.0f, .Flags = 32},
       "Poor Recording: Operator Index = 98; Few Good Beats"},
      {"tonometer, a low correlation does not grade it", {.Correlation = 50.0f, .Flags = 64}, ""},
      {"tonometer, one decimal below",
       {.OperatorIndex = 79.9f, .Flags = 16},
       "Poor Recording: Operator Index = 79 (below 80)"},
      {"arterial line, acceptable",
       {.OperatorIndex = 41.1f,
        .GoodBeats = 100.0f,
        .Correlation = 99.9f,
        .Flags = 16 | 4,
        .Kind = 2},
       "Arterial Line Recording: Good Beats = 100 %, Template Correlation = 99"},
      {"arterial line, at both limits",
       {.GoodBeats = 75.0f, .Correlation = 86.0f, .Kind = 2},
       "Arterial Line Recording: Good Beats = 75 %, Template Correlation = 86"},
      {"arterial line, beats left out",
       {.GoodBeats = 40.0f, .Flags = 32, .Kind = 2},
       poorLine + " 40 % (below 75), Template Correlation = 97"},
      {"arterial line, a tenth below",
       {.GoodBeats = 74.9f, .Correlation = 85.9f, .Flags = 96, .Kind = 2},
       poorLine + " 74 % (below 75), Template Correlation = 85 (below 86)"},
      {"arterial line, below without its flag",
       {.Correlation = 70.0f, .Kind = 2},
       "Poor Arterial Line Recording: Good Beats = 100 %, Template Correlation = 70 (below 86)"},
      {"arterial line, indices not numbers",
       {.GoodBeats = nan, .Correlation = nan, .Flags = 96, .Kind = 2},
       poorLine + " ?? % (below 75), Template Correlation = ?? (below 86)"},
  };
  for (const Case& c : cases) {
    records::VisitRecord v;
    fixture::PutGrades(v, c.grades);
    EXPECT_EQ(report::QualityLine(v.Unused0), c.line) << c.name;
  }
  records::VisitRecord v;
  fixture::PutGrades(v, {.Kind = 3});
  EXPECT_EQ(report::QualityLine(v.Unused0), "") << "a kind of no meaning: no block";
  fixture::PutGrades(v, {.Kind = 2});
  // Byte 30 lies inside the Single for the good beats. Flipping one bit there leaves tag, version
  // and length intact, so it is the check sum that must turn the block down.
  v.Unused0[30] ^= 1;
  EXPECT_EQ(report::QualityLine(v.Unused0), "") << "damaged";
}

// One value everywhere: an index made to one decimal reads the same in the analysis
// table, in the scan's cells and on the page, and none of them contradicts its verdict.
TEST(QualityLine, AnIndexReadsAlikeInTheTableTheScanAndOnThePage) {
  struct Case {
    long double measured;
    const char* kept;  // as the table and the scan print it
    bool acceptable;
    const char* page;  // the page's line
  };
  const Case cases[] = {
      {79.986L, "80.0", true, ""},
      {79.95L, "80.0", true, ""},
      {79.94L, "79.9", false, "Poor Recording: Operator Index = 79 (below 80)"},
      {80.04L, "80.0", true, ""},
      {12.36L, "12.4", false, "Poor Recording: Operator Index = 12 (below 80)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<double>(c.measured));
    analysis::Quality q;
    // The other indices are given values that pass, so the operator index alone decides the grade.
    q.PulseHeight = 900;
    q.HeightVariation = q.DiastolicVariation = q.ShapeVariation = 1;
    q.GoodBeats = 100;
    q.Correlation = 99;
    // The order matters: the flags are worked out from the fields of `q`, so the index must
    // already be rounded. Flags taken from 79.986 as measured could call a recording poor whose
    // index prints as 80.0.
    q.OperatorIndex = analysis::QualityIndex(c.measured);
    q.Flags = analysis::QualityFlags(q);
    records::VisitRecord v;
    // Writing the block and reading it back makes the checks below use what a record really
    // carries, including any loss in storing the numbers.
    analysis::EncodeQuality(q, v.Unused0);
    const std::optional<analysis::Quality> decoded = analysis::DecodeQuality(v.Unused0);
    // Must stop the test here, since the next line takes the value out of the optional.
    ASSERT_TRUE(decoded);
    const analysis::Quality& stored = *decoded;
    // The table.
    const std::string table = analysis::QualityTable(stored);
    const std::string row = std::string("  Operator index             ") + c.kept;
    EXPECT_NE(table.find(row), std::string::npos) << table;
    EXPECT_NE(table.find(c.acceptable ? "limit >= 80  ok" : "limit >= 80  OUTSIDE"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find(std::string("Grade                      ") +
                         (c.acceptable ? "acceptable\n" : "poor\n")),
              std::string::npos)
        << table;
    // The scan's cell, from the Single the row carries, and its grade.
    EXPECT_EQ(analysis::IndexText(static_cast<float>(stored.OperatorIndex)), c.kept);
    EXPECT_EQ(analysis::GradeText(stored), c.acceptable ? "acceptable" : "poor");
    // The page.
    EXPECT_EQ(report::QualityLine(v.Unused0), c.page);
  }
}

// An acceptable grade must leave the page identical line for line. A poor one adds two lines, the
// font selection and the text, directly before "showpage", and leaves the lines above them
// untouched.
TEST_F(ReportPage, QualityLineStandsAtTheFootInBoldAndOnlyForAPoorRecording) {
  const std::vector<std::string> ungraded = Page();
  EXPECT_FALSE(std::any_of(ungraded.begin(), ungraded.end(), [](const std::string& l) {
    return l.find("Poor Recording") != std::string::npos;
  }));
  fixture::PutQuality(records::Visit, 93.0f, 0);
  EXPECT_EQ(Page(), ungraded) << "an acceptable recording changes nothing on the page";

  fixture::PutQuality(records::Visit, 61.0f, 16 | 4);
  const std::vector<std::string> page = Page();
  const auto at = std::find(page.begin(), page.end(), "showpage");
  // Guards the two steps back from "showpage" below, which would otherwise leave the vector. The
  // brackets of "(below 80)" are expected with backslashes because the text stands inside a
  // PostScript string, which is itself delimited by brackets.
  ASSERT_GE(at - page.begin(), 2);
  EXPECT_EQ(*(at - 2), "/Helvetica-Bold findfont 10 scalefont setfont");
  EXPECT_EQ(*(at - 1),
            "gs 100 30 m2 ( Poor Recording: Operator Index = 61 \\(below 80\\); Diastolic Var. ) "
            "show gr");
  // Everything above it is the page as it was.
  EXPECT_TRUE(
      std::equal(ungraded.begin(), ungraded.begin() + (at - 2 - page.begin()), page.begin()));
}
