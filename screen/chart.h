// The waveform chart on the graphics screen: box, labelled axes and the curve of one
// ChartSpec. The record is taken by value and never written back; the drawing colour
// and the text style are as before the call when it returns, the line style solid and
// of normal width.
#pragma once

#include "chart/description.h"

namespace screen {

void DrawChart(chart::ChartSpec chart);

}  // namespace screen
