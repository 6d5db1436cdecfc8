// The trend picture: an RGB raster of our own, lines by Bresenham's steps, text in the
// platform's 8 x 8 bitmap font, written as PNG by the platform's writer.
#include "frontend/trend_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/glyphs.h"
#include "platform/graphics.h"
#include "records/records.h"

namespace {

// Draws the rows of a scan into an RGB raster in memory and hands the finished pixels to the
// platform's PNG writer. WriteTrendPlot first lays the records end to end on one Timeline, which
// the panels and the time axis share, so a moment has the same x in all of them. DrawPanel then
// fits a vertical scale to its own series and paints from back to front. Order matters throughout,
// because a later pixel replaces an earlier one without blending.
constexpr double kSavedSeconds = kSamplesPerBlock / 128.0;
constexpr TrendColour kInk{40, 40, 40};
constexpr TrendColour kGrid{235, 235, 235};
constexpr TrendColour kSeparator{120, 120, 120};

class Canvas {
 public:
  // Three bytes a pixel, row after row from the top; 255 in each makes the background white.
  Canvas(int w, int h) : W(w), H(h), Pixels(static_cast<size_t>(w) * h * 3, 255) {}

  void Dot(int x, int y, TrendColour c) {
    // Line and Text do no clipping of their own, so this test is what keeps them inside Pixels.
    if (x < 0 || y < 0 || x >= W || y >= H) return;
    uint8_t* p = &Pixels[(static_cast<size_t>(y) * W + x) * 3];
    p[0] = c.R;
    p[1] = c.G;
    p[2] = c.B;
  }

  // Both corners belong to the rectangle: equal coordinates paint one column or row, and a
  // reversed range paints nothing.
  void Fill(int x0, int y0, int x1, int y1, TrendColour c) {
    for (int y = std::max(0, y0); y <= std::min(H - 1, y1); ++y)
      for (int x = std::max(0, x0); x <= std::min(W - 1, x1); ++x) Dot(x, y, c);
  }

  // Two pixels wide, so that a trend reads at a glance.
  void Line(int x0, int y0, int x1, int y1, TrendColour c) {
    // dy is held negative so that one error term serves both axes and any slope. From (0,0) to
    // (3,1) err starts at 3 - 1 = 2, and the steps visit (0,0), (1,0), (2,1), (3,1).
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
      Dot(x0, y0, c);
      Dot(x0, y0 + 1, c);
      if (x0 == x1 && y0 == y1) break;
      const int e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x0 += sx;
      }
      if (e2 <= dx) {
        err += dx;
        y0 += sy;
      }
    }
  }

  void Text(int x, int y, const std::string& s, TrendColour c) {
    for (size_t i = 0; i < s.size(); ++i)
      for (int row = 0; row < 8; ++row) {
        // Without the cast, a byte above 127 would be negative where char is signed. The highest
        // bit of a row is its leftmost pixel.
        const uint8_t bits = platform::BitmapGlyphRow(static_cast<uint8_t>(s[i]), row);
        for (int col = 0; col < 8; ++col)
          if ((bits & (0x80 >> col)) != 0) Dot(x + static_cast<int>(i) * 8 + col, y + row, c);
      }
  }

  const std::vector<uint8_t>& Rgb() const { return Pixels; }

 private:
  int W, H;
  std::vector<uint8_t> Pixels;
};

// A step of 1, 2 or 5 times a power of ten that cuts `span` into about `parts`.
double NiceStep(double span, int parts) {
  // The span must be positive for the logarithm. For 65 in 5 parts raw is 13 and power 10; 10 is
  // too small, so the step is 20.
  const double raw = span / parts;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (raw <= m * power) return m * power;
  // Reached only when rounding in the logarithm or the power leaves raw just above the last
  // candidate.
  return 10.0 * power;
}

std::string Label(double v, double step) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", step < 1 ? 1 : 0, v);
  return buf;
}

struct Series {
  // Gives the unscaled value: DrawPanel compares it with MissingValue before applying Scale.
  std::function<float(const ScanRow&)> Value;
  double Scale;  // ratios are drawn in %
  TrendColour Colour;
  const char* Name;
};

