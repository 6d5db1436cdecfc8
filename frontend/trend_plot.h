// The trend figure of a scan: for each record a row of three panels over its time (heart
// rate; the measured systolic, mean and diastolic and the central systolic pressure; the
// measured and central augmentation index), drawn by cairo as PNG, PDF or SVG.
//
//   TrendRecord      a record's name, its clock and its rows in time order
//   TrendFormatOf    the format a file name asks for, by its extension
//   trend::LayOut    the figure laid out: every line, band and text with its place (what
//                    the tests look at; WriteTrendPlot draws exactly this)
//   WriteTrendPlot   lays the figure out and writes it, whole or not at all
//
// Stretches that were not analysed are grey bands labelled with their cause; a panel
// that has no value over a span of analysed stretches says why there. Time runs in the
// record's clock where it has one, otherwise from its start. The text is set in a real
// font (DejaVu Sans, through fontconfig); no text overlaps another.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/recording.h"
#include "frontend/scan_table.h"
#include "support/result.h"

namespace frontend {

struct TrendRecord {
  std::string Name;                          // as given to the scan
  std::optional<formats::StartClock> Clock;  // the record's clock at its first sample
  std::vector<ScanRow> Rows;                 // in time order
};

enum class TrendFormat { Png, Pdf, Svg };

// .png, .pdf or .svg, in any case; nothing for another name.
std::optional<TrendFormat> TrendFormatOf(const std::string& path);

struct TrendColour {
  uint8_t R, G, B;
};
inline constexpr TrendColour kGapColour{222, 222, 222};
inline constexpr TrendColour kHeartRateColour{200, 30, 30};
inline constexpr TrendColour kSystolicColour{170, 20, 90};
inline constexpr TrendColour kDiastolicColour{30, 70, 200};
inline constexpr TrendColour kMeanColour{20, 140, 60};
inline constexpr TrendColour kCentralSystolicColour{230, 130, 0};
inline constexpr TrendColour kAugmentationColour{110, 40, 170};
inline constexpr TrendColour kCentralAugmentationColour{0, 150, 170};

namespace trend {

// In the figure's units: pixels of the PNG, points of the PDF, user units of the SVG.
struct Box {
  double X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  bool Contains(const Box& b) const { return b.X0 >= X0 && b.X1 <= X1 && b.Y0 >= Y0 && b.Y1 <= Y1; }
  bool Overlaps(const Box& b) const { return X0 < b.X1 && b.X0 < X1 && Y0 < b.Y1 && b.Y0 < Y1; }
};

enum class Role {
  Heading,  // a column's name over the first row, with its key
  Key,      // a name in the key
  Title,    // the record's name and what its scan gave
  Time,     // a time axis label
  Day,      // the date (or day) under a time label
  Value,    // a value axis label
  Cause,    // why the stretches under a grey band were not analysed
  NoValue,  // why a panel has no value over analysed stretches
  Note,     // a line about the figure itself (records left out)
};

struct Text {
  std::string S;  // valid UTF-8
  Role Kind = Role::Note;
  Box Bounds;  // what it covers
  double Size = 12;
  bool Bold = false;
  bool Vertical = false;  // read from bottom to top
  TrendColour Colour{40, 40, 40};
};

struct Fill {
  Box Area;
  TrendColour Colour;
};

struct Stroke {
  std::vector<std::array<double, 2>> Points;
  TrendColour Colour;
  double Width = 1.5;
};

struct Dot {
  double X = 0, Y = 0;
  TrendColour Colour;
};

// One panel of a record's row: its plotting area and the scales of its axes.
struct Panel {
  Box Plot;
  double Seconds = 8;        // the record's time the width spans, from its start
  double Low = 0, High = 1;  // the values at the bottom and top
  bool HasValues = false;
  double X(double seconds) const { return Plot.X0 + seconds / Seconds * (Plot.X1 - Plot.X0); }
  double Y(double value) const {
    return Plot.Y1 - (value - Low) / (High - Low) * (Plot.Y1 - Plot.Y0);
  }
};

enum Column { kHeartRateColumn, kPressureColumn, kAugmentationColumn, kColumns };

struct Row {
  size_t Record = 0;   // its place among the records
  bool Drawn = false;  // false for a record that could not be scanned: no panels
  std::array<Panel, kColumns> Panels;
};

struct Page {
  double Width = 0, Height = 0;
  std::vector<Fill> Fills;  // bands and backgrounds, drawn first
  std::vector<Stroke> Strokes;
  std::vector<Dot> Dots;
  std::vector<Text> Texts;
  std::vector<Row> Rows;
};

struct Figure {
  std::vector<Page> Pages;
  std::string Note;  // what was left out, for the scan to say; empty when nothing was
};

// The PNG and SVG are one page of at most kMaxRecordsOnOnePage records; the PDF has a
// page for every kRecordsPerPdfPage records, all of them.
inline constexpr size_t kMaxRecordsOnOnePage = 24;
inline constexpr size_t kRecordsPerPdfPage = 6;

Figure LayOut(const std::vector<TrendRecord>& records, TrendFormat format);

// The records' names as titles: each path's last part, with as many folders before it
// as it takes to tell it from the others.
std::vector<std::string> ShortNames(const std::vector<std::string>& given);

}  // namespace trend

// Writes the figure to `path` in the format its extension names (replaced whole, or left
// as it was when the write fails). The value is the figure's note (empty, or which
// records a one-page format left out).
support::Result<std::string> WriteTrendPlot(const std::string& path,
                                            const std::vector<TrendRecord>& records);

}  // namespace frontend
