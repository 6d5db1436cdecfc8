// The description of one chart, drawn on the screen (screen::DrawChart) or on the page
// (postscript::DrawChart). Filled by the caller and handed over by value.
#pragma once

#include <cstdint>
#include <string>

namespace chart {

struct ChartSpec {
  const float* Data = nullptr;  // element 1 first; only read
  int16_t Count = 0;            // samples in Data, at most 4096
  int16_t Left = 0;             // x of the vertical axis
  int16_t Bottom = 0;           // y of the horizontal axis
  int16_t Right = 0;            // x where the horizontal axis ends
  int16_t Top = 0;              // y where the vertical axis ends
  std::string XLabel;
  std::string YLabel;
  std::string Caption1;
  std::string Caption2;
  float XMin = 0;
  float XMax = 0;
  int16_t XDivisions = 0;  // 0 means 4
  int16_t XMinorTicks = 0;
  int16_t XDecimals = 0;
  int16_t YDecimals = 0;
  float XStep = 0;
  float YMin = 0;
  float YMax = 0;
  int16_t YDivisions = 0;  // 0 means 4
  int16_t YMinorTicks = 0;
  bool DrawAxes = false;
  bool JoinPoints = false;
  uint8_t CurveColour = 15;
};

}  // namespace chart
