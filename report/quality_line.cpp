// The quality line at the foot of the page. The front end grades the recording it
// analysed and keeps the grades in the Visit's first unused stretch; when they put the
// recording below the acceptable, the page says so beside the results drawn from it, so
// that numbers taken from a poor recording are not read as if it were a good one. A
// stretch that holds no intact block (a Visit never analysed, or from before the grades
// were kept) prints nothing: there is no grade to report.
#include <cmath>
#include <string>

#include "analysis/quality.h"
#include "postscript/document.h"
#include "records/records.h"
#include "report/report.h"
#include "support/text.h"

namespace {

constexpr int kQualityFont = 9;  // Helvetica-Bold
constexpr int16_t kQualitySize = 10;
// Under the low dp/dt warning (baseline 45, 14 points), clear of its descenders.
constexpr int16_t kQualityX = 100;
constexpr int16_t kQualityY = 30;

struct Failure {
  uint8_t Flag;
  const char* Name;
};

// In the order the grades are listed everywhere else.
const Failure Failures[] = {
    {analysis::kWeakSignal, "Weak Signal"},
    {analysis::kHeightVaries, "Height Var."},
    {analysis::kDiastolicVaries, "Diastolic Var."},
    {analysis::kShapeVaries, "Shape Var."},
};

constexpr uint8_t kAnyFailure = analysis::kWeakSignal | analysis::kHeightVaries |
                                analysis::kDiastolicVaries | analysis::kShapeVaries;

}  // namespace

std::string QualityLine(const std::array<uint8_t, 41>& stretch) {
  analysis::Quality q;
  if (!analysis::DecodeQuality(stretch, q)) return "";
  // The index is 0..100 by its definition; anything else in the block is not a grade.
  const bool shown = q.OperatorIndex >= 0.0L && q.OperatorIndex <= 100.0L;
  // The flags are the grade; an index stored below the limit without its flag is below
  // it all the same.
  const bool below = (q.Flags & analysis::kOperatorBelow) != 0 ||
                     (shown && q.OperatorIndex < analysis::kOperatorIndexLimit);
  if (!below && (q.Flags & kAnyFailure) == 0) return "";
  // Whole points reached, so that 79.6 reads 79 and never "80 (below 80)".
  std::string line = "Poor Recording: Operator Index =" +
                     (shown ? RealToText(std::floor(q.OperatorIndex)) : std::string(" ??"));
  if (below)
    line += " (below " + std::to_string(static_cast<int>(analysis::kOperatorIndexLimit)) + ")";
  const char* separator = "; ";
  for (const Failure& f : Failures) {
    if ((q.Flags & f.Flag) == 0) continue;
    line += separator;
    line += f.Name;
    separator = ", ";
  }
  return line;
}

void DrawQualityLine() {
  const std::string line = QualityLine(Visit.Unused0);
  if (line.empty()) return;
  postscript::SetFont(kQualityFont, kQualitySize);
  postscript::DrawText(kQualityX, kQualityY, line);
}
