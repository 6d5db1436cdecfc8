// The trend picture of a scan: heart rate, pressures and augmentation index over the
// records' time, one panel each, stretches that were not analysed shown as grey gaps.
//
//   TrendRecord      a record's name and its rows in time order
//   WriteTrendPlot   draws the records side by side on one time axis into a PNG
//
// Drawn with our own small raster code (lines, bands, the bitmap font of the platform)
// and written with libpng, which the programs already use for screenshots: a plotting
// library would bring a large dependency for three panels of lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/scan.h"
#include "support/result.h"

struct TrendRecord {
  std::string Name;
  std::vector<ScanRow> Rows;
};

// The picture's layout: the time axis runs from kTrendLeft (the first record's start) to
// kTrendRight (the end of the last record's last saved stretch), the records one after
// another; the panels lie between these rows.
inline constexpr int kTrendWidth = 1200;
inline constexpr int kTrendHeight = 900;
inline constexpr int kTrendLeft = 80;
inline constexpr int kTrendRight = kTrendWidth - 30;
struct TrendPanel {
  int Top, Bottom;
};
inline constexpr TrendPanel kHeartRatePanel{50, 260};
inline constexpr TrendPanel kPressurePanel{300, 590};
inline constexpr TrendPanel kAugmentationPanel{630, 840};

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

// One stretch's results are drawn at the middle of its saved 8 seconds; a stretch that
// was not analysed greys those 8 seconds in every panel and breaks the lines.
Result<> WriteTrendPlot(const std::string& path, const std::vector<TrendRecord>& records);
