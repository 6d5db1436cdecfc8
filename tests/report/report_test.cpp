#include "report/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "postscript/document.h"
#include "records/records.h"
#include "tests/report/report_fixture.h"
#include "tests/report/documents.h"

namespace {

// The whole document of the records in memory.
std::vector<std::string> Page() {
  postscript::DiscardDocument();
  postscript::BeginDocument(0, 1);
  DrawPage();
  postscript::EndDocument();
  return DocumentLines();
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

int CountOf(const std::vector<std::string>& lines, const std::function<bool(const std::string&)>& f) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), f));
}

// The segments drawn after the line `after`, up to the next line width statement.
std::vector<std::string> CurveAfter(const std::vector<std::string>& lines, size_t from) {
  std::vector<std::string> curve;
  for (size_t i = from + 1; i < lines.size() && lines[i].find("l2 stroke") != std::string::npos; ++i)
    curve.push_back(lines[i]);
  return curve;
}

// The line width statements that open the curves of the page, in order: strip 1, strip 2,
// then pulse, upper marks and lower marks of each drawn panel.
std::vector<size_t> CurveStarts(const std::vector<std::string>& lines) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == "  0.2000 slw") starts.push_back(i);
  return starts;
}

struct ReportPage : ::testing::Test {
  void SetUp() override { fixture::Ordinary(Patient, Visit); }
};

}  // namespace

TEST(PulseRange, WholeTwentyMmHgDivisionsEndingAboveTheRoundedSystolic) {
  struct Case {
    float systolic, diastolic, yMin, yMax;
    int divisions;
  };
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
    PulseScale s = PulseRange(c.systolic, c.diastolic);
    EXPECT_EQ(s.YMin, c.yMin) << c.systolic << "/" << c.diastolic;
    EXPECT_EQ(s.YMax, c.yMax) << c.systolic << "/" << c.diastolic;
    EXPECT_EQ(s.YDivisions, c.divisions) << c.systolic << "/" << c.diastolic;
  }
}

TEST(PulseRange, WildPressuresGiveABoundedFiniteRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {nan, inf, -inf, 3e38f, -3e38f, 1e6f, -1e6f, 1e12f, 0.0f};
  for (float sys : values) {
    for (float dia : values) {
      PulseScale s = PulseRange(sys, dia);
      EXPECT_TRUE(std::isfinite(s.YMin) && std::isfinite(s.YMax)) << sys << "/" << dia;
      EXPECT_GE(s.YDivisions, 0);
      EXPECT_LE(s.YDivisions, kMaxPulseDivisions) << sys << "/" << dia;
      EXPECT_GE(s.YMax, s.YMin);
    }
  }
  PulseScale wide = PulseRange(1e6f, -1e6f);
  EXPECT_EQ(wide.YDivisions, kMaxPulseDivisions);
  EXPECT_EQ(wide.YMax - wide.YMin, 20.0f * kMaxPulseDivisions);
}