struct Timeline {
  std::vector<double> Offset;  // seconds on the axis where each record starts
  double Total = 0;
  // With a Total of 100 s and a record starting at 60 s, 20 s into it is 0.8 of the axis: 80 + 0.8
  // * 1090 = 952. A Total of zero puts everything at the left edge.
  int X(size_t record, double seconds) const {
    const double t = Total > 0 ? (Offset[record] + seconds) / Total : 0;
    return kTrendLeft + static_cast<int>(std::lround(t * (kTrendRight - kTrendLeft)));
  }
};

void DrawPanel(Canvas& c, const TrendPanel& panel, const char* title,
               const std::vector<Series>& series, const std::vector<TrendRecord>& records,
               const Timeline& time) {
  // Starting inside out lets the first usable value set both limits; if there is none, lo stays
  // above hi and the panel falls back to 0..1.
  double lo = INFINITY, hi = -INFINITY;
  for (const TrendRecord& r : records)
    for (const ScanRow& row : r.Rows)
      if (row.Status == ScanStatus::Ok)
        for (const Series& s : series) {
          const float v = s.Value(row);
          if (v == MissingValue || !std::isfinite(v)) continue;
          lo = std::min(lo, v * s.Scale);
          hi = std::max(hi, v * s.Scale);
        }
  if (!(lo <= hi)) lo = 0, hi = 1;
  // Equal values would leave a zero span, which NiceStep and the division in y cannot take.
  if (hi - lo < 1e-6) lo -= 1, hi += 1;
  // Values of 62 to 118 are padded to 57.52 and 122.48, get a step of 20, and are widened to
  // 40..140 so that both edges fall on grid lines.
  const double pad = (hi - lo) * 0.08;
  lo -= pad;
  hi += pad;
  const double step = NiceStep(hi - lo, 5);
  lo = std::floor(lo / step) * step;
  hi = std::ceil(hi / step) * step;
  auto y = [&](double v) {
    return panel.Bottom -
           static_cast<int>(std::lround((v - lo) / (hi - lo) * (panel.Bottom - panel.Top)));
  };

  // The half step of slack keeps the top grid line when the repeated additions land slightly above
  // hi.
  for (double v = lo; v <= hi + step / 2; v += step) {
    c.Fill(kTrendLeft, y(v), kTrendRight, y(v), kGrid);
    const std::string l = Label(v, step);
    c.Text(kTrendLeft - 6 - 8 * static_cast<int>(l.size()), y(v) - 4, l, kInk);
  }
  // Stretches that were not analysed: grey over their saved 8 seconds.
  for (size_t r = 0; r < records.size(); ++r)
    for (const ScanRow& row : records[r].Rows)
      if (row.Status != ScanStatus::Ok)
        c.Fill(time.X(r, row.Start), panel.Top, time.X(r, row.Start + kSavedSeconds) - 1,
               panel.Bottom, kGapColour);
  for (const Series& s : series)
    for (size_t r = 0; r < records.size(); ++r) {
      // Starts afresh for each record, so no line crosses from one record into the next.
      const ScanRow* previous = nullptr;
      for (const ScanRow& row : records[r].Rows) {
        const float v = s.Value(row);
        if (row.Status != ScanStatus::Ok || v == MissingValue || !std::isfinite(v)) {
          previous = nullptr;
          continue;
        }
        const int x = time.X(r, row.Start + kSavedSeconds / 2), yy = y(v * s.Scale);
        // The small square keeps a value visible even when neither neighbour can be joined to it.
        c.Fill(x - 1, yy - 1, x + 1, yy + 1, s.Colour);
        // Checking Index as well breaks the line where a stretch has no row at all.
        if (previous != nullptr && previous->Index + 1 == row.Index)
          c.Line(time.X(r, previous->Start + kSavedSeconds / 2), y(s.Value(*previous) * s.Scale), x,
                 yy, s.Colour);
        previous = &row;
      }
    }
  // Frame, record boundaries, title and key.
  c.Fill(kTrendLeft, panel.Top, kTrendRight, panel.Top, kInk);
  c.Fill(kTrendLeft, panel.Bottom, kTrendRight, panel.Bottom, kInk);
  c.Fill(kTrendLeft, panel.Top, kTrendLeft, panel.Bottom, kInk);
  c.Fill(kTrendRight, panel.Top, kTrendRight, panel.Bottom, kInk);
  // Record 0 begins on the frame's left edge and needs no separator.
  for (size_t r = 1; r < records.size(); ++r)
    c.Fill(time.X(r, 0), panel.Top, time.X(r, 0), panel.Bottom, kSeparator);
  c.Text(kTrendLeft, panel.Top - 14, title, kInk);
  int x = kTrendLeft + 8 * static_cast<int>(std::string(title).size()) + 24;
  for (const Series& s : series) {
    c.Fill(x, panel.Top - 12, x + 14, panel.Top - 8, s.Colour);
    c.Text(x + 20, panel.Top - 14, s.Name, kInk);
    x += 20 + 8 * static_cast<int>(std::string(s.Name).size()) + 20;
  }
}

}  // namespace

