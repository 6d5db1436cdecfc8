// The text blocks of the report page: the title, the fixed labels in bold, and the values
// beside them in the regular face, with the low dp/dt warning last (only for a rate of rise
// that was measured). The blanks inside the
// labels leave the room their values are written into. A result the front end stored as
// missing prints " ??", never the marker's own number.
#include <cstdio>
#include <string>

#include "postscript/document.h"
#include "records/records.h"
#include "report/report.h"
#include "support/text.h"

namespace report {

using postscript::DrawText;
using postscript::SetFont;

namespace {

constexpr int kBoldFont = 9;      // Helvetica-Bold
constexpr int kPlainFont = 8;     // Helvetica
constexpr int kWarningFont = 11;  // Helvetica-BoldOblique
constexpr float kLowDpDt = 300.0f;  // mmHg/Sec

struct Label {
  int16_t X;
  int16_t Y;
  const char* Text;
};

const Label Labels[] = {
    {100, 682, "Patient ID  ="},
    {425, 682, "Operator ID  ="},
    {100, 667, "Patient Name="},
    {100, 652, "Sex ="},
    {153, 652, "Age ="},
    {100, 637, "Address    ="},
    {100, 622, "Current Medication = "},
    {100, 592, "Date Of Inspection = "},
    {100, 572, "Heart Rate =       Bpm"},
    {226, 572, "Ejection Duration =       mSec"},
    {400, 572, "Reference Age ="},
    {100, 180, "Central Pressure Indices"},
    {100, 160, "Augmented pressure         =          mmHg"},
    {100, 145, "Tension Time Index           =            mmHg.Sec/min"},
    {100, 130, "Diastolic Time Index         =            mmHg.Sec/min"},
    {100, 115, "Subendocardial Viability   =          %"},
    {100, 100, "Mean Systolic Pressure     =          mmHg"},
    {100, 85, "Mean Diastolic Pressure    =          mmHg"},
    {100, 70, "End Systolic Pressure      =           mmHg"},
};

std::string RightAligned8(uint16_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%8u", static_cast<unsigned>(value));
  return text;
}

}  // namespace

std::string ResultText(float value) {
  return value == records::MissingValue ? std::string(" ??") : support::RealToText(value);
}

void DrawTitle() {
  SetFont(kBoldFont, 18);
  DrawText(133, 702, "Arterial Blood Pressure Waveform Analysis");
}

void DrawLabels() {
  SetFont(kBoldFont, 12);
  for (const Label& label : Labels) DrawText(label.X, label.Y, label.Text);
}

void DrawValues() {
  SetFont(kPlainFont, 12);
  const std::string stamp = records::Visit.VisitStamp.Text();
  DrawText(176, 682, records::Patient.PatientId.Text());
  DrawText(505, 682, RightAligned8(records::Visit.OperatorId));
  DrawText(190, 667, records::Patient.PatientName.Text());
  DrawText(135, 652, records::Patient.PatientSex.Text());
  DrawText(185, 652, support::RealToText(records::Patient.PatientAge));
  DrawText(170, 637, records::Patient.PatientAddress.Text());
  DrawText(220, 622, records::Visit.Medication1.Text());
  DrawText(220, 607, records::Visit.Medication2.Text());
  DrawText(220, 592, support::FormatStamp(stamp, 2) + "  " + support::FormatStamp(stamp, 3));
  DrawText(165, 572, ResultText(records::Visit.HeartRate));
  DrawText(330, 572, ResultText(records::Visit.Waveform1.EjectionDuration));
  DrawText(490, 572,
           records::Visit.ReferenceAge == records::MissingValue
               ? std::string(" ?? ")
               : support::RealToText(records::Visit.ReferenceAge));
  // The augmented pressure exists only where the derived pulse has a second peak.
  DrawText(260, 160,
           records::Visit.Waveform2.AugmentationIndex == records::MissingValue
               ? std::string(" ??")
               : ResultText(records::Visit.AugmentedPressure));
  DrawText(260, 145, ResultText(records::Visit.TensionTimeIndex));
  DrawText(260, 130, ResultText(records::Visit.DiastolicTimeIndex));
  // The ratio shown as a percentage; missing is judged on the ratio as stored.
  DrawText(260, 115,
           records::Visit.SubendocardialViability == records::MissingValue
               ? std::string(" ??")
               : support::RealToText(100.0L * records::Visit.SubendocardialViability));
  DrawText(260, 100, ResultText(records::Visit.MeanSystolicPressure));
  DrawText(260, 85, ResultText(records::Visit.MeanDiastolicPressure));
  DrawText(260, 70, ResultText(records::Visit.EndSystolicPressure));

  // Only the measured waveform's rate of rise is judged, and only one that was measured:
  // without an averaged pulse (nothing analysed) or with the rate stored missing there is
  // nothing to warn of, and the page says so elsewhere (the quality line's place, the
  // " ??" beside dp/dt Max).
  const records::WaveformBlock& w1 = records::Visit.Waveform1;
  if (w1.PulseLength > 0 && w1.DpDtMax != records::MissingValue && w1.DpDtMax < kLowDpDt) {
    SetFont(kWarningFont, 14);
    DrawText(100, 45, "Low dp/dt");
  }
}

}  // namespace report