TEST_F(ReportPage, TriggerChannelAddsTheSystolicOnsetLineToBlockOneOnly) {
  auto resultLines = [](const std::vector<std::string>& page, const char* prefix) {
    return CountOf(page, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  std::vector<std::string> on = Page();
  EXPECT_TRUE(Has(on, "gs 185 417 m2 ( Systolic Onset= 16 mSec ) show gr"));
  EXPECT_EQ(resultLines(on, "gs 185 4"), 6);
  EXPECT_EQ(resultLines(on, "gs 405 4"), 4);

  Visit.TriggerChannel = 0;
  std::vector<std::string> off = Page();
  EXPECT_EQ(resultLines(off, "gs 185 4"), 5);
  EXPECT_EQ(resultLines(off, "gs 405 4"), 4);
  EXPECT_FALSE(std::any_of(off.begin(), off.end(), [](const std::string& l) {
    return l.find("Systolic Onset") != std::string::npos;
  }));

  Visit.TriggerChannel = 0x80;  // any non-zero byte is true
  EXPECT_TRUE(Has(Page(), "gs 185 417 m2 ( Systolic Onset= 16 mSec ) show gr"));
}

TEST_F(ReportPage, MissingAugmentationIndexPrintsQuestionMarksButKeepsTheNotch) {
  Visit.Waveform1.AugmentationIndex = MissingValue;
  std::vector<std::string> page = Page();
  EXPECT_TRUE(Has(page, "gs 185 447 m2 ( Second Peak= ?? mSec ) show gr"));
  EXPECT_TRUE(Has(page, "gs 185 437 m2 ( Aug. Index= ?? % ) show gr"));
  // The second peak's notch (at point 45, 7.8125 points deep) is still drawn.
  EXPECT_TRUE(Has(page, "170 477 m2 171 469 l2 stroke"));
  EXPECT_TRUE(Has(page, "171 469 m2 172 477 l2 stroke"));
  // Only the derived waveform's index decides about the augmented pressure.
  EXPECT_TRUE(Has(page, "gs 260 160 m2 (  12 ) show gr"));
  Visit.Waveform2.AugmentationIndex = MissingValue;
  EXPECT_TRUE(Has(Page(), "gs 260 160 m2 (  ?? ) show gr"));
}

TEST_F(ReportPage, PulseLengthIsDrawnButNeverPastTheAveragedPulse) {
  struct Case {
    int16_t length;
    int segments;  // of the pulse and of each mark line; -1: no panel drawn
  };
  const Case cases[] = {{128, 127}, {1, 0}, {256, 255}, {257, 255}, {300, 255}, {32767, 255},
                        {0, -1},    {-5, -1}, {-32768, -1}};
  for (const Case& c : cases) {
    Visit.Waveform1.PulseLength = c.length;
    std::vector<std::string> page = Page();
    std::vector<size_t> starts = CurveStarts(page);
    const bool axes = Has(page, "gs 109 489 m2 ( mmHg ) show gr");
    if (c.segments < 0) {
      EXPECT_FALSE(axes) << c.length;
      EXPECT_EQ(starts.size(), 2u + 3u) << c.length;  // strips, and panel 2 only
      EXPECT_TRUE(Has(page, "gs 185 467 m2 ( BP = 120/80/\\(93\\) mmHg ) show gr"));
      continue;
    }
    EXPECT_TRUE(axes) << c.length;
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
  const Case cases[] = {
      {32, 45, 3, 6}, {128, 1, 128, 3}, {129, 0, 0, 0}, {-3, -32768, 2000, 0},
      {32767, 32, 1024, 2}, {45, 45, 1, 3},  // the second overwrites the first
  };
  for (const Case& c : cases) {
    Visit.Waveform1.FirstPeakIndex = c.first;
    Visit.Waveform1.SecondPeakIndex = c.second;
    Visit.Waveform1.LowerMarkIndex = c.lower;
    std::vector<std::string> page = Page();
    std::vector<size_t> starts = CurveStarts(page);
    ASSERT_EQ(starts.size(), 8u);
    int off = 0;
    for (const std::string& l : CurveAfter(page, starts[3]))
      off += l.find(" 477 m2 ") == std::string::npos || l.find(" 477 l2") == std::string::npos;
    for (const std::string& l : CurveAfter(page, starts[4]))
      off += l.find(" 227 m2 ") == std::string::npos || l.find(" 227 l2") == std::string::npos;
    EXPECT_EQ(off, c.notches) << c.first << " " << c.second << " " << c.lower;
  }
}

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
    Visit.Waveform2.SiteIndex = c.site;
    std::vector<std::string> page = Page();
    EXPECT_TRUE(Has(page, c.strip)) << int(c.site);
    EXPECT_TRUE(Has(page, c.panel)) << int(c.site);
  }
}

TEST_F(ReportPage, UnchangingRecordingIsAFlatLineThroughTheMiddleOfItsStrip) {
  for (int16_t level : {int16_t(-32768), int16_t(0), int16_t(32767)}) {
    fixture::StepSamples(Visit.Waveform1, 0, level, level);
    fixture::StepSamples(Visit.Waveform2, 0, level, level);
    std::vector<std::string> page = Page();
    std::vector<size_t> starts = CurveStarts(page);
    ASSERT_GE(starts.size(), 2u);
    std::vector<std::string> strip1 = CurveAfter(page, starts[0]);
    std::vector<std::string> strip2 = CurveAfter(page, starts[1]);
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

TEST_F(ReportPage, ValuesAndTheirQuestionMarks) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"reference age missing", [] { Visit.ReferenceAge = MissingValue; },
       "gs 490 572 m2 (  ??  ) show gr"},
      {"reference age", [] { Visit.ReferenceAge = 54.6f; }, "gs 490 572 m2 (  55 ) show gr"},
      {"viability as percent", [] { Visit.SubendocardialViability = 1.234f; },
       "gs 260 115 m2 (  123 ) show gr"},
      {"viability just below a half", [] { Visit.SubendocardialViability = 0.005f; },
       "gs 260 115 m2 (  0 ) show gr"},
      {"heart rate half", [] { Visit.HeartRate = 72.5f; }, "gs 165 572 m2 (  73 ) show gr"},
      {"heart rate minus zero", [] { Visit.HeartRate = -0.3f; }, "gs 165 572 m2 (  -0 ) show gr"},
      {"operator widest", [] { Visit.OperatorId = 65535; }, "gs 505 682 m2 (    65535 ) show gr"},
      {"operator zero", [] { Visit.OperatorId = 0; }, "gs 505 682 m2 (        0 ) show gr"},
      {"age negative", [] { Patient.PatientAge = -5; }, "gs 185 652 m2 (  -5 ) show gr"},
      {"missing printed as is", [] { Visit.EndSystolicPressure = MissingValue; },
       "gs 260 70 m2 (  -32767 ) show gr"},
      {"empty name", [] { Patient.PatientName.Set(""); }, "gs 190 667 m2 (  ) show gr"},
      {"name in parentheses", [] { Patient.PatientName.Set("A (B)"); },
       "gs 190 667 m2 ( A \\(B\\) ) show gr"},
      {"length byte past the field", [] { Patient.PatientSex.Length = 200; Patient.PatientSex.Chars = {'M', 'X'}; },
       "gs 135 652 m2 ( MX ) show gr"},
      {"stamp without a month", [] { Visit.VisitStamp.Set("2026/13/21/9|23:59:00:00"); },
       "gs 220 592 m2 ( \?\?\? 21/\?\?\?/2026  23:59 ) show gr"},
  };
  for (const Case& c : cases) {
    fixture::Ordinary(Patient, Visit);
    c.change();
    EXPECT_TRUE(Has(Page(), c.line)) << c.name;
  }
}

TEST_F(ReportPage, LowDpDtWarningBelow300OnlyForTheMeasuredWaveform) {
  struct Case {
    float measured, derived;
    bool warning;
  };
  const Case cases[] = {{300.0f, 100.0f, false}, {299.9f, 900.0f, true},
                        {MissingValue, 900.0f, true}, {1e9f, -1e9f, false}};
  for (const Case& c : cases) {
    Visit.Waveform1.DpDtMax = c.measured;
    Visit.Waveform2.DpDtMax = c.derived;
    std::vector<std::string> page = Page();
    EXPECT_EQ(Has(page, "gs 100 45 m2 ( Low dp/dt ) show gr"), c.warning) << c.measured;
    EXPECT_EQ(Has(page, "%%DocumentFonts: Helvetica-BoldOblique "), c.warning) << c.measured;
    EXPECT_EQ(Has(page, "/Helvetica-BoldOblique findfont 14 scalefont setfont"), c.warning);
  }
}
