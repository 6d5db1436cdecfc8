// Record files for the report's tests: a few well-chosen visits, written as "Patient" and
// "Visit" into a folder. Each is described where it is made, so that a reader can follow
// the expected documents in data/ from the records.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "records/records.h"
#include "tests/common/quality_block.h"
#include "tests/common/tempdir.h"

namespace fixture {

using ::PutQuality;  // the grades of an earlier front end, byte by byte

inline void WriteRecords(const std::filesystem::path& dir, const records::PatientRecord& p,
                         const records::VisitRecord& v) {
  std::vector<uint8_t> patient(records::kPatientRecordSize), visit(records::kVisitRecordSize);
  records::EncodePatient(p, patient.data());
  records::EncodeVisit(v, visit.data());
  WriteBytes(dir / "Patient", patient);
  WriteBytes(dir / "Visit", visit);
}

// Samples that stand at `before` up to sample `lastBefore` and at `after` from then on.
inline void StepSamples(records::WaveformBlock& b, int lastBefore, int16_t before, int16_t after) {
  for (int k = 1; k <= records::kSamplesPerBlock; ++k)
    b.Samples[k - 1] = k <= lastBefore ? before : after;
}

// An ordinary visit: trigger channel on, no warning, every value present.
//   strip 1: 0 up to sample 512, 300 after;  strip 2: 100 up to 256, -100 after
//   pressures 120.4/79.6 give the panels 60..160 mmHg in 5 divisions
//   pulse 1: 128 points rising, flat above the range, falling below it;
//   pulse 2: 100 points, a tent from 81 up to 130 and back to 80
inline void Ordinary(records::PatientRecord& p, records::VisitRecord& v) {
  p = records::PatientRecord{};
  v = records::VisitRecord{};
  p.PatientName.Set("Jane Q. Sample");
  p.PatientId.Set("P-0042");
  p.PatientAge = 61;
  p.PatientSex.Set("F");
  p.PatientAddress.Set("12 Harbour Road, Leith");
  v.VisitStamp.Set("2026/12/21/1|09:05:03:07");
  v.Medication1.Set("Atenolol 50 mg");
  v.Medication2.Set("Aspirin 100 mg");
  v.OperatorId = 17;
  v.TriggerChannel = 1;
  v.HeartRate = 72.4f;
  v.AugmentedPressure = 12.0f;
  v.ReferenceAge = 54.6f;
  v.TensionTimeIndex = 2345.6f;
  v.DiastolicTimeIndex = 3456.4f;
  v.SubendocardialViability = 1.234f;
  v.MeanSystolicPressure = 110.5f;
  v.MeanDiastolicPressure = 85.2f;
  v.EndSystolicPressure = 104.49f;

  records::WaveformBlock& w1 = v.Waveform1;
  w1.SiteIndex = 1;
  StepSamples(w1, 512, 0, 300);
  for (int k = 1; k <= 128; ++k) {
    float value;
    if (k <= 20) {
      value = 70.0f + 2.0f * (k - 1);
    } else if (k <= 30) {
      value = 110.0f + 5.0f * (k - 21);
    } else if (k <= 40) {
      value = 165.0f;
    } else if (k <= 120) {
      value = 150.0f - (k - 41);
    } else {
      value = 55.0f;
    }
    w1.AveragedPulse[k - 1] = value;
  }
  w1.PulseLength = 128;
  w1.SystolicPressure = 120.4f;
  w1.DiastolicPressure = 79.6f;
  w1.MeanPressure = 93.2f;
  w1.EjectionDuration = 312.5f;
  w1.DpDtMax = 850.3f;
  w1.OnsetIndex = 2;
  w1.LowerMarkIndex = 3;
  w1.FirstPeakIndex = 32;
  w1.SecondPeakIndex = 45;
  w1.AugmentationIndex = 0.256f;

  records::WaveformBlock& w2 = v.Waveform2;
  w2.SiteIndex = 8;
  StepSamples(w2, 256, 100, -100);
  for (int k = 1; k <= 100; ++k) w2.AveragedPulse[k - 1] = k <= 50 ? 80.0f + k : 130.0f - (k - 50);
  w2.PulseLength = 100;
  w2.SystolicPressure = 130.6f;
  w2.DiastolicPressure = 80.2f;
  w2.MeanPressure = 99.5f;
  w2.EjectionDuration = 300.0f;
  w2.DpDtMax = 700.0f;
  w2.OnsetIndex = 5;
  w2.LowerMarkIndex = 1;
  w2.FirstPeakIndex = 50;
  w2.SecondPeakIndex = 70;
  w2.AugmentationIndex = 0.301f;
}

// Missing values and odd texts: trigger channel off, the warning shown.
//   texts with parentheses, a backslash, a line feed and byte 127; an empty stamp
//   strip 1: all samples equal;  strip 2: 1000 up to sample 768, -1000 after
//   pressures 118/81 give the panels 60..140 mmHg in 4 divisions
//   pulse 1: PulseLength 300 (256 points drawn), 100 up to point 128, 130 after;
//   first peak at 200, second peak at 260 (past the drawn points), no lower mark
//   block 2: site 12 (no such site), PulseLength 0; augmentation index missing in both
inline void Missing(records::PatientRecord& p, records::VisitRecord& v) {
  p = records::PatientRecord{};
  v = records::VisitRecord{};
  p.PatientName.Set("Smith (Jr.) \\ Back");
  p.PatientAge = -5;
  p.PatientSex.Set("M");
  p.PatientAddress.Set("Flat 2\n3 Mill Lane\x7f");
  v.Medication2.Set("Tab. (x2) daily");
  v.OperatorId = 65535;
  v.TriggerChannel = 0;
  v.HeartRate = -0.3f;
  v.AugmentedPressure = 12.0f;
  v.ReferenceAge = records::MissingValue;
  v.TensionTimeIndex = records::MissingValue;
  v.DiastolicTimeIndex = 0.0f;
  v.SubendocardialViability = 0.005f;
  v.MeanSystolicPressure = 72.5f;
  v.MeanDiastolicPressure = -2.5f;
  v.EndSystolicPressure = 123456.0f;

  records::WaveformBlock& w1 = v.Waveform1;
  w1.SiteIndex = 2;
  StepSamples(w1, 0, 2047, 2047);
  for (int k = 1; k <= records::kPulsePoints; ++k)
    w1.AveragedPulse[k - 1] = k <= 128 ? 100.0f : 130.0f;
  w1.PulseLength = 300;
  w1.SystolicPressure = 118.0f;
  w1.DiastolicPressure = 81.0f;
  w1.MeanPressure = 93.4f;
  w1.EjectionDuration = records::MissingValue;
  w1.DpDtMax = records::MissingValue;
  w1.OnsetIndex = 7;
  w1.LowerMarkIndex = 0;
  w1.FirstPeakIndex = 200;
  w1.SecondPeakIndex = 260;
  w1.AugmentationIndex = records::MissingValue;

  records::WaveformBlock& w2 = v.Waveform2;
  w2.SiteIndex = 12;
  StepSamples(w2, 768, 1000, -1000);
  w2.PulseLength = 0;
  w2.SystolicPressure = 125.5f;
  w2.DiastolicPressure = 79.5f;
  w2.MeanPressure = 94.5f;
  w2.FirstPeakIndex = 0;
  w2.SecondPeakIndex = 3;
  w2.AugmentationIndex = records::MissingValue;
}

// Every byte of both files 0.
inline void Zero(records::PatientRecord& p, records::VisitRecord& v) {
  std::vector<uint8_t> patient(records::kPatientRecordSize, 0), visit(records::kVisitRecordSize, 0);
  records::DecodePatient(patient.data(), p);
  records::DecodeVisit(visit.data(), v);
}

// A Visit as the front end makes it and acquire fills it, never analysed: the patient and
// recording of the ordinary visit, trigger channel on, every result missing, every pulse
// length and index 0, no quality block.
inline void NeverAnalysed(records::PatientRecord& p, records::VisitRecord& v) {
  Ordinary(p, v);
  for (records::WaveformBlock* w : {&v.Waveform1, &v.Waveform2}) {
    w->AveragedPulse = {};
    w->PulseLength = 0;
    w->SystolicPressure = w->DiastolicPressure = w->MeanPressure = records::MissingValue;
    w->EjectionDuration = w->DpDtMax = w->AugmentationIndex = records::MissingValue;
    w->OnsetIndex = w->LowerMarkIndex = w->FirstPeakIndex = w->SecondPeakIndex = 0;
  }
  for (float* r : {&v.HeartRate, &v.AugmentedPressure, &v.ReferenceAge, &v.TensionTimeIndex,
                   &v.DiastolicTimeIndex, &v.SubendocardialViability, &v.MeanSystolicPressure,
                   &v.MeanDiastolicPressure, &v.EndSystolicPressure})
    *r = records::MissingValue;
}

// Version 2 of the grades, byte by byte: tag "QI", version 2, 33 bytes to the check byte;
// the five Singles of version 1, beats averaged and found, the flags, the calibration,
// the kind (1 tonometer, 2 arterial line), the share of good beats and the template
// correlation as Singles, and a check byte that makes bytes 0..37 sum to 0.
struct Grades {
  float PulseHeight = 850.0f, HeightVariation = 3.5f, DiastolicVariation = 2.2f,
        ShapeVariation = 1.5f, OperatorIndex = 90.0f, GoodBeats = 100.0f, Correlation = 97.0f;
  uint8_t Flags = 0;
  uint8_t Kind = 1;
};

inline void PutGrades(records::VisitRecord& v, const Grades& g) {
  std::array<uint8_t, 41>& b = v.Unused0;
  b[0] = 'Q';
  b[1] = 'I';
  b[2] = 2;
  b[3] = 33;
  auto single = [&](int at, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(bits >> (8 * k));
  };
  single(4, g.PulseHeight);
  single(8, g.HeightVariation);
  single(12, g.DiastolicVariation);
  single(16, g.ShapeVariation);
  single(20, g.OperatorIndex);
  b[24] = 9;
  b[25] = 10;
  b[26] = g.Flags;
  b[27] = 1;
  b[28] = g.Kind;
  single(29, g.GoodBeats);
  single(33, g.Correlation);
  uint8_t sum = 0;
  for (int i = 0; i < 37; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  b[37] = static_cast<uint8_t>(-sum);
}

// A poor recording with a low rate of rise: the ordinary visit, dp/dt 250, and grades that
// fail every index with an operator index of 12, the longest quality line there is, under
// the warning.
inline void Poor(records::PatientRecord& p, records::VisitRecord& v) {
  Ordinary(p, v);
  v.Waveform1.DpDtMax = 250.0f;
  PutQuality(v, 12.4f, 1 | 2 | 4 | 8 | 16);
}

}  // namespace fixture
