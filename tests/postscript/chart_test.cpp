/*
 * Checks charts by the statements they write to the page document, with coordinates worked out by
 * hand. One helper builds a small box whose scale is easy to follow; the other draws a chart into
 * a newly begun, emptied document and returns the lines. The page writer keeps its document
 * between calls, so each drawing starts it anew.
 */
#include "postscript/chart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "postscript/document.h"
#include "support/sampling.h"
#include "tests/report/documents.h"

using namespace postscript;

namespace {

std::vector<std::string> Drawn(const chart::ChartSpec& c) {
  DiscardDocument();
  BeginDocument(0, 1);
  // Throws away the header just begun, so that the result holds the chart's statements alone.
  DiscardDocument();
  DrawChart(c);
  return DocumentLines();
}

// A 4-unit-wide box from y 100 to 200 for the values 0..100, one unit a sample.
chart::ChartSpec SmallBox(const std::vector<float>& data) {
  chart::ChartSpec c;
  // Only the pointer is stored, so the vector must outlive the spec; a temporary passed here would
  // leave it dangling.
  c.Data = data.data();
  c.Count = static_cast<int16_t>(data.size());
  c.Left = 10;
  c.Right = 14;
  c.Bottom = 100;
  c.Top = 200;
  c.XMin = 0;
  c.XMax = 4;
  c.XStep = 1;
  c.YMin = 0;
  // With 100 values over 100 page units, value v lies at y = 100 + v: 50 is drawn at 150.
  c.YMax = 100;
  c.JoinPoints = true;
  return c;
}

}  // namespace

TEST(PageChart, NoSamplesDrawNothingAtAll) {
  std::vector<float> data = {1, 2, 3};
  for (int16_t count : {0, -1, -32768}) {
    chart::ChartSpec c = SmallBox(data);
    c.Count = count;
    c.DrawAxes = true;
    EXPECT_TRUE(Drawn(c).empty()) << count;
  }
}

TEST(PageChart, CurveAloneIsLineWidthThenOneSegmentPerUnit) {
  // 150 lies above the range and -20 below it: both are drawn on the box's edge.
  std::vector<float> data = {0, 50, 100, 150, -20};
  const std::vector<std::string> expected = {
      "  0.2000 slw",
      "10 100 m2 11 150 l2 stroke",
      "11 150 m2 12 200 l2 stroke",
      "12 200 m2 13 200 l2 stroke",
      "13 200 m2 14 100 l2 stroke",
  };
  EXPECT_EQ(Drawn(SmallBox(data)), expected);
}

TEST(PageChart, DotModeDrawsEveryPointButTheLast) {
  std::vector<float> data = {0, 50, 100, 150, -20};
  chart::ChartSpec c = SmallBox(data);
  c.JoinPoints = false;
  const std::vector<std::string> expected = {"  0.2000 slw", "10 100 m2 dot", "11 150 m2 dot",
                                             "12 200 m2 dot", "13 200 m2 dot"};
  EXPECT_EQ(Drawn(c), expected);
}

TEST(PageChart, ValueThatIsNoNumberLiesOnTheLowerEdge) {
  std::vector<float> data = {std::numeric_limits<float>::quiet_NaN(), 100, 50};
  const std::vector<std::string> expected = {"  0.2000 slw", "10 100 m2 11 200 l2 stroke",
                                             "11 200 m2 12 150 l2 stroke"};
  EXPECT_EQ(Drawn(SmallBox(data)), expected);
}

TEST(PageChart, EmptyValueRangeGivesAFlatLineThroughTheMiddle) {
  std::vector<float> data = {5, 5, 9};
  chart::ChartSpec c = SmallBox(data);
  // With both ends at 5 there is no span to scale by; even 9, above the range, is drawn at 150,
  // midway between 100 and 200.
  c.YMin = 5;
  c.YMax = 5;
  const std::vector<std::string> expected = {"  0.2000 slw", "10 150 m2 11 150 l2 stroke",
                                             "11 150 m2 12 150 l2 stroke"};
  EXPECT_EQ(Drawn(c), expected);
}