Result<> WriteTrendPlot(const std::string& path, const std::vector<TrendRecord>& records) {
  Timeline time;
  for (const TrendRecord& r : records) {
    // Pushed for empty records too, so that Offset keeps the same indices as records. The length
    // comes from the last row, which relies on rows in time order: last starts of 40 and 20 s give
    // offsets 0 and 48 and a Total of 76.
    time.Offset.push_back(time.Total);
    time.Total += r.Rows.empty() ? 0 : r.Rows.back().Start + kSavedSeconds;
  }
  Canvas c(kTrendWidth, kTrendHeight);
  DrawPanel(c, kHeartRatePanel, "Heart rate (bpm)",
            {{[](const ScanRow& r) { return r.HeartRate; }, 1, kHeartRateColour, "HR"}}, records,
            time);
  DrawPanel(c, kPressurePanel, "Pressure (mmHg)",
            {{[](const ScanRow& r) { return r.Systolic; }, 1, kSystolicColour, "systolic"},
             {[](const ScanRow& r) { return r.Mean; }, 1, kMeanColour, "mean"},
             {[](const ScanRow& r) { return r.Diastolic; }, 1, kDiastolicColour, "diastolic"},
             {[](const ScanRow& r) { return r.CentralSystolic; }, 1, kCentralSystolicColour,
              "central systolic"}},
            records, time);
  DrawPanel(
      c, kAugmentationPanel, "Augmentation index (%)",
      {{[](const ScanRow& r) { return r.Augmentation; }, 100, kAugmentationColour, "measured"},
       {[](const ScanRow& r) { return r.CentralAugmentation; }, 100, kCentralAugmentationColour,
        "central"}},
      records, time);

  // The time axis under the last panel, in minutes (seconds for a short scan), counted
  // from each record's start; record names over the first panel.
  const bool minutes = time.Total > 300;
  const double unit = minutes ? 60.0 : 1.0;
  for (size_t r = 0; r < records.size(); ++r) {
    const double length =
        (r + 1 < records.size() ? time.Offset[r + 1] : time.Total) - time.Offset[r];
    // A record without rows has no width to divide, and a zero length must not reach NiceStep.
    if (length <= 0) continue;
    // About ten ticks are shared out by length: a record with a quarter of the total asks for 2
    // parts. The minimum of 1 prevents a division by zero for very short ones.
    const double step =
        NiceStep(length / unit, std::max(1, static_cast<int>(10 * length / time.Total)));
    for (double t = 0; t <= length / unit + 1e-9; t += step) {
      // t counts in the axis unit, while X expects seconds.
      const int x = time.X(r, t * unit);
      c.Fill(x, kAugmentationPanel.Bottom, x, kAugmentationPanel.Bottom + 4, kInk);
      const std::string l = Label(t, step);
      // Half of 8 pixels per character centres the label under its tick.
      c.Text(x - 4 * static_cast<int>(l.size()), kAugmentationPanel.Bottom + 8, l, kInk);
    }
    c.Text(time.X(r, 0) + 4, 8, records[r].Name.substr(0, 60), kInk);
  }
  const std::string axis = minutes ? "time in the record (min)" : "time in the record (s)";
  c.Text((kTrendLeft + kTrendRight) / 2 - 4 * static_cast<int>(axis.size()),
         kAugmentationPanel.Bottom + 26, axis, kInk);
  c.Fill(kTrendRight - 150, 24, kTrendRight - 136, 32, kGapColour);
  c.Text(kTrendRight - 130, 24, "not analysed", kInk);
  return platform::WriteUnsignedPng(path, c.Rgb(), kTrendWidth, kTrendHeight);
}
