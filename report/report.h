// The report program: one page of PostScript from the two record files.
//
//   RunReport            the whole run: output, document, records, page, trailer, exit
//   DrawPage             title, labels, waveform panels, values and warning, quality line
//   DrawTitle, DrawLabels, DrawValues      the text blocks of the page
//   DrawQualityLine      the line at the foot that says a recording is poor, that it is
//                        an arterial line, or that nothing was analysed
//   QualityLine          its text for a Visit's quality stretch, empty for none
//   ResultText           a result as printed, " ??" when it is missing
//   DrawWaveformPanels   the two strips and the two averaged-pulse panels
//   PulseRange           the shared vertical range of the pulse panels
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace report {

// argv[1], when given, names the report file; without it the page goes to standard output.
[[noreturn]] void RunReport(int argc, char** argv);

void DrawPage();
void DrawTitle();
void DrawLabels();
void DrawValues();
void DrawWaveformPanels();
void DrawQualityLine();

// The result through RealToText, or " ??" when the front end stored it as MissingValue.
std::string ResultText(float value);

// "Poor Recording: Operator Index = 62 (below 80); Shape Var." when the stretch holds a
// tonometer's quality block with an index outside its limit or the operator index below
// the acceptable; empty when it holds no block or an acceptable tonometer recording. An
// arterial line's block always gives its line: "Arterial Line Recording: Good Beats = 90
// %, Template Correlation = 97", with "Poor " before it and "(below N)" after an index
// that fails its limit.
std::string QualityLine(const std::array<uint8_t, 41>& stretch);

struct PulseScale {
  float YMin = 0;
  float YMax = 0;
  int16_t YDivisions = 0;
};

// Whole 20 mmHg divisions from below the diastolic to strictly above the rounded systolic
// pressure; at most kMaxPulseDivisions of them.
inline constexpr int16_t kMaxPulseDivisions = 100;
PulseScale PulseRange(float systolic, float diastolic);

}  // namespace report