TEST(PageChart, StretchingByTwoDrawsTheFilledPoints) {
  // 8 units for 4 x units at one unit a sample: f = 2, three samples become six points,
  // of which Trunc((3 - 1) * 2) = 4 are drawn.
  std::vector<float> data = {0, 100, 50};
  chart::ChartSpec c = SmallBox(data);
  c.Left = 0;
  c.Right = 8;
  c.Bottom = 0;
  c.Top = 100;
  // A filled point lies midway between its neighbours: (0 + 100) / 2 = 50 at x 1 and (100 + 50) /
  // 2 = 75 at x 3. The last sample's own point, due at x 4, is not drawn.
  const std::vector<std::string> expected = {"  0.2000 slw", "0 0 m2 1 50 l2 stroke",
                                             "1 50 m2 2 100 l2 stroke", "2 100 m2 3 75 l2 stroke"};
  EXPECT_EQ(Drawn(c), expected);
}

TEST(PageChart, EightSecondsSqueezedInto380PointsWrite378Segments) {
  std::vector<float> data(1024);
  for (int i = 0; i < 1024; ++i) data[i] = static_cast<float>(i % 97);
  chart::ChartSpec c;
  c.Data = data.data();
  c.Count = 1024;
  c.Left = 100;
  c.Right = 480;
  c.Top = 562;
  c.Bottom = 532;
  c.XMin = 0;
  c.XMax = 1024;
  c.XStep = 1;
  c.YMin = 0;
  c.YMax = 96;
  c.JoinPoints = true;
  std::vector<std::string> lines = Drawn(c);
  // 1023 * 380 / 1024 = 379.6, cut to 379 points; 378 segments join them, and the line width comes
  // first.
  ASSERT_EQ(lines.size(), 379u);
  EXPECT_EQ(lines[0], "  0.2000 slw");
  for (size_t i = 1; i < lines.size(); ++i) {
    const int x = 100 + static_cast<int>(i) - 1;
    int x1, y1, x2, y2;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%d %d m2 %d %d l2 stroke", &x1, &y1, &x2, &y2), 4)
        << lines[i];
    EXPECT_EQ(x1, x);
    EXPECT_EQ(x2, x + 1);
    EXPECT_TRUE(y1 >= 532 && y1 <= 562 && y2 >= 532 && y2 <= 562) << lines[i];
  }
}

TEST(PageChart, NeverReadsOrDrawsPastItsWorkingBuffer) {
  // More samples than the chart can hold: it draws its 4096 and reads no further.
  std::vector<float> data(4096, 1.0f);
  chart::ChartSpec c = SmallBox(data);
  c.Count = 5000;
  std::vector<std::string> lines = Drawn(c);
  EXPECT_EQ(lines.size(), 1u + 4095u);
}

TEST(PageChart, MajorXTicksStepOneUnitShortOfTheEvenDivision) {
  std::vector<float> data = {0};
  chart::ChartSpec c;
  c.Data = data.data();
  c.Count = 1;
  c.Left = 100;
  c.Right = 228;
  c.Bottom = 227;
  c.Top = 477;
  c.XMin = 0;
  c.XMax = 1000;
  c.XStep = static_cast<float>(support::kMsPerSample);
  c.XDivisions = 4;
  c.YMin = 60;
  c.YMax = 140;
  c.DrawAxes = true;
  std::vector<std::string> lines = Drawn(c);
  // An even quarter of the 128 units is 32, yet the ticks step by 31 and the last stands at 224,
  // not 228. The label is still a full quarter of 1000, centred under its tick: 131 - 27 / 2, cut
  // to 13, is 118.
  for (const char* tick : {"100 225 m2 100 229 l2 stroke", "131 225 m2 131 229 l2 stroke",
                           "162 225 m2 162 229 l2 stroke", "193 225 m2 193 229 l2 stroke",
                           "224 225 m2 224 229 l2 stroke", "gs 118 215 m2 ( 250 ) show gr"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), tick), lines.end()) << tick;
  }
}

