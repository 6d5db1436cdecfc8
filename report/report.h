// The report program: one page of PostScript from the two record files.
//
//   RunReport            the whole run: output, document, records, page, trailer, exit
//   DrawPage             title, labels, waveform panels, values and warning
//   DrawTitle, DrawLabels, DrawValues      the text blocks of the page
//   DrawWaveformPanels   the two strips and the two averaged-pulse panels
//   PulseRange           the shared vertical range of the pulse panels
#pragma once

#include <cstdint>
#include <string>

// argv[1], when given, names the report file; without it the page goes to standard output.
[[noreturn]] void RunReport(int argc, char** argv);

void DrawPage();
void DrawTitle();
void DrawLabels();
void DrawValues();
void DrawWaveformPanels();

struct PulseScale {
  float YMin = 0;
  float YMax = 0;
  int16_t YDivisions = 0;
};

// Whole 20 mmHg divisions from below the diastolic to strictly above the rounded systolic
// pressure; at most kMaxPulseDivisions of them.
inline constexpr int16_t kMaxPulseDivisions = 100;
PulseScale PulseRange(float systolic, float diastolic);
