// The waveform chart on the screen. The curve is computed in a working buffer of its
// own, so the caller's samples are only read; one sample becomes one pixel column.
#include "screen/chart.h"

#include <algorithm>
#include <span>
#include <vector>

#include "graphics/graphics.h"
#include "numerics/signal.h"
#include "screen/graphics.h"
#include "support/rounding.h"
#include "support/text.h"

namespace screen {

namespace {

constexpr int kChartBuffer = 4096;

// A tick label: the value in fixed point, leading blanks removed.
std::string TickLabel(float v, int16_t decimals) {
  std::string s = support::FixedText(v, 0, std::max<int>(decimals, 0));
  support::TrimLeft(s);
  return s;
}

// Axes, ticks, tick labels, axis names and captions, on the chart's own copy.
void DrawChartAxes(chart::ChartSpec& c) {
  using namespace graphics;
  if (c.YDivisions == 0) c.YDivisions = 4;
  if (c.XDivisions == 0) c.XDivisions = 4;

  TextSettingsType saved;
  GetTextSettings(saved);
  SetTextStyle(DefaultFont, HorizDir, 1);

  // The captions stand above the box, ending at its right edge, in the caller's colour.
  const std::string* captions[2] = {&c.Caption1, &c.Caption2};
  for (int i = 1; i <= 2; ++i) {
    const std::string& caption = *captions[i - 1];
    OutTextXY(static_cast<int16_t>(c.Right - TextWidth(caption)),
              static_cast<int16_t>(c.Top - (3 - i) * TextHeight("M")), caption);
  }

  SetColor(LightGray);
  Line(c.Left, c.Bottom, c.Left, c.Top);
  SetTextStyle(SmallFont, HorizDir, 4);
  OutTextXY(static_cast<int16_t>(c.Left - TextWidth(c.YLabel) / 2),
            static_cast<int16_t>(c.Top - 2 * TextHeight("M")), c.YLabel);

  // Labels take the value accumulated tick by tick, as the operator has always seen them.
  const long double boxHeight = static_cast<long double>(c.Bottom - c.Top);
  int16_t y = c.Bottom;
  float fy = c.Bottom;
  float v = c.YMin;
  for (int n = 0; n <= c.YDivisions; ++n) {
    Line(static_cast<int16_t>(c.Left - 2), y, static_cast<int16_t>(c.Left + 2), y);
    const std::string label = TickLabel(v, c.YDecimals);
    OutTextXY(static_cast<int16_t>(c.Left - TextWidth(label + "M")),
              static_cast<int16_t>(y - TextHeight("M") / 2), label);
    v = static_cast<float>(v + (static_cast<long double>(c.YMax) - c.YMin) / c.YDivisions);
    fy = static_cast<float>(fy - boxHeight / c.YDivisions);
    y = support::Round16(fy);
  }

  // Minor ticks step by the rounded major interval, so they may drift from the majors.
  {
    const int32_t step = support::Round(boxHeight / c.YDivisions);
    float f = c.Bottom;
    for (int n = 1; n <= c.YDivisions; ++n) {
      float t = f;
      for (int m = 1; m <= c.YMinorTicks; ++m) {
        t = static_cast<float>(t - static_cast<long double>(step) / (c.YMinorTicks + 1));
        const int16_t ty = support::Round16(t);
        Line(static_cast<int16_t>(c.Left - 1), ty, static_cast<int16_t>(c.Left + 1), ty);
      }
      f = static_cast<float>(f - static_cast<long double>(step));
    }
  }

  Line(c.Left, c.Bottom, c.Right, c.Bottom);
  SetTextStyle(SmallFont, HorizDir, 4);
  OutTextXY(static_cast<int16_t>(c.Right + TextWidth("M")),
            static_cast<int16_t>(c.Bottom - TextWidth("M") / 2), c.XLabel);

  // Each major step is one unit short of the even division, so the last tick falls
  // XDivisions units before Right: the sweep of the live trace ends there.
  const long double boxWidth = static_cast<long double>(c.Right - c.Left);
  int16_t x = c.Left;
  float fx = c.Left;
  v = c.XMin;
  for (int n = 0; n <= c.XDivisions; ++n) {
    Line(x, static_cast<int16_t>(c.Bottom - 2), x, static_cast<int16_t>(c.Bottom + 2));
    const std::string label = TickLabel(v, c.XDecimals);
    OutTextXY(static_cast<int16_t>(x - TextWidth(label) / 2),
              static_cast<int16_t>(c.Bottom + TextHeight("M") / 2), label);
    v = static_cast<float>(v + (static_cast<long double>(c.XMax) - c.XMin) / c.XDivisions);
    fx = static_cast<float>(fx + boxWidth / c.XDivisions - 1.0L);
    x = support::Round16(fx);
  }

  {
    const int32_t step = support::Round(boxWidth / c.XDivisions);
    for (int n = 0; n < c.XDivisions; ++n) {
      const long double start =
          static_cast<long double>(c.Left) + static_cast<long double>(n) * step;
      for (int m = 1; m <= c.XMinorTicks; ++m) {
        const int16_t tx =
            support::Round16(start + static_cast<long double>(m) * step / (c.XMinorTicks + 1));
        Line(tx, static_cast<int16_t>(c.Bottom - 1), tx, static_cast<int16_t>(c.Bottom + 1));
      }
    }
  }

  SetTextStyle(saved.Font, saved.Direction, saved.CharSize);
}

}  // namespace

void DrawChart(chart::ChartSpec c) {
  using namespace graphics;
  if (c.Count <= 0) return;

  const int16_t savedColour = GetColor();
  SetLineStyle(SolidLn, 0, 0);
  if (c.DrawAxes) DrawChartAxes(c);

  // The working buffer is never enlarged: samples past its end are not taken.
  std::vector<float> s(kChartBuffer, 0.0f);
  const std::span<float> buffer(s);
  int16_t count = std::min<int16_t>(c.Count, kChartBuffer);
  if (c.Data != nullptr) std::copy(c.Data, c.Data + count, s.begin());

  numerics::Clamp(buffer, count, c.YMin, c.YMax);

  // One sample to one device unit along x.
  const float f = static_cast<float>(static_cast<long double>(c.Right - c.Left) * c.XStep /
                                     (static_cast<long double>(c.XMax) - c.XMin));
  if (f != 1.0f) {
    numerics::Stretch(buffer, count, f);
    const int32_t stretched = support::Trunc(static_cast<long double>(count - 1) * f);
    count = static_cast<int16_t>(std::clamp<int32_t>(stretched, 0, kChartBuffer));
  }

  const float k = static_cast<float>(static_cast<long double>(c.Bottom - c.Top) /
                                     (static_cast<long double>(c.YMax) - c.YMin));
  numerics::AddOffset(buffer, count, -c.YMin);
  if (k != 1.0f) numerics::ScaleBy(buffer, count, k);
  numerics::AddOffset(buffer, count, static_cast<float>(ScreenMaxY - c.Bottom));

  SetColor(c.CurveColour);
  SetLineStyle(SolidLn, 0, NormWidth);
  int16_t x = c.Left;
  for (int i = 1; i <= count - 1; ++i) {
    const int16_t y1 = static_cast<int16_t>(ScreenMaxY - support::Round(s[i - 1]));
    if (c.JoinPoints) {
      const int16_t y2 = static_cast<int16_t>(ScreenMaxY - support::Round(s[i]));
      Line(x, y1, static_cast<int16_t>(x + 1), y2);
    } else {
      PlotPoint(x, y1);
    }
    x = static_cast<int16_t>(x + 1);
  }

  SetColor(savedColour);
}

}  // namespace screen
