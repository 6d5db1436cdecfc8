// The waveform panels of the report page: a strip of the whole 8-second recording of each
// block, then each block's averaged pulse on labelled axes with its landmarks marked on
// the panel's edges and a short column of results.
#include <array>
#include <string>

#include "numerics/signal.h"
#include "postscript/chart.h"
#include "postscript/document.h"
#include "records/records.h"
#include "report/report.h"
#include "support/rounding.h"
#include "support/sampling.h"
#include "support/text.h"

namespace report {

using postscript::DrawText;
using postscript::PageTextWidth;
using postscript::SetFont;

namespace {

constexpr int kSiteFont = 9;              // Helvetica-Bold
constexpr int kResultFont = 8;            // Helvetica
constexpr long double kGridStep = 20.0L;  // mmHg between major ticks of the pulse panels

// The points of AveragedPulse that can be drawn: never past the end of the array.
int16_t DrawnPoints(int16_t pulseLength) {
  return pulseLength > records::kPulsePoints ? static_cast<int16_t>(records::kPulsePoints)
                                             : pulseLength;
}

// A landmark's time from the pulse's start; an index of 0 or below marks one not found.
std::string Milliseconds(int16_t index) {
  return index <= 0 ? std::string(" ??") : support::RealToText(index * support::kMsPerSample);
}

void DrawResults(const records::WaveformBlock& block, bool measured, int16_t x, int16_t top) {
  SetFont(kResultFont, 10);
  std::string pressures = ResultText(block.SystolicPressure) + "/" +
                          ResultText(block.DiastolicPressure) + "/ (" +
                          ResultText(block.MeanPressure) + " )";
  support::CompactUpper(pressures);
  DrawText(x, static_cast<int16_t>(top - 10), "BP = " + pressures + " mmHg");
  DrawText(x, static_cast<int16_t>(top - 20),
           "First Peak=" + Milliseconds(block.FirstPeakIndex) + " mSec");
  // Without a second peak the front end stores MissingValue as the augmentation index.
  const bool noSecondPeak = block.AugmentationIndex == records::MissingValue;
  DrawText(x, static_cast<int16_t>(top - 30),
           "Second Peak=" +
               (noSecondPeak ? std::string(" ??") : Milliseconds(block.SecondPeakIndex)) + " mSec");
  DrawText(x, static_cast<int16_t>(top - 40),
           "Aug. Index=" +
               (noSecondPeak ? std::string(" ??")
                             : support::RealToText(100.0L * block.AugmentationIndex)) +
               " %");
  if (!measured) return;
  DrawText(x, static_cast<int16_t>(top - 50),
           "dp/dt Max = " + ResultText(block.DpDtMax) + " mmHg/Sec");
  if (records::Visit.TriggerChannel != 0) {
    DrawText(x, static_cast<int16_t>(top - 60),
             "Systolic Onset=" + Milliseconds(block.OnsetIndex) + " mSec");
  }
}

// The pressures the pulse panels' range is set by: the measured systolic and diastolic,
// or where one is stored missing, the highest or lowest point of the pulse as drawn (the
// range of a missing value would be tens of thousands of mmHg below zero).
float PulseExtreme(const records::WaveformBlock& block, bool highest) {
  const int16_t count = DrawnPoints(block.PulseLength);
  if (count <= 0) return 0.0f;
  return highest ? numerics::MaxValue(block.AveragedPulse, count)
                 : numerics::MinValue(block.AveragedPulse, count);
}

float RangeTop(const records::WaveformBlock& block) {
  return block.SystolicPressure == records::MissingValue ? PulseExtreme(block, true)
                                                         : block.SystolicPressure;
}

float RangeBottom(const records::WaveformBlock& block) {
  return block.DiastolicPressure == records::MissingValue ? PulseExtreme(block, false)
                                                          : block.DiastolicPressure;
}

}  // namespace

PulseScale PulseRange(float systolic, float diastolic) {
  PulseScale scale;
  scale.YMin = static_cast<float>(
      kGridStep * support::Trunc((static_cast<long double>(diastolic) - 10.0L) / kGridStep));
  const long double t =
      kGridStep * support::Round((static_cast<long double>(systolic) + 10.0L) / kGridStep);
  scale.YMax = scale.YMin;
  scale.YDivisions = 0;
  // Pressures far outside any body's would make this run on (or, once a Single no longer
  // changes by 20, for ever): the range stops at kMaxPulseDivisions divisions.
  do {
    const float next = static_cast<float>(scale.YMax + kGridStep);
    if (next == scale.YMax) break;
    scale.YMax = next;
    ++scale.YDivisions;
  } while (!(scale.YMax > t) && scale.YDivisions < kMaxPulseDivisions);
  return scale;
}

void DrawWaveformPanels() {
  std::array<float, records::kSamplesPerBlock> work{};
  const records::WaveformBlock* blocks[2] = {&records::Visit.Waveform1, &records::Visit.Waveform2};

  // The strips: each scaled to its own extremes, squeezed into 380 points.
  chart::ChartSpec c;
  c.Data = work.data();
  c.Count = records::kSamplesPerBlock;
  c.Left = 100;
  c.Right = static_cast<int16_t>(c.Left + 380);
  c.Top = 562;
  c.Bottom = static_cast<int16_t>(c.Top - 30);
  c.XMin = 0.0f;
  c.XMax = 1024.0f;
  c.XStep = 1.0f;
  c.Caption1.clear();
  c.Caption2.clear();
  c.DrawAxes = false;
  c.JoinPoints = true;
  SetFont(kSiteFont, 12);
  for (const records::WaveformBlock* block : blocks) {
    for (int k = 0; k < records::kSamplesPerBlock; ++k) work[k] = block->Samples[k];
    c.YMax = numerics::MaxValue(work, records::kSamplesPerBlock);
    c.YMin = numerics::MinValue(work, records::kSamplesPerBlock);
    // A recording without any change (a disconnected sensor) has no range to scale by;
    // one count either side puts its flat line through the middle of the strip.
    if (c.YMax == c.YMin) {
      c.YMin -= 1.0f;
      c.YMax += 1.0f;
    }
    DrawText(c.Right, static_cast<int16_t>(c.Bottom + 15), records::SiteName(block->SiteIndex));
    postscript::DrawChart(c);
    c.Top = c.Bottom;
    c.Bottom = static_cast<int16_t>(c.Top - 30);
  }

  // The pulse panels: 128 points for 1000 ms, one point a sample.
  c.XLabel = "mSec";
  c.YLabel = "mmHg";
  c.JoinPoints = true;
  c.XMin = 0.0f;
  c.XMax = 1000.0f;
  c.XStep = static_cast<float>((static_cast<long double>(c.XMax) - c.XMin) / 128.0L);
  c.XDivisions = 4;
  c.XMinorTicks = 0;
  c.XDecimals = 0;
  c.YDecimals = 0;
  c.YMinorTicks = 1;
  c.Left = static_cast<int16_t>(100 + PageTextWidth("MMM"));
  c.Right = static_cast<int16_t>(c.Left + 128);
  c.Top = 477;
  c.Bottom = static_cast<int16_t>(c.Top - 250);
  // Both panels share the measured waveform's range, so the two pulses compare directly.
  const PulseScale scale =
      PulseRange(RangeTop(records::Visit.Waveform1), RangeBottom(records::Visit.Waveform1));
  c.YMin = scale.YMin;
  c.YMax = scale.YMax;
  c.YDivisions = scale.YDivisions;

  for (int n = 1; n <= 2; ++n) {
    const records::WaveformBlock& block = *blocks[n - 1];
    c.Left = static_cast<int16_t>(c.Left + (n - 1) * 220);
    c.Right = static_cast<int16_t>(c.Left + 128);

    const std::string site = records::SiteName(block.SiteIndex);
    SetFont(kSiteFont, 10);
    DrawText(static_cast<int16_t>(c.Right - PageTextWidth(site)), static_cast<int16_t>(c.Top + 5),
             site);
    DrawResults(block, n == 1, static_cast<int16_t>(c.Right - 70), c.Top);

    c.Data = block.AveragedPulse.data();
    c.Count = DrawnPoints(block.PulseLength);
    c.DrawAxes = true;
    postscript::DrawChart(c);

    // The mark lines lie along the box's edges, a notch at each landmark, point k right
    // above or below pulse point k.
    c.Data = work.data();
    c.DrawAxes = false;
    const long double range = static_cast<long double>(c.YMax) - c.YMin;
    const auto within = [&](int16_t index) { return index >= 1 && index <= c.Count; };
    for (int k = 0; k < c.Count; ++k) work[k] = c.YMax;
    if (within(block.FirstPeakIndex))
      work[block.FirstPeakIndex - 1] = static_cast<float>(c.YMax - range / 16.0L);
    if (within(block.SecondPeakIndex))
      work[block.SecondPeakIndex - 1] = static_cast<float>(c.YMax - range / 32.0L);
    postscript::DrawChart(c);

    for (int k = 0; k < c.Count; ++k) work[k] = c.YMin;
    if (within(block.LowerMarkIndex))
      work[block.LowerMarkIndex - 1] = static_cast<float>(c.YMin + range / 16.0L);
    postscript::DrawChart(c);
  }
}

}  // namespace report
