// The chart on the page. The steps are those of the screen chart, with the page's y
// growing upward, baseline-anchored text and one font for every text of the chart.
#include "postscript/chart.h"

#include <cmath>
#include <string>
#include <vector>

#include "numerics/signal.h"
#include "postscript/document.h"
#include "support/rounding.h"
#include "support/text.h"

namespace postscript {

namespace {

constexpr int kAxisFont = 9;  // Helvetica-Bold
constexpr int kAxisFontSize = 12;
constexpr float kAxisLineWidth = 0.5f;
constexpr float kCurveLineWidth = 0.2f;

// Coordinates are kept in 16 bits.
int16_t Wrap(int32_t value) { return static_cast<int16_t>(value); }

std::string TickLabel(float value, int16_t decimals) {
  std::string label = support::FixedText(value, 0, decimals);
  support::CompactUpper(label);
  return label;
}

void DrawChartAxes(chart::ChartSpec& c) {
  SetFont(kAxisFont, kAxisFontSize);
  SetLineWidth(kAxisLineWidth);
  if (c.YDivisions == 0) c.YDivisions = 4;
  if (c.XDivisions == 0) c.XDivisions = 4;
  const int16_t mWidth = PageTextWidth("M");
  const int16_t mHeight = PageTextHeight("M");

  const std::string* captions[2] = {&c.Caption1, &c.Caption2};
  for (int i = 1; i <= 2; ++i) {
    const std::string& caption = *captions[i - 1];
    DrawText(Wrap(c.Right - PageTextWidth(caption)), Wrap(c.Top + (3 - i) * mHeight), caption);
  }

  DrawLine(c.Left, c.Bottom, c.Left, c.Top);
  DrawText(Wrap(c.Left - PageTextWidth(c.YLabel) / 2), Wrap(c.Top + mHeight), c.YLabel);

  // Major y ticks climb from Bottom to Top; the labels are the values added up step by
  // step, so they show the rounding of the repeated single-precision sum.
  {
    int16_t y = c.Bottom;
    float fy = c.Bottom;
    float v = c.YMin;
    const long double valueStep =
        (static_cast<long double>(c.YMax) - static_cast<long double>(c.YMin)) / c.YDivisions;
    const long double placeStep = static_cast<long double>(c.Bottom - c.Top) / c.YDivisions;
    for (int n = 0; n <= c.YDivisions; ++n) {
      DrawLine(Wrap(c.Left - 2), y, Wrap(c.Left + 2), y);
      const std::string label = TickLabel(v, c.YDecimals);
      DrawText(Wrap(c.Left - PageTextWidth(label)), Wrap(y - mHeight / 2), label);
      v = static_cast<float>(v + valueStep);
      fy = static_cast<float>(fy - placeStep);
      y = support::Round16(fy);
    }
  }

  // Minor y ticks use the rounded major step, so they may drift from the major ticks.
  {
    const int32_t step = support::Round(static_cast<long double>(c.Bottom - c.Top) / c.YDivisions);
    float fy = c.Bottom;
    for (int n = 1; n <= c.YDivisions; ++n) {
      float t = fy;
      for (int m = 1; m <= c.YMinorTicks; ++m) {
        t = static_cast<float>(t - static_cast<long double>(step) / (c.YMinorTicks + 1));
        const int16_t ty = support::Round16(t);
        DrawLine(Wrap(c.Left - 1), ty, Wrap(c.Left + 1), ty);
      }
      fy = static_cast<float>(fy - static_cast<long double>(step));
    }
  }

  DrawLine(c.Left, c.Bottom, c.Right, c.Bottom);
  DrawText(Wrap(c.Right + mWidth), Wrap(c.Bottom - mWidth / 2), c.XLabel);

  // Major x ticks: each step one unit shorter than the even division, as on the screen.
  {
    int16_t x = c.Left;
    float fx = c.Left;
    float v = c.XMin;
    const long double valueStep =
        (static_cast<long double>(c.XMax) - static_cast<long double>(c.XMin)) / c.XDivisions;
    const long double placeStep = static_cast<long double>(c.Right - c.Left) / c.XDivisions;
    for (int n = 0; n <= c.XDivisions; ++n) {
      DrawLine(x, Wrap(c.Bottom - 2), x, Wrap(c.Bottom + 2));
      const std::string label = TickLabel(v, c.XDecimals);
      DrawText(Wrap(x - PageTextWidth(label) / 2), Wrap(c.Bottom - mHeight), label);
      v = static_cast<float>(v + valueStep);
      fx = static_cast<float>(fx + placeStep - 1.0L);
      x = support::Round16(fx);
    }
  }

  {
    const int32_t step = support::Round(static_cast<long double>(c.Right - c.Left) / c.XDivisions);
    for (int n = 0; n < c.XDivisions; ++n) {
      const long double start = static_cast<long double>(c.Left) + static_cast<long double>(n) * step;
      for (int m = 1; m <= c.XMinorTicks; ++m) {
        const int16_t tx =
            support::Round16(start + static_cast<long double>(m) * step / (c.XMinorTicks + 1));
        DrawLine(tx, Wrap(c.Bottom - 1), tx, Wrap(c.Bottom + 1));
      }
    }
  }
}

}  // namespace

void DrawChart(chart::ChartSpec chart) {
  if (chart.Count <= 0) return;
  if (chart.DrawAxes) DrawChartAxes(chart);

  std::vector<float> s(numerics::kScratchElements, 0.0f);
  int16_t count =
      chart.Count < numerics::kScratchElements ? chart.Count : numerics::kScratchElements;
  if (chart.Data != nullptr) {
    // A value that is no number has no place in the box; it is drawn on the lower edge
    // like any other value outside the range.
    for (int i = 0; i < count; ++i) s[i] = std::isnan(chart.Data[i]) ? chart.YMin : chart.Data[i];
  }
  numerics::Clamp(s, count, chart.YMin, chart.YMax);

  // One sample per unit of width from here on.
  const long double xRange =
      static_cast<long double>(chart.XMax) - static_cast<long double>(chart.XMin);
  float f = 1.0f;
  if (xRange != 0.0L) {
    f = static_cast<float>(static_cast<long double>(chart.Right - chart.Left) * chart.XStep / xRange);
    if (!std::isfinite(f)) f = 1.0f;
  }
  if (f != 1.0f) {
    numerics::Stretch(s, count, f);
    int32_t resampled = support::Trunc((count - 1) * static_cast<long double>(f));
    if (resampled > numerics::kScratchElements) resampled = numerics::kScratchElements;
    count = static_cast<int16_t>(resampled < 0 ? 0 : resampled);
  }

  const long double yRange =
      static_cast<long double>(chart.YMax) - static_cast<long double>(chart.YMin);
  if (yRange == 0.0L || !std::isfinite(yRange)) {
    // No value range to scale by: the curve is a flat line through the middle of the box.
    const float middle = static_cast<float>(
        PageHeight() - (static_cast<long double>(chart.Bottom) + chart.Top) / 2.0L);
    for (int i = 0; i < count; ++i) s[i] = middle;
  } else {
    const float k = static_cast<float>(static_cast<long double>(chart.Bottom - chart.Top) / yRange);
    numerics::AddOffset(s, count, -chart.YMin);
    if (k != 1.0f) numerics::ScaleBy(s, count, k);
    numerics::AddOffset(s, count, static_cast<float>(PageHeight() - chart.Bottom));
  }

  SetLineWidth(kCurveLineWidth);
  int16_t x = chart.Left;
  const long double height = PageHeight();
  if (chart.JoinPoints) {
    // Each point's page y is formed once and serves as the end of one segment and the
    // start of the next.
    int16_t y = count >= 1 ? support::Round16(height - s[0]) : 0;
    for (int i = 1; i <= count - 1; ++i) {
      const int16_t next = support::Round16(height - s[i]);
      DrawLine(x, y, Wrap(x + 1), next);
      y = next;
      x = Wrap(x + 1);
    }
  } else {
    for (int i = 1; i <= count - 1; ++i) {
      DrawDot(x, Wrap(PageHeight() - support::Round(s[i - 1])));
      x = Wrap(x + 1);
    }
  }
}

}  // namespace postscript