TEST(PageChart, AxesWithCaptionsMinorTicksAndDecimals) {
  // Divisions 0 stand for 4; two minor ticks between y ticks, one between x ticks.
  std::vector<float> data = {0};
  chart::ChartSpec c;
  c.Data = data.data();
  c.Count = 1;
  c.Left = 50;
  c.Right = 150;
  c.Bottom = 100;
  c.Top = 200;
  c.XLabel = "s";
  // At size 12 a character counts as 9 units, so "mV" is 18 wide and centred on the y axis: 50 - 9
  // = 41.
  c.YLabel = "mV";
  // Captions end at the right edge: 150 - 8 * 9 = 78 for this one, 150 - 2 * 9 = 132 for "ab".
  c.Caption1 = "Top line";
  c.Caption2 = "ab";
  c.XMin = 0;
  c.XMax = 2;
  c.XDivisions = 0;
  // Minor x ticks keep to the even 25-unit division although the major ones step by 24. The
  // middles 62.5, 87.5, 112.5 and 137.5 round to the even neighbour: 62, 88, 112 and 138.
  c.XMinorTicks = 1;
  c.XDecimals = 1;
  // Value labels end at the y axis, so a sign moves the start: "-1.00" begins at 50 - 45 = 5,
  // "0.00" at 50 - 36 = 14.
  c.YDecimals = 2;
  c.XStep = 1;
  c.YMin = -1;
  c.YMax = 1;
  c.YDivisions = 0;
  // Each 25-unit division is cut in three: 108.33 and 116.67 round to 108 and 117.
  c.YMinorTicks = 2;
  c.DrawAxes = true;
  c.JoinPoints = true;
  // The order is checked too: captions, then the y axis, then the x axis. Major ticks reach 2
  // units to either side of their axis, minor ones 1. A single sample has nothing to join to, so
  // the curve adds only its line width.
  const std::vector<std::string> expected = {
      "/Helvetica-Bold findfont 12 scalefont setfont",
      "  0.5000 slw",
      "gs 78 224 m2 ( Top line ) show gr",
      "gs 132 212 m2 ( ab ) show gr",
      "50 100 m2 50 200 l2 stroke",
      "gs 41 212 m2 ( mV ) show gr",
      "48 100 m2 52 100 l2 stroke",
      "gs 5 94 m2 ( -1.00 ) show gr",
      "48 125 m2 52 125 l2 stroke",
      "gs 5 119 m2 ( -0.50 ) show gr",
      "48 150 m2 52 150 l2 stroke",
      "gs 14 144 m2 ( 0.00 ) show gr",
      "48 175 m2 52 175 l2 stroke",
      "gs 14 169 m2 ( 0.50 ) show gr",
      "48 200 m2 52 200 l2 stroke",
      "gs 14 194 m2 ( 1.00 ) show gr",
      "49 108 m2 51 108 l2 stroke",
      "49 117 m2 51 117 l2 stroke",
      "49 133 m2 51 133 l2 stroke",
      "49 142 m2 51 142 l2 stroke",
      "49 158 m2 51 158 l2 stroke",
      "49 167 m2 51 167 l2 stroke",
      "49 183 m2 51 183 l2 stroke",
      "49 192 m2 51 192 l2 stroke",
      "50 100 m2 150 100 l2 stroke",
      "gs 159 96 m2 ( s ) show gr",
      "50 98 m2 50 102 l2 stroke",
      "gs 37 88 m2 ( 0.0 ) show gr",
      "74 98 m2 74 102 l2 stroke",
      "gs 61 88 m2 ( 0.5 ) show gr",
      "98 98 m2 98 102 l2 stroke",
      "gs 85 88 m2 ( 1.0 ) show gr",
      "122 98 m2 122 102 l2 stroke",
      "gs 109 88 m2 ( 1.5 ) show gr",
      "146 98 m2 146 102 l2 stroke",
      "gs 133 88 m2 ( 2.0 ) show gr",
      "62 99 m2 62 101 l2 stroke",
      "88 99 m2 88 101 l2 stroke",
      "112 99 m2 112 101 l2 stroke",
      "138 99 m2 138 101 l2 stroke",
      "  0.2000 slw",
  };
  EXPECT_EQ(Drawn(c), expected);
  // The axes leave their font selected.
  EXPECT_EQ(PageTextHeight("M"), 12);
}
