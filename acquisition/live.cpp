// The live trace: per-tick processing and the sweep.
#include "acquisition/live.h"

#include <cmath>
#include <cstdio>

#include "chips/speaker.h"
#include "graphics/graphics.h"
#include "runtime/runtime.h"
#include "screen/chart.h"
#include "screen/graphics.h"
#include "support/rounding.h"

namespace acquisition {

recorder::Recorder LiveRecorder;

int16_t TraceX = kFirstTraceX;
int16_t TraceY = 0;
std::array<int16_t, kLastTraceX + 1> OldPressureY{};
std::array<int16_t, kLastTraceX + 1> NewPressureY{};
std::array<int16_t, kLastTraceX + 1> OldTriggerY{};
std::array<int16_t, kLastTraceX + 1> NewTriggerY{};
float TriggerScale = kStartTriggerScale;
int16_t PreviousTrigger = 0;
bool SoundOn = false;
int16_t PixelsPerMmHg = 0;
uint8_t Site = 0;

int16_t CurrentPressure = 0;
int16_t CurrentTrigger = 0;

namespace {

SampleSource sampleSource = nullptr;

// The live chart's range, mmHg.
constexpr float kChartLow = 50.0f;
constexpr float kChartHigh = 170.0f;

bool UsableCalibration() {
  return records::Visit.CalibrationGain != 0.0f && std::isfinite(records::Visit.CalibrationGain) &&
         std::isfinite(records::Visit.CalibrationZero);
}

}  // namespace

void SetSampleSource(SampleSource source) { sampleSource = source; }

long double TraceZero() {
  return UsableCalibration() ? records::Visit.CalibrationZero : kDefaultTraceZero;
}
long double TraceGain() {
  return UsableCalibration() ? records::Visit.CalibrationGain : kDefaultTraceGain;
}

support::Result<> CheckSite() {
  const int site = records::Visit.Waveform1.SiteIndex;
  if (site >= 1 && site <= records::kFilterSets) return {};
  return support::Refused{
      "The Visit record has no measuring site with a transfer filter: Waveform1 "
      "site index " +
          std::to_string(site) + " (sites 1 to 8 have one)",
      0, support::refusal::NoFilter};
}

void InitLiveTrace() {
  Site = records::Visit.Waveform1.SiteIndex;
  // The site's filter, an empty history and empty rings, WriteIndex 1.
  LiveRecorder = recorder::Recorder(records::TransferFilterOf(Site));
  // -49 is the bottom-relative row taken before the screen is up, when its height still
  // reads 0: the first sweep erases along a row outside the screen.
  OldPressureY.fill(0);
  OldTriggerY.fill(0);
  for (int x = 1; x <= kLastTraceX; ++x) {
    OldPressureY[x] = -49;
    OldTriggerY[x] = 50;
  }
  NewPressureY.fill(0);
  NewTriggerY.fill(0);
  TriggerScale = kStartTriggerScale;
  PreviousTrigger = 0;
  SoundOn = false;
  TraceX = kFirstTraceX;
  TraceY = 0;
}

void DrawLiveScreen() {
  screen::GraphicsStartup();
  screen::ClearScreen();
  // The pop-up windows place themselves by a 640-column screen whatever the adapter.
  screen::ScreenMaxX = 639;
  graphics::Rectangle(0, 0, graphics::GetMaxX(), graphics::GetMaxY());

  // Count 1: the frame, ticks and labels only. The one sample the chart copies comes
  // from a value of its own (the trigger buffer holds 16-bit samples, the chart reads
  // Singles); it does not show.
  static const std::array<float, 1> noCurve{};
  chart::ChartSpec chart;
  chart.Data = noCurve.data();
  chart.Count = 1;
  chart.Left = 59;
  chart.Right = 572;
  chart.Bottom = static_cast<int16_t>(screen::ScreenMaxY - 50);
  chart.YMin = kChartLow;
  chart.YMax = kChartHigh;
  PixelsPerMmHg =
      static_cast<int16_t>(support::Trunc(static_cast<long double>(chart.Bottom) /
                                          (static_cast<long double>(chart.YMax) - chart.YMin)));
  chart.Top = static_cast<int16_t>(
      chart.Bottom -
      support::Round(PixelsPerMmHg * (static_cast<long double>(chart.YMax) - chart.YMin)));
  chart.XLabel = "Seconds";
  chart.YLabel = "mmHg";
  chart.XMin = 0.0f;
  chart.XMax = 4.0f;
  chart.XDivisions = 8;
  chart.XMinorTicks = 0;
  chart.XDecimals = 1;
  chart.XStep = static_cast<float>(chart.XMax * 1000.0L / 128.0L);
  chart.YDivisions = 6;
  chart.YMinorTicks = 1;
  chart.YDecimals = 1;
  chart.DrawAxes = true;
  chart.JoinPoints = true;
  chart.CurveColour = 15;
  screen::DrawChart(chart);

  graphics::SetColor(15);
  graphics::OutTextXY(
      1, static_cast<int16_t>(screen::ScreenMaxY - 2 * graphics::TextHeight(kKeyLine)), kKeyLine);
  graphics::SetTextStyle(2, 0, 4);
  graphics::OutTextXY(1, static_cast<int16_t>(screen::ScreenMaxY / 2), records::SiteName(Site));
  TraceX = kFirstTraceX;
  graphics::SetLineStyle(0, 0xFFFF, 1);
}

void DrawTraceStep() {
  const int16_t x = TraceX;
  const int16_t maxY = screen::ScreenMaxY;

  // Rows up from the bottom of the screen on the chart's own scale.
  const long double mmHgRows =
      PixelsPerMmHg * (static_cast<long double>(CurrentPressure) - TraceZero()) / TraceGain();
  // Computed wide: a tiny gain puts the rows at the edge of the 32-bit range.
  int16_t y = static_cast<int16_t>(int64_t{support::Round(mmHgRows)} + 50 * (1 - PixelsPerMmHg));
  if (y < 50)
    y = 51;
  else if (y > maxY - 10)
    y = static_cast<int16_t>(maxY - 11);
  NewPressureY[x] = static_cast<int16_t>(maxY - y);

  // The trigger trace shows the signal's change; a steady signal runs along row 50.
  const int16_t change = static_cast<int16_t>(CurrentTrigger - PreviousTrigger);
  int32_t row = support::Round(change * static_cast<long double>(TriggerScale)) + 50;
  // A 16-bit sample source can step by more than the scale's bound allows for: the row
  // is held at the edge of the 16-bit range rather than wrapped to the other side.
  if (row > 32767) row = 32767;
  if (row < -32768) row = -32768;
  const int16_t ty = static_cast<int16_t>(row);
  PreviousTrigger = CurrentTrigger;
  NewTriggerY[x] = ty;
  TraceY = ty;

  if (x > kFirstTraceX) {
    graphics::SetColor(0);
    graphics::Line(x - 1, OldPressureY[x - 1], x, OldPressureY[x]);
    graphics::SetColor(15);
    graphics::Line(x - 1, NewPressureY[x - 1], x, NewPressureY[x]);
    if (records::Visit.TriggerChannel != 0) {
      graphics::SetColor(0);
      graphics::Line(x - 1, OldTriggerY[x - 1], x, OldTriggerY[x]);
      graphics::SetColor(15);
      graphics::Line(x - 1, NewTriggerY[x - 1], x, NewTriggerY[x]);
    }
  }

  TraceX = static_cast<int16_t>(x + 1);
  if (TraceX > kLastTraceX) {
    OldPressureY = NewPressureY;
    OldTriggerY = NewTriggerY;
    TraceX = kFirstTraceX;
  }
}

void ProcessTick() {
  int16_t p = 0, t = 0;
  if (sampleSource) sampleSource(p, t);
  CurrentPressure = p;
  CurrentTrigger = t;

  if (SoundOn) {
    // 300 Hz at mid-scale, one hertz more a count; below 1747 the 16-bit difference
    // reads as a tone far above hearing.
    chips::Sound(static_cast<uint16_t>(p - 1747));
  }

  LiveRecorder.Feed(p, t);
  DrawTraceStep();
}

void RaiseTriggerScale() {
  const long double next = TriggerScale * 2.0L;
  if (next <= kMaxTriggerScale) TriggerScale = static_cast<float>(next);
}

void LowerTriggerScale() {
  const long double next = TriggerScale / 2.0L;
  if (next >= kMinTriggerScale) TriggerScale = static_cast<float>(next);
}

}  // namespace acquisition
