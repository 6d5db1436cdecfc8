// The quality line at the foot of the page. The front end grades the recording it
// analysed and keeps the grades in the Visit's first unused stretch; when they put the
// recording below the acceptable, the page says so beside the results drawn from it, so
// that numbers taken from a poor recording are not read as if it were a good one. An
// arterial line is graded by rules of its own, and the line says so whatever its grade:
// the page is otherwise a tonometer's. A stretch that holds no intact block (a Visit
// never analysed, or from before the grades were kept) prints nothing: there is no grade
// to report. A Visit without an averaged pulse has nothing analysed to grade, and the
// line's place says that instead.
#include <cmath>
#include <optional>
#include <string>

#include "analysis/quality.h"
#include "postscript/document.h"
#include "records/records.h"
#include "report/report.h"
#include "support/text.h"

namespace report {

namespace {

constexpr int kQualityFont = 9;  // Helvetica-Bold
constexpr int16_t kQualitySize = 10;
// The line naming all four indices' failures, 101 characters, ends 481 points from its
// start at size 10, inside the page; one longer (few good beats failed as well, up to
// 117 characters and 565 points) would run off it, and is set at size 8.
constexpr size_t kLongestAtFullSize = 101;
constexpr int16_t kLongLineSize = 8;
// Under the low dp/dt warning (baseline 45, 14 points), clear of its descenders.
constexpr int16_t kQualityX = 100;
constexpr int16_t kQualityY = 30;

const char* const kNotAnalysed = "Not Analysed: no averaged pulse is stored for this recording";

struct Failure {
  uint8_t Flag;
  const char* Name;
};

// In the order the grades are listed everywhere else.
const Failure Failures[] = {
    {analysis::kWeakSignal, "Weak Signal"},         {analysis::kHeightVaries, "Height Var."},
    {analysis::kDiastolicVaries, "Diastolic Var."}, {analysis::kShapeVaries, "Shape Var."},
    {analysis::kFewGoodBeats, "Few Good Beats"},
};

constexpr uint8_t kAnyFailure = analysis::kWeakSignal | analysis::kHeightVaries |
                                analysis::kDiastolicVaries | analysis::kShapeVaries |
                                analysis::kFewGoodBeats;

// An index in whole points reached, " ??" when it is not within `lowest`..`highest`.
std::string Points(long double value, long double lowest, long double highest) {
  const bool shown = value >= lowest && value <= highest;
  return shown ? support::RealToText(analysis::WholePoints(value)) : std::string(" ??");
}

std::string Below(long double limit) {
  return " (below " + std::to_string(static_cast<int>(limit)) + ")";
}

// The arterial line's grades: the share of good beats and the template correlation, each
// with its limit when it fails it (by its flag or by its stored value).
std::string ArterialLine(const analysis::Quality& q) {
  auto fails = [&](uint8_t flag, long double value, long double limit) {
    return (q.Flags & flag) != 0 || (std::isfinite(value) && value < limit);
  };
  const bool fewBeats = fails(analysis::kFewGoodBeats, q.GoodBeats, analysis::kGoodBeatsLimit);
  const bool lowCorrelation =
      fails(analysis::kLowCorrelation, q.Correlation, analysis::kCorrelationLimit);
  std::string line =
      fewBeats || lowCorrelation ? "Poor Arterial Line Recording: " : "Arterial Line Recording: ";
  line += "Good Beats =" + Points(q.GoodBeats, 0.0L, 100.0L) + " %";
  if (fewBeats) line += Below(analysis::kGoodBeatsLimit);
  line += ", Template Correlation =" + Points(q.Correlation, -100.0L, 100.0L);
  if (lowCorrelation) line += Below(analysis::kCorrelationLimit);
  return line;
}

}  // namespace

std::string QualityLine(const std::array<uint8_t, 41>& stretch) {
  const std::optional<analysis::Quality> decoded = analysis::DecodeQuality(stretch);
  if (!decoded) return "";
  const analysis::Quality& q = *decoded;
  if (q.Kind == analysis::RecordingKind::ArterialLine) return ArterialLine(q);
  // The index is 0..100 by its definition; anything else in the block is not a grade.
  const bool shown = q.OperatorIndex >= 0.0L && q.OperatorIndex <= 100.0L;
  // The flags are the grade; an index stored below the limit without its flag is below
  // it all the same.
  const bool below = (q.Flags & analysis::kOperatorBelow) != 0 ||
                     (shown && q.OperatorIndex < analysis::kOperatorIndexLimit);
  if (!below && (q.Flags & kAnyFailure) == 0) return "";
  // Whole points reached, so that 79.6 reads 79 and never "80 (below 80)".
  std::string line = "Poor Recording: Operator Index =" + Points(q.OperatorIndex, 0.0L, 100.0L);
  if (below) line += Below(analysis::kOperatorIndexLimit);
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
  const std::string line = records::Visit.Waveform1.PulseLength <= 0
                               ? std::string(kNotAnalysed)
                               : QualityLine(records::Visit.Unused0);
  if (line.empty()) return;
  postscript::SetFont(kQualityFont,
                      line.size() <= kLongestAtFullSize ? kQualitySize : kLongLineSize);
  postscript::DrawText(kQualityX, kQualityY, line);
}

}  // namespace report
