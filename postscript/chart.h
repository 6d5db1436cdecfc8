// The chart on the report page: the same ChartSpec as the screen chart, drawn into the
// document through the primitives of the document writer.
//
//   DrawChart   axes (when asked for), then the curve, one statement a segment
#pragma once

#include "chart/description.h"

namespace postscript {

// Draws the chart at the current place of the page body; the record is a copy and never
// written back. After it the font is Helvetica-Bold 12 if the axes were drawn, and the
// line width 0.2 if Count was positive.
void DrawChart(chart::ChartSpec chart);

}  // namespace postscript
